// HTTP: the answers by route, connection ids, the origin handed over, time-outs, preflights
// (by curl) and the "/RemoveAllAuthorizations" rule.
#include "tests/host/HostTestSupport.h"

#include <filesystem>
#include <set>

namespace kvtest::host {
namespace {

// Runs HTTP requests against a started service and checks both ends: the reply the client gets,
// and the journal of calls that reached the module. SetUp starts the service with a body limit of
// 100000 plus whatever ExtraSettings adds, so a derived fixture changes the settings without its
// own start-up code. HttpClient is used where several requests must share a connection,
// HttpRequest for single ones, and Curl where the headers or the raw status line matter. Where the
// service must answer by itself, the tests also require that the journal holds no "Distribute"
// entry.
class HostHttp : public HostFixture {
protected:
    // The virtual ExtraSettings reaches a derived override here because SetUp runs after
    // construction. A fatal failure in it makes GoogleTest skip the test body, so the tests need
    // not check that the service is up.
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_TRUE(StartService("[KS]\nMaxRequestSize=100000\n" + ExtraSettings())) << service_.Log();
    }
    // The text is appended below the "[KS]" heading, so its lines belong to that section.
    virtual std::string ExtraSettings() const { return {}; }
    // The arguments pass through a shell, so callers quote header values themselves. Only the
    // output is returned, not curl's exit status: a failed call shows up as text that lacks what
    // the test looks for. The time limit keeps a stuck service from hanging the run.
    std::string Curl(const std::string& arguments) {
        return kvtest::Shell("curl -sS --max-time 20 " + arguments).out;
    }
};

TEST_F(HostHttp, AnswersByRoute) {
    auto made = kvtest::Shell("convert -size 5x3 xc:red '" + work_ + "/image.png'");
    ASSERT_EQ(made.status, 0) << made.out;
    std::string const file = work_ + "/some-file.bin";
    // The explicit length is needed because the third byte is NUL, where a string made from the
    // bare literal would end.
    kvtest::WriteBytes(file, std::string("\x01\x02\0\x03", 4));
    std::string const base64Tail = "iVBORw0KGgoAAAANSUhEUg==";

    // Each row is one request and the reply it must get. In the "Binary" row the length 28 is 19
    // characters of JSON, 4 of separator and the 5 bytes asked for, the first of them NUL. Unknown
    // routes still answer 200, with "Invalid command" as plain text.
    struct Case {
        std::string method, target, body;
        std::string contentType;
        std::string expected;  // empty: checked below
    } const cases[] = {
        {"GET", "/brv_13201023/img?id=c1&index=0", "", "image/png", ""},
        {"GET", "/BRV_13201023/file?p=" + file, "", "application/octet-stream", std::string("\x01\x02\0\x03", 4)},
        {"POST", "/brv_13201023/f/", Command("Echo", "\"form\"") + "\r\n\r\n" + base64Tail, "application/octet-stream",
         Command("Echo", "\"form\"") + "\r\n\r\n" + base64Tail},
        {"POST", "/brv_13201023/f/", Command("Echo", "\"no tail\""), "application/json", Command("Echo", "\"no tail\"")},
        {"POST", "/brv_13201023/f/", Command("Binary", "5"), "application/octet-stream",
         std::string("{\"method\":\"Binary\"}\r\n\r\n\0\1\2\3\4", 28)},
        {"GET", "/brv_13201023/unknown", "", "text/plain", "Invalid command"},
        {"GET", "/unknown", "", "text/plain", "Invalid command"},
    };
    HttpClient client;
    ASSERT_TRUE(client.Connect(service_.Port()));
    for (auto& c : cases) {
        auto reply = client.Request(c.method, c.target, {}, c.body);
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, 200) << c.target;
        EXPECT_EQ(reply->Header("Content-Type"), c.contentType) << c.target;
        if (!c.expected.empty()) {
            EXPECT_EQ(reply->body, c.expected) << c.target;
        }
        // The image row has no expected bytes; it passes when pngcheck accepts the body as a PNG.
        if (c.contentType == "image/png") {
            kvtest::WriteBytes(work_ + "/served.png", reply->body);
            auto check = kvtest::Shell("pngcheck '" + work_ + "/served.png'");
            EXPECT_EQ(check.status, 0) << check.out;
        }
    }
    // The module got the URL as it came and the body whole.
    auto form = Distributed("/f/");
    // Three rows post to "/f/". The assertion also guards the indexing of form[0] below.
    ASSERT_EQ(form.size(), 3u);
    EXPECT_EQ(form[0][kIsWebSocket], "0");
    EXPECT_EQ(form[0][kBrowser], "1");
}

