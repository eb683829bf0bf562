// The FTP client over libcurl against a real pyftpdlib server on 127.0.0.1, one per test.
#include "FtpTestSupport.h"

#include "BrevantaBase/FTPAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>

using namespace ftptest;

namespace {

constexpr const char* kUser = "anna";
// The text is distinctive, so finding it in a log can only mean that the password was written
// there.
constexpr const char* kPassword = "Pw-7f3a9c-never-logged";

// A test starts a server on its own temporary folder, places files there with Put, and runs
// transfers through Download or Upload. The client's side of the result is in engine; the server's
// side is in the files under Root() and in Commands(), the commands it received. A test that makes
// several transfers replaces engine between them, which also resets its type, file and ssl switch.
class ServerFTP : public ConfigFixture {
protected:
    // The account always comes first, and options for a special server behaviour are added behind
    // it.
    static std::vector<std::string> Account(std::vector<std::string> more = {}) {
        std::vector<std::string> options = {"--user", kUser, "--password", kPassword};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }
    // The binding is a reference to the pair that TestCertificate holds, so certificate and key
    // are not copied before they go into the options.
    static std::vector<std::string> Tls() {
        auto& [cert, key] = TestCertificate();
        return Account({"--tls", cert, key});
    }
    // The client is built without scripted streams, so it talks to the real server. The URL is
    // kept in a named string because the call receives a pointer into it.
    bool Download(const FtpServer& server, const std::string& name, bool passive = true,
                  const char* password = kPassword) {
        FTPClient client;
        std::string url = server.Url(name);
        return client.FTPDownload(url.c_str(), &engine, passive, kUser, password, nullptr, nullptr, nullptr, nullptr);
    }
    bool Upload(const FtpServer& server, const std::string& name, const std::vector<unsigned char>& bytes,
                bool passive = true) {
        FTPClient client;
        std::string url = server.Url(name);
        return client.FTPUpload(url.c_str(), &engine, Block(bytes), static_cast<int64_t>(bytes.size()), passive,
                                kUser, kPassword, nullptr, nullptr, nullptr, nullptr);
    }
    // Writes the file straight into the server's folder, not through FTP, so a download is
    // compared with bytes the client has not handled. The seed makes the content repeatable.
    static std::vector<unsigned char> Put(const FtpServer& server, const std::string& name, size_t size, unsigned seed) {
        auto bytes = RandomBytes(size, seed);
        kvtest::WriteBytes(server.Root() + "/" + name, bytes);
        return bytes;
    }
    RecordingEngine engine;
};

} // namespace

TEST_F(ServerFTP, DownloadsAndUploadsAreByteEqual) {
    FtpServer server(kvtest::TempDir(), Account());
    // A server that has no port did not start, and the rest of the test would say nothing.
    ASSERT_GT(server.Port(), 0);
    auto image = Put(server, "page.bin", 300000, 1);
    ASSERT_TRUE(Download(server, "page.bin")) << engine.responseText;
    EXPECT_EQ(engine.handedOver, image);
    // How the bytes are split into reads depends on the network, so only the first and the last
    // report are fixed.
    EXPECT_EQ(engine.progress.front(), -1);
    EXPECT_EQ(engine.progress.back(), 100);

    engine = RecordingEngine();
    engine.transferType = 0x7fff;
    engine.localFile = kvtest::TempPath("downloaded.bin");
    ASSERT_TRUE(Download(server, "page.bin")) << engine.responseText;
    EXPECT_EQ(kvtest::ReadBytes(engine.localFile), image);

    engine = RecordingEngine();
    // This size is no multiple of the 32768-byte chunk: 30 full chunks make 983040 bytes, and
    // 16963 are left for a short last one.
    auto sent = RandomBytes(1000003, 2);
    ASSERT_TRUE(Upload(server, "up.bin", sent)) << engine.responseText;
    EXPECT_EQ(kvtest::ReadBytes(server.Root() + "/up.bin"), sent);
    EXPECT_EQ(engine.progress.front(), -2);
    EXPECT_EQ(engine.progress.back(), 100);
    EXPECT_EQ(engine.errorCode, 0);

    // An empty file is a file too.
    engine = RecordingEngine();
    // There is no chunk to write here, so the file has to come from the upload command alone.
    ASSERT_TRUE(Upload(server, "empty.bin", {}));
    EXPECT_TRUE(std::filesystem::exists(server.Root() + "/empty.bin"));
    EXPECT_EQ(std::filesystem::file_size(server.Root() + "/empty.bin"), 0u);
}

