// Start-up of the service and of the worker mode: the work folder, the module's exports and
// start, the ports, TLS on the second port.
#include "tests/host/HostTestSupport.h"

#include <filesystem>

namespace kvtest::host {
namespace {

class HostStart : public HostFixture {};

TEST_F(HostStart, StartsTheModuleWithItsOwnPathsOnTheMainThreadInTheWorkFolder) {
    ASSERT_TRUE(StartService()) << service_.Log();
    EXPECT_GT(service_.Port(), 0);

    // The journal lies in the work folder: the module found it through the variable.
    auto actions = Journal("DoAction");
    // One line means one start. Both sizes are asserted, not expected, because the fields are
    // indexed right after: the kind, then five values.
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_EQ(actions[0].size(), 6u);
    EXPECT_EQ(actions[0][1], "0");
    // The module must be handed the resolved path, so symbolic links and dot parts are taken out
    // of the expected one too.
    EXPECT_EQ(actions[0][2], std::filesystem::canonical(ServiceExecutable()).string());
    EXPECT_EQ(actions[0][3], KV_STANDIN_MODULE);
    EXPECT_NE(actions[0][4], "0");
    EXPECT_EQ(actions[0][5], "main");
    auto ports = Journal("GetPorts");
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0][1], "0");

    // The application loop runs on the main thread: a call handed to it runs.
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(service_.Port()));
    ASSERT_TRUE(ws.SendText(Command("MainLoop")));
    auto reply = ws.Read();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->bytes.find("\"ran\":true"), std::string::npos) << reply->bytes;
}

TEST_F(HostStart, MakesAMissingWorkFolderPrivateToTheUser) {
    ServiceProcess::Options options;
    options.workFolder = work_;
    options.module = KV_STANDIN_MODULE;
    // Two levels are missing at once, so the service has to make the parent as well as the folder
    // it was given.
    options.extraArgs = {"--work-folder", work_ + "/made/inner"};
    ASSERT_TRUE(service_.Start(options)) << service_.Log();
    for (std::string folder : {work_ + "/made", work_ + "/made/inner"}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        // The mask drops the file type bits: a directory's 040700 becomes 0700, and one bit for
        // group or others would fail the test.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    // The journal in the inner folder shows that it was used as the work folder, not merely made.
    EXPECT_TRUE(std::filesystem::exists(work_ + "/made/inner/standin-journal.txt"));
}

TEST_F(HostStart, RefusesAModuleThatLacksAnExport) {
    EXPECT_FALSE(StartService({}, KV_STANDIN_LACKING));
    EXPECT_EQ(service_.ExitStatus(), 1);
    EXPECT_NE(service_.Log().find("\"GetImage\""), std::string::npos) << service_.Log();
}

TEST_F(HostStart, StopsWhenTheModuleDoesNotStart) {
    ServiceProcess::Options options;
    options.workFolder = work_;
    options.module = KV_STANDIN_MODULE;
    // Set for this child process only; the other tests start the same module without it.
    options.environment["KV_STANDIN_FAIL_START"] = "1";
    EXPECT_FALSE(service_.Start(options));
    EXPECT_EQ(service_.ExitStatus(), 1);
    EXPECT_NE(service_.Log().find("the module did not start"), std::string::npos) << service_.Log();
    // A failed start must end the service before it asks the module for its ports.
    EXPECT_TRUE(Journal("GetPorts").empty());
}

TEST_F(HostStart, RefusesAWorkFolderItCannotMake) {
    // SetUp only chooses the name of work_. The folder must exist before the file can be written,
    // which is ahead of the service's start.
    std::filesystem::create_directories(work_);
    std::string const file = work_ + "/plain-file";
    kvtest::WriteBytes(file, std::string("x"));
    ServiceProcess::Options options;
    options.workFolder = work_;
    options.module = KV_STANDIN_MODULE;
    // A path below a plain file cannot become a folder for any user, so the test does not depend
    // on permissions and holds for root too.
    options.extraArgs = {"--work-folder", file + "/below"};
    EXPECT_FALSE(service_.Start(options));
    EXPECT_EQ(service_.ExitStatus(), 1);
    EXPECT_NE(service_.Log().find("work folder"), std::string::npos) << service_.Log();
}

TEST_F(HostStart, RefusesUnknownOptions) {
    ServiceProcess::Options options;
    options.workFolder = work_;
    // No module is set in these options: the log line expected below is about the option alone.
    options.extraArgs = {"--verbose", "1"};
    EXPECT_FALSE(service_.Start(options));
    EXPECT_EQ(service_.ExitStatus(), 1);
    EXPECT_NE(service_.Log().find("unknown option --verbose"), std::string::npos) << service_.Log();
}

TEST_F(HostStart, ServesOnIpv4AndIpv6AndKeepsTlsClosedWithoutKeys) {
    ASSERT_TRUE(StartService()) << service_.Log();
    // No configuration text was given, hence no certificate or key. A TLS port of 0 stands for a
    // closed one, while the plain port still serves.
    EXPECT_EQ(service_.TlsPort(), 0);
    EXPECT_NE(service_.Log().find("TLS port closed"), std::string::npos) << service_.Log();

    auto v4 = HttpRequest(service_.Port(), "GET", "/brv_13201023/nothing");
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->body, "Invalid command");
    HttpClient v6;
    // IPv6 may be absent on the machine. Then the connection fails and the service's log must say
    // so, instead of the test failing.
    if (v6.Connect(service_.Port(), {}, true)) {
        auto reply = v6.Request("GET", "/brv_13201023/nothing", {{"Host", "[::1]"}});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "Invalid command");
    } else {
        EXPECT_NE(service_.Log().find("no IPv6"), std::string::npos) << service_.Log();
    }
}

