// The command path as the host drives it: the module's DistributeCommand export with WebSocket
// texts and attachments and with HTTP URLs and bodies, the image export and the close of a
// connection, through the registry, the dispatcher's checks and queues and the handlers of
// every command group, behind the stand-in worker of StandInWorker.h.
//
// An input is a list of parts separated by the byte 0x1E. Each part is a kind, a settings byte
// and the rest:
//   'W' a WebSocket message: the command text, and after the first CR LF CR LF its attachment
//       (as the host splits a binary message)
//   'H' an HTTP request: the URL up to the first line feed, the body after it
//   'I' an image export URL: the size is asked, then the image copied into a buffer of that size
//   'A' the stand-in worker's next answer: a 32-bit code (little-endian), a text up to a NUL,
//       and the answer's data
//   'C' the host closes the connection
// The settings byte picks the connection (bits 0-1), the page's origin (bits 2-3), whether a
// socket id comes (bit 4) and, when bits 5-7 are all set, an unsupported browser. The input's
// first byte also tells how many small images (0 to 3) each client finds in its buffer.
//
// Every client is held from its first request to the end of the input; the input ends once no
// client has a queued request left, and then the registry with its clients is destroyed, so
// nothing a page set (its script version, exports, selections) reaches the next input. Every
// text sent back that begins with "{" must parse as one JSON value. The events that wait for the
// page's answer are answered with their handle, as a page does.
#include "fuzz/FuzzTargets.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <json/json.h>

#include "BrevantaService/HttpRoutes.h"
#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"
#include "BrevantaService/VirtualTWAINAdapter.h"
#include "BrevantaService/VirtualTWAINClient.h"
#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"
#include "fuzz/RunFolder.h"
#include "fuzz/StandInWorker.h"
#include "host/ModuleExports.h"

extern "C" int DoAction(int type, const char* exePath, const char* modulePath, int seed);
extern "C" void CloseWebSocket(int connectionId);
extern "C" int DistributeCommand(int connectionId, void* hostContext, int isWebSocket, const char* text,
                                 const char* httpBody, const void* data, int dataLength, int browserType,
                                 SendBackFunc sendBack, int socketId, const char* origin);
extern "C" int GetImage(const char* url, void* buffer, unsigned* size);

namespace {

constexpr char kPartSeparator = '\x1e';
constexpr const char* kOrigins[] = {"", "http://127.0.0.1:8000", "https://pages.example.org", "null"};
// Longer than any command of the stand-in takes; an input whose queues are still busy then is
// stopped by the registry's end, as the host's shutdown would stop it.
constexpr auto kIdleLimit = std::chrono::seconds(10);

void Require(bool condition) {
    if (!condition) std::abort();
}

// The names of the events that wait for the page's answer, each answered by the command of
// the same name.
constexpr const char* kAnsweredEvents[] = {"OnPostTransfer", "OnPreTransfer",  "OnPreAllTransfers",
                                           "OnPostLoad",     "OnGetFilePath",  "OnCaptureStart",
                                           "OnCaptureError", "OnCaptureSuccess"};

bool ParsesAsJson(const std::string& text, Json::Value* root) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), root, &errors);
}

// Everything sent back during one input, and the page's answers to the events that wait for
// one: the harness answers them as a page does, so an event never holds a queue until the end.
class CSentTexts {
public:
    // An event that waits for the page's answer.
    struct SAnswer {
        int connection;
        std::string clientId;
        std::string name;
        std::string handle;
    };

    static signed char Callback(int connection, void* context, const char* text, const void*, unsigned,
                                const char*) {
        auto* self = static_cast<CSentTexts*>(context);
        std::string const sent = text ? text : "";
        SAnswer answer{connection, {}, {}, {}};
        if (!sent.empty() && sent[0] == '{') {
            Json::Value root;
            Require(ParsesAsJson(sent, &root));
            ReadEvent(root, &answer);
        }
        std::lock_guard<std::mutex> hold(self->m_Lock);
        ++self->m_nCount;
        if (!answer.name.empty()) self->m_aryAnswers.push_back(std::move(answer));
        return 1;
    }
    std::vector<SAnswer> TakeAnswers() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return std::move(m_aryAnswers);
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_aryAnswers.clear();
    }

private:
    static void ReadEvent(const Json::Value& root, SAnswer* answer) {
        if (!root.isObject() || !root["event"].isString() || !root["id"].isString() || !root["result"].isArray() ||
            root["result"].empty() || !root["result"][0].isString())
            return;
        std::string const name = root["event"].asString();
        for (const char* answered : kAnsweredEvents) {
            if (name != answered) continue;
            answer->clientId = root["id"].asString();
            answer->name = name;
            answer->handle = root["result"][0].asString();
        }
    }

    std::mutex m_Lock;
    uint64_t m_nCount = 0;
    std::vector<SAnswer> m_aryAnswers;
};