TEST_F(ServerFTP, ABadPasswordIsMinus2003WithTheCustomDomainSentence) {
    FtpServer server(kvtest::TempDir(), Account());
    Put(server, "page.bin", 1000, 3);
    EXPECT_FALSE(Download(server, "page.bin", true, "wrong"));
    EXPECT_EQ(engine.errorCode, -2003);
    EXPECT_EQ(engine.responseText, "The error code is a custom error code. The error code is 67.");  // CURLE_LOGIN_DENIED
    EXPECT_EQ(engine.HandOvers(), 0);
}

TEST_F(ServerFTP, FailuresOfTheServerAndOfTheConnectionAreDescribed) {
    // Held by pointer so that the server can be stopped in the middle of the test.
    auto server = std::make_unique<FtpServer>(kvtest::TempDir(), Account());
    EXPECT_FALSE(Download(*server, "missing.bin"));
    EXPECT_EQ(engine.errorCode, -2003);
    EXPECT_EQ(engine.responseText, "The error code is a custom error code. The error code is 78.");  // not found

    // The port has to be read before the server is destroyed.
    int port = server->Port();
    engine = RecordingEngine();
    server.reset();  // nothing listens there now
    FTPClient client;
    std::string url = "ftp://127.0.0.1:" + std::to_string(port) + "/page.bin";
    EXPECT_FALSE(client.FTPDownload(url.c_str(), &engine, true, kUser, kPassword, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(engine.errorCode, -2003);
    // A failure to connect is described through errno, where 111 is "connection refused" on Linux.
    // Failures that libcurl detects in the FTP dialogue use the custom sentence instead.
    EXPECT_EQ(engine.responseText,
              "The error code is an error code defined in errno.h. Please refer to errno.h (error code 111).");
}

TEST_F(ServerFTP, ACancelMidDownloadIsMinus1032AndStoresNothing) {
    FtpServer server(kvtest::TempDir(), Account());
    Put(server, "big.bin", 8 * 1024 * 1024, 4);
    // The -1 at the start does not cancel, but the first percentage does. A first read of at most
    // 32768 bytes out of 8 MiB is below one percent and is reported as 0, which already meets the
    // condition.
    engine.cancelWhen = [](short percent) { return percent >= 0; };
    EXPECT_FALSE(Download(server, "big.bin"));
    EXPECT_EQ(engine.errorCode, -1032);
    EXPECT_EQ(engine.HandOvers(), 0);
    EXPECT_EQ(engine.progress.size(), 2u);  // the start and the one call that cancelled
}

TEST_F(ServerFTP, WithoutAnAnnouncedSizeNothingIsStored) {
    FtpServer server(kvtest::TempDir(), Account({"--no-size"}));
    Put(server, "page.bin", 50000, 5);
    // Runs once for the image call and once for the local file, since neither target may receive
    // bytes of unknown completeness.
    for (int type : {1, 0x7fff}) {
        engine = RecordingEngine();
        engine.transferType = type;
        engine.localFile = kvtest::TempPath("nosize.bin");
        EXPECT_FALSE(Download(server, "page.bin"));
        // Without a total there is no percentage, so the call at the start stays the only one.
        EXPECT_EQ(engine.progress, std::vector<short>{-1});
        EXPECT_EQ(engine.HandOvers(), 0);
        EXPECT_EQ(engine.errorCode, -2003);
        EXPECT_FALSE(std::filesystem::exists(engine.localFile));
    }
}

TEST_F(ServerFTP, ASizeThatLiesEitherWayIsMinus2003AndStoresNothing) {
    // The announced size is off by 100 in each direction, so one run brings more bytes than
    // announced and the other fewer.
    for (const char* delta : {"-100", "100"}) {
        SCOPED_TRACE(delta);
        FtpServer server(kvtest::TempDir(), Account({"--size-delta", delta}));
        Put(server, "page.bin", 50000, 6);
        engine = RecordingEngine();
        EXPECT_FALSE(Download(server, "page.bin"));
        EXPECT_EQ(engine.errorCode, -2003);
        EXPECT_EQ(engine.HandOvers(), 0);
    }
}

TEST_F(ServerFTP, AStalledServerEndsTheTransferAtTheStallLimit) {
    // The limit is one second while the server pauses for 60. The bound of 30 seconds below leaves
    // room for a slow machine and still lies well before the server would resume.
    Set("FTPStallTimeout", "1");
    FtpServer server(kvtest::TempDir(), Account({"--stall", "60"}));
    Put(server, "page.bin", 1024 * 1024, 7);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Download(server, "page.bin"));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(30));  // well before the server goes on
    EXPECT_EQ(engine.errorCode, -2003);
    EXPECT_EQ(engine.responseText, "The error code is a custom error code. The error code is 28.");
    // Code 28 is libcurl's general timeout, so the log has to tell which limit ran out.
    EXPECT_NE(LogText().find("FTPStallTimeout"), std::string::npos) << LogText();
    EXPECT_EQ(engine.HandOvers(), 0);
}

