// A whole session as the service's users meet it: a web page of another origin, in Debian's
// headless Chromium, drives the service with the real module and its workers over WebSocket and
// HTTP. Behind the service: the virtual scanner with a three-page feeder, SANE's test backend,
// the test-pattern camera, a pyftpdlib server and the scripted responder for the permission
// window. Everything runs in a private folder on 127.0.0.1. The page reports what it saw; the
// files it made are opened by the standard tools; a screenshot and the page's log stay in the
// build tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "tests/NPArvoBrevantaMac/Web/FtpServerProcess.h"
#include "tests/common/TestSupport.h"
#include "tests/e2e/Browser.h"
#include "tests/e2e/PageServer.h"
#include "tests/e2e/SessionSeeds.h"
#include "tests/host/client/HostClient.h"

namespace kvtest::e2e {
namespace {

namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The scripted responder's answers for the permission window (rows from 0: Allow Once, Always
// Allow, Block Once, Always Block). The record of each window asked is one line of its own
// file; a window takes the script line numbered by the windows asked before it.
class Responder {
public:
    explicit Responder(std::string script) : script_(std::move(script)) { AnswerFromNowOn("choose\t0"); }
    const std::string& Script() const { return script_; }
    size_t Asked() const {
        std::ifstream in(script_ + ".record");
        size_t lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    void AnswerFromNowOn(const std::string& answer) {
        std::lock_guard<std::mutex> guard(lock_);
        std::string text;
        size_t const asked = Asked();
        for (size_t i = 0; i < asked; ++i) text += "# asked\n";
        for (int i = 0; i < 20; ++i) text += answer + "\n";
        WriteBytes(script_ + ".new", text);
        fs::rename(script_ + ".new", script_);
    }

private:
    std::string script_;
    std::mutex lock_;
};

class BrowserSession : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = TempPath("session");
        fs::remove_all(root_);
        for (const char* folder : {"work", "sane", "files", "ftp", "browser"}) fs::create_directories(root_ + "/" + folder);
        fs::create_directories(KV_E2E_ARTIFACTS);
        // SANE's test backend alone, with a small page and no reading delay.
        WriteBytes(root_ + "/sane/dll.conf", std::string("test\n"));
        WriteBytes(root_ + "/sane/test.conf",
                   std::string("number_of_devices 2\nmode Color\ndepth 8\nresolution 75.0\n"
                               "test-picture \"Color pattern\"\nbr_x 80.0\nbr_y 100.0\nread-delay false\n"));
        WriteBytes(root_ + "/scenario", std::string("source = Kovrane|Virtual Scanners|Feeder Scanner\n"
                                                    "source = Kovrane|Virtual Scanners|Flatbed Scanner\n"
                                                    "pages = 3\n"));
        WriteBytes(root_ + "/default-source", std::string("Feeder Scanner\n"));
        responder_ = std::make_unique<Responder>(root_ + "/dialogs");

        ftp_ = std::make_unique<ftptest::FtpServer>(root_ + "/ftp", std::vector<std::string>{"--user", "page",
                                                                                          "--password", kFtpPassword});
        ASSERT_GT(ftp_->Port(), 0) << "pyftpdlib did not start";

        options_.workFolder = root_ + "/work";
        options_.module = KV_MODULE_SO;
        // The safe defaults, written out: the page's site is asked before the scanner, files and
        // the camera are used, and no origin is let through wholesale.
        options_.ini =
            "[KS]\nLogLevel=14\nEnableCORSAll=FALSE\nEnableScannerAccessAuth=TRUE\nEnableFileAccessAuth=TRUE\n"
            "EnableWebcamAccessAuth=TRUE\n";
        options_.environment = {
            {"SANE_CONFIG_DIR", root_ + "/sane"},
            {"KV_TWAIN_SCENARIO", root_ + "/scenario"},
            {"KV_TWAIN_JOURNAL", root_ + "/journal"},
            {"KV_TWAIN_DEFAULT_SOURCE", root_ + "/default-source"},
            {"KV_TEST_DIALOGS", responder_->Script()},
            {"KV_TEST_CAMERAS", "Test Pattern Camera|160x120"},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            // The workers' scan dumps of the debug log level go to this home's Pictures folder.
            {"HOME", root_ + "/home"},
            {"XDG_CONFIG_HOME", root_ + "/home/.config"},
            {"XDG_DATA_HOME", root_ + "/home/.local/share"},
            {"XDG_CACHE_HOME", root_ + "/home/.cache"},
            {"XDG_STATE_HOME", root_ + "/home/.local/state"},
        };
        ASSERT_TRUE(StartService()) << service_.Log();

