// Images through the service and the real module: a page uploads PNG bytes over WebSocket (a
// binary message) and over HTTP (the Base64 tail of "/f/"), and gets them back as PNG, at its
// own size or the size it asks for, as one binary WebSocket message and from "/img?". The PNG
// bytes that come back are judged by pngcheck and ImageMagick, not by our own decoder.
#include "tests/host/RealModuleFixture.h"

#include <json/json.h>

#include <memory>

namespace kvtest::host {
namespace {

const std::string kSeparator = "\r\n\r\n";

// A PNG of ImageMagick's own.
std::string MagickPng(const std::string& name, int width, int height) {
    std::string const path = kvtest::TempPath(name);
    auto const made = kvtest::Shell("convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                                    " gradient:red-blue PNG24:'" + path + "'");
    if (made.status != 0) return std::string();
    auto const bytes = kvtest::ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// What pngcheck says of the bytes ("" when it accepts them) and the size ImageMagick reads.
struct Verdict {
    std::string pngcheck;
    std::string size;
};

Verdict Judge(const std::string& bytes, const std::string& name) {
    std::string const path = kvtest::TempPath(name + ".png");
    kvtest::WriteBytes(path, bytes);
    Verdict verdict;
    auto const check = kvtest::Shell("pngcheck -q '" + path + "'");
    if (check.status != 0) verdict.pngcheck = "pngcheck: " + check.out;
    verdict.size = kvtest::Shell("identify -format '%wx%h' '" + path + "'").out;
    return verdict;
}

Json::Value Parsed(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
    return value;
}

std::string Upload(const std::string& id, size_t length) {
    return "{\"id\":\"" + id + "\",\"method\":\"LoadImageFromBytes\",\"parameter\":[" + std::to_string(length) +
           ",0,0,\"\"]}";
}

class HostRealModuleImages : public HostRealModule {
protected:
    // A command on the WebSocket and the result of its reply; null when no reply came.
    Json::Value Ask(WebSocketClient& ws, const std::string& id, const std::string& method,
                    const std::string& parameters = "") {
        std::string text = "{\"id\":\"" + id + "\",\"method\":\"" + method + "\"";
        if (!parameters.empty()) text += ",\"parameter\":" + parameters;
        if (!ws.SendText(text + "}")) return Json::Value();
        auto const reply = ReplyTo(ws, method);
        return reply ? Parsed(reply->bytes) : Json::Value();
    }
};

TEST_F(HostRealModuleImages, UploadsComeBackAsPngAtTheAskedSize) {
    std::string const png = MagickPng("upload.png", 800, 600);
    ASSERT_FALSE(png.empty());
    WebSocketClient ws;
    ASSERT_TRUE(Handshake(ws, "img")) << service_.Log();

    // Over WebSocket the bytes follow the command as they are.
    ASSERT_TRUE(ws.SendBinary(Upload("img", png.size()), png));
    auto const loaded = ReplyTo(ws, "LoadImageFromBytes");
    ASSERT_TRUE(loaded) << ModuleLog();
    EXPECT_EQ(Parsed(loaded->bytes)["result"][0], true) << loaded->bytes;

    // Over HTTP they are Base64 after the command; the decoded length stands for the one named.
    auto const base64 = kvtest::Shell("base64 -w0 '" + kvtest::TempPath("upload.png") + "'");
    ASSERT_EQ(base64.status, 0);
    auto const posted =
        HttpRequest(service_.Port(), "POST", "/brv_13201023/f/", {}, Upload("img", 1) + kSeparator + base64.out);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(posted->Header("Content-Type"), "application/json");
    EXPECT_EQ(Parsed(posted->body)["result"][0], true) << posted->body;
    EXPECT_EQ(Ask(ws, "img", "HowManyImagesInBuffer")["result"][0], 2);

    // A display copy: only ever smaller, in the image's own proportions, never under 150 pixels
    // on a side unless the image is.
    struct Case {
        std::string name;
        std::string parameters;  // of GetImageByIndex
        std::string query;       // of "/img?"
        std::string size;
    } const cases[] = {
        {"own size", "[0]", "id=img&index=0", "800x600"},
        {"half", "[1,400,300]", "id=img&index=1&width=400&height=300", "400x300"},
        {"narrower than the proportions", "[0,200,300]", "id=img&index=0&width=200&height=300", "200x150"},
        {"below the floor", "[1,100,50]", "id=img&index=1&width=100&height=50", "150x112"},
        {"larger than the image", "[0,1600,1200]", "id=img&index=0&width=1600&height=1200", "800x600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ws.SendText("{\"id\":\"img\",\"method\":\"GetImageByIndex\",\"parameter\":" + c.parameters + "}"));
        auto const image = ReplyTo(ws, "GetImageByIndex");
        ASSERT_TRUE(image) << ModuleLog();
        // One binary message: the reply text, the separator, the PNG.
        EXPECT_TRUE(image->binary);
        size_t const split = image->bytes.find(kSeparator);
        ASSERT_NE(split, std::string::npos) << image->bytes.substr(0, 200);
        EXPECT_EQ(Parsed(image->bytes.substr(0, split))["result"][0], true) << image->bytes.substr(0, split);
        Verdict const overWebSocket = Judge(image->bytes.substr(split + kSeparator.size()), "ws-" + c.size);
        EXPECT_EQ(overWebSocket.pngcheck, "");
        EXPECT_EQ(overWebSocket.size, c.size);

        auto const served = HttpRequest(service_.Port(), "GET", "/brv_13201023/img?" + c.query);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->status, 200);
        EXPECT_EQ(served->Header("Content-Type"), "image/png");
        Verdict const overHttp = Judge(served->body, "http-" + c.size);
        EXPECT_EQ(overHttp.pngcheck, "");
        EXPECT_EQ(overHttp.size, c.size);
    }

    // An index past the buffer is no image: a reply that says so, never PNG bytes.
    ASSERT_TRUE(ws.SendText("{\"id\":\"img\",\"method\":\"GetImageByIndex\",\"parameter\":[5]}"));
    auto const missing = ReplyTo(ws, "GetImageByIndex");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->binary);
    EXPECT_EQ(Parsed(missing->bytes)["result"][0], false) << missing->bytes;
    auto const none = HttpRequest(service_.Port(), "GET", "/brv_13201023/img?id=img&index=5");
    ASSERT_TRUE(none);
    EXPECT_NE(none->Header("Content-Type"), "image/png") << none->status;
}

TEST_F(HostRealModuleImages, BytesThatAreNoImageAreRefusedAndAddNothing) {
    WebSocketClient ws;
    ASSERT_TRUE(Handshake(ws, "junk")) << service_.Log();
    std::string const junk(4000, 'j');
    ASSERT_TRUE(ws.SendBinary(Upload("junk", junk.size()), junk));
    auto const refused = ReplyTo(ws, "LoadImageFromBytes");
    ASSERT_TRUE(refused) << ModuleLog();
    EXPECT_EQ(Parsed(refused->bytes)["result"][0], false) << refused->bytes;
    // A length that the attachment does not hold.
    std::string const png = MagickPng("short.png", 40, 30);
    ASSERT_FALSE(png.empty());
    ASSERT_TRUE(ws.SendBinary(Upload("junk", png.size() + 1), png));
    auto const shorter = ReplyTo(ws, "LoadImageFromBytes");
    ASSERT_TRUE(shorter);
    EXPECT_EQ(Parsed(shorter->bytes)["result"][0], false) << shorter->bytes;
    EXPECT_EQ(Ask(ws, "junk", "HowManyImagesInBuffer")["result"][0], 0);
}

}  // namespace
}  // namespace kvtest::host
