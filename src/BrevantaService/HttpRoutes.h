// The HTTP routes the module serves: how a request path and body become a command text (and,
// for some routes, input data) for a client, or a direct answer.
#pragma once

#include <string>
#include <vector>

struct SHttpRoute {
    enum EnumKind {
        ROUTE_NONE,            // no command: answered "Invalid command"
        ROUTE_IMAGE,           // "/img?"
        ROUTE_RECOGNIZE,       // "/Scrivo" and "/vkm/" with a JSON body
        ROUTE_RECOGNIZE_ERROR, // the same with a body that is not JSON: answered directly
        ROUTE_FORM,            // "/f/"
        ROUTE_FILE,            // "/file?p="
        ROUTE_REMOVE_AUTH,     // "/RemoveAllAuthorizations"
    };

    EnumKind kind = ROUTE_NONE;
    // The path after an optional "/brv_..." part.
    std::string path;
    // The command text, home folder expanded; for ROUTE_RECOGNIZE_ERROR the direct answer.
    std::string text;
    // The "/f/" tail, or the recognition body.
    std::vector<unsigned char> data;
    bool asynchronous = false;
    // False for "/vkm/": checked like "/Scrivo" but never handed to a client.
    bool dispatch = true;
};

// Works out the route of one request; body may be null.
SHttpRoute ParseHttpRoute(const char* url, const char* body);

// The path after the first "/" that follows a "/brv_" found anywhere in the URL without regard
// to case; the whole URL when it holds no "/brv_"; false when "/brv_" has no "/" after it.
bool GetRequestPath(const char* url, std::string* path);

// True when an origin may clear the stored permissions: none at all (a local tool) or one that
// names a loopback host.
bool IsLocalOrigin(const char* origin);
