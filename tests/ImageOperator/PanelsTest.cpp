// The file panels of the image operator through the scripted responder (and through a
// stand-in zenity): what each panel offers, the chosen paths as file-selected notifications and
// as the paths block, cancelled panels, the path question of the saves, the main-thread hop and
// the hand-over of the panel to the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/runloop/MainThreadTest.h"
#include "platform/runloop/RunLoop.h"
#include "tests/ImageOperator/OperatorTestSupport.h"
#include "tests/platform/dialogs/DialogTestSupport.h"

using namespace optest;

namespace {

// The arguments of one file-selected notification. For a chosen file they are the save flag, the
// number of files, the index of this one and its path in two parts. For a failure, count is -1,
// index holds the error code, folder holds the message and file is empty.
struct Selected {
    int save;
    int count;
    int index;
    std::string folder;
    std::string file;
    bool operator==(Selected const&) const = default;
};

// It sits in the namespace of Selected so that GoogleTest finds it by argument-dependent lookup
// and prints readable values when a comparison fails.
std::ostream& operator<<(std::ostream& out, Selected const& s) {
    return out << "{" << s.save << ", " << s.count << ", " << s.index << ", " << s.folder << ", " << s.file << "}";
}

// Records each notification together with whether it came on the main thread, so entry i of both
// vectors belongs to the same call. There is no lock: the tests read the vectors only after the
// dialog call has returned.
class PanelEngine : public OperatorEngine {
public:
    void OnGetFilePath(signed char save, int count, int index, const char* f, const char* name) override {
        selected.push_back({save, count, index, f, name});
        onMainThread.push_back(kv::runloop::IsMainThread());
    }
    std::vector<Selected> selected;
    std::vector<bool> onMainThread;
};

// Takes all the bytes of the block, so a trailing zero would show up as a difference in the
// comparisons. The block is not freed; that stays with the caller.
std::string BlockText(void* block) {
    std::vector<uint8_t> bytes = BlockBytes(block);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Types(Json::Value const& record) {
    std::vector<std::string> types;
    for (Json::Value const& t : record["types"]) types.push_back(t.asString());
    return types;
}

// The order counts, since the tests compare this list element by element with the types the panel
// was given.
const std::vector<std::string> kNineTypes = {"pdf", "tiff", "tif", "png", "jpg", "jfif", "jpe", "jpeg", "bmp"};

// The panel reply: code, text, length, the paths.
struct PanelReply {
    int32_t code = 0;
    std::string text;
    std::string paths;
};

// Reads a 4-byte code, then two texts, each preceded by its 4-byte length. With "Successful." and
// "/x/1.png|/x/2.png" that is 4+4+11+4+17 = 40 bytes, and the second length lies at offset 19,
// which is why memcpy is used instead of a cast.
PanelReply ReadPanelReply(void* block) {
    std::vector<uint8_t> bytes = BlockBytes(block);
    PanelReply r;
    size_t at = 0;
    // A value that does not fit reads as 0, but the position still moves on by 4 and may pass the
    // end.
    auto i32 = [&] {
        int32_t v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
        at += 4;
        return v;
    };
    // Both ends are limited to the block. In a 6-byte block the first length does not fit, so at
    // becomes 8; end is then 6 and the start is cut back to 6, which gives an empty text instead
    // of a range running backwards.
    auto text = [&](int32_t n) {
        size_t end = std::min(bytes.size(), at + static_cast<size_t>(std::max(n, 0)));
        std::string s(bytes.begin() + static_cast<long>(std::min(at, end)), bytes.begin() + static_cast<long>(end));
        at = end;
        return s;
    };
    // The order of these three lines is the layout of the reply, since each read starts where the
    // last one stopped.
    r.code = i32();
    r.text = text(i32());
    r.paths = text(i32());
    return r;
}

}  // namespace

TEST(Panels, AnOpenPanelFromAnotherThreadReportsEachFileAndJoinsThePaths) {
    AsWorkerProcess worker;
    kvtest::ScriptedResponder responder("panels_open", {"open\t/data/a.png\t/data/sub/b.jpg\tc.tif"});
    PanelEngine engine;
    void* paths = nullptr;
    bool ok = false;
    // The call is made from a second thread while this one serves the main-thread queue. The panel
    // hops to the main thread, so without the pumping the call would wait for a thread that is
    // itself waiting.
    kv::runloop::RunWhileMainThreadPumps([&] {
        ok = engine.ShowFileDialog(0, "png,jpg,tif", 0, nullptr, "/data", 1, 0, 0, &paths, 0);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(engine.m_nErrorCode, 0);
    // Each path is split at its last slash. "c.tif" has none, so the whole name lands in the
    // folder field and the file field is empty.
    EXPECT_EQ(engine.selected, (std::vector<Selected>{{0, 3, 0, "/data", "a.png"},
                                                      {0, 3, 1, "/data/sub", "b.jpg"},
                                                      {0, 3, 2, "c.tif", ""}}));
    // The panel ran on the main thread, which raised the notifications.
    EXPECT_EQ(engine.onMainThread, (std::vector<bool>{true, true, true}));
    ASSERT_NE(paths, nullptr);
    EXPECT_EQ(BlockText(paths), "/data/a.png|/data/sub/b.jpg|c.tif");
    GlobalFree(paths);
    auto records = responder.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"].asString(), "open");
    EXPECT_EQ(Types(records[0]), (std::vector<std::string>{"png", "jpg", "tif"}));
    EXPECT_EQ(records[0]["folder"].asString(), "/data");
    EXPECT_TRUE(records[0]["multiple"].asBool());
}

// The last argument makes the panel quiet: no notification is raised, but the paths block is still
// filled. Without it a cancelled panel raises one notification with the error in it.
TEST(Panels, QuietOpenAndCancelledPanels) {
    AsWorkerProcess worker;
    kvtest::ScriptedResponder responder("panels_cancel", {"open\t/q/one.bmp", "cancel", "cancel"});
    PanelEngine engine;
    void* paths = nullptr;
    EXPECT_TRUE(engine.ShowFileDialog(0, "", 0, nullptr, nullptr, 0, 0, 0, &paths, 1));
    EXPECT_TRUE(engine.selected.empty());
    EXPECT_EQ(BlockText(paths), "/q/one.bmp");
    GlobalFree(paths);

    // Cleared so that the block just freed cannot be mistaken for the result of the next call.
    paths = nullptr;
    EXPECT_FALSE(engine.ShowFileDialog(0, "", 0, nullptr, nullptr, 0, 0, 0, &paths, 0));
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_EQ(engine.selected, (std::vector<Selected>{{0, -1, -1032, "User cancelled the operation.", ""}}));
    EXPECT_EQ(BlockText(paths), "");
    GlobalFree(paths);

    engine.selected.clear();
    // The paths pointer may be null; the outcome is then known from the return value, the error
    // code and the notification. The leading 1 in the notification marks a save panel.
    EXPECT_FALSE(engine.ShowFileDialog(1, "", 0, "png", nullptr, 0, 0, 0, nullptr, 0));
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_EQ(engine.selected, (std::vector<Selected>{{1, -1, -1032, "User cancelled the operation.", ""}}));
}

// The filter is cut at the first bar before it is tested for being empty, so "|pdf" leaves nothing
// and falls back to the nine types. A save panel looks at the default type first, then at the
// filter, then at the nine types; an empty default type counts as none.
TEST(Panels, TypesOfferedByEachPanel) {
    AsWorkerProcess worker;
    struct Case {
        const char* name;
        signed char save;
        const char* filter;
        const char* defaultType;
        std::vector<std::string> types;
    } const cases[] = {
        {"only the part before the first bar", 0, "jpg,png|bmp", nullptr, {"jpg", "png"}},
        {"an empty filter offers the nine types", 0, "", nullptr, kNineTypes},
        {"a filter of nothing but a bar", 0, "|pdf", nullptr, kNineTypes},
        {"save: the default type alone", 1, "jpg,png", "tif", {"tif"}},
        {"save: the filter without a default type", 1, "jpg,png", nullptr, {"jpg", "png"}},
        {"save: neither", 1, "", "", kNineTypes},
    };
    for (Case const& c : cases) {
        // Every row gets its own responder, so record 0 is the request of that row. The panel is
        // cancelled because only what it offered matters here.
        kvtest::ScriptedResponder responder("panels_types", {"cancel"});
        PanelEngine engine;
        engine.ShowFileDialog(c.save, c.filter, 0, c.defaultType, nullptr, 0, 0, 0, nullptr, 0);
        auto records = responder.Records();
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0]["kind"].asString(), c.save ? "save" : "open") << c.name;
        EXPECT_EQ(Types(records[0]), c.types) << c.name;
    }
}

TEST(Panels, ASavePanelReportsTheChosenPathSplitAtItsLastSlash) {
    AsWorkerProcess worker;
    kvtest::ScriptedResponder responder("panels_save", {"save\t/out/dir/scan.pdf", "save\tplainname"});
    PanelEngine engine;
    void* paths = nullptr;
    EXPECT_TRUE(engine.ShowFileDialog(1, "pdf", 0, nullptr, "/out", 0, 0, 0, &paths, 0));
    // A save panel leaves the paths block empty even when a path was chosen. The path is reported
    // by the notification alone.
    EXPECT_EQ(BlockText(paths), "");
    GlobalFree(paths);
    EXPECT_TRUE(engine.ShowFileDialog(1, "pdf", 0, nullptr, "/out", 0, 0, 0, nullptr, 0));
    EXPECT_EQ(engine.selected, (std::vector<Selected>{{1, 1, 0, "/out/dir", "scan.pdf"}, {1, 1, 0, "plainname", ""}}));
}

TEST(Panels, PathsThatDoNotFitAreRefusedNotCut) {
    AsWorkerProcess worker;
    // 1 + 1100 + 4 = 1105 characters, more than the 1024-byte path buffer used in the save
    // question below.
    std::string const longPath = "/" + std::string(1100, 'p') + ".png";
    kvtest::ScriptedResponder responder("panels_long", {"open\t/ok.png\t" + longPath, "save\t" + longPath});
    PanelEngine engine;
    // The first path would fit, yet no notification is raised for it: one path that is too long
    // refuses the whole choice, and only the error is reported.
    EXPECT_FALSE(engine.ShowFileDialog(0, "", 0, nullptr, nullptr, 1, 0, 0, nullptr, 0));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_EQ(engine.selected, (std::vector<Selected>{{0, -1, -1034, "Invalid value.", ""}}));
    engine.selected.clear();
    EXPECT_FALSE(engine.ShowFileDialog(1, "", 0, nullptr, nullptr, 0, 0, 0, nullptr, 0));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    // An initial folder that does not fit shows no panel at all.
    EXPECT_FALSE(engine.ShowFileDialog(0, "", 0, nullptr, longPath.c_str(), 0, 0, 0, nullptr, 0));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    // Three calls but two records, since the third one stopped at its folder and never reached the
    // responder.
    EXPECT_EQ(responder.Records().size(), 2u);
}

TEST(Panels, TheSavePathQuestion) {
    AsWorkerProcess worker;
    kvtest::ScriptedResponder responder("panels_question", {"save\t/picked/name.jpg", "cancel"});
    PanelEngine engine;
    // This buffer is both input and output: it brings in the path that was asked for and receives
    // the one chosen in the panel.
    char path[1024] = "/page/asked/for.jpg";
    // Without the setting nothing is asked and the path stands.
    EXPECT_TRUE(engine.GetSavedFilePath(path, 1));
    EXPECT_STREQ(path, "/page/asked/for.jpg");
    EXPECT_TRUE(responder.Records().empty());

    engine.m_bShowFileDialog = 1;
    // The second argument selects the type the panel offers: 1 gives jpg here and 6 gives gif
    // further down. The starting folder is taken from the path in the buffer, "/page/asked" for
    // "/page/asked/for.jpg".
    EXPECT_TRUE(engine.GetSavedFilePath(path, 1));
    EXPECT_STREQ(path, "/picked/name.jpg");
    auto records = responder.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Types(records[0]), (std::vector<std::string>{"jpg"}));
    EXPECT_EQ(records[0]["folder"].asString(), "/page/asked");