        pages_ = std::make_unique<PageServer>(KV_E2E_PAGE_DIR, 2);
        ASSERT_TRUE(pages_->Start());
        RegisterSteps();
    }

    void TearDown() override {
        browser_.Stop();
        if (pages_) pages_->Stop();
        std::lock_guard<std::mutex> guard(serviceLock_);
        service_.Stop(SIGTERM);
        CopyArtifact(root_ + "/work/log/brs.log", "service.log");
        CopyArtifact(root_ + "/work/log/brss.log", "worker.log");
        CopyArtifact(root_ + "/work/service-stderr.log", "service-stderr.log");
        CopyArtifact(responder_->Script() + ".record", "permission-windows.txt");
    }

    bool StartService() { return service_.Start(options_); }
    int ServicePort() {
        std::lock_guard<std::mutex> guard(serviceLock_);
        return service_.Port();
    }

    void CopyArtifact(const std::string& from, const std::string& name) {
        std::error_code ignored;
        fs::copy_file(from, std::string(KV_E2E_ARTIFACTS) + "/" + name, fs::copy_options::overwrite_existing, ignored);
    }

    // The test's side of the steps that the page asks for.
    void RegisterSteps() {
        auto counted = [this](Json::Value answer) {
            answer["asked"] = static_cast<Json::UInt64>(responder_->Asked());
            return PageReply{200, "application/json", JsonText(answer)};
        };
        pages_->On("/step/asked", [counted](const PageRequest&) { return counted(Json::objectValue); });
        pages_->On("/step/block", [this, counted](const PageRequest&) {
            responder_->AnswerFromNowOn("choose\t3");
            return counted(Json::objectValue);
        });
        pages_->On("/step/restart", [this, counted](const PageRequest&) {
            Json::Value answer;
            std::lock_guard<std::mutex> guard(serviceLock_);
            answer["stopped"] = service_.Stop(SIGTERM);
            answer["started"] = StartService();
            answer["port"] = service_.Port();
            return counted(answer);
        });
        pages_->On("/step/workers-now", [this](const PageRequest&) {
            std::lock_guard<std::mutex> guard(serviceLock_);
            Json::Value answer;
            answer["workers"] = static_cast<Json::UInt64>(host::ScanWorkersOf(service_.Pid()).size());
            return PageReply{200, "application/json", JsonText(answer)};
        });
        pages_->On("/step/workers", [this](const PageRequest&) {
            // The workers still there once they have had time to go.
            std::lock_guard<std::mutex> guard(serviceLock_);
            pid_t const service = service_.Pid();
            WaitFor([&] { return host::ScanWorkersOf(service).empty(); }, 20s);
            Json::Value answer;
            answer["workers"] = static_cast<Json::UInt64>(host::ScanWorkersOf(service).size());
            return PageReply{200, "application/json", JsonText(answer)};
        });
        pages_->On("/step/remove-authorizations", [this, counted](const PageRequest&) {
            responder_->AnswerFromNowOn("choose\t0");
            // As a local tool would send it: a POST without Origin.
            auto removed = host::HttpRequest(ServicePort(), "POST", "/brv_13201023/RemoveAllAuthorizations");
            Json::Value answer;
            answer["status"] = removed ? removed->status : 0;
            return counted(answer);
        });
    }

