// The engine's FTP front ends against a real pyftpdlib server on 127.0.0.1, one per test: the
// upload data by type, the temporary-file route, local files both ways, downloads into the
// buffer with their post-load notification, the type check, the largest upload, and the
// engine's account, port, mode, SSL and proxy settings reaching the transfer.
#include "TransferTestSupport.h"
#include "tests/NPArvoBrevantaMac/Web/FtpTestSupport.h"

#include <chrono>
#include <memory>

using namespace transfertest;
using ftptest::ConfigFixture;
using ftptest::FtpServer;

namespace {

constexpr const char* kUser = "berit";
constexpr const char* kPassword = "Pw-51c0e2-not-in-any-log";
const char* const kExtension[] = {"bmp", "jpg", "tif", "png", "pdf"};

class FTPFrontEnds : public ConfigFixture {
protected:
    static std::vector<std::string> Account(std::vector<std::string> more = {}) {
        std::vector<std::string> options = {"--user", kUser, "--password", kPassword};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
    // The engine set up for the server as a page would do it: host, port and account apart.
    void Use(const FtpServer& server, const char* password = kPassword) {
        ASSERT_GT(server.Port(), 0);
        engine.m_nFTPPort = server.Port();
        std::strcpy(engine.m_szFTPUserName, kUser);
        std::strcpy(engine.m_szFTPPassword, password);
    }
    bool Upload(const std::string& remote, short* indexes, short count, int type) {
        return engine.WebFTPUploadEx("127.0.0.1", remote.c_str(), "RemoteFile", indexes, count, type);
    }
    bool UploadFile(const std::string& remote, const std::string& local) {
        return engine.WebFTPUploadEx("127.0.0.1", remote.c_str(), "RemoteFile", local.c_str(), 0, 0x7fff);
    }
    static std::string Local(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = TempPath(name);
        WriteBytes(path, bytes);
        return path;
    }

    TransferEngine engine;
};

}  // namespace

TEST_F(FTPFrontEnds, EachTypeGoesUpAsTheReferenceToolsReadIt) {
    FtpServer server(TempDir(), Account());
    Use(server);
    engine.AddImages(6);
    short indexes[] = {3, 5};
    for (int type = 0; type <= 4; ++type) {
        SCOPED_TRACE(kExtension[type]);
        engine.progress.clear();
        std::string remote = std::string("/up.") + kExtension[type];
        ASSERT_TRUE(Upload(remote, indexes, 2, type)) << engine.m_nErrorCode << " " << engine.m_szResponseText;
        EXPECT_EQ(engine.m_nTransferType, type);
        std::string path = server.Root() + remote;
        ShellRun checked = Check(type, path);
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_EQ(Dimensions(path), "70 45\n");  // image 3, or the first page
        if (type == 2 || type == 4) {
            EXPECT_EQ(PageCount(type, path), 2);
        }
        ASSERT_FALSE(engine.progress.empty());
        EXPECT_EQ(engine.progress.front(), -2);
        EXPECT_EQ(engine.progress.back(), 100);
    }
    // A list of -1 is every image.
    short all[] = {-1};
    ASSERT_TRUE(Upload("/all.pdf", all, 1, 4));
    EXPECT_EQ(PageCount(4, server.Root() + "/all.pdf"), 6);
}

TEST_F(FTPFrontEnds, TheTemporaryFileRouteSendsTheSameBytesAndLeavesNoFile) {
    AsWorkerProcess worker;
    FtpServer server(TempDir(), Account());
    Use(server);
    engine.AddImages(2);
    for (short type : {0, 1, 3}) {
        SCOPED_TRACE(kExtension[type]);
        short indexes[] = {1};
        long size = 0;
        engine.SetMemoryCheck(nullptr);
        void* memory = engine.GetImageSize(indexes, 1, type, &size);
        ASSERT_NE(memory, nullptr);
        std::vector<uint8_t> expected = BlockBytes(memory);
        GlobalFree(memory);

        engine.SetMemoryCheck([] { return false; });
        std::string remote = std::string("/through-file.") + kExtension[type];
        ASSERT_TRUE(Upload(remote, indexes, 1, type)) << engine.m_nErrorCode << " " << engine.m_szResponseText;
        EXPECT_TRUE(ReadBytes(server.Root() + remote) == expected);
        EXPECT_TRUE(engine.CacheFiles().empty());
    }
}

TEST_F(FTPFrontEnds, LocalFilesGoUpAndComeDownByteEqual) {
    AsWorkerProcess worker;
    FtpServer server(TempDir(), Account());
    Use(server);
    std::vector<uint8_t> bytes = ftptest::RandomBytes(700001, 21);
    ASSERT_TRUE(UploadFile("/blob.bin", Local("blob.bin", bytes))) << engine.m_szResponseText;
    EXPECT_TRUE(ReadBytes(server.Root() + "/blob.bin") == bytes);

    std::string target = TempPath("came-down.bin");
    ASSERT_TRUE(engine.WebFTPDownloadEx("127.0.0.1", "/blob.bin", target.c_str())) << engine.m_szResponseText;
    EXPECT_EQ(engine.m_nTransferType, 0x7fff);
    EXPECT_STREQ(engine.m_szLocalFile, target.c_str());
    EXPECT_TRUE(ReadBytes(target) == bytes);
    EXPECT_TRUE(engine.postLoads.empty());

    // A local path that does not fit is refused, not cut to another file's name.
    std::string tooLong = TempDir() + "/" + std::string(1100, 'a');
    EXPECT_FALSE(engine.WebFTPDownloadEx("127.0.0.1", "/blob.bin", tooLong.c_str()));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_STREQ(engine.m_szLocalFile, target.c_str());
}

// Each download adds one image; JPEG, TIFF and PNG downloads end with one post-load
// notification with empty texts, a failed one too.
TEST_F(FTPFrontEnds, DownloadsIntoTheBufferAndTheirPostLoadNotification) {
    FtpServer server(TempDir(), Account());
    Use(server);
    for (int type : {0, 1, 2, 3}) {
        std::string name = std::string("page.") + kExtension[type];
        ShellRun made = Shell("timeout 20 convert -size 64x48 plasma:fractal -seed 3 " +
                              std::string(type == 0 ? "BMP3:" : "") + server.Root() + "/" + name);
        ASSERT_EQ(made.status, 0) << made.out;
    }
    struct Case {
        const char* remote;
        int type;
        bool succeeds;
        bool notifies;
    } cases[] = {
        {"/page.bmp", 0, true, false}, {"/page.jpg", 1, true, true},      {"/page.tif", 2, true, true},
        {"/page.png", 3, true, true},  {"/missing.jpg", 1, false, true}, {"/missing.bmp", 0, false, false},
    };
    short count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remote);
        engine.postLoads.clear();
        engine.SetErrorCode(-1032);  // left from a cancelled transfer: it must not stay
        bool done = engine.WebFTPDownloadEx("127.0.0.1", c.remote, c.type);
        EXPECT_EQ(done, c.succeeds) << engine.m_nErrorCode << " " << engine.m_szResponseText;
        EXPECT_EQ(engine.m_nErrorCode, c.succeeds ? 0 : -2003) << engine.m_szResponseText;
        if (c.succeeds) ++count;
        EXPECT_EQ(engine.GetHowManyImages(), count);
        std::vector<PostLoad> expected;
        if (c.notifies) expected.push_back({"", "", c.type});
        EXPECT_EQ(engine.postLoads, expected);
    }
    tagBITMAPINFOHEADER header = engine.GetCachedImage(1)->GetInfo();
    EXPECT_EQ(header.biWidth, 64);
    EXPECT_EQ(header.biHeight, 48);
}