    // A cancelled panel answers false and keeps the buffer.
    EXPECT_FALSE(engine.GetSavedFilePath(path, 6));
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_STREQ(path, "/picked/name.jpg");
    EXPECT_EQ(Types(responder.Records()[1]), (std::vector<std::string>{"gif"}));
}

// The first save is cancelled and the second is sent to another file. In both cases the path given
// by the caller must stay unwritten.
TEST(Panels, ACancelledSavePanelSavesNothing) {
    AsWorkerProcess worker;
    std::string const chosen = TempPath("panels_nosave/chosen.bmp");
    kvtest::ScriptedResponder responder("panels_nosave", {"cancel", "save\t" + chosen});
    PanelEngine engine;
    std::vector<uint8_t> const bmp = ReadBytes(MakeImageMagickBmp("panels_bmp", 24) + ".bmp");
    ASSERT_TRUE(engine.LoadBMPFromBytesInner(unsigned(bmp.size()), bmp.data(), TaskFromDefault));
    engine.m_bShowFileDialog = 1;
    std::string const asked = TempPath("panels_nosave/asked.bmp");
    // Starts as true so that the false checked below can only come from the save.
    bool saved = true;
    // From another thread, as the saves run.
    kv::runloop::RunWhileMainThreadPumps([&] { saved = engine.SaveAsBMPFile(asked.c_str(), 0); });
    EXPECT_FALSE(saved);
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_FALSE(std::filesystem::exists(asked));
    kv::runloop::RunWhileMainThreadPumps([&] { saved = engine.SaveAsBMPFile(asked.c_str(), 0); });
    EXPECT_TRUE(saved);
    EXPECT_FALSE(std::filesystem::exists(asked));
    // Reading the size back shows that a complete image went to the chosen path. The timeout keeps
    // a hanging tool from blocking the test run.
    EXPECT_EQ(Shell("timeout 20 identify -format '%wx%h' " + chosen).out, "37x11");
}

