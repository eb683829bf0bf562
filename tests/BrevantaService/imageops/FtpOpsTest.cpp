// The client's FTP methods against a real pyftpdlib server on 127.0.0.1: the type from the
// remote name, what arrives (checked by the reference tools), downloads into the buffer, and a
// direct upload that the file permission refuses.
#include "ImageOpsTestSupport.h"
#include "tests/NPArvoBrevantaMac/Web/FtpServerProcess.h"

using namespace imageopstest;
using ftptest::FtpServer;

namespace {

// Runs the client's transfers against a server that the fixture starts for each test and stops
// afterwards. The base fixture must be set up first, since the server is given its folder and the
// client receives the server's port and login. Tests then judge a transfer from three sides: the
// out flag with the error code, the files under the server's root, and the commands the server
// recorded.
constexpr const char* kUser = "ftpuser";
constexpr const char* kPassword = "Pw-9d41-ftp";

class FtpOps : public ImageOpsTest {
protected:
    void SetUp() override {
        ImageOpsTest::SetUp();
        server = std::make_unique<FtpServer>(folder, std::vector<std::string>{"--user", kUser, "--password", kPassword});
        // A fatal failure here ends the set-up, and the test body is then not run against a port
        // of 0.
        ASSERT_GT(server->Port(), 0);
        client->m_nFTPPort = server->Port();
        std::strcpy(client->m_szFTPUserName, kUser);
        std::strcpy(client->m_szFTPPassword, kPassword);
    }
    void TearDown() override {
        server.reset();
        ImageOpsTest::TearDown();
    }
    // STOR is the FTP command that starts an upload, so its absence shows that none was even
    // begun.
    bool Stored() const { return server->Commands().find("STOR") != std::string::npos; }

    std::unique_ptr<FtpServer> server;
};

TEST_F(FtpOps, AnUploadTakesItsTypeFromTheRemoteName) {
    AddImages(3);
    // A cancel left from an earlier transfer does not stop this one.
    client->SetCancel();
    signed char out = 0;
    client->FTPUpload("127.0.0.1", 1, "/a.png", &out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    ShellRun checked = Shell("pngcheck -v '" + server->Root() + "/a.png'");
    EXPECT_EQ(checked.status, 0) << checked.out;
    // Index 1 is the second image, 10 + 1 wide and 8 high; image 0 would show 10 x 8.
    EXPECT_NE(checked.out.find("11 x 8"), std::string::npos) << checked.out;

    client->FTPUploadAllAsPDF("127.0.0.1", "/all.pdf", &out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    ShellRun info = Shell("pdfinfo '" + server->Root() + "/all.pdf'");
    EXPECT_NE(info.out.find("Pages:           3"), std::string::npos) << info.out;
}

TEST_F(FtpOps, ARemoteNameOfNoKnownTypeSendsNothing) {
    AddImages(1);
    // Starts at 1, so the 0 expected below must have been written by the call.
    signed char out = 1;
    client->FTPUpload("127.0.0.1", 0, "/a.xyz", &out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -1110);
    EXPECT_FALSE(Stored()) << server->Commands();
}

TEST_F(FtpOps, ADownloadAddsTheImageToTheBuffer) {
    ShellRun made = Shell("convert -size 9x6 xc:yellow '" + server->Root() + "/b.png'");
    ASSERT_EQ(made.status, 0) << made.out;
    signed char out = 0;
    // Here the type is passed as a number; FTPDownload below gets only the remote name.
    client->FTPDownloadEx("127.0.0.1", "/b.png", 3, &out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    ASSERT_EQ(Count(), 1);
    EXPECT_EQ(WidthOf(0), 9);
    client->FTPDownload("127.0.0.1", "/b.png", &out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    EXPECT_EQ(Count(), 2);
}

TEST_F(FtpOps, ARefusedFileAccessSendsAndFetchesNothing) {
    std::string local = folder + "/local.bin";
    WriteBytes(local, std::string("private bytes"));
    RefuseFiles();
    signed char out = 1;
    client->FTPUploadDirectly("127.0.0.1", local.c_str(), "/stolen.bin", &out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -2134);
    EXPECT_FALSE(Stored()) << server->Commands();
    EXPECT_FALSE(std::filesystem::exists(server->Root() + "/stolen.bin"));

    // The remote file exists, so a missing target comes from the refusal and not from a missing
    // source.
    WriteBytes(server->Root() + "/remote.bin", std::string("remote"));
    std::string target = folder + "/fetched.bin";
    out = 1;
    client->FTPDownloadDirectly("127.0.0.1", "/remote.bin", target.c_str(), &out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -2134);
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