    // Opens the page in the browser, waits for its done flag and keeps the screenshot and the
    // page's log.
    void RunThePage() {
        std::string why;
        ASSERT_TRUE(browser_.Start(root_ + "/browser", std::string(KV_E2E_ARTIFACTS) + "/chromium.log", &why)) << why;
        DevToolsPage page;
        ASSERT_TRUE(page.Attach(browser_.DebugPort(), &why)) << why;
        ASSERT_TRUE(page.Call("Page.enable", Json::objectValue, 30s, &why)) << why;
        // Asked by the fuzz script: what the page sends the service becomes fuzz seeds.
        std::unique_ptr<SessionSeeds> seeds;
        if (const char* folder = std::getenv("KV_E2E_SEEDS"); folder != nullptr && *folder != '\0') {
            seeds = std::make_unique<SessionSeeds>(folder, std::vector<int>{pages_->Port(0), pages_->Port(1)});
            page.OnEvent([&seeds](const Json::Value& event) { seeds->Take(event); });
            ASSERT_TRUE(page.Call("Network.enable", SessionSeeds::NetworkParameters(), 30s, &why)) << why;
        }
        std::string const url = pages_->Origin(0) + "/session.html?service=" + std::to_string(ServicePort()) +
                                "&id=" + kClientId + "&files=" + root_ + "/files&ftp=" + std::to_string(ftp_->Port()) +
                                "&ftpUser=page&ftpPassword=" + kFtpPassword + "&other=" + std::to_string(pages_->Port(1));
        Json::Value navigate;
        navigate["url"] = url;
        ASSERT_TRUE(page.Call("Page.navigate", navigate, 30s, &why)) << why;
        bool const done = WaitFor(
            [&] {
                auto flag = page.Evaluate("window.kvDone === true", 10s);
                return flag && flag->asBool();
            },
            150s);
        Json::Value shot;
        shot["format"] = "png";
        shot["captureBeyondViewport"] = true;
        if (auto picture = page.Call("Page.captureScreenshot", shot, 60s, &why)) {
            std::string const screenshot = std::string(KV_E2E_ARTIFACTS) + "/screenshot.png";
            WriteBytes(screenshot, DecodeBase64((*picture)["data"].asString()));
            EXPECT_EQ(Shell("pngcheck -q '" + screenshot + "'").status, 0) << "the screenshot is no PNG";
        } else {
            ADD_FAILURE() << "no screenshot: " << why;
        }
        std::string log = pages_->PageLog();
        if (log.empty()) {
            if (auto shown = page.Evaluate("logLines.join('\\n')")) log = shown->asString();
        }
        WriteBytes(std::string(KV_E2E_ARTIFACTS) + "/page-log.txt", log);
        if (seeds) {
            // The events that came before the last call's answer have all been taken.
            std::cout << "session seeds written to " << std::getenv("KV_E2E_SEEDS") << ": " << seeds->Finish() << "\n";
            page.OnEvent(nullptr);
        }
        ASSERT_TRUE(done) << "the page did not finish in time; its log:\n" << log;
    }

    Json::Value Step(const std::string& name) {
        Json::Value step = pages_->Step(name);
        EXPECT_FALSE(step.isNull()) << name << " was not reported";
        EXPECT_FALSE(step.isMember("error")) << name << ": " << step["error"].asString();
        return step;
    }

    static constexpr const char* kClientId = "page-one";
    static constexpr const char* kFtpPassword = "ftp-secret";