TEST_F(FTPFrontEnds, TypesOutsideTheListAreMinus1110AndNothingIsSent) {
    FtpServer server(TempDir(), Account());
    Use(server);
    engine.AddImages(1);
    short indexes[] = {0};
    for (int type : {5, 6, 100, 0x8000, -1}) {
        SCOPED_TRACE(type);
        std::strcpy(engine.m_szResponseText, "left from before");
        EXPECT_FALSE(engine.WebFTPDownloadEx("127.0.0.1", "/a", type));
        EXPECT_EQ(engine.m_nErrorCode, -1110);
        EXPECT_STREQ(engine.m_szResponseText, "");
        EXPECT_FALSE(Upload("/a", indexes, 1, type));
        EXPECT_EQ(engine.m_nErrorCode, -1110);
    }
    EXPECT_TRUE(engine.postLoads.empty());
    EXPECT_EQ(server.Commands(), "");
}

TEST_F(FTPFrontEnds, TheLargestUploadRefusesWhatReachesIt) {
    AsWorkerProcess worker;
    FtpServer server(TempDir(), Account());
    Use(server);
    engine.m_nMaxUploadImageSize = 1000;
    EXPECT_FALSE(UploadFile("/thousand.bin", Local("thousand.bin", ftptest::RandomBytes(1000, 5))));
    EXPECT_EQ(engine.m_nErrorCode, -2100);
    EXPECT_FALSE(std::filesystem::exists(server.Root() + "/thousand.bin"));
    std::vector<uint8_t> fits = ftptest::RandomBytes(999, 6);
    ASSERT_TRUE(UploadFile("/fits.bin", Local("fits.bin", fits))) << engine.m_nErrorCode;
    EXPECT_TRUE(ReadBytes(server.Root() + "/fits.bin") == fits);

    // Images too: the prepared data is checked before anything is sent.
    engine.AddImages(1);
    short indexes[] = {0};
    engine.m_nMaxUploadImageSize = 54 + (24 * 40 + 31) / 32 * 4 * 30;
    EXPECT_FALSE(Upload("/page.bmp", indexes, 1, 0));
    EXPECT_EQ(engine.m_nErrorCode, -2100);
    EXPECT_FALSE(std::filesystem::exists(server.Root() + "/page.bmp"));
}

