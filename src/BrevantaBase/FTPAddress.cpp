#include "BrevantaBase/FTPAddress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPartSize = 260;  // a converted server or path: 259 characters and the zero
constexpr size_t kUrlSize = 1024;

// The first (or last) position of pattern in text; -1 when absent, and also when the text is
// not longer than the pattern.
int strindex(const char* text, const char* pattern) {
    if (std::strlen(text) <= std::strlen(pattern)) return -1;
    const char* found = std::strstr(text, pattern);
    return found ? static_cast<int>(found - text) : -1;
}

int strendindex(const char* text, const char* pattern) {
    size_t length = std::strlen(text), size = std::strlen(pattern);
    if (length <= size) return -1;
    for (size_t i = length - size + 1; i-- > 0;)
        if (std::strncmp(text + i, pattern, size) == 0) return static_cast<int>(i);
    return -1;
}

void CopySpan(const char* text, int start, int end, char* host, size_t hostSize) {
    size_t n = static_cast<size_t>(end - start);
    if (n >= hostSize) n = hostSize - 1;
    std::memcpy(host, text + start, n);
    host[n] = '\0';
}

} // namespace

bool ConvertSpaceChar(const char* text, char* target, size_t size) {
    if (size == 0) return false;
    size_t out = 0;
    for (const char* p = text ? text : ""; *p; ++p) {
        size_t need = *p == ' ' ? 3 : 1;
        if (out + need >= size) {
            target[0] = '\0';
            return false;
        }
        if (*p == ' ') {
            std::memcpy(target + out, "%20", 3);
        } else {
            target[out] = *p;
        }
        out += need;
    }
    target[out] = '\0';
    return true;
}

bool GetFTPUrl(const char* server, const char* remotePath, int port, char* url) {
    std::memset(url, 0, kUrlSize);
    char host[kPartSize];
    char path[kPartSize];
    if (!ConvertSpaceChar(server, host, sizeof host) || !ConvertSpaceChar(remotePath, path, sizeof path)) return false;
    char portText[16] = "";
    if (port > 0 && port != 21) std::snprintf(portText, sizeof portText, ":%d", port);
    const char* scheme = host[0] && std::strncmp(host, "ftp://", 6) != 0 ? "ftp://" : "";
    const char* slash = path[0] == '/' ? "" : "/";
    int n = std::snprintf(url, kUrlSize, "%s%s%s%s%s", scheme, host, portText, slash, path);
    if (n < 0 || static_cast<size_t>(n) >= kUrlSize) {
        std::memset(url, 0, kUrlSize);
        return false;
    }
    return true;
}

bool GetProxyInfo(const char* proxyServer, char* host, size_t hostSize, int* port) {
    if (hostSize) host[0] = '\0';
    if (port) *port = 0;
    if (!proxyServer || !*proxyServer || hostSize == 0) return false;
    int length = static_cast<int>(std::strlen(proxyServer));
    int slashes = strindex(proxyServer, "//");
    int equals = strindex(proxyServer, "=");
    int colon = strendindex(proxyServer, ":");
    if (slashes < 0 && equals < 0 && colon < 0) {
        CopySpan(proxyServer, 0, length, host, hostSize);
        return true;
    }
    // A last ":" before the "//" is the scheme's ("http://proxy"): no port follows it, and the
    // host is read as in a setting without ":".
    bool schemeColon = colon >= 0 && slashes >= 0 && colon < slashes;
    if (colon >= 0 && !schemeColon) {
        int start = slashes >= 0 ? slashes + 2 : equals >= 0 ? equals + 1 : 0;
        if (colon - start <= 0) return false;
        CopySpan(proxyServer, start, colon, host, hostSize);
        if (port && proxyServer[colon + 1]) *port = std::atoi(proxyServer + colon + 1);
        return true;
    }
    int start = slashes >= 1 ? slashes + 2 : equals >= 1 ? equals + 1 : 0;
    if (start >= length) return false;
    CopySpan(proxyServer, start, length, host, hostSize);
    return true;
}

FTPAuthenticationInfo GetFTPAuthenticationInfo(const char* user, const char* password, const char* proxyServer) {
    FTPAuthenticationInfo info;
    if (user && *user) {
        info.user = user;
        if (password && *password) info.password = password;
    }
    char host[kPartSize];
    int port = 0;
    if (proxyServer && *proxyServer && GetProxyInfo(proxyServer, host, sizeof host, &port) && host[0]) {
        info.proxyHost = host;
        if (port > 0) info.proxyPort = std::to_string(port);
    }
    return info;
}