TEST_F(ServerFTP, ActiveModeLetsTheServerConnectBack) {
    FtpServer server(kvtest::TempDir(), Account());
    auto image = Put(server, "page.bin", 100000, 8);
    // The false selects active mode, in which the client names an address and the server opens the
    // data connection.
    ASSERT_TRUE(Download(server, "page.bin", false)) << engine.responseText;
    EXPECT_EQ(engine.handedOver, image);
    auto sent = RandomBytes(70000, 9);
    ASSERT_TRUE(Upload(server, "up.bin", sent, false)) << engine.responseText;
    EXPECT_EQ(kvtest::ReadBytes(server.Root() + "/up.bin"), sent);
    std::string commands = server.Commands();
    // EPRT and PORT are two forms of the same request, and either one proves active mode. EPSV or
    // PASV would show that passive mode was tried.
    EXPECT_TRUE(commands.find("EPRT") != std::string::npos || commands.find("PORT") != std::string::npos) << commands;
    EXPECT_EQ(commands.find("EPSV"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("PASV"), std::string::npos) << commands;
}

TEST_F(ServerFTP, TheSslSwitchNeedsAVerifiedTlsServer) {
    auto& cert = TestCertificate().first;
    FtpServer tls(kvtest::TempDir(), Tls());
    auto image = Put(tls, "page.bin", 100000, 10);
    // The switch and the certificate file must both be set before the transfer: the first demands
    // TLS, the second makes the test's own certificate acceptable.
    engine.ssl = true;
    Set("FTPSCAFile", cert);
    ASSERT_TRUE(Download(tls, "page.bin")) << engine.responseText;
    EXPECT_EQ(engine.handedOver, image);
    auto sent = RandomBytes(50000, 11);
    ASSERT_TRUE(Upload(tls, "up.bin", sent)) << engine.responseText;
    EXPECT_EQ(kvtest::ReadBytes(tls.Root() + "/up.bin"), sent);
    std::string commands = tls.Commands();
    // AUTH TLS encrypts the control connection and PROT P the data connection. Without the second
    // command the file itself would travel in the clear.
    EXPECT_NE(commands.find("AUTH TLS"), std::string::npos) << commands;
    EXPECT_NE(commands.find("PROT P"), std::string::npos) << commands;

    // The system's store does not trust the test's certificate.
    Set("FTPSCAFile", "");
    engine = RecordingEngine();
    // The new engine starts with the switch off, so it has to be turned on again.
    engine.ssl = true;
    EXPECT_FALSE(Download(tls, "page.bin"));
    EXPECT_EQ(engine.errorCode, -2003);
    EXPECT_EQ(engine.responseText, "The error code is a custom error code. The error code is 60.");  // peer not verified

    // A server without TLS gets neither the password nor the file.
    FtpServer plain(kvtest::TempDir(), Account());
    Put(plain, "page.bin", 1000, 12);
    Set("FTPSCAFile", cert);
    engine = RecordingEngine();
    engine.ssl = true;
    EXPECT_FALSE(Download(plain, "page.bin"));
    EXPECT_EQ(engine.errorCode, -2003);
    EXPECT_EQ(engine.responseText, "The error code is a custom error code. The error code is 64.");  // TLS refused
    // The transfer ends when TLS is refused, before the login, so no PASS command reaches the
    // server.
    EXPECT_EQ(plain.Commands().find("PASS"), std::string::npos) << plain.Commands();
}

TEST_F(ServerFTP, ThePasswordIsInNoLog) {
    // The log settings come before the server and the transfers, so the whole run is logged under
    // them.
    Set("LogLevel", "15");
    UpdateLogLevel();
    g_enumLogLevel = 1;
    FtpServer server(kvtest::TempDir(), Account());
    Put(server, "page.bin", 2000, 13);
    EXPECT_TRUE(Download(server, "page.bin"));
    engine = RecordingEngine();
    // The folder does not exist, so the log also covers a failed upload made with the right
    // password.
    EXPECT_FALSE(Upload(server, "no/such/folder/x.bin", RandomBytes(100, 14)));
    FTPClient client;
    std::string url = server.Url("page.bin");
    engine = RecordingEngine();
    // A wrong password that embeds the right one.
    std::string wrong = std::string(kPassword) + "x";
    EXPECT_FALSE(client.FTPDownload(url.c_str(), &engine, true, kUser, wrong.c_str(), nullptr, nullptr, nullptr, nullptr));
    std::string log = LogText();
    // An empty log would make the search below pass without proving anything.
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    // The engine was replaced before the last download, so these two checks cover the texts of the
    // refused login.
    EXPECT_EQ(engine.responseText.find(kPassword), std::string::npos);
    EXPECT_EQ(engine.customText.find(kPassword), std::string::npos);
}

TEST_F(ServerFTP, TheProxySettingTunnelsBothConnectionsThroughHttpConnect) {
    FtpServer server(kvtest::TempDir(), Account());
    auto image = Put(server, "page.bin", 200000, 15);
    ConnectProxy proxy(kvtest::TempDir());
    ASSERT_GT(proxy.Port(), 0);
    // A setting with a scheme and a port, as a page would write it.
    std::string setting = "http://127.0.0.1:" + std::to_string(proxy.Port());
    // Splits the setting into a host and a port, which the client takes as separate arguments.
    // Either part can be absent, so the assertion must stop the test before they are dereferenced
    // below.
    FTPAuthenticationInfo info = GetFTPAuthenticationInfo(kUser, kPassword, setting.c_str());
    ASSERT_TRUE(info.proxyHost && info.proxyPort);
    FTPClient client;
    std::string url = server.Url("page.bin");
    ASSERT_TRUE(client.FTPDownload(url.c_str(), &engine, true, info.user->c_str(), info.password->c_str(),
                                   info.proxyHost->c_str(), info.proxyPort->c_str(), nullptr, nullptr))
        << engine.responseText;
    EXPECT_EQ(engine.handedOver, image);
    std::string targets = proxy.Targets();
    // The line end belongs to the search text: without it, port 2121 would also be found in a
    // target with port 21210.
    std::string control = "127.0.0.1:" + std::to_string(server.Port()) + "\n";
    EXPECT_NE(targets.find(control), std::string::npos) << targets;
    // the size probe's control connection, the download's, and the data connection
    EXPECT_GE(std::count(targets.begin(), targets.end(), '\n'), 2) << targets;
}

TEST_F(ServerFTP, AUrlOfAnotherSchemeCannotOpen) {
    // libcurl itself can read file and http URLs, so the client has to turn them away. They fail
    // as a stream that does not open, with -2126, and not as a refused request with -1034.
    for (const char* url : {"file:///etc/passwd", "http://127.0.0.1/", "not a url"}) {
        engine = RecordingEngine();
        FTPClient client;
        EXPECT_FALSE(client.FTPDownload(url, &engine, true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(engine.errorCode, -2126) << url;
        EXPECT_EQ(engine.customText, "CFReadStreamOpen failed.\n");
    }
}

// A listener whose queue is full drops further connection requests, so a connect never ends.
TEST_F(ServerFTP, AConnectionThatNeverOpensEndsAtTheConnectLimit) {
    Set("FTPConnectTimeout", "1");
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one, and getsockname reads it back for the
    // URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing accepts from this socket, so connections that have been queued stay there.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // The sockets are non-blocking because connect would otherwise wait in the test itself
        // once the queue is full. Whether a single connect succeeds does not matter.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(s);
    }
    FTPClient client;
    std::string url = "ftp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/page.bin";
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.FTPDownload(url.c_str(), &engine, true, kUser, kPassword, nullptr, nullptr, nullptr, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(engine.errorCode, -2003);
    // The log has to name the connect limit, which tells this timeout from a stall.
    EXPECT_NE(LogText().find("FTPConnectTimeout"), std::string::npos) << engine.responseText << LogText();
    // The fillers are closed only after the transfer, since they have to occupy the queue while
    // the client tries to connect.
    for (int s : fillers) close(s);
    close(listener);
}
