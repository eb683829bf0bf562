// The HTTP routes: from the request path and body to a command text for a client.
#include "BrevantaService/HttpRoutes.h"

#include <cctype>
#include <cstring>

#include <json/json.h>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/TwainTaskMessages.h"
#include "Pub/ProcessUser.h"
#include "Pub/Util.h"

namespace {

constexpr const char kImagePrefix[] = "/img?";
constexpr const char kScrivoPrefix[] = "/Scrivo";
constexpr const char kVkmPrefix[] = "/vkm/";
constexpr const char kFormPrefix[] = "/f/";
constexpr const char kFilePrefix[] = "/file?p=";
constexpr const char kRemoveAuthPrefix[] = "/RemoveAllAuthorizations";
constexpr const char kFormSeparator[] = "\r\n\r\n";

bool BeginsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string After(const std::string& text, const char* prefix)
{
    return text.substr(std::strlen(prefix));
}

std::string DoubleBackslashes(const std::string& text)
{
    std::string doubled;
    doubled.reserve(text.size());
    for (char c : text) {
        doubled += c;
        if (c == '\\') doubled += '\\';
    }
    return doubled;
}

void RecognitionRoute(const std::string& path, const std::string& body, SHttpRoute* route)
{
    if (body.empty()) return;
    route->asynchronous = true;
    route->dispatch = !BeginsWith(path, kVkmPrefix);
    // The body goes on as it was sent when it parses: doubling first would break valid
    // escapes such as \". Only a body that does not parse gets its backslashes doubled, which
    // mends Windows paths written with single backslashes.
    JsonCommand probe;
    std::string text = body;
    if (!probe.SetJsonString(text)) {
        text = DoubleBackslashes(body);
        if (!probe.SetJsonString(text)) {
            // The body as sent, quoted, so that the answer parses whatever the body held.
            route->kind = SHttpRoute::ROUTE_RECOGNIZE_ERROR;
            route->text = "{\"request\":" + Json::valueToQuotedString(body.c_str()) +
                          ",\"code\":\"-2206\",\"message\":\"" + std::string(BRV_CommandExceptionStr) + "\"}";
            return;
        }
    }
    route->kind = SHttpRoute::ROUTE_RECOGNIZE;
    // The command ignores its one parameter; the route's path tells the log which route it was.
    route->text = "{\"id\":\"1\",\"method\":\"recognize\",\"parameter\":[" + Json::valueToQuotedString(path.c_str()) + "]}";
    route->data.assign(text.begin(), text.end());
}

void FormRoute(const std::string& body, SHttpRoute* route)
{
    route->kind = SHttpRoute::ROUTE_FORM;
    size_t const separator = body.find(kFormSeparator);
    if (separator == std::string::npos) {
        route->text = body;
        return;
    }
    route->text = body.substr(0, separator);
    route->data.assign(body.begin() + static_cast<long>(separator + std::strlen(kFormSeparator)), body.end());
}

void FileRoute(const std::string& encoded, SHttpRoute* route)
{
    std::vector<char> decoded(encoded.size() + 1);
    int const length = CUtil::UrlDecode(encoded.c_str(), decoded.data());
    // A decoded NUL ("%00") would cut the path short and name another file than the one asked.
    if (static_cast<size_t>(length) != std::strlen(decoded.data())) return;
    route->kind = SHttpRoute::ROUTE_FILE;
    route->text = JsonCommand::GetDiskFileJson(decoded.data());
}

bool IsLoopbackHost(std::string host)
{
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host == "[::1]") return true;
    // A dotted quad whose first part is 127.
    int parts = 0;
    size_t start = 0;
    while (start <= host.size()) {
        size_t end = host.find('.', start);
        if (end == std::string::npos) end = host.size();
        std::string const part = host.substr(start, end - start);
        if (part.empty() || part.size() > 3) return false;
        for (char c : part) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        int const value = std::stoi(part);
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        start = end + 1;
    }
    return parts == 4;
}

}  // namespace

bool GetRequestPath(const char* url, std::string* path)
{
    std::string const text = url ? url : "";
    long const marker = CUtil::GetStringPos(text.c_str(), "/brv_", 0);
    if (marker < 0) {
        *path = text;
        return true;
    }
    size_t const slash = text.find('/', static_cast<size_t>(marker) + 1);
    if (slash == std::string::npos) return false;
    *path = text.substr(slash);
    return true;
}

SHttpRoute ParseHttpRoute(const char* url, const char* body)
{
    SHttpRoute route;
    if (!GetRequestPath(url, &route.path)) return route;
    std::string const& path = route.path;
    std::string const content = body ? body : "";

    if (BeginsWith(path, kImagePrefix)) {
        route.text = JsonCommand::ParseURL(After(path, kImagePrefix));
        if (!route.text.empty()) route.kind = SHttpRoute::ROUTE_IMAGE;
    } else if (BeginsWith(path, kScrivoPrefix) || BeginsWith(path, kVkmPrefix)) {
        RecognitionRoute(path, content, &route);
    } else if (BeginsWith(path, kFormPrefix)) {
        FormRoute(content, &route);
    } else if (BeginsWith(path, kFilePrefix)) {
        FileRoute(After(path, kFilePrefix), &route);
    } else if (BeginsWith(path, kRemoveAuthPrefix)) {
        route.kind = SHttpRoute::ROUTE_REMOVE_AUTH;
    }

    if (route.kind != SHttpRoute::ROUTE_RECOGNIZE_ERROR && route.kind != SHttpRoute::ROUTE_REMOVE_AUTH) {
        route.text = DealWithMacHomeDir(route.text);
        // An empty command (an "/f/" body that is empty, say) is no command.
        if (route.text.empty()) route.kind = SHttpRoute::ROUTE_NONE;
    }
    if (route.kind == SHttpRoute::ROUTE_NONE) {
        route.text.clear();
        route.data.clear();
    }
    return route;
}

bool IsLocalOrigin(const char* origin)
{
    if (!origin || !*origin) return true;
    std::string const text = origin;
    size_t const scheme = text.find("://");
    if (scheme == std::string::npos) return false;
    std::string name = text.substr(0, scheme);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "http" && name != "https") return false;
    std::string authority = text.substr(scheme + 3);
    // An origin is scheme, host and port only: a path, query or user part is no origin.
    if (authority.find_first_of("/?#@") != std::string::npos) return false;
    size_t const closing = authority.rfind(']');
    size_t const colon = authority.rfind(':');
    if (colon != std::string::npos && (closing == std::string::npos || colon > closing)) {
        std::string const port = authority.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        authority.resize(colon);
    }
    return IsLoopbackHost(authority);
}
