// The file and password commands as a page sends them: the service with the real module, over
// real WebSocket and HTTP, its workers asking the scripted responder for file access.
#include "tests/host/HostTestSupport.h"

#include <filesystem>
#include <random>
#include <sstream>

#include "platform/dialogs/DialogTestSupport.h"

namespace kvtest::host {
namespace {

namespace fs = std::filesystem;

constexpr char kSeparator[] = "\r\n\r\n";

// The path with every byte but letters and digits written as %XX.
std::string UrlEncoded(const std::string& path) {
    std::string encoded;
    for (unsigned char c : path) {
        if (std::isalnum(c)) {
            encoded += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

class LocalHost : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        fs::create_directories(work_ + "-sane");
        // Each client asks once; the HTTP route's client asks for each page that has no site.
        responder_ = std::make_unique<ScriptedResponder>(
            fs::path(work_).filename().string() + "-dialogs",
            std::vector<std::string>{"choose\t0", "choose\t0", "choose\t0", "choose\t0"});
        ServiceProcess::Options options;
        options.workFolder = work_;
        options.module = KV_MODULE_SO;
        options.ini = "[KS]\nLogLevel=14\n";
        options.environment = {{"SANE_CONFIG_DIR", work_ + "-sane"},
                               {"KV_TEST_DIALOGS", responder_->Folder() + "/script"}};
        ASSERT_TRUE(service_.Start(options)) << service_.Log();
    }

    std::optional<WebSocketClient::Message> Send(WebSocketClient& ws, const std::string& method,
                                                 const std::string& parameters, const std::string& cmdId) {
        if (!ws.SendText("{\"id\":\"page\",\"method\":\"" + method + "\",\"cmdId\":\"" + cmdId + "\",\"parameter\":[" +
                         parameters + "]}"))
            return std::nullopt;
        // Event messages (the status of a load) may come before the reply.
        for (int messages = 0; messages < 50; ++messages) {
            auto message = ws.Read(30s);
            if (!message) return message;
            const std::string text = message->bytes.substr(0, message->bytes.find(kSeparator));
            if (text.find("\"event\" :") == std::string::npos) return message;
        }
        return std::nullopt;
    }

    // Connects and opens the page's session.
    bool Connect(WebSocketClient& ws) {
        if (!ws.Connect(service_.Port())) return false;
        auto reply = Send(ws, "ActiveUI", "\"12.0.0\"", "0");
        return reply && reply->bytes.find("\"result\" : [ true") != std::string::npos;
    }

    // Every log line of the service and its workers so far.
    std::string AllLogs() const {
        std::string all = service_.Log();
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(work_, error))
            if (entry.is_regular_file() && entry.path().extension() == ".log") {
                std::vector<uint8_t> bytes = ReadBytes(entry.path().string());
                all.append(bytes.begin(), bytes.end());
            }
        return all;
    }

    std::unique_ptr<ScriptedResponder> responder_;
};

TEST_F(LocalHost, GetFileSendsTheFilesBytesByWebSocketAndByTheFileRoute) {
    std::string content;
    std::mt19937 random(7);
    for (int i = 0; i < 70000; ++i) content += static_cast<char>(random() & 0xff);
    const std::string path = work_ + "-files/a file+name.bin";
    fs::create_directories(fs::path(path).parent_path());
    WriteBytes(path, content);

    WebSocketClient ws;
    ASSERT_TRUE(Connect(ws));
    auto reply = Send(ws, "GetFile", Json::valueToQuotedString(path.c_str()), "5");
    ASSERT_TRUE(reply) << service_.Log();
    ASSERT_TRUE(reply->binary) << reply->bytes;
    const size_t split = reply->bytes.find(kSeparator);
    ASSERT_NE(split, std::string::npos);
    const std::string text = reply->bytes.substr(0, split);
    EXPECT_NE(text.find("\"result\" : [ true ]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"cmdId\" : \"5\""), std::string::npos) << text;
    EXPECT_TRUE(reply->bytes.compare(split + 4, std::string::npos, content) == 0);

    auto missing = Send(ws, "GetFile", Json::valueToQuotedString((path + ".absent").c_str()), "6");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->binary);
    EXPECT_NE(missing->bytes.find("\"result\" : [ false ]"), std::string::npos) << missing->bytes;

