// The host's own checks of a request, as plain functions of its texts: the Host header, the
// origin from the Origin or Referer header, the service's own origin, the module's route and
// the rule that guards "/RemoveAllAuthorizations". The first byte chooses the connection (TLS
// or not, and its port) and whether an Origin header came; the rest holds the header texts,
// split at NUL bytes (Host, Origin, Referer, URL). Each answer is checked against what it
// promises: a loopback name, the service's own scheme and port, a route taken from the URL.
#include "fuzz/FuzzTargets.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/HttpRules.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// A port as the checks accept it: one to five digits, at most 65535.
bool PortText(std::string_view text, unsigned long* value) {
    if (text.empty() || text.size() > 5) return false;
    unsigned long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    *value = number;
    return number <= 65535;
}

// The loopback name the text starts with, and what is left after it; false when none.
bool LoopbackPrefix(std::string_view text, std::string_view* rest) {
    for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("[::1]")}) {
        if (text.starts_with(name)) {
            *rest = text.substr(name.size());
            return true;
        }
    }
    if (StartsNoCase(text, "localhost")) {
        *rest = text.substr(9);
        return true;
    }
    return false;
}

// "name" or "name:port" with a loopback name and a port in range.
bool IsLoopbackAuthority(std::string_view text, bool* hasPort, unsigned long* port) {
    std::string_view rest;
    if (!LoopbackPrefix(text, &rest)) return false;
    *hasPort = !rest.empty();
    if (rest.empty()) return true;
    return rest.front() == ':' && PortText(rest.substr(1), port);
}

constexpr unsigned short kPorts[] = {52443, 52444, 80, 443, 0, 65535, 8080, 1};

}  // namespace

int kvfuzz::FuzzHostRules(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t const control = data[0];
    bool const tls = (control & 1) != 0;
    bool const hasOrigin = (control & 2) != 0;
    unsigned short const port = kPorts[(control >> 2) & 7];
    std::vector<std::string_view> parts;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    for (int i = 0; i < 3; ++i) {
        size_t const nul = rest.find('\0');
        parts.push_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    parts.push_back(rest);
    std::string_view const host = parts[0], origin = parts[1], referer = parts[2], url = parts[3];

    bool hostPort = false;
    unsigned long hostPortValue = 0;
    Require(kv::host::IsLoopbackHostHeader(host) == IsLoopbackAuthority(host, &hostPort, &hostPortValue));

    std::string const requestOrigin = kv::host::RequestOrigin(origin, hasOrigin, referer);
    if (hasOrigin) {
        Require(requestOrigin == origin);
    } else {
        // The Referer's scheme, host and port: a prefix of it that stops before any path.
        Require(referer.starts_with(requestOrigin));
        Require(requestOrigin.empty() || requestOrigin.find("://") != std::string::npos);
        std::string_view const afterScheme = std::string_view(requestOrigin).substr(
            requestOrigin.empty() ? 0 : requestOrigin.find("://") + 3);
        Require(afterScheme.find_first_of("/?#") == std::string_view::npos);
    }

    for (std::string_view candidate : {std::string_view(requestOrigin), origin}) {
        std::string_view const scheme = tls ? "https://" : "http://";
        bool own = false;
        if (StartsNoCase(candidate, scheme)) {
            bool explicitPort = false;
            unsigned long value = 0;
            if (IsLoopbackAuthority(candidate.substr(scheme.size()), &explicitPort, &value))
                own = explicitPort ? value == port : port == (tls ? 443 : 80);
        }
        Require(kv::host::IsOwnOrigin(candidate, tls, port) == own);
    }

    std::string const route = kv::host::ModuleRoutePath(url);
    // The route is the URL itself, or its tail from the "/" after "/brv_".
    Require(route.empty() || url.ends_with(route));
    Require(route.empty() || route == url || route.front() == '/');
    // A route that the rule lets through never names the call it guards.
    if (!kv::host::IsRemoveAllAuthorizations(route)) Require(!route.starts_with("/RemoveAllAuthorizations"));
    std::string const text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* type = kv::host::TextContentType(text);
    Require(std::strcmp(type, "application/json") == 0 || std::strcmp(type, "text/plain") == 0);
    return 0;
}

KV_FUZZ_ENTRY(FuzzHostRules)