TEST_F(FTPFrontEnds, TheEnginesAccountPortAndModeReachTheServer) {
    AsWorkerProcess worker;
    FtpServer server(TempDir(), Account());
    Use(server, "wrong");
    std::string local = Local("small.bin", ftptest::RandomBytes(5000, 7));
    EXPECT_FALSE(UploadFile("/small.bin", local));
    EXPECT_EQ(engine.m_nErrorCode, -2003);
    EXPECT_STREQ(engine.m_szResponseText, "The error code is a custom error code. The error code is 67.");

    Use(server);
    engine.m_bPASVMode = 0;
    ASSERT_TRUE(UploadFile("/small.bin", local)) << engine.m_szResponseText;
    std::string commands = server.Commands();
    EXPECT_NE(commands.find(std::string("USER ") + kUser), std::string::npos) << commands;
    EXPECT_TRUE(commands.find("PORT") != std::string::npos || commands.find("EPRT") != std::string::npos) << commands;

    // A server or path too long for the URL is refused before anything is sent.
    std::string longPath = "/" + std::string(300, 'p');
    EXPECT_FALSE(engine.WebFTPDownloadEx("127.0.0.1", longPath.c_str(), 1));
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_EQ(server.Commands(), commands);
}

TEST_F(FTPFrontEnds, ACancelThroughTheProgressHookStoresNothing) {
    AsWorkerProcess worker;
    FtpServer server(TempDir(), Account());
    Use(server);
    WriteBytes(server.Root() + "/big.bin", ftptest::RandomBytes(6 * 1024 * 1024, 8));
    engine.cancelWhen = [](short percent) { return percent >= 0; };
    std::string target = TempPath("cancelled.bin");
    EXPECT_FALSE(engine.WebFTPDownloadEx("127.0.0.1", "/big.bin", target.c_str()));
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    EXPECT_EQ(engine.m_bCancelTransfer, 1);  // stays set until the next command clears it
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(FTPFrontEnds, ASizeTheServerDoesNotAnnounceOrMisstatesStoresNothing) {
    for (std::vector<std::string> option : {std::vector<std::string>{"--no-size"}, {"--size-delta", "5"}}) {
        SCOPED_TRACE(option[0]);
        FtpServer server(TempDir(), Account(option));
        Use(server);
        ASSERT_EQ(Shell("timeout 20 convert -size 32x32 xc:red " + server.Root() + "/red.png").status, 0);
        engine.progress.clear();
        engine.postLoads.clear();
        EXPECT_FALSE(engine.WebFTPDownloadEx("127.0.0.1", "/red.png", 3));
        if (option[0] == "--no-size") {
            EXPECT_EQ(engine.progress, std::vector<short>({-1}));
        } else {
            EXPECT_EQ(engine.m_nErrorCode, -2003);
        }
        EXPECT_EQ(engine.GetHowManyImages(), 0);
        EXPECT_EQ(engine.postLoads, std::vector<PostLoad>({{"", "", 3}}));
    }
}

TEST_F(FTPFrontEnds, AStalledServerEndsTheDownloadAtTheStallLimit) {
    Set("FTPStallTimeout", "1");
    FtpServer server(TempDir(), Account({"--stall", "60"}));
    Use(server);
    WriteBytes(server.Root() + "/slow.bin", ftptest::RandomBytes(2 * 1024 * 1024, 10));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(engine.WebFTPDownloadEx("127.0.0.1", "/slow.bin", 1));
    EXPECT_EQ(engine.m_nErrorCode, -2003);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(engine.GetHowManyImages(), 0);
}

TEST_F(FTPFrontEnds, TheSslSwitchAsksForAVerifiedTlsServer) {
    AsWorkerProcess worker;
    auto& [cert, key] = ftptest::TestCertificate();
    Set("FTPSCAFile", cert);
    std::string local = Local("secret.bin", ftptest::RandomBytes(20000, 9));
    engine.m_bSSL = 1;
    {
        FtpServer tls(TempDir(), Account({"--tls", cert, key}));
        Use(tls);
        ASSERT_TRUE(UploadFile("/secret.bin", local)) << engine.m_szResponseText;
        EXPECT_TRUE(ReadBytes(tls.Root() + "/secret.bin") == ReadBytes(local));
    }
    FtpServer plain(TempDir(), Account());
    Use(plain);
    EXPECT_FALSE(UploadFile("/secret.bin", local));
    EXPECT_EQ(engine.m_nErrorCode, -2003);
    EXPECT_EQ(plain.Commands().find("PASS"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(plain.Root() + "/secret.bin"));
}

TEST_F(FTPFrontEnds, TheProxySettingCarriesTheTransferAndThePasswordIsInNoLog) {
    Set("LogLevel", "15");
    UpdateLogLevel();
    g_enumLogLevel = 1;
    FtpServer server(TempDir(), Account());
    Use(server);
    ftptest::ConnectProxy proxy(TempDir());
    ASSERT_GT(proxy.Port(), 0);
    std::string setting = "http://127.0.0.1:" + std::to_string(proxy.Port());
    std::strcpy(engine.m_szProxyServer, setting.c_str());
    engine.AddImages(1);
    short indexes[] = {0};
    ASSERT_TRUE(Upload("/via-proxy.png", indexes, 1, 3)) << engine.m_szResponseText;
    EXPECT_EQ(Check(3, server.Root() + "/via-proxy.png").status, 0);
    EXPECT_NE(proxy.Targets().find("127.0.0.1:" + std::to_string(server.Port())), std::string::npos);

    engine.m_szProxyServer[0] = '\0';
    Use(server, (std::string(kPassword) + "-wrong").c_str());
    EXPECT_FALSE(engine.WebFTPDownloadEx("127.0.0.1", "/via-proxy.png", 3));
    std::string log = ftptest::ConfigFixture::LogText();
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    EXPECT_EQ(std::string(engine.m_szResponseText).find(kPassword), std::string::npos);
}