    std::string root_;
    std::unique_ptr<Responder> responder_;
    std::unique_ptr<ftptest::FtpServer> ftp_;
    host::ServiceProcess::Options options_;
    std::mutex serviceLock_;
    host::ServiceProcess service_;
    std::unique_ptr<PageServer> pages_;
    Browser browser_;
};

int Code(const Json::Value& reply) { return reply.isMember("exception") ? reply["exception"].asInt() : 0; }

TEST_F(BrowserSession, AWholeSessionFromAPageOfAnotherOrigin) {
    RunThePage();
    std::string const files = root_ + "/files";

    // The handshake, and the file panel turned off.
    Json::Value const hello = Step("ActiveUI");
    ASSERT_EQ(hello["reply"]["result"].size(), 3u) << JsonText(hello);
    EXPECT_TRUE(hello["reply"]["result"][0].asBool());
    EXPECT_TRUE(std::regex_match(hello["reply"]["result"][1].asString(),
                                 std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << JsonText(hello);
    EXPECT_EQ(hello["reply"]["result"][2].asString(), "Arvo Brevanta 13.2");
    EXPECT_EQ(hello["reply"]["cmdId"].asString(), "1");
    EXPECT_FALSE(hello["fileDialogNow"]["result"][0].asBool()) << JsonText(hello);

    // The virtual scanner's names, then its feeder batch: three pages, every waiting event
    // acknowledged (an acknowledgement that counts gets no reply).
    Json::Value const feeder = Step("feeder");
    std::string const names = JsonText(feeder["names"]["result"]);
    EXPECT_NE(names.find("Feeder Scanner"), std::string::npos) << names;
    EXPECT_NE(names.find("Flatbed Scanner"), std::string::npos) << names;
    EXPECT_TRUE(feeder["reply"]["result"][0].asBool()) << JsonText(feeder);
    EXPECT_EQ(feeder["images"].asInt(), 3) << JsonText(feeder);
    EXPECT_EQ(feeder["refusedAcknowledgements"].asInt(), 0) << JsonText(feeder);
    int postTransfers = 0;
    for (const Json::Value& name : feeder["events"]) postTransfers += name.asString() == "OnPostTransfer";
    EXPECT_EQ(postTransfers, 3) << JsonText(feeder["events"]);

    // SANE's test devices, and a flatbed page from one.
    Json::Value const sane = Step("sane");
    std::string const saneNames = JsonText(sane["names"]["result"]);
    EXPECT_NE(saneNames.find("frontend-tester"), std::string::npos) << saneNames;
    EXPECT_TRUE(sane["reply"]["result"][0].asBool()) << JsonText(sane);
    EXPECT_EQ(sane["images"].asInt(), 4) << JsonText(sane);

    // The preview as a binary message shown through a blob URL, and as an image URL.
    Json::Value const preview = Step("preview");
    EXPECT_TRUE(preview["reply"]["result"][0].asBool()) << JsonText(preview);
    EXPECT_GT(preview["bytes"].asInt(), 0);
    // A page smaller than the size asked is shown as it is; a larger one is scaled to fit.
    Json::Value const edits = Step("edits");
    EXPECT_EQ(preview["binary"][0].asString() + "," + preview["binary"][1].asString(), edits["before"].asString())
        << JsonText(preview);
    EXPECT_EQ(JsonText(preview["image"]), "[200,150]");
    // Edits: a quarter turn, a crop to 100 x 50, grey.
    std::string const before = edits["before"].asString();
    size_t const comma = before.find(',');
    ASSERT_NE(comma, std::string::npos) << JsonText(edits);
    EXPECT_EQ(edits["rotated"].asString(), before.substr(comma + 1) + "," + before.substr(0, comma)) << JsonText(edits);
    EXPECT_EQ(edits["cropped"].asString(), "100,50") << JsonText(edits);
    for (const char* edit : {"rotate", "crop", "grey"}) {
        EXPECT_TRUE(edits[edit]["result"][0].asBool()) << edit << ": " << JsonText(edits[edit]);
        EXPECT_EQ(Code(edits[edit]), 0) << JsonText(edits[edit]);
    }

    // The saves open in the standard tools.
    Json::Value const saves = Step("saves");
    for (const char* save : {"jpeg", "tiff", "pdf"}) EXPECT_TRUE(saves[save]["result"][0].asBool()) << JsonText(saves[save]);
    EXPECT_EQ(Shell("djpeg -outfile /dev/null " + Quoted(files + "/page0.jpg")).status, 0);
    EXPECT_EQ(Shell("identify -format '%w %h' " + Quoted(files + "/page0.jpg")).out, "100 50");
    EXPECT_EQ(Trimmed(Shell("tiffinfo " + Quoted(files + "/all.tif") + " 2>/dev/null | grep -c 'TIFF Directory'").out),
              std::to_string(saves["images"].asInt()));
    EXPECT_EQ(Shell("qpdf --check " + Quoted(files + "/all.pdf")).status, 0) << Shell("qpdf --check " + Quoted(files + "/all.pdf")).out;

    // The sliced byte export, joined by the page: its checksum and a JPEG that djpeg opens.
    Json::Value const bytes = Step("bytes");
    std::string const exported = pages_->Bytes("export");
    ASSERT_FALSE(exported.empty()) << JsonText(bytes);
    EXPECT_EQ(exported.size(), bytes["size"].asUInt()) << JsonText(bytes);
    EXPECT_GT(bytes["slices"].asInt(), 1) << JsonText(bytes);
    WriteBytes(root_ + "/export.jpg", exported);
    std::string md5 = Trimmed(Shell("md5sum " + Quoted(root_ + "/export.jpg") + " | cut -c1-32").out);
    std::string reported = bytes["md5"].asString();
    for (char& c : reported) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(md5, reported);
    EXPECT_EQ(Shell("djpeg -outfile /dev/null " + Quoted(root_ + "/export.jpg")).status, 0);

    // Loads: by a binary message, and by a form post whose load event comes after its reply.
    Json::Value const binaryLoad = Step("load-binary");
    EXPECT_TRUE(binaryLoad["reply"]["result"][0].asBool()) << JsonText(binaryLoad);
    EXPECT_EQ(binaryLoad["images"].asInt(), saves["images"].asInt() + 1) << JsonText(binaryLoad);
    Json::Value const formLoad = Step("load-http");
    EXPECT_EQ(formLoad["status"].asInt(), 200) << JsonText(formLoad);
    EXPECT_TRUE(formLoad["reply"]["result"][0].asBool()) << JsonText(formLoad);
    // The module hands the form's reply to the host before it raises the load event. The page
    // may still see them in either order: they come over two connections, and a loaded browser
    // does not keep the order of two connections. So the order is read from the module's log.
    {
        std::vector<uint8_t> const bytes = ReadBytes(root_ + "/work/log/brs.log");
        std::string const log(bytes.begin(), bytes.end());
        size_t const replied = log.find("\"cmdId\" : \"form-1\"");
        size_t const raised =
            log.find("OnPostLoadEvent working. handle = " + formLoad["event"]["result"][0].asString() + ".");
        EXPECT_NE(replied, std::string::npos) << "no reply to the form in the module's log";
        EXPECT_NE(raised, std::string::npos) << "no load event of the form in the module's log";
        EXPECT_LT(replied, raised) << "the form's load event was raised before its reply";
        RecordProperty("form_load_event_seen_before_reply", formLoad["loadsBeforeReply"].asInt());
    }
    EXPECT_EQ(formLoad["event"]["event"].asString(), "OnPostLoad") << JsonText(formLoad);
    EXPECT_EQ(formLoad["images"].asInt(), saves["images"].asInt() + 2) << JsonText(formLoad);

    // The camera's capture with its three events.
    Json::Value const camera = Step("camera");
    EXPECT_NE(JsonText(camera["list"]).find("Test Pattern Camera"), std::string::npos) << JsonText(camera);
    std::string const captureEvents = JsonText(camera["events"]);
    size_t const start = captureEvents.find("OnCaptureStart"), success = captureEvents.find("OnCaptureSuccess"),
                 end = captureEvents.find("OnCaptureEnd");
    EXPECT_TRUE(start != std::string::npos && success != std::string::npos && end != std::string::npos &&
                start < success && success < end)
        << captureEvents;
    EXPECT_EQ(camera["images"].asInt(), saves["images"].asInt() + 3) << JsonText(camera);

    // The upload as JPEG, as the FTP server keeps it.
    Json::Value const ftp = Step("ftp");
    EXPECT_TRUE(ftp["upload"]["result"][0].asBool()) << JsonText(ftp);
    EXPECT_EQ(Shell("djpeg -outfile /dev/null " + Quoted(ftp_->Root() + "/upload.jpg")).status, 0) << ftp_->Commands();

    // A page of a second origin that names the first page's client.
    Json::Value const other = Step("other-origin");
    EXPECT_EQ(Code(other["reply"]["reply"]), -2210) << JsonText(other);
    EXPECT_EQ(other["reply"]["reply"]["description"].asString(),
              "The supplied origin is not for the specified client. Current request is therefore not allowed access.");

    // Every waiting event of the first client was acknowledged and taken.
    Json::Value const latest = Step("latest-preview");
    EXPECT_GT(latest["acknowledged"].asInt(), 10) << JsonText(latest);
    EXPECT_EQ(latest["refusedAcknowledgements"].asInt(), 0) << JsonText(latest);

    // Until the permission step the user allowed each device once for the page's site.
    std::vector<Json::Value> windows;
    {
        std::ifstream record(responder_->Script() + ".record");
        for (std::string line; std::getline(record, line);) windows.push_back(ParseJson(line));
    }
    ASSERT_GE(windows.size(), 3u);
    char const* const titles[] = {"Scanner Security", "File Security", "Camera Security"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(windows[i]["title"].asString(), titles[i]) << JsonText(windows[i]);
        EXPECT_EQ(windows[i]["answer"].asString(), "choose\t0") << JsonText(windows[i]);
        EXPECT_EQ(windows[i]["texts"][1].asString(), pages_->Origin(0)) << JsonText(windows[i]);
    }

    // Always Block for the second client's files, kept across a restart of the service without
    // a new question, asked again once a local POST has removed the stored answers.
    Json::Value const permission = Step("permission");
    unsigned const askedBefore = permission["before"].asUInt();
    EXPECT_NE(permission["hello"]["result"][1].asString(), "") << JsonText(permission);
    EXPECT_EQ(Code(permission["refused"]), -2134) << JsonText(permission);
    EXPECT_FALSE(permission["refused"]["result"][0].asBool());
    EXPECT_EQ(permission["afterRefusal"].asUInt(), askedBefore + 1) << JsonText(permission);
    EXPECT_EQ(permission["restart"]["stopped"].asInt(), 0) << JsonText(permission);
    EXPECT_TRUE(permission["restart"]["started"].asBool()) << JsonText(permission);
    EXPECT_TRUE(permission["firstClientClosed"].asBool()) << JsonText(permission);
    EXPECT_EQ(Code(permission["refusedAgain"]), -2134) << JsonText(permission);
    EXPECT_EQ(permission["afterRestart"].asUInt(), askedBefore + 1) << JsonText(permission);
    EXPECT_EQ(permission["removal"]["status"].asInt(), 200) << JsonText(permission);
    EXPECT_NE(Code(permission["askedAgain"]), -2134) << JsonText(permission);
    EXPECT_EQ(permission["afterRemoval"].asUInt(), askedBefore + 2) << JsonText(permission);

    // Requests that name another host (a rebinding attack) never reach the module.
    auto rebound = host::HttpRequest(ServicePort(), "GET", "/brv_13201023/img?id=" + std::string(kClientId) + "&index=0",
                                     {{"Host", "evil.example"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 403);
    host::WebSocketClient evil;
    EXPECT_FALSE(evil.Connect(ServicePort(), "evil.example"));
    EXPECT_TRUE(evil.UpgradeRefused());

    // The page's own end of its worker, before it closed its socket.
    Json::Value const closing = Step("close-worker");
    EXPECT_TRUE(closing["reply"]["result"][0].asBool()) << JsonText(closing);
    EXPECT_EQ(closing["before"].asInt(), 1) << JsonText(closing);
    EXPECT_EQ(closing["workers"].asInt(), 0) << JsonText(closing);

    // Neither the service nor its workers reported a fault (the sanitizer builds report there).
    std::string const serviceErrors = service_.Log();
    EXPECT_EQ(serviceErrors.find("runtime error:"), std::string::npos) << serviceErrors;
    EXPECT_EQ(serviceErrors.find("Sanitizer"), std::string::npos) << serviceErrors;

    // Workers end with the page's sockets.
    std::lock_guard<std::mutex> guard(serviceLock_);
    EXPECT_TRUE(WaitFor([&] { return host::ScanWorkersOf(service_.Pid()).empty(); }, 30s))
        << "scan processes left: " << host::ScanWorkersOf(service_.Pid()).size();
}

}  // namespace
}  // namespace kvtest::e2e