    // The hand-built replies go out with the request's "cmdId" and still parse.
    struct SCase {
        const char* method;
        std::string parameters;
        const char* value;
    } const handBuilt[] = {
        {"GetFileSize", Json::valueToQuotedString(path.c_str()), "68.35KB"},
        {"EncodeAsBase64", Json::valueToQuotedString((path + ".absent").c_str()), nullptr},
    };
    for (const SCase& c : handBuilt) {
        SCOPED_TRACE(c.method);
        auto sent = Send(ws, c.method, c.parameters, "hb");
        ASSERT_TRUE(sent);
        Json::Value json;
        Json::CharReaderBuilder builder;
        builder["strictRoot"] = true;
        std::string errors;
        std::istringstream in(sent->bytes);
        ASSERT_TRUE(Json::parseFromStream(builder, in, &json, &errors)) << errors << sent->bytes;
        EXPECT_EQ(json["cmdId"].asString(), "hb");
        EXPECT_EQ(json["method"].asString(), c.method);
        if (c.value) {
            ASSERT_EQ(json["result"].size(), 1u) << sent->bytes;
            EXPECT_EQ(json["result"][0].asString(), c.value);
        } else {
            EXPECT_NE(json["exception"].asInt(), 0) << sent->bytes;
            EXPECT_EQ(json["result"].size(), 0u) << sent->bytes;
        }
    }

    auto answer = HttpRequest(service_.Port(), "GET", "/brv_13201023/file?p=" + UrlEncoded(path));
    ASSERT_TRUE(answer) << service_.Log();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->Header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(answer->body == content) << answer->body.substr(0, 300);
    // The windows were the workers': one for the page, one for the route's client.
    EXPECT_GE(responder_->Records().size(), 2u);
}

TEST_F(LocalHost, ThePdfPasswordReachesNoLogFile) {
    const std::string secret = "Host-Pdf-Secret-0815";
    WebSocketClient ws;
    ASSERT_TRUE(Connect(ws));
    auto set = Send(ws, "SetPDFPassword", Json::valueToQuotedString(secret.c_str()), "1");
    ASSERT_TRUE(set) << service_.Log();
    EXPECT_NE(set->bytes.find("\"result\" : [ true ]"), std::string::npos) << set->bytes;
    // The same by the form route, and once more with the name spelt by escapes.
    auto form = HttpRequest(service_.Port(), "POST", "/brv_13201023/f/", {},
                            "{\"id\":\"page\",\"method\":\"SetPDFPassword\",\"parameter\":[\"" + secret + "\"]}");
    ASSERT_TRUE(form) << service_.Log();
    EXPECT_NE(form->body.find("\"result\" : [ true ]"), std::string::npos) << form->body;
    auto escaped = Send(ws, "Set\\u0050DFPassword", Json::valueToQuotedString(secret.c_str()), "2");
    ASSERT_TRUE(escaped);
    // A PDF command after it carries the password to the worker.
    const std::string pdf = work_ + "-files/none.pdf";
    auto used = Send(ws, "IsTextBasedPDF", Json::valueToQuotedString(pdf.c_str()), "3");
    ASSERT_TRUE(used);
    ASSERT_TRUE(Send(ws, "CloseWorkerProcess", "", "4"));

    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("SetPDFPassword"), std::string::npos) << "nothing was logged";
    EXPECT_NE(logs.find("IsTextBasedPDF"), std::string::npos);
    EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
}

}  // namespace
}  // namespace kvtest::host
