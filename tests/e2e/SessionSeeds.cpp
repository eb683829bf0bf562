#include "tests/e2e/SessionSeeds.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/e2e/Browser.h"

namespace kvtest::e2e {

namespace fs = std::filesystem;

namespace {

// The command target's input: a first byte (each client's images, here two), then parts
// separated by 0x1E, each a kind, a settings byte and its bytes.
constexpr char kSeparator = '\x1e';
constexpr char kImages = 2;
// Settings: bits 0-1 the connection, bits 2-3 the page's origin, bit 4 a socket id (the host
// gives every request one).
constexpr int kWithSocketId = 16;
constexpr int kHttpConnection = 3;

// The target's format has no escape for its separator: one inside a message (a byte of an
// image's attachment) becomes 0x1F, which keeps the message's length and its split.
std::string PartBytes(std::string bytes) {
    std::replace(bytes.begin(), bytes.end(), kSeparator, '\x1f');
    return bytes;
}

std::string Part(char kind, int connection, int origin, const std::string& bytes) {
    std::string part(1, kind);
    part += static_cast<char>((connection & 3) | ((origin & 3) << 2) | kWithSocketId);
    return part + PartBytes(bytes);
}

std::string Plain(const std::string& name) {
    std::string plain;
    for (char c : name.substr(0, 40))
        if (std::isalnum(static_cast<unsigned char>(c))) plain += c;
    return plain;
}

// The command's own name, for the seed's file name; otherwise the last step of the path.
std::string CommandName(const std::string& message, const std::string& path = {}) {
    Json::Value const command = ParseJson(message.substr(0, message.find("\r\n\r\n")));
    for (const char* key : {"method", "property", "event"}) {
        if (command.isObject() && command[key].isString()) {
            std::string const name = Plain(command[key].asString());
            if (!name.empty()) return name;
        }
    }
    std::string const route = path.substr(0, path.find('?'));
    std::string const last = Plain(route.substr(route.find_last_of('/') + 1));
    return last.empty() ? "text" : last;
}

std::string HeaderValue(const Json::Value& headers, const std::string& name) {
    if (!headers.isObject()) return {};
    for (const std::string& key : headers.getMemberNames()) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same && headers[key].isString()) return headers[key].asString();
    }
    return {};
}

// "scheme://host:port/target": the target, "/" when there is none.
std::string TargetOf(const std::string& url) {
    size_t const scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    size_t const slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// The body as the browser sent it: its entries' bytes, or the older text field.
std::string BodyOf(const Json::Value& request) {
    std::string body;
    if (request["postDataEntries"].isArray()) {
        for (const Json::Value& entry : request["postDataEntries"])
            if (entry["bytes"].isString()) body += DecodeBase64(entry["bytes"].asString());
        if (!body.empty()) return body;
    }
    return request["postData"].isString() ? request["postData"].asString() : std::string();
}

}  // namespace

SessionSeeds::SessionSeeds(std::string folder, std::vector<int> pagePorts)
    : folder_(std::move(folder)), pagePorts_(std::move(pagePorts)) {
    fs::create_directories(folder_);
}

Json::Value SessionSeeds::NetworkParameters() {
    Json::Value parameters;
    // The form post carries a whole image as Base64.
    parameters["maxPostDataSize"] = 64 << 20;
    return parameters;
}

int SessionSeeds::OriginIndex(const std::string& origin) {
    // The target knows three origins besides none; the session's pages use two.
    if (origin.empty()) return 0;
    auto const found = std::find(origins_.begin(), origins_.end(), origin);
    size_t const index = static_cast<size_t>(found - origins_.begin());
    if (found == origins_.end()) origins_.push_back(origin);
    return static_cast<int>(std::min<size_t>(index, 2)) + 1;
}

bool SessionSeeds::ToService(const std::string& url) const {
    for (const char* prefix : {"http://127.0.0.1:", "ws://127.0.0.1:"}) {
        std::string const start(prefix);
        if (url.compare(0, start.size(), start) != 0) continue;
        int const port = std::atoi(url.c_str() + start.size());
        return port > 0 && std::find(pagePorts_.begin(), pagePorts_.end(), port) == pagePorts_.end();
    }
    return false;
}

void SessionSeeds::Write(const std::string& name, const std::vector<std::string>& parts) {
    std::string bytes(1, kImages);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) bytes += kSeparator;
        bytes += parts[i];
    }
    if (!written_.insert(bytes).second) return;
    // Written aside and renamed, so that the fuzz script never takes half a seed.
    std::string const path = folder_ + "/" + name;
    {
        std::ofstream out(path + ".part", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) return;
    }
    std::error_code failed;
    fs::rename(path + ".part", path, failed);
    if (!failed) ++count_;
}

void SessionSeeds::Take(const Json::Value& event) {
    std::string const method = event["method"].asString();
    Json::Value const& params = event["params"];
    std::string const id = params["requestId"].asString();
    if (method == "Network.webSocketCreated") {
        if (!ToService(params["url"].asString())) return;
        Socket socket;
        socket.connection = static_cast<int>(sockets_.size() % 3);
        sockets_[id] = socket;
    } else if (method == "Network.webSocketWillSendHandshakeRequest") {
        auto const socket = sockets_.find(id);
        if (socket != sockets_.end()) socket->second.origin = OriginIndex(HeaderValue(params["request"]["headers"], "Origin"));
    } else if (method == "Network.webSocketFrameSent") {
        auto const found = sockets_.find(id);
        int const opcode = params["response"]["opcode"].asInt();
        if (found == sockets_.end() || (opcode != 1 && opcode != 2)) return;
        Socket& socket = found->second;
        std::string const payload = params["response"]["payloadData"].asString();
        // A text frame comes as its text, a binary one as Base64.
        std::string const message = opcode == 1 ? payload : DecodeBase64(payload);
        std::string const part = Part('W', socket.connection, socket.origin, message);
        std::vector<std::string> parts;
        if (socket.handshake.empty() && opcode == 1) {
            socket.handshake = part;
            if (firstHandshake_.empty()) firstHandshake_ = part;
        } else if (!socket.handshake.empty()) {
            parts.push_back(socket.handshake);
        }
        parts.push_back(part);
        sequence_.push_back(part);
        Write("session_ws_" + std::to_string(count_) + "_" + CommandName(message), parts);
    } else if (method == "Network.requestWillBeSent") {
        Json::Value const& request = params["request"];
        std::string const verb = request["method"].asString();
        std::string const url = request["url"].asString();
        if ((verb != "GET" && verb != "POST") || !ToService(url)) return;
        std::string const target = TargetOf(url);
        std::string const body = BodyOf(request);
        std::string const part = Part('H', kHttpConnection, OriginIndex(HeaderValue(request["headers"], "Origin")),
                                      target + "\n" + body);
        // After the page's handshake, as the session sent it.
        std::vector<std::string> parts;
        if (!firstHandshake_.empty()) parts.push_back(firstHandshake_);
        parts.push_back(part);
        sequence_.push_back(part);
        Write("session_http_" + std::to_string(count_) + "_" + CommandName(body, target), parts);
    }
}

size_t SessionSeeds::Finish() {
    if (!sequence_.empty()) Write("session_whole", sequence_);
    return count_;
}

}  // namespace kvtest::e2e