class HostTls : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // openssl writes its files here before the service is started, so the folder cannot be
        // left for the service to make.
        std::filesystem::create_directories(work_);
        // The key is left without a passphrase, as nobody could type one at start-up. The address
        // stands in subjectAltName because clients compare the IP address in a URL with that list.
        auto made = kvtest::Shell("cd '" + work_ +
                                  "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                                  "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
        ASSERT_EQ(made.status, 0) << made.out;
        // Relative names are found in the work folder.
        ASSERT_TRUE(StartService("[KS]\nSSLCertFile=cert.pem\nSSLKeyFile=" + work_ + "/key.pem\n")) << service_.Log();
        ASSERT_GT(service_.TlsPort(), 0) << service_.Log();
        tls_.enabled = true;
        // The certificate is self-signed, so it serves as its own authority for the clients that
        // should accept it.
        tls_.caFile = work_ + "/cert.pem";
    }
    std::string Https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(service_.TlsPort()) + path;
    }
    TlsOptions tls_;
};

TEST_F(HostTls, ServesHttpsAndWssOnTheSecondPortOnly) {
    // Silent mode keeps the progress meter out, so the output can be compared with the whole body.
    auto https = kvtest::Shell("curl -sS --max-time 10 --cacert '" + tls_.caFile + "' " + Https("/brv_13201023/x"));
    EXPECT_EQ(https.status, 0) << https.out;
    EXPECT_EQ(https.out, "Invalid command");

    WebSocketClient wss;
    ASSERT_TRUE(wss.Connect(service_.TlsPort(), {}, {}, tls_));
    ASSERT_TRUE(wss.SendText(Command("Echo", "\"over tls\"")));
    auto reply = wss.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, Command("Echo", "\"over tls\""));

    // The second port speaks nothing but TLS.
    auto plain = HttpRequest(service_.TlsPort(), "GET", "/brv_13201023/x", {}, {}, 5s);
    // Both no reply at all and a reply with another status satisfy this; only a served page fails
    // it.
    EXPECT_FALSE(plain && plain->status == 200);
    // And a client that does not trust the certificate is refused.
    auto untrusted = kvtest::Shell("curl -sS --max-time 10 " + Https("/brv_13201023/x"));
    // The same request as the first, less the authority file: curl then cannot verify the
    // certificate and ends with an error status.
    EXPECT_NE(untrusted.status, 0);
}

TEST_F(HostTls, TheOwnOriginOfTheTlsPortIsHttps) {
    std::string const store = work_ + "/brevanta.exception";
    // The content does not matter here, only whether the file is still there after each request.
    kvtest::WriteBytes(store, std::string("answers"));
    std::string const port = std::to_string(service_.TlsPort());
    // Gives the status code as text; the body is thrown away.
    auto post = [&](const std::string& origin) {
        return kvtest::Shell("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' -X POST -H 'Origin: " + origin +
                             "' --cacert '" + tls_.caFile + "' " + Https("/brv_13201023/RemoveAllAuthorizations"))
            .out;
    };
    // Only the scheme differs from the service's own origin. The refused request comes first, so
    // that the store can be seen to survive it before the accepted one removes it.
    EXPECT_EQ(post("http://127.0.0.1:" + port), "403");
    EXPECT_TRUE(std::filesystem::exists(store));
    EXPECT_EQ(post("https://127.0.0.1:" + port), "200");
    EXPECT_FALSE(std::filesystem::exists(store));
}

// No fixture and no service: the worker mode is run directly and must end by itself. The first
// command line has too few arguments; the second has enough, so it gets as far as loading the
// module and fails there.
TEST(HostWorkerMode, RefusesAnIncompleteCommandLineAndAMissingModule) {
    auto few = kvtest::Shell("'" + ServiceExecutable() + "' scan only-a-channel");
    EXPECT_EQ(few.status, 1);
    EXPECT_NE(few.out.find("scan needs"), std::string::npos) << few.out;
    auto missing = kvtest::Shell("'" + ServiceExecutable() + "' scan channel 1 1 0 /nonexistent/module.so");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("cannot load the module"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace kvtest::host
