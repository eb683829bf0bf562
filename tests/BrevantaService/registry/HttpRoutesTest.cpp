// The HTTP routes as one table of requests and the command texts they make, and the origins
// that may clear the stored permissions.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BrevantaService/HttpRoutes.h"
#include "Pub/ProcessUser.h"

namespace {

using Kind = SHttpRoute::EnumKind;

// Builds the expected text of a command in the layout the image and file routes write. The
// comparison is byte for byte, so the body brings its own three-space indent, its " : " separators
// and its last newline; only the braces and the newline after each are added here.
std::string Styled(const std::string& body)
{
    return "{\n" + body + "}\n";
}

// True if the text parses with an object or array at its root; strictRoot refuses a bare string or
// number.
bool ParsesAsJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    // newCharReader hands over ownership, so the reader is put in a unique_ptr at once.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// Each row goes through ParseHttpRoute once and all five result fields are compared, so a refused
// request must also leave its text and data empty.
TEST(HttpRoutesTest, RequestsBecomeTheirCommands)
{
    // The row with "~" must name the home of whoever runs the test, so it is looked up here and
    // not written into the table.
    std::string const home = GetHomeDirectory();
    struct Case {
        const char* name;
        std::string url;
        std::string body;
        Kind kind;
        std::string text;
        // What travels beside the command: the part of a form after its blank line, or the whole
        // body of a recognition.
        std::string data;
        bool asynchronous;
        // Stays true even for ROUTE_NONE, so by itself it does not say that there is a command to
        // send.
        bool dispatch;
    };
    // In "/brv_v1/img?id=7&index=0&width=100" the "/brv_v1" part is dropped, the id moves to its
    // own member and the other values become [ 0, 100 ] in the order of the URL. A form is cut at
    // "\r\n\r\n": the JSON before it is the text and "0123456789" the data; with no such separator
    // the whole body is the text, its line end included. In a recognition body the backslash of
    // "C:\dir" is doubled, since \d is no JSON escape, while a valid \" stays as it is.
    std::vector<Case> const cases = {
        {"image with a version part", "/brv_v1/img?id=7&index=0&width=100", "", SHttpRoute::ROUTE_IMAGE,
         Styled("   \"id\" : \"7\",\n   \"method\" : \"GetImageByIndex\",\n   \"parameter\" : [ 0, 100 ]\n"), "",
         false, true},
        {"\"/brv_\" anywhere, any case", "/x/BRV_13201023/img?index=2&id=a&height=5&act=1", "",
         SHttpRoute::ROUTE_IMAGE,
         Styled("   \"id\" : \"a\",\n   \"method\" : \"GetImageByIndex\",\n   \"parameter\" : [ 2, 5, 1 ]\n"), "", false,
         true},
        {"image without id", "/img?index=0", "", SHttpRoute::ROUTE_NONE, "", "", false, true},
        {"\"/brv_\" with no further slash", "/brv_13201023", "", SHttpRoute::ROUTE_NONE, "", "", false, true},
        {"routes compare with case", "/IMG?id=1&index=0", "", SHttpRoute::ROUTE_NONE, "", "", false, true},
        {"form with a tail", "/f/", "{\"id\":\"1\",\"method\":\"LoadImageFromBytes\"}\r\n\r\n0123456789",
         SHttpRoute::ROUTE_FORM, "{\"id\":\"1\",\"method\":\"LoadImageFromBytes\"}", "0123456789", false, true},
        {"form with an empty tail", "/brv_x/f/", "{\"id\":\"1\",\"method\":\"A\"}\r\n\r\n", SHttpRoute::ROUTE_FORM,
         "{\"id\":\"1\",\"method\":\"A\"}", "", false, true},
        {"form without separator", "/f/", "{\"id\":\"1\",\"method\":\"A\"}\r\n", SHttpRoute::ROUTE_FORM,
         "{\"id\":\"1\",\"method\":\"A\"}\r\n", "", false, true},
        {"form with an empty body", "/f/", "", SHttpRoute::ROUTE_NONE, "", "", false, true},
        {"file with escapes", "/file?p=%2FUsers%2Fa%20b.png", "", SHttpRoute::ROUTE_FILE,
         Styled("   \"id\" : \"0\",\n   \"method\" : \"GetFile\",\n   \"parameter\" : [ \"/Users/a b.png\" ]\n"), "",
         false, true},
        {"file in the home folder", "/file?p=~/scan+1.png", "", SHttpRoute::ROUTE_FILE,
         Styled("   \"id\" : \"0\",\n   \"method\" : \"GetFile\",\n   \"parameter\" : [ \"" + home +
                "/scan 1.png\" ]\n"),
         "", false, true},
        // A decoded NUL would cut the path short: "/etc/passwd" in place of the name asked.
        {"file with a NUL", "/file?p=%2Fetc%2Fpasswd%00.png", "", SHttpRoute::ROUTE_NONE, "", "", false, true},
        {"recognition with a valid escape", "/Scrivo", "{\"a\":\"x\\\"y\"}", SHttpRoute::ROUTE_RECOGNIZE,
         "{\"id\":\"1\",\"method\":\"recognize\",\"parameter\":[\"/Scrivo\"]}", "{\"a\":\"x\\\"y\"}", true, true},
        {"recognition with a Windows path", "/ScrivoServer", "{\"p\":\"C:\\dir\"}", SHttpRoute::ROUTE_RECOGNIZE,
         "{\"id\":\"1\",\"method\":\"recognize\",\"parameter\":[\"/ScrivoServer\"]}", "{\"p\":\"C:\\\\dir\"}", true,
         true},
        {"recognition with an empty body", "/Scrivo", "", SHttpRoute::ROUTE_NONE, "", "", false, true},
        {"recognition that is not JSON", "/Scrivo", "not \"json\"", SHttpRoute::ROUTE_RECOGNIZE_ERROR,
         "{\"request\":\"not \\\"json\\\"\",\"code\":\"-2206\",\"message\":\"Command parse failed.\"}", "", true,
         true},
        {"vkm is checked, never dispatched", "/vkm/anything", "{\"a\":1}", SHttpRoute::ROUTE_RECOGNIZE,
         "{\"id\":\"1\",\"method\":\"recognize\",\"parameter\":[\"/vkm/anything\"]}", "{\"a\":1}", true, false},
        {"remove authorizations", "/brv_1/RemoveAllAuthorizations", "", SHttpRoute::ROUTE_REMOVE_AUTH, "", "", false,
         true},
        {"remove authorizations in lower case", "/removeallauthorizations", "", SHttpRoute::ROUTE_NONE, "", "",
         false, true},
        {"unknown path", "/favicon.ico", "", SHttpRoute::ROUTE_NONE, "", "", false, true},
        {"no path", "", "", SHttpRoute::ROUTE_NONE, "", "", false, true},
    };
    for (Case const& c : cases) {
        SHttpRoute const route = ParseHttpRoute(c.url.c_str(), c.body.c_str());
        EXPECT_EQ(route.kind, c.kind) << c.name;
        EXPECT_EQ(route.text, c.text) << c.name;
        // Built from the iterators, so the length and every byte count, not just the part before a
        // NUL.
        EXPECT_EQ(std::string(route.data.begin(), route.data.end()), c.data) << c.name;
        EXPECT_EQ(route.asynchronous, c.asynchronous) << c.name;
        EXPECT_EQ(route.dispatch, c.dispatch) << c.name;
        // Equality alone would pass if the expected text were itself badly escaped, so each
        // command must also parse. Refused requests have no text and are skipped.
        if (!route.text.empty()) {
            EXPECT_TRUE(ParsesAsJson(route.text)) << c.name << ": " << route.text;
        }
    }
    // Null pointers stand outside the table because its std::string fields cannot hold them.
    EXPECT_EQ(ParseHttpRoute(nullptr, nullptr).kind, SHttpRoute::ROUTE_NONE);
}

TEST(HttpRoutesTest, OnlyLocalOriginsMayClearThePermissions)
{
    struct Case {
        const char* origin;
        bool local;
    };
    for (Case const& c : {Case{"", true},
                          Case{"http://127.0.0.1:18622", true},
                          Case{"https://localhost:18995", true},
                          Case{"http://LOCALHOST", true},
                          Case{"http://[::1]:18622", true},
                          Case{"http://127.1.2.3", true},
                          Case{"null", false},
                          Case{"http://evil.example", false},
                          Case{"http://localhost.evil.example", false},
                          Case{"http://127.0.0.1.nip.io", false},
                          Case{"http://127.0.0.1@evil.example", false},
                          Case{"http://127.0.0.1/x", false},
                          Case{"http://127.0.0.1:", false},
                          Case{"http://128.0.0.1", false},
                          Case{"http://127.0.0.256", false},
                          Case{"http://[::2]", false},
                          Case{"file://127.0.0.1", false},
                          Case{"127.0.0.1", false}}) {
        EXPECT_EQ(IsLocalOrigin(c.origin), c.local) << c.origin;
    }
    // A null origin counts as local, just like the empty one in the table.
    EXPECT_TRUE(IsLocalOrigin(nullptr));
}

}  // namespace