CSentTexts g_sent;
// The origin of each connection's latest request, which the page's answers come from too.
std::map<int, std::string> g_connectionOrigins;

// The run's own folders for work files, data, home and pictures, and no display, camera or
// scripted dialog: nothing an input names can reach the user's files or devices.
void SetUpOnce() {
    static bool const done = [] {
        std::string const folder = kvfuzz::MakeRunFolder("commands");
        Require(!folder.empty());
        for (const char* sub : {"/work", "/data", "/home", "/config", "/cache"}) {
            std::string const path = folder + sub;
            Require(mkdir(path.c_str(), 0700) == 0);
        }
        setenv("KOVRANE_WORK_FOLDER", (folder + "/work").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
        setenv("HOME", (folder + "/home").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("KV_TEST_DIALOGS");
        setenv("KV_TEST_CAMERAS", "", 1);
        return DoAction(0, (folder + "/no-worker").c_str(), nullptr, 1) == 1;
    }();
    Require(done);
}

struct SPart {
    char kind;
    unsigned char settings;
    std::string_view rest;
};

std::vector<SPart> SplitParts(std::string_view input) {
    std::vector<SPart> parts;
    while (!input.empty()) {
        size_t const end = input.find(kPartSeparator);
        std::string_view const part = input.substr(0, end);
        if (part.size() >= 2) parts.push_back({part[0], static_cast<unsigned char>(part[1]), part.substr(2)});
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return parts;
}

kvfuzz::SWorkerAnswer ReadAnswer(std::string_view rest) {
    kvfuzz::SWorkerAnswer answer;
    if (rest.size() >= 4) {
        uint32_t code = 0;
        for (int i = 3; i >= 0; --i) code = (code << 8) | static_cast<unsigned char>(rest[static_cast<size_t>(i)]);
        answer.code = static_cast<int32_t>(code);
        rest.remove_prefix(4);
    }
    size_t const nul = rest.find('\0');
    answer.text = std::string(rest.substr(0, nul));
    if (nul != std::string_view::npos) answer.data.assign(rest.begin() + static_cast<long>(nul) + 1, rest.end());
    return answer;
}

// A small image for the buffer: the depths the editing and saving code treat apart.
void* SmallImage(int which) {
    static constexpr int kShapes[][3] = {{7, 5, 24}, {9, 3, 1}, {4, 6, 8}};
    auto const& shape = kShapes[which % 3];
    void* dib = DibCreate(shape[0], shape[1], shape[2], 3780, 3780, shape[2] == 8 ? 256 : 0);
    if (dib == nullptr) return nullptr;
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    auto* header = DibHeader(bytes);
    uint8_t* pixels = DibPixels(bytes);
    int64_t const size = DibPixelSize(*header);
    for (int64_t i = 0; i < size; ++i) pixels[i] = static_cast<uint8_t>(i * 37 + which);
    if (shape[2] == 8) {
        tagRGBQUAD* palette = DibPalette(bytes);
        for (int i = 0; i < 256; ++i) palette[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0};
    } else if (shape[2] == 1) {
        tagRGBQUAD* palette = DibPalette(bytes);
        palette[1] = {255, 255, 255, 0};
    }
    GlobalUnlock(dib);
    return dib;
}

// A JSON text of the bytes as they are: only quotes, backslashes and control bytes escaped.
std::string RawJsonText(const std::string& bytes) {
    std::string text = "\"";
    for (char c : bytes) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            text += escaped;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

void SendAnswer(const CSentTexts::SAnswer& answer, const std::string& clientId) {
    std::string const text = "{\"id\":" + RawJsonText(clientId) + ",\"method\":" + RawJsonText(answer.name) +
                             ",\"parameter\":[" + RawJsonText(answer.handle) + "]}";
    DistributeCommand(answer.connection, &g_sent, 1, text.c_str(), nullptr, nullptr, 0, 1, &CSentTexts::Callback, 0,
                      g_connectionOrigins[answer.connection].c_str());
}

// The clients of one input, each held until the input ends.
class CHeldClients {
public:
    explicit CHeldClients(int images) : m_nImages(images) {}
    ~CHeldClients() {
        for (auto& entry : m_mapHeld) entry.second->Release();
    }
    CHeldClients(const CHeldClients&) = delete;
    CHeldClients& operator=(const CHeldClients&) = delete;

    // Makes (or finds) the client on its first sight, with its images.
    void Hold(const std::string& clientId, int connection) {
        if (clientId.empty() || m_mapHeld.count(clientId)) return;
        VirtualTWAINAdapter* adapter = VirtualTWAINClient::GetInstance()->AddNewClient(clientId, connection);
        if (adapter == nullptr) return;
        m_mapHeld[clientId] = adapter;
        CTwainClient* engine = adapter->GetTwainTask()->GetTwainClient();
        for (int i = 0; i < m_nImages; ++i) {
            void* dib = SmallImage(i);
            if (dib && !engine->AddImage(dib, TaskFromDefault)) GlobalFree(dib);
        }
    }
    // Until no client has a request queued or running, answering the events that wait
    // meanwhile; false when the limit passed first.
    bool WaitIdle() {
        auto const until = std::chrono::steady_clock::now() + kIdleLimit;
        for (;;) {
            AnswerEvents();
            bool busy = false;
            for (auto& entry : m_mapHeld) busy = busy || entry.second->GetTwainTask()->GetIfBusy();
            if (!busy) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // The page's answers to the events that wait. A client id that is not valid UTF-8 comes
    // back in the event with replacement characters, so an id that names no client here is
    // answered for each client of the input, as its page would answer under its own id.
    void AnswerEvents() {
        for (const CSentTexts::SAnswer& answer : g_sent.TakeAnswers()) {
            if (m_mapHeld.count(answer.clientId)) {
                SendAnswer(answer, answer.clientId);
                continue;
            }
            for (const auto& entry : m_mapHeld) SendAnswer(answer, entry.first);
        }
    }

private:
    int m_nImages;
    std::map<std::string, VirtualTWAINAdapter*> m_mapHeld;
};

std::string ClientOfHttp(const std::string& url, const std::string& body) {
    SHttpRoute const route = ParseHttpRoute(url.c_str(), body.c_str());
    return route.text.empty() ? std::string() : JsonCommand(route.text).GetClientID();
}

std::string ClientOfImageUrl(const std::string& url) {
    size_t const at = url.find("id=");
    if (at == std::string::npos) return {};
    size_t const end = url.find('&', at + 3);
    return url.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

void RunPart(const SPart& part, CHeldClients& clients) {
    int const connection = 1 + (part.settings & 3);
    const char* origin = kOrigins[(part.settings >> 2) & 3];
    int const socketId = (part.settings & 16) ? 100 + connection : 0;
    int const browser = (part.settings >> 5) == 7 ? 0 : 1;
    g_connectionOrigins[connection] = origin;
    switch (part.kind) {
    case 'W': {
        std::string const message(part.rest);
        size_t const split = message.find("\r\n\r\n");
        std::string const text = message.substr(0, split);
        std::string const attachment = split == std::string::npos ? std::string() : message.substr(split + 4);
        clients.Hold(JsonCommand(text).GetClientID(), connection);
        DistributeCommand(connection, &g_sent, 1, text.c_str(), nullptr, attachment.empty() ? nullptr : attachment.data(),
                          static_cast<int>(attachment.size()), browser, &CSentTexts::Callback, socketId, origin);
        break;
    }
    case 'H': {
        size_t const line = part.rest.find('\n');
        std::string const url(part.rest.substr(0, line));
        std::string const body = line == std::string_view::npos ? std::string() : std::string(part.rest.substr(line + 1));
        clients.Hold(ClientOfHttp(url, body), connection);
        DistributeCommand(connection, &g_sent, 0, url.c_str(), body.c_str(), nullptr, 0, browser, &CSentTexts::Callback,
                          socketId, origin);
        break;
    }
    case 'I': {
        std::string const url(part.rest);
        clients.Hold(ClientOfImageUrl(url), connection);
        unsigned size = 0;
        if (GetImage(url.c_str(), nullptr, &size) && size > 0 && size <= (64u << 20)) {
            std::vector<unsigned char> buffer(size);
            unsigned capacity = size;
            GetImage(url.c_str(), buffer.data(), &capacity);
            // One byte short: nothing may be written past the buffer.
            std::vector<unsigned char> shorter(size - 1);
            capacity = size - 1;
            GetImage(url.c_str(), shorter.empty() ? nullptr : shorter.data(), &capacity);
        }
        break;
    }
    case 'A':
        kvfuzz::AddWorkerAnswer(ReadAnswer(part.rest));
        break;
    case 'C':
        CloseWebSocket(connection);
        break;
    default:
        break;
    }
}

}  // namespace

int kvfuzz::FuzzCommands(const uint8_t* data, size_t size) {
    SetUpOnce();
    if (size < 1) return 0;
    std::string_view const input(reinterpret_cast<const char*>(data), size);
    {
        CHeldClients clients(data[0] & 3);
        for (const SPart& part : SplitParts(input.substr(1))) {
            RunPart(part, clients);
            clients.AnswerEvents();
        }
        clients.WaitIdle();
    }
    DoAction(3, nullptr, nullptr, 0);
    kvfuzz::ClearWorkerAnswers();
    g_sent.Clear();
    g_connectionOrigins.clear();
    // A page's "LogLevel" must not slow the inputs after it.
    SetLogLevel(0);
    return 0;
}

KV_FUZZ_ENTRY(FuzzCommands)
