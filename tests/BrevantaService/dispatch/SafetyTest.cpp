// The client id never becomes a path of its own choosing, and passwords never reach the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "BrevantaService/CommandLogMask.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "DispatchTestSupport.h"
#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"

namespace {

using namespace dispatchtest;
namespace fs = std::filesystem;

TEST(DispatchSafety, EachClientIdGetsItsOwnFolderInsideTheCache) {
    UseOwnWorkFolder();
    // Both sides of the comparison are resolved the same way, so a symbolic link in the work
    // folder's path cannot make them differ.
    const fs::path cache = fs::weakly_canonical(GetCachePath());
    // Pairs that careless naming would merge: the two ids of 300 characters differ only in the
    // last one, so cutting them to length would make them equal. "a/b" and "a%2Fb" would meet if
    // only the slash were escaped, and "a" and "A" if case were dropped.
    const std::vector<std::string> ids = {"..", "a/b", "", std::string(300, 'x'), std::string(299, 'x') + "y",
                                          "a",  "A",   ".", "../../etc", "a%2Fb"};
    std::set<std::string> folders;
    for (const std::string& id : ids) {
        SCOPED_TRACE(id.substr(0, 20));
        const std::string folder = TwainTask::CacheFolderForClient(id);
        ASSERT_FALSE(folder.empty());
        ASSERT_EQ(folder.back(), '/');
        // The final slash is removed first, because with it filename() would be empty and
        // parent_path() would give the folder itself.
        fs::path path = fs::weakly_canonical(fs::path(folder.substr(0, folder.size() - 1)));
        // The folder must be a direct child of the cache; ".." joined as it stands would resolve
        // to a place above it.
        EXPECT_EQ(path.parent_path(), cache);
        // 255 is the usual limit for one name in a file system.
        EXPECT_LE(path.filename().string().size(), 255u);
        // Inserting a path that is already in the set gives false, which means two ids got the
        // same folder.
        EXPECT_TRUE(folders.insert(path.string()).second) << "two ids share " << path;
    }
    // The dispatcher's buffer uses that folder, and removes it when it ends.
    std::string made;
    {
        TwainTask task("../escape");
        // Copied into a string that outlives the dispatcher, since the path is checked again after
        // it has ended.
        made = task.GetTwainClient()->GetImageCachingPath();
        EXPECT_EQ(made, TwainTask::CacheFolderForClient("../escape"));
        EXPECT_TRUE(fs::is_directory(made));
    }
    EXPECT_FALSE(fs::exists(made));
    // Where the folder would be if the id were simply appended to the cache path.
    EXPECT_FALSE(fs::exists(cache.parent_path() / "escape"));
}

TEST(DispatchSafety, DispatchersOfOneClientAliveAtOnceKeepApartFolders) {
    UseOwnWorkFolder();
    const fs::path cache = fs::weakly_canonical(GetCachePath());
    // Held by pointers so that the test can end each dispatcher at a point of its choosing.
    auto first = std::make_unique<TwainTask>("again");
    auto second = std::make_unique<TwainTask>("again");
    const std::string own = TwainTask::CacheFolderForClient("again");
    const std::string firstFolder = first->GetTwainClient()->GetImageCachingPath();
    const std::string secondFolder = second->GetTwainClient()->GetImageCachingPath();
    EXPECT_EQ(firstFolder, own);
    EXPECT_NE(secondFolder, firstFolder);
    EXPECT_EQ(fs::weakly_canonical(fs::path(secondFolder.substr(0, secondFolder.size() - 1))).parent_path(), cache);
    // A second folder made by adding "-2" to the id would collide with the client that really has
    // that id.
    EXPECT_NE(secondFolder, TwainTask::CacheFolderForClient("again-2")) << "another client's folder";
    first.reset();
    EXPECT_FALSE(fs::exists(firstFolder));
    // Ending the first dispatcher must remove its own folder only.
    EXPECT_TRUE(fs::is_directory(secondFolder));
    // Once the first has gone its name is free again.
    TwainTask third("again");
    EXPECT_EQ(std::string(third.GetTwainClient()->GetImageCachingPath()), own);
    // The third dispatcher now uses the client's own folder, which must survive the end of the
    // second.
    second.reset();
    EXPECT_TRUE(fs::is_directory(own));
}

TEST(DispatchSafety, MaskingHidesPasswordsOnly) {
    struct Case {
        std::string text;
        bool keepsSecret;
    };
    const std::vector<Case> cases = {
        {R"({"id":"a","method":"FTPPassword","parameter":["s3cret"]})", false},
        {R"({"id":"a","property":"ftppassword","parameter":["s3cret"]})", false},
        {R"({"id":"a","method":"SetPDFPassword","parameter":["s3cret"]})", false},
        {R"({"id":"a","method":"AcquireImage","parameter":[{"FTPPassword":"s3cret","IfShowUI":false}]})", false},
        {R"({"id":"a","method":"AcquireImage","parameter":[{"x":{"SetPDFPassword":["s3cret"]}}]})", false},
        {R"({"id":"a","method":"FTP\u0050assword","parameter":["s3cret"]})", false},
        {R"({"id":"a","method":"FTPPassword","parameter":["s3cret")", false},
        {"{\n   \"id\" : \"a\",\n   \"method\" : \"FTPPassword\",\n   \"result\" : [ \"s3cret\" ],\n\t\"cmdId\" : \"1\"\n}\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string masked = MaskCommandTextForLog(c.text);
        EXPECT_EQ(masked.find("s3cret"), std::string::npos) << masked;
        // The stars must be there as well, so a mask that merely returned an empty text would
        // fail.
        EXPECT_NE(masked.find("***"), std::string::npos) << masked;
    }
    // A text that cannot be parsed has no members to mask one by one, so only the name and the
    // stars are left of it.
    EXPECT_EQ(MaskCommandTextForLog(R"({"id":"a","method":"FTPPassword","parameter":["s3cret")"), "FTPPassword ***");
    // Everything else is logged as it came.
    for (const std::string& plain : {std::string(R"({"id":"a","method":"LoadImage","parameter":["/tmp/x.png"]})"),
                                     std::string("not json at all"), std::string(R"({"id":"\u00e9"})")})
        EXPECT_EQ(MaskCommandTextForLog(plain), plain);
}

TEST(DispatchSafety, PasswordsSentAsCommandsAreInNoLogFile) {
    UseOwnWorkFolder();
    // Set before the dispatcher exists, so that its log lines are written from the start.
    ASSERT_TRUE(SetConfigurationToInitFile("LogLevel", 15, nullptr));
    {
        // The inner block ends the dispatcher, and with it the queue threads, before the log is
        // read below.
        Recorder recorder;
        TwainTask task("c1");
        const std::vector<std::string> texts = {
            R"({"id":"c1","method":"FTPPassword","parameter":["s3cret"],"cmdId":"1"})",
            R"({"id":"c1","property":"FTPPassword","parameter":["s3cret"],"cmdId":"2"})",
            R"({"id":"c1","method":"SetPDFPassword","parameter":["s3cret"],"cmdId":"3"})",
            R"({"id":"c1","method":"SaveAsPDF","parameter":[{"SetPDFPassword":"s3cret"}],"cmdId":"4"})",
        };
        for (const std::string& text : texts) task.AddCommandQueue(MakeRequest(recorder, text), true);
        // The same by HTTP, and a text that does not parse.
        task.AddCommandQueue(MakeRequest(recorder, texts[0], Way::Http), false);
        auto* broken = new ProtocolParam(7, &recorder, R"({"id":"c1","method":"FTPPassword","parameter":["s3cret")", 1,
                                         0, "", WSI_PROTOCOL_WEBSOCKET, true, &Recorder::Wrapper, &Recorder::Callback,
                                         nullptr, 0, false);
        // The attached command comes from a complete text while the request's own text breaks off.
        // The request can thus be run, yet anything that logs its raw text meets one that does not
        // parse.
        broken->AttachCommand(ParsedCommand(R"({"id":"c1","method":"FTPPassword","parameter":["s3cret"]})"));
        task.AddCommandQueue(broken, true);
        // Four texts, the repeat by HTTP and the broken one make six replies.
        ASSERT_TRUE(recorder.WaitForCount(texts.size() + 2));
    }
    std::ifstream log(g_log_file, std::ios::binary);
    ASSERT_TRUE(log.good()) << g_log_file;
    std::stringstream whole;
    whole << log.rdbuf();
    const std::string text = whole.str();
    // Without this check an empty log would pass the next one.
    EXPECT_NE(text.find("FTPPassword"), std::string::npos) << "nothing was logged";
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

}  // namespace

namespace {

TEST(DispatchSafety, TheImageCopyNeverWritesPastTheCallersBuffer) {
    UseOwnWorkFolder();
    TwainTask task("c1");
    void* dib = DibCreate(8, 4, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0);
    // Taken before the image is handed over; the test does not touch dib after that.
    const unsigned long length = GlobalSize(dib);
    ASSERT_TRUE(task.GetTwainClient()->AddImage(dib, static_cast<EnumTaskFrom>(0)));
    unsigned size = 0;
    // A null buffer only asks for the size.
    EXPECT_TRUE(task.GetImageDIP(0, nullptr, &size));
    EXPECT_EQ(size, length);
    // The 16 spare bytes hold 0xEE, so a write past the image would show.
    std::vector<unsigned char> buffer(length + 16, 0xEE);
    // One byte too few: the call must fail, report the length needed and leave the buffer
    // untouched.
    size = static_cast<unsigned>(length - 1);
    EXPECT_FALSE(task.GetImageDIP(0, buffer.data(), &size));
    EXPECT_EQ(size, length);
    EXPECT_EQ(buffer[0], 0xEE);
    // Goes in as length + 16 and must come back as length, with the first spare byte still 0xEE.
    size = static_cast<unsigned>(buffer.size());
    EXPECT_TRUE(task.GetImageDIP(0, buffer.data(), &size));
    EXPECT_EQ(size, length);
    EXPECT_EQ(buffer[length], 0xEE);
    task.CloseWebcam();  // no camera: nothing to stop, nothing breaks
}

}  // namespace