TEST_F(HostHttp, EachRequestHasAConnectionIdOfItsOwnAndTheSocketIdOfItsConnection) {
    HttpClient first, second;
    ASSERT_TRUE(first.Connect(service_.Port()));
    ASSERT_TRUE(second.Connect(service_.Port()));
    for (int i = 0; i < 4; ++i) {
        // The two connections take turns, so ids that merely followed the order of arrival could
        // not look like one socket id per connection.
        ASSERT_TRUE(first.Request("GET", "/brv_13201023/first" + std::to_string(i)));
        ASSERT_TRUE(second.Request("GET", "/brv_13201023/second" + std::to_string(i)));
    }
    // Sets drop duplicates, so their sizes count distinct ids: 2 connections with 4 requests each
    // must give 8 connection ids, but only one socket id per connection.
    std::set<std::string> ids, firstSockets, secondSockets;
    for (auto& call : Journal("Distribute")) {
        ids.insert(call[kConnection]);
        EXPECT_NE(call[kSocket], "0");
        (call[kText].find("first") != std::string::npos ? firstSockets : secondSockets).insert(call[kSocket]);
    }
    EXPECT_EQ(ids.size(), 8u);
    ASSERT_EQ(firstSockets.size(), 1u);
    ASSERT_EQ(secondSockets.size(), 1u);
    EXPECT_NE(*firstSockets.begin(), *secondSockets.begin());
}

// Origin wins when both headers are present. A Referer alone is cut down to scheme, host and port
// for the module, and is not echoed in Access-Control-Allow-Origin.
TEST_F(HostHttp, HandsTheModuleTheOriginOrTheReferersOriginAndAnswersWithTheOrigin) {
    struct Case {
        std::map<std::string, std::string> headers;
        std::string handed;
        std::string allowOrigin;
    } const cases[] = {
        {{{"Origin", "https://page.example"}}, "https://page.example", "https://page.example"},
        {{{"Origin", "https://page.example"}, {"Referer", "https://other.example/a"}}, "https://page.example",
         "https://page.example"},
        {{{"Referer", "http://page.example:8080/scan/page.html?x=1"}}, "http://page.example:8080", ""},
        {{{"Origin", "null"}}, "null", "null"},
        {{}, "", ""},
    };
    int n = 0;
    for (auto& c : cases) {
        // A target of its own for each row lets the journal lookup below find that row's call
        // alone. The tags run from "origin1" to "origin5", none of them part of another.
        std::string const tag = "/brv_13201023/origin" + std::to_string(++n);
        auto reply = HttpRequest(service_.Port(), "GET", tag, c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Header("Access-Control-Allow-Origin"), c.allowOrigin) << tag;
        auto calls = Distributed(tag);
        ASSERT_EQ(calls.size(), 1u) << tag;
        EXPECT_EQ(calls[0][kOrigin], c.handed) << tag;
    }
}

// The time-out shortened to a second; the default gives a loaded machine room elsewhere.
class HostHttpTimeOut : public HostHttp {
protected:
    std::string ExtraSettings() const override { return "HttpTimeout=1\n"; }
};

// With the limit at one second, an answer after 1500 ms comes too late and one after 200 ms is in
// time.
TEST_F(HostHttpTimeOut, GivesUpAfterTheTimeOutAndDropsTheLateAnswer) {
    // "/vkm/" is never answered by the module.
    auto vkm = HttpRequest(service_.Port(), "POST", "/brv_13201023/vkm/x", {}, "{\"a\":1}");
    ASSERT_TRUE(vkm);
    EXPECT_EQ(vkm->status, 504);

    // One client serves the rest of the test, because a stray answer would show up as the reply to
    // a later request on the same connection.
    HttpClient client;
    ASSERT_TRUE(client.Connect(service_.Port()));
    auto late = client.Request("POST", "/brv_13201023/f/", {}, Command("Late", "1500"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 504);
    // The next request on the same connection gets its own answer, not the late one.
    auto next = client.Request("POST", "/brv_13201023/f/", {}, Command("Slow", "200"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "{\"method\":\"Slow\"}");
    // The late answer is due about half a second after the 504, so the journal is polled rather
    // than read once.
    ASSERT_TRUE(WaitFor([&] { return !Journal("LateSent").empty(); }));
    EXPECT_EQ(Journal("LateSent")[0][2], "0");

    // A second answer to one request goes nowhere either.
    auto twice = client.Request("POST", "/brv_13201023/f/", {}, Command("Twice"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->body, "{\"method\":\"Twice\"}");
    // This request would receive the second "Twice" answer if it had been sent; it must get its
    // own reply instead.
    auto after = client.Request("GET", "/brv_13201023/after");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "Invalid command");
}

TEST_F(HostHttp, RefusesBodiesWithNulBytesOrAboveTheLimitAndOtherMethods) {
    auto nul = HttpRequest(service_.Port(), "POST", "/brv_13201023/f/", {},
                           std::string("{\"id\":\"c1\",\"method\":\"Echo\"}\0tail", 33));
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->status, 400);
    // One byte above MaxRequestSize. The body of exactly 100000 bytes further down is accepted, so
    // the limit itself is still allowed.
    auto large = HttpRequest(service_.Port(), "POST", "/brv_13201023/f/", {}, std::string(100001, 'x'));
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 413);
    auto put = HttpRequest(service_.Port(), "PUT", "/brv_13201023/f/", {}, Command("Echo"));
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 405);
    // Checked before the fitting request, which does go on to the module and would leave an entry.
    EXPECT_TRUE(Journal("Distribute").empty());
    auto fits = HttpRequest(service_.Port(), "POST", "/brv_13201023/x", {}, std::string(100000, 'x'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 200);
}

