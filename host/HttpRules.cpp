/*
 * Decides from a request's header and URL texts whether it names this machine, which origin it
 * carries and which route it asks for. The host and origin checks share SplitHostPort and
 * IsLoopbackName, so both accept the same loopback names. The functions keep no state between
 * calls.
 */
#include "host/HttpRules.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace kv::host {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsPort(std::string_view text) {
    // The length limit and the digit check come before std::stoul, which would otherwise throw on
    // empty or oversized text.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoul(std::string(text)) <= 65535;
}

// Splits "host[:port]" (host possibly "[v6]"); false when the form is broken.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port, bool& hasPort) {
    hasPort = false;
    if (!text.empty() && text.front() == '[') {
        // The brackets stay part of the host, so "[::1]:8080" splits into "[::1]" and "8080", and
        // the colons inside are not taken for the port's.
        size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        host = text.substr(0, close + 1);
        std::string_view rest = text.substr(close + 1);
        if (rest.empty()) return true;
        if (rest.front() != ':') return false;
        port = rest.substr(1);
        hasPort = true;
        return true;
    }
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    if (colon == std::string_view::npos) return true;
    port = text.substr(colon + 1);
    hasPort = true;
    return true;
}

bool IsLoopbackName(std::string_view host) {
    return host == "127.0.0.1" || EqualNoCase(host, "localhost") || host == "[::1]";
}

size_t FindNoCase(std::string_view text, std::string_view pattern) {
    if (pattern.empty() || text.size() < pattern.size()) return std::string_view::npos;
    for (size_t i = 0; i + pattern.size() <= text.size(); ++i)
        if (strncasecmp(text.data() + i, pattern.data(), pattern.size()) == 0) return i;
    return std::string_view::npos;
}

}  // namespace

bool IsLoopbackHostHeader(std::string_view header) {
    std::string_view host, port;
    bool hasPort = false;
    if (!SplitHostPort(header, host, port, hasPort)) return false;
    if (hasPort && !IsPort(port)) return false;
    return IsLoopbackName(host);
}

std::string ModuleRoutePath(std::string_view url) {
    size_t found = FindNoCase(url, "/brv_");
    if (found == std::string_view::npos) return std::string(url);
    // The search starts past the slash of "/brv_" itself: "/BRV_1/img?x" gives "/img?x".
    size_t slash = url.find('/', found + 1);
    if (slash == std::string_view::npos) return {};
    return std::string(url.substr(slash));
}

std::string OriginOfUrl(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    // Skips the three characters of "://", whose slashes would otherwise end the origin at once.
    size_t end = url.find_first_of("/?#", scheme + 3);
    return std::string(url.substr(0, end));
}

std::string RequestOrigin(std::string_view originHeader, bool hasOrigin, std::string_view referer) {
    // An Origin header that is present but empty is returned as it is, without turning to the
    // Referer.
    if (hasOrigin) return std::string(originHeader);
    return OriginOfUrl(referer);
}

bool IsOwnOrigin(std::string_view origin, bool tls, unsigned short port) {
    std::string_view const scheme = tls ? "https://" : "http://";
    if (origin.size() <= scheme.size() || !EqualNoCase(origin.substr(0, scheme.size()), scheme)) return false;
    std::string_view host, portText;
    bool hasPort = false;
    if (!SplitHostPort(origin.substr(scheme.size()), host, portText, hasPort)) return false;
    if (!IsLoopbackName(host)) return false;
    unsigned const defaultPort = tls ? 443 : 80;
    // An origin without a port stands for the scheme's default, so it matches only on port 443
    // with TLS or 80 without.
    if (!hasPort) return port == defaultPort;
    return IsPort(portText) && std::stoul(std::string(portText)) == port;
}

bool IsRemoveAllAuthorizations(std::string_view routePath) {
    // A prefix match, so the path still counts with a query string after it.
    return routePath.starts_with("/RemoveAllAuthorizations");
}

const char* TextContentType(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    // Judged by the outer characters alone, without parsing; the size check also keeps front and
    // back off an empty text.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') return "application/json";
    return "text/plain";
}

}  // namespace kv::host
