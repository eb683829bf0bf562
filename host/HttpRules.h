// The checks and choices the host makes on a request before and after the module sees it.
// Plain functions of the request's texts, so that the session code stays about I/O.
#pragma once

#include <string>
#include <string_view>

namespace kv::host {

// The Host header names this machine by a loopback name: 127.0.0.1, localhost or [::1], with
// or without a port. Anything else may be a DNS-rebinding page and is refused.
bool IsLoopbackHostHeader(std::string_view host);

// The path as the module finds its routes: what follows the first "/" after "/brv_" (searched
// without regard to case), or the whole URL without "/brv_". Empty when "/brv_" has no "/"
// after it.
std::string ModuleRoutePath(std::string_view url);

// scheme://host[:port] of a URL, or "" when it has no "://".
std::string OriginOfUrl(std::string_view url);

// The origin handed to the module: the Origin header, else the Referer's origin, else "".
// An <img> sends no Origin, so a page's own previews would be refused once its client is
// bound to the page's origin without the fall-back.
std::string RequestOrigin(std::string_view originHeader, bool hasOrigin, std::string_view referer);

// The service's own origin: the scheme of the port (https on the TLS port), a loopback host
// and the port the request came in on.
bool IsOwnOrigin(std::string_view origin, bool tls, unsigned short port);

// "/RemoveAllAuthorizations" clears every stored permission: only a POST whose Origin is
// absent (a local tool) or the service's own may reach the module; a page elsewhere could
// otherwise reach it with a link or an <img>.
bool IsRemoveAllAuthorizations(std::string_view routePath);

// "application/json" for a text that is one JSON object, "text/plain" otherwise.
const char* TextContentType(std::string_view text);

}  // namespace kv::host
