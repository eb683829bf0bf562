// The FTP commands as a page sends them, against a pyftpdlib server on 127.0.0.1 that each test
// starts: what arrives is opened by the standard tools, downloads land in the buffer, refused
// logins and counts transfer nothing, a cancel ends a slow upload, and the password is used
// but never read back nor logged.
#include <filesystem>

#include "PageSessionSupport.h"
#include "tests/NPArvoBrevantaMac/Web/FtpServerProcess.h"

namespace {

using namespace pagetest;
using ftptest::FtpServer;

constexpr const char* kUser = "scanner";
constexpr const char* kPassword = "s3cret";

class FtpCommands : public PageSession {
protected:
    void Serve(std::vector<std::string> options = {}) {
        options.insert(options.end(), {"--user", kUser, "--password", kPassword});
        server = std::make_unique<FtpServer>(folder, options);
        ASSERT_GT(server->Port(), 0);
        ASSERT_EQ(Do("FTPPort", "[" + std::to_string(server->Port()) + "]").Result()[0], 1);
        ASSERT_EQ(Do("FTPUserName", std::string("[\"") + kUser + "\"]").Code(), 0);
        ASSERT_EQ(Do("FTPPassword", std::string("[\"") + kPassword + "\"]").Code(), 0);
    }
    void TearDown() override {
        PageSession::TearDown();
        server.reset();
    }
    // The transfer's answer: true, with no error, or the failure with its code.
    SReply Transfer(const std::string& name, const std::string& parameters) {
        SReply reply = Do(name, parameters);
        EXPECT_EQ(reply.Result().size(), 1u) << name;
        return reply;
    }
    void ExpectSent(const std::string& name, const std::string& parameters) {
        SReply reply = Transfer(name, parameters);
        EXPECT_EQ(reply.Result()[0], true) << name << " " << parameters << "\n" << reply.json.toStyledString();
        EXPECT_EQ(reply.Code(), 0) << name;
    }
    std::string Remote(const std::string& name) const { return server->Root() + "/" + name; }
    int Stores() const {
        const std::string commands = server->Commands();
        int n = 0;
        for (size_t at = commands.find("STOR"); at != std::string::npos; at = commands.find("STOR", at + 1)) ++n;
        return n;
    }

