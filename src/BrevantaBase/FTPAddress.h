// The texts an FTP transfer is started with, made from the engine's transfer settings: the URL
// from the server, the remote path and the port; the proxy host and port from the proxy
// setting; the account and proxy strings the FTP client takes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Blanks become "%20". False when the result would not fit in size bytes with its zero.
bool ConvertSpaceChar(const char* text, char* target, size_t size);

// "ftp://" (unless the server has it), the server, ":" and the port when it is above 0 and not
// 21, then the path behind a "/". url takes 1,024 bytes. False, with url empty, when the
// converted server or path is longer than 259 characters or the URL longer than 1,023: the
// caller refuses the transfer (-1034).
bool GetFTPUrl(const char* server, const char* remotePath, int port, char* url);

// The proxy's host and port from the proxy setting: a host, optionally after a scheme and "//"
// or after "=", optionally followed by ":" and a port. host takes hostSize bytes ("" when the
// setting yields none); port is 0 when none is given. True when a host was found.
bool GetProxyInfo(const char* proxyServer, char* host, size_t hostSize, int* port);

// The strings handed to the FTP client; an absent one stays unset on the transfer.
struct FTPAuthenticationInfo {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> proxyHost;
    std::optional<std::string> proxyPort;
    std::optional<std::string> proxyUser;      // always absent
    std::optional<std::string> proxyPassword;  // always absent
};

// The user when it is not empty, the password when both are not empty, and the proxy host and
// (when above 0) port when the proxy setting yields a host.
FTPAuthenticationInfo GetFTPAuthenticationInfo(const char* user, const char* password, const char* proxyServer);