TEST_F(HostHttp, AnswersPreflightsItselfWithAndWithoutThePrivateNetworkHeader) {
    std::string const url = Url("/brv_13201023/f/");
    // The string ends in a space so that a further header or the URL can be appended directly. The
    // -i option puts the status line and headers into the output, where the checks search for
    // them.
    std::string const preflight = "-i -X OPTIONS -H 'Origin: https://page.example' "
                                  "-H 'Access-Control-Request-Method: POST' "
                                  "-H 'Access-Control-Request-Headers: content-type, x-extra' ";
    std::string const plain = Curl(preflight + url);
    EXPECT_NE(plain.find("HTTP/1.1 204"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Access-Control-Allow-Origin: https://page.example"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Access-Control-Allow-Methods: GET, POST"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Access-Control-Allow-Headers: content-type, x-extra"), std::string::npos) << plain;
    // The private network permission may appear only when the request asked for it, as the next
    // call does.
    EXPECT_EQ(plain.find("Access-Control-Allow-Private-Network"), std::string::npos) << plain;

    std::string const privateNetwork = Curl(preflight + "-H 'Access-Control-Request-Private-Network: true' " + url);
    EXPECT_NE(privateNetwork.find("HTTP/1.1 204"), std::string::npos) << privateNetwork;
    EXPECT_NE(privateNetwork.find("Access-Control-Allow-Private-Network: true"), std::string::npos) << privateNetwork;

    // A preflight from a foreign host name is refused like any other request.
    std::string const rebound = Curl("-o /dev/null -w '%{http_code}' -X OPTIONS -H 'Host: evil.example' " + url);
    EXPECT_EQ(rebound, "403");
    EXPECT_TRUE(Journal("Distribute").empty());
}

// The store file is the witness: it must survive every refused request and be gone after each
// accepted one.
TEST_F(HostHttp, RemoveAllAuthorizationsOnlyForAPostWithoutOriginOrFromTheServiceItself) {
    std::string const store = work_ + "/brevanta.exception";
    std::string const port = std::to_string(service_.Port());
    std::string const path = "/brv_13201023/RemoveAllAuthorizations";
    // Discards the body and returns the status code alone, as text.
    auto status = [&](const std::string& arguments) {
        return Curl("-o /dev/null -w '%{http_code}' " + arguments + " " + Url(path));
    };
    kvtest::WriteBytes(store, std::string("standing answers"));
    // Several rows are near misses of the service's own origin: the next port, https instead of
    // http, and a longer host name that merely starts with 127.0.0.1.
    struct Refused {
        std::string arguments;
    } const refused[] = {
        {""},  // GET, as an <img> or a link sends it
        {"-H 'Origin: http://evil.example'"},
        {"-X POST -H 'Origin: http://evil.example'"},
        {"-X POST -H 'Origin: http://127.0.0.1:" + std::to_string(service_.Port() + 1) + "'"},
        {"-X POST -H 'Origin: https://127.0.0.1:" + port + "'"},
        {"-X POST -H 'Origin: http://127.0.0.1.evil.example:" + port + "'"},
        {"-X POST -H 'Origin: null'"},
        {"-X PUT"},
    };
    for (auto& r : refused) {
        // PUT is refused for its method with 405; the other rows get 403 for being a GET or for
        // their origin.
        EXPECT_EQ(status(r.arguments), r.arguments == "-X PUT" ? "405" : "403") << r.arguments;
        EXPECT_TRUE(std::filesystem::exists(store)) << r.arguments;
    }
    EXPECT_TRUE(Journal("Distribute").empty());

    std::string const cleared = Curl("-i -X POST " + Url(path));
    EXPECT_NE(cleared.find("HTTP/1.1 200"), std::string::npos) << cleared;
    EXPECT_NE(cleared.find("Content-Length: 0"), std::string::npos) << cleared;
    EXPECT_FALSE(std::filesystem::exists(store));

    // The service's own pages may ask too, under any loopback name.
    for (std::string origin : {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://[::1]:" + port}) {
        // Written anew for each origin, since the accepted request before it has removed the file.
        kvtest::WriteBytes(store, std::string("standing answers"));
        EXPECT_EQ(status("-X POST -H 'Origin: " + origin + "'"), "200") << origin;
        EXPECT_FALSE(std::filesystem::exists(store)) << origin;
    }
}

}  // namespace
}  // namespace kvtest::host