    std::unique_ptr<FtpServer> server;
};

TEST_F(FtpCommands, UploadsArriveInTheFormsTheToolsRead) {
    Serve();
    Add(imageopstest::FramedPage(120, 80, 3));
    Add(imageopstest::SolidDib(60, 40, 10, 200, 30));
    Add(imageopstest::SolidDib(50, 30, 200, 10, 30));

    ExpectSent("FTPUpload", R"(["127.0.0.1", 0, "a.jpg"])");
    EXPECT_EQ(Shell("djpeg -outfile /dev/null '" + Remote("a.jpg") + "'").status, 0);
    EXPECT_EQ(Trimmed(Shell("identify -format '%w %h' '" + Remote("a.jpg") + "'").out), "120 80");

    // The type is the parameter's, whatever the remote name says.
    ExpectSent("FTPUploadEx", R"(["127.0.0.1", 1, "b.bin", 3])");
    kvtest::ShellRun png = Shell("pngcheck -v '" + Remote("b.bin") + "'");
    EXPECT_EQ(png.status, 0) << png.out;
    EXPECT_NE(png.out.find("60 x 40"), std::string::npos) << png.out;

    ExpectSent("FTPUploadAllAsPDF", R"(["127.0.0.1", "all.pdf"])");
    EXPECT_EQ(Shell("qpdf --check '" + Remote("all.pdf") + "' > /dev/null").status, 0);
    EXPECT_EQ(Trimmed(Shell("qpdf --show-npages '" + Remote("all.pdf") + "'").out), "3");

    auto directories = [&](const std::string& name) {
        return Trimmed(Shell("tiffinfo '" + Remote(name) + "' 2>/dev/null | grep -c 'TIFF Directory'").out);
    };
    ExpectSent("FTPUploadAllAsMultiPageTIFF", R"(["127.0.0.1", "all.tif"])");
    EXPECT_EQ(directories("all.tif"), "3");
    ASSERT_EQ(Do("SetSelectedImages", "[0, \"2,1\"]").Result()[0], true);
    ExpectSent("FTPUploadAsMultiPageTIFF", R"(["127.0.0.1", "sel.tif"])");
    EXPECT_EQ(directories("sel.tif"), "2");
    ExpectSent("FTPUploadAsMultiPagePDF", R"(["127.0.0.1", "sel.pdf"])");
    EXPECT_EQ(Trimmed(Shell("qpdf --show-npages '" + Remote("sel.pdf") + "'").out), "2");
}

TEST_F(FtpCommands, DownloadsAddImagesAndDirectFormsMoveFilesWhole) {
    Serve();
    ASSERT_EQ(Shell("convert -size 33x21 xc:orange '" + Remote("c.png") + "'").status, 0);
    ASSERT_EQ(Shell("convert -size 17x9 gradient:red-blue '" + Remote("d.jpg") + "'").status, 0);
    ExpectSent("FTPDownload", R"(["127.0.0.1", "c.png"])");
    ASSERT_EQ(Count(), 1);
    EXPECT_EQ(Do("GetImageInfo", "[0]").Result()[0], "33,21");
    ExpectSent("FTPDownloadEx", R"(["127.0.0.1", "d.jpg", 1])");
    ASSERT_EQ(Count(), 2);
    EXPECT_EQ(Do("GetImageInfo", "[1]").Result()[0], "17,9");

    // Bytes of every value, zero and line ends included, in a file of no image type.
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
    const std::string local = File("local.bin");
    kvtest::WriteBytes(local, bytes);
    ExpectSent("FTPUploadDirectly", "[\"127.0.0.1\", \"" + local + "\", \"up.bin\"]");
    EXPECT_EQ(Shell("cmp '" + local + "' '" + Remote("up.bin") + "'").status, 0);
    const std::string fetched = File("fetched.bin");
    ExpectSent("FTPDownloadDirectly", "[\"127.0.0.1\", \"up.bin\", \"" + fetched + "\"]");
    EXPECT_EQ(Shell("cmp '" + local + "' '" + fetched + "'").status, 0);
}

TEST_F(FtpCommands, RefusedLoginsAndCountsTransferNothing) {
    Serve();
    Add(imageopstest::SolidDib(20, 10, 1, 2, 3));
    SReply counted = Do("FTPUploadEx", R"(["127.0.0.1", 0, "a.png"])");
    EXPECT_EQ(counted.Result()[0], false);
    EXPECT_EQ(counted.Code(), -2202);

    ASSERT_EQ(Do("FTPPassword", R"(["wrong"])").Code(), 0);
    SReply refused = Transfer("FTPUpload", R"(["127.0.0.1", 0, "a.png"])");
    EXPECT_EQ(refused.Result()[0], false);
    EXPECT_NE(refused.Code(), 0) << refused.json.toStyledString();
    EXPECT_FALSE(refused.json["description"].asString().empty());
    EXPECT_EQ(Stores(), 0) << server->Commands();
    EXPECT_FALSE(std::filesystem::exists(Remote("a.png")));
}

TEST_F(FtpCommands, ThePasswordLogsInButIsNeitherReadBackNorLogged) {
    Serve();
    Add(imageopstest::SolidDib(20, 10, 1, 2, 3));
    SReply read = Do("FTPPassword");
    EXPECT_EQ(read.Result()[0], "");
    EXPECT_EQ(read.Code(), 0);
    ExpectSent("FTPUpload", R"(["127.0.0.1", 0, "p.png"])");
    EXPECT_EQ(Shell("pngcheck -q '" + Remote("p.png") + "'").status, 0);
    EXPECT_NE(server->Commands().find("PASS"), std::string::npos);

    // Every log the service and its workers wrote, with every line on.
    task.reset();
    std::string logged;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Folders().work))
        if (entry.is_regular_file()) logged += ReadText(entry.path());
    EXPECT_NE(logged.find("FTPPassword"), std::string::npos) << "nothing was logged";
    EXPECT_EQ(logged.find(kPassword), std::string::npos);
}

TEST_F(FtpCommands, ACancelEndsAThrottledUpload) {
    // About 3 MB received at 64 KB a second: the upload runs far longer than the test waits.
    Serve({"--read-limit", "65536"});
    Add(imageopstest::SolidDib(1024, 1024, 40, 80, 120));
    const std::string upload = Send("FTPUploadEx", R"(["127.0.0.1", 0, "slow.bmp", 0])");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Stores() > 0; }, 30000)) << server->Commands();
    // By WebSocket the cancel runs at once, beside the transfer.
    SMessage cancel = ReplyTo(Send("SetCancel"), std::chrono::seconds(20));
    ASSERT_TRUE(cancel.Arrived());
    EXPECT_EQ(cancel.json["result"][0], true);
    SMessage ended = ReplyTo(upload);
    ASSERT_TRUE(ended.Arrived()) << "the upload did not end";
    EXPECT_EQ(ended.json["result"][0], false) << ended.text;
    EXPECT_EQ(ended.json["exception"], -1032) << ended.text;
    EXPECT_EQ(ended.json["description"], "User cancelled the operation.") << ended.text;
}

}  // namespace