TEST(Panels, LoadingWithTheSettingAsksTheOpenPanel) {
    AsWorkerProcess worker;
    std::string const base = MakeImageMagickBmp("panels_load", 24);
    // The same file is chosen twice on purpose: duplicates are not merged, so one call adds two
    // images and raises two notifications.
    kvtest::ScriptedResponder responder("panels_load", {"open\t" + base + ".bmp\t" + base + ".bmp", "cancel"});
    PanelEngine engine;
    engine.m_bShowFileDialog = 1;
    // With the setting on, the path argument is not what gets loaded; the files come from the
    // panel. When the next panel is cancelled, the load fails and the two images already held
    // stay.
    EXPECT_TRUE(engine.LoadImageOnMac("/not/asked.bmp", -1));
    EXPECT_EQ(engine.GetHowManyImages(), 2);
    EXPECT_EQ(engine.selected.size(), 2u);
    EXPECT_EQ(Types(responder.Records()[0]), kNineTypes);
    EXPECT_FALSE(engine.LoadImageOnMac("/not/asked.bmp", -1));
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_EQ(engine.GetHowManyImages(), 2);
}

namespace {
// Shows how a file-selected notice is laid out in the general record: the save flag in m_bReplace,
// the count in m_nFileCount, the index or error code in m_nValue, the folder or message in
// m_pszInitialFolder and the file name in m_pszFilter.
struct FileSelectedSink {
    std::vector<Selected> seen;
    void OnLoad(void* r, void*) {
        auto* record = static_cast<SOperationParam*>(r);
        EXPECT_EQ(record->m_nIdentifier, Plugin::ShowFileDialog);
        seen.push_back({record->m_bReplace, record->m_nFileCount, record->m_nValue, record->m_pszInitialFolder,
                        record->m_pszFilter});
    }
};
}  // namespace

