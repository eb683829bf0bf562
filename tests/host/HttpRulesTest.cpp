// The host's request rules as plain functions, in tables.
#include "host/HttpRules.h"

#include <gtest/gtest.h>

namespace kv::host {
namespace {

// The route path begins at the slash that ends the first segment starting with "brv_", in any
// letter case, wherever that segment stands. With no later slash it is empty, and a URL without
// such a segment stays whole. Only the first one is cut off: "/brv_1/brv_2/x" leaves "/brv_2/x".
TEST(HttpRules, FindsTheModulesRoutePathAsTheModuleDoes) {
    struct Case {
        const char* url;
        const char* path;
    } const cases[] = {
        {"/brv_13201023/img?id=1&index=0", "/img?id=1&index=0"},
        {"/BRV_v1/f/", "/f/"},
        {"/x/brv_v1/file?p=/a", "/file?p=/a"},
        {"/brv_13201023", ""},
        {"/RemoveAllAuthorizations", "/RemoveAllAuthorizations"},
        {"/brv_1/brv_2/x", "/brv_2/x"},
    };
    for (auto& c : cases) EXPECT_EQ(ModuleRoutePath(c.url), c.path) << c.url;
}

// The flag in the middle decides, not whether the first text is empty: with true an empty origin
// stays empty although a URL is there. With false the origin is the URL's scheme, host and port,
// cut at the first slash or question mark after the host.
TEST(HttpRules, TellsTheOriginHandedToTheModule) {
    EXPECT_EQ(RequestOrigin("https://a.example", true, "https://b.example/x"), "https://a.example");
    EXPECT_EQ(RequestOrigin("", true, "https://b.example/x"), "");
    EXPECT_EQ(RequestOrigin("", false, "https://b.example:8443/x/y?z"), "https://b.example:8443");
    EXPECT_EQ(RequestOrigin("", false, "http://b.example?q=/"), "http://b.example");
    EXPECT_EQ(RequestOrigin("", false, "not a url"), "");
    EXPECT_EQ(RequestOrigin("", false, ""), "");
}

TEST(HttpRules, KnowsTheServicesOwnOrigin) {
    struct Case {
        const char* origin;
        bool tls;
        unsigned short port;
        bool own;
    } const cases[] = {
        {"http://127.0.0.1:18622", false, 18622, true},   {"HTTP://LOCALHOST:18622", false, 18622, true},
        {"http://[::1]:18622", false, 18622, true},       {"https://127.0.0.1:18995", true, 18995, true},
        {"http://127.0.0.1:18995", true, 18995, false},   {"https://127.0.0.1:18622", false, 18622, false},
        {"http://127.0.0.1:18623", false, 18622, false},  {"http://127.0.0.1", false, 18622, false},
        {"http://127.0.0.1", false, 80, true},            {"http://127.0.0.1:18622/", false, 18622, false},
        {"http://evil.example:18622", false, 18622, false}, {"null", false, 18622, false},
        {"", false, 18622, false},                         {"http://localhost.:18622", false, 18622, false},
    };
    for (auto& c : cases) EXPECT_EQ(IsOwnOrigin(c.origin, c.tls, c.port), c.own) << c.origin;
}

// An array counts as plain text although it is valid JSON.
TEST(HttpRules, TellsJsonObjectsFromPlainText) {
    EXPECT_STREQ(TextContentType("{\n   \"id\" : \"1\"\n}\n"), "application/json");
    EXPECT_STREQ(TextContentType("Invalid command"), "text/plain");
    EXPECT_STREQ(TextContentType(""), "text/plain");
    EXPECT_STREQ(TextContentType("[1]"), "text/plain");
}

}  // namespace
}  // namespace kv::host