TEST(Panels, AWorkerEngineReportsChosenFilesThroughItsLoadEvent) {
    AsWorkerProcess worker;
    kvtest::ScriptedResponder responder("panels_worker", {"open\t/w/a.png\t/w/b.png", "cancel"});
    FileSelectedSink sink;
    PanelEngine engine;
    // Once a task and a load event are set, the notices take the event and OnGetFilePath is not
    // called, so selected stays empty. Failures take the same way as chosen files.
    engine.m_pWorkerTask = &sink;
    engine.m_evtLoad += events::delegate2<FileSelectedSink, FileSelectedSink, void*, void*>(&sink, &FileSelectedSink::OnLoad);
    EXPECT_TRUE(engine.ShowFileDialog(0, "", 0, nullptr, nullptr, 1, 0, 0, nullptr, 0));
    EXPECT_FALSE(engine.ShowFileDialog(1, "", 0, nullptr, nullptr, 1, 0, 0, nullptr, 0));
    EXPECT_TRUE(engine.selected.empty());
    EXPECT_EQ(sink.seen, (std::vector<Selected>{{0, 2, 0, "/w", "a.png"},
                                                {0, 2, 1, "/w", "b.png"},
                                                {1, -1, -1032, "User cancelled the operation.", ""}}));
    // Detaches the sink, so nothing the engine raises from here on, its destruction included, can
    // reach it.
    engine.m_evtLoad.Clear();
    engine.m_pWorkerTask = nullptr;
}

// Runs the call twice, first directly as the worker and then from the service side, where the
// block handed over is answered by a second engine in the same process. The reply has the same
// layout both ways.
TEST(Panels, ShowFileDialogExAnswersAPanelReply) {
    kvtest::ScriptedResponder responder("panels_ex", {"open\t/x/1.png\t/x/2.png", "cancel", "cancel"});
    {
        AsWorkerProcess worker;
        PanelEngine engine;
        void* reply = nullptr;
        EXPECT_TRUE(engine.ShowFileDialogEx(0, "", 0, nullptr, nullptr, 1, 0, 0, nullptr, &reply));
        // Quiet: the paths come in the reply only.
        EXPECT_TRUE(engine.selected.empty());
        ASSERT_NE(reply, nullptr);
        PanelReply r = ReadPanelReply(reply);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.text, "Successful.");
        EXPECT_EQ(r.paths, "/x/1.png|/x/2.png");
        GlobalFree(reply);
    }
    // In the service process the panel goes to the worker, looped back here: the front end
    // answers true while the reply carries the panel's own code.
    PanelEngine service;
    // Plays the worker's part: unpack the block, show the panel, wrap its reply as an operation
    // result and load that into the service engine. The block must not be freed here, because
    // OperatorEngine frees it after the answer returns.
    service.answer = [&service](int identifier, void* block) -> unsigned char {
        EXPECT_EQ(identifier, Plugin::ShowFileDialog);
        void* result = nullptr;
        {
            // The worker flag is limited to the inner braces, so the result is read back with the
            // process in the service role again.
            AsWorkerProcess worker;
            PanelEngine engine;
            SOperationParam record;
            InitOperationParam(record);
            EXPECT_TRUE(engine.LoadOperationParam(block, unsigned(GlobalSize(block)), record, nullptr));
            EXPECT_EQ(record.m_bSendFlag, 0);
            EXPECT_STREQ(record.m_pszFilter, "png|bmp");
            void* reply = nullptr;
            // The return value is not needed: a cancelled panel still fills the reply, and the
            // code inside it is what travels back.
            engine.ShowFileDialogEx(record.m_bSaveFlag, record.m_pszFilter, record.m_nFilterIndex,
                                    record.m_pszDefaultType, record.m_pszInitialFolder, record.m_bMultiple,
                                    record.m_bSecondFlag, record.m_nFlags, nullptr, &reply);
            // Frees the reply at the end of the inner scope, after SaveOperationResult has built
            // the result from it.
            BlockGuard replyGuard(reply);
            result = engine.SaveOperationResult(7, record.m_nImageIndex, 0, record.m_pszPath, reply,
                                                unsigned(GlobalSize(reply)), nullptr, record.m_nAnswerToken,
                                                record.m_nReplyToken);
            // Comes last because the path and the tokens of the record are still used by the call
            // above.
            FreeParameter(&record);
        }
        EXPECT_TRUE(service.LoadOperationResult(Plugin::ShowFileDialog, result, unsigned(GlobalSize(result))));
        GlobalFree(result);
        // This reports that the hand-over worked, not that a file was chosen. It is why the
        // service call returns true with error code 0 while the reply says -1032.
        return 1;
    };
    void* reply = nullptr;
    EXPECT_TRUE(service.ShowFileDialogEx(0, "png|bmp", 0, nullptr, nullptr, 0, 0, 0, nullptr, &reply));
    EXPECT_EQ(service.handedOver, 1);
    EXPECT_EQ(service.m_nErrorCode, 0);
    ASSERT_NE(reply, nullptr);
    PanelReply r = ReadPanelReply(reply);
    EXPECT_EQ(r.code, -1032);
    EXPECT_EQ(r.text, "User cancelled the operation.");
    EXPECT_EQ(r.paths, "");
    GlobalFree(reply);
}

TEST(Panels, PageTextsReachZenityAsArgumentsOnly) {
    AsWorkerProcess worker;
    kvtest::StandInZenity zenity("panels_zenity");
    std::string const marker = zenity.Folder() + "/marker";
    // Holds both quote characters, a semicolon and two forms of command substitution. If a shell
    // parsed any of it as code, the marker file would appear, which the last check rules out.
    std::string const hostile = "a\"b';c$(touch " + marker + ")`touch " + marker + "`";
    zenity.Answer("/chosen/file.png\n", 0);
    PanelEngine engine;
    void* paths = nullptr;
    EXPECT_TRUE(engine.ShowFileDialog(0, (hostile + ",png").c_str(), 0, nullptr, ("/f;" + hostile).c_str(), 0, 0, 0,
                                      &paths, 0));
    // The line break that zenity prints after the path is not part of the result.
    EXPECT_EQ(BlockText(paths), "/chosen/file.png");
    GlobalFree(paths);
    std::optional<std::string> filter = zenity.Option("file-filter");
    ASSERT_TRUE(filter.has_value());
    // The text from the page must arrive unchanged, with only "*." put in front to make a file
    // pattern. The folder likewise gets only a closing slash, which makes zenity open it as a
    // folder and not preselect a file.
    EXPECT_NE(filter->find("*." + hostile), std::string::npos) << *filter;
    EXPECT_EQ(zenity.Option("filename").value_or(""), "/f;" + hostile + "/");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The caller cannot tell this from a user's cancel, as the return value and the code are the same.
// zenity is not even started.
TEST(Panels, WithoutADisplayAPanelCountsAsCancelled) {
    AsWorkerProcess worker;
    kvtest::StandInZenity zenity("panels_nodisplay", false);
    PanelEngine engine;
    EXPECT_FALSE(engine.ShowFileDialog(0, "", 0, nullptr, nullptr, 0, 0, 0, nullptr, 0));
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_FALSE(zenity.WasStarted());
}

TEST(Panels, TheMainThreadKeepsServingCallsWhileAPanelIsOpen) {
    AsWorkerProcess worker;
    kvtest::StandInZenity zenity("panels_modal");
    // A panel that stays open until a call on the main thread releases it (at most 10 s),
    // and then closes without a choice, writing how it ended.
    std::string const release = zenity.Folder() + "/release";
    std::string const ended = zenity.Folder() + "/ended";
    // Replaces the zenity script with one that checks for the release file up to 100 times, 0.1 s
    // apart, which is the 10 s limit. Exit status 1 is what zenity gives for a cancelled dialog.
    WriteBytes(zenity.Folder() + "/bin/zenity",
               "#!/bin/sh\n"
               "i=0\n"
               "while [ ! -e '" + release + "' ] && [ $i -lt 100 ]; do /bin/sleep 0.1; i=$((i+1)); done\n"
               "if [ -e '" + release + "' ]; then echo released > '" + ended + "'; else echo limit > '" + ended + "'; fi\n"
               "exit 1\n");
    PanelEngine engine;
    bool panel = true;
    bool served = false;
    kv::runloop::RunWhileMainThreadPumps([&] {
        // The 200 ms give the panel time to open before the main thread is asked for anything. The
        // call then waits until its work has run there.
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            served = kv::runloop::PerformOnMainThread([&] { WriteBytes(release, "go"); }, true);
        });
        panel = engine.ShowFileDialog(0, "", 0, nullptr, nullptr, 0, 0, 0, nullptr, 0);
        // The thread must be joined before the lambda ends: it writes to served by reference, and
        // destroying a joinable std::thread terminates the program.
        other.join();
    });
    EXPECT_FALSE(panel);
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_TRUE(served);
    // This is the deciding check. If the open panel blocked the main thread, the release file
    // would come too late and the script would write "limit", even though served could still turn
    // true afterwards.
    EXPECT_EQ(ReadBytes(ended), (std::vector<uint8_t>{'r', 'e', 'l', 'e', 'a', 's', 'e', 'd', '\n'}));
}
