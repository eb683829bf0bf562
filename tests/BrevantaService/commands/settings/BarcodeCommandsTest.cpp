// Barcode reading as a page asks for it, with our barcode library beside the program: symbols
// drawn by qrencode and zint, loaded through the worker, and the hand-built one-line reply read
// back by jsoncpp.
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "Base64/Base64.h"
#include "PageSessionSupport.h"

namespace {

using namespace pagetest;

constexpr int kCode128 = 0x4;
constexpr int kQrCode = 0x10000;

class BarcodeCommands : public PageSession {
protected:
    static void SetUpTestSuite() {
        PageSession::SetUpTestSuite();
        const std::filesystem::path beside =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libKovraneBarcodeReader.dylib";
        // Other runs of this program may have the library loaded: a file they map is never
        // written over, the copy takes its place by a rename.
        const std::filesystem::path copy = beside.string() + "." + std::to_string(getpid());
        std::filesystem::copy_file(KV_BARCODE_LIBRARY, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(copy, beside);
    }
    // Loads the picture that the command line writes to the path it is given.
    void LoadMade(const std::string& name, const std::string& command) {
        const std::string path = File(name);
        kvtest::ShellRun made = Shell(command + " -o '" + path + "' 2>&1");
        ASSERT_EQ(made.status, 0) << command << "\n" << made.out;
        SReply loaded = Do("LoadImage", "[\"" + path + "\"]");
        ASSERT_EQ(loaded.Result()[0], true) << loaded.json.toStyledString();
    }
    // The reply text the page receives for ReadBarcode with these parameters.
    std::string Read(const std::string& parameters) {
        SMessage reply = ReplyTo(Send("ReadBarcode", parameters));
        EXPECT_TRUE(reply.Arrived());
        return reply.text;
    }
    // The first line of a reply: the hand-built part and the comma before the sender's "cmdId"
    // line.
    static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
};

// One record with its points, as "%f,%f" pairs.
const char* const kPoints = R"(\[(-?[0-9]+\.[0-9]{6},-?[0-9]+\.[0-9]{6})(,-?[0-9]+\.[0-9]{6},-?[0-9]+\.[0-9]{6})*\])";

TEST_F(BarcodeCommands, SymbolsComeBackInTheOneLineForm) {
    LoadMade("qr.png", "qrencode -t PNG -s 4 -m 4 'Invoice 2041'");
    LoadMade("c128.png", "zint --filetype=PNG --notext --scale=2 -b 20 -d 'KV-128-77'");
    struct Case {
        short index;
        int format;
        const char* content;
    };
    for (const Case& c : {Case{0, kQrCode, "Invoice 2041"}, Case{1, kCode128, "KV-128-77"}}) {
        SCOPED_TRACE(c.content);
        const std::string text = Read("[" + std::to_string(c.index) + ", 0, 0, 0, 0, 0]");
        const std::regex form(std::string(R"(\{"id":")") + Id() + R"(","method":"ReadBarcode","exception":0,)" +
                              R"("description":"Successful\.","result":\[\{"content":")" + c.content +
                              R"(","format":)" + std::to_string(c.format) + R"(,"contentType":0,"point":)" +
                              kPoints + R"(\}\],)");
        EXPECT_TRUE(std::regex_match(FirstLine(text), form)) << text;
        // Then the sender's line and the closing brace.
        EXPECT_NE(text.find("\n"), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 2), "\n}") << text;
        Json::Value parsed = Parse(text);
        ASSERT_TRUE(parsed.isObject()) << text;
        EXPECT_EQ(parsed["cmdId"].asString().empty(), false);
        EXPECT_EQ(parsed["result"][0]["content"], c.content);
        EXPECT_GE(parsed["result"][0]["point"].size(), 4u);
    }
}

TEST_F(BarcodeCommands, HostileContentsStillParse) {
    // zint's escapes put a zero byte into the Code 128 symbol.
    LoadMade("zero.png", "zint --filetype=PNG --notext --scale=2 -b 20 --esc -d 'A\\0B'");
    LoadMade("quote.png", "qrencode -t PNG -s 4 -m 4 'say \"hi\" \\ back'");
    const std::string zero = Read("[0, 0, 0, 0, 0, 0]");
    Json::Value parsed = Parse(zero);
    ASSERT_TRUE(parsed.isObject()) << zero;
    const Json::Value& record = parsed["result"][0];
    EXPECT_EQ(record["contentType"], 1) << zero;
    CBase64 coder;
    std::string encoded = record["content"].asString();
    coder.Decode(reinterpret_cast<unsigned char*>(encoded.data()), static_cast<unsigned>(encoded.size()));
    unsigned length = 0;
    const unsigned char* decoded = coder.DecodedMessage(&length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded), length), std::string("A\0B", 3))
        << zero;

    const std::string quoted = Read("[1, 0, 0, 0, 0, 0]");
    parsed = Parse(quoted);
    ASSERT_TRUE(parsed.isObject()) << quoted;
    EXPECT_EQ(parsed["result"][0]["content"], "say \"hi\" \\ back");
    EXPECT_EQ(parsed["result"][0]["contentType"], 0);
}

TEST_F(BarcodeCommands, RightAndBottomZeroReadToTheEdges) {
    // The symbol sits in the lower right corner of a white page.
    const std::string symbol = File("corner-qr.png");
    ASSERT_EQ(Shell("qrencode -t PNG -s 4 -m 2 -o '" + symbol + "' 'corner'").status, 0);
    const std::string page = File("corner.png");
    ASSERT_EQ(Shell("convert -size 400x300 xc:white '" + symbol + "' -gravity southeast -composite '" + page + "'")
                  .status,
              0);
    ASSERT_EQ(Do("LoadImage", "[\"" + page + "\"]").Result()[0], true);
    Json::Value edges = Parse(Read("[0, 200, 150, 0, 0, 0]"));
    ASSERT_EQ(edges["result"].size(), 1u) << edges.toStyledString();
    EXPECT_EQ(edges["result"][0]["content"], "corner");
    // The upper left quarter holds nothing.
    Json::Value quarter = Parse(Read("[0, 0, 0, 200, 150, 0]"));
    EXPECT_EQ(quarter["result"].size(), 0u) << quarter.toStyledString();
}

TEST_F(BarcodeCommands, NothingToReadGivesAnEmptyResult) {
    const std::string blank = File("blank.png");
    ASSERT_EQ(Shell("convert -size 120x90 xc:white '" + blank + "'").status, 0);
    ASSERT_EQ(Do("LoadImage", "[\"" + blank + "\"]").Result()[0], true);
    const std::string none = Read("[0, 0, 0, 0, 0, 0]");
    EXPECT_EQ(FirstLine(none), "{\"id\":\"" + Id() +
                                   "\",\"method\":\"ReadBarcode\",\"exception\":0,\"description\":\"Successful.\","
                                   "\"result\":[],")
        << none;
    // No image there: the engine's own error, and still the reply's form.
    const std::string missing = Read("[9, 0, 0, 0, 0, 0]");
    Json::Value parsed = Parse(missing);
    ASSERT_TRUE(parsed.isObject()) << missing;
    EXPECT_NE(parsed["exception"].asInt(), 0) << missing;
    EXPECT_FALSE(parsed["description"].asString().empty());
    EXPECT_TRUE(parsed["result"].isArray());
    EXPECT_EQ(parsed["result"].size(), 0u);
    // Counts and types refused with the integer 0.
    for (const char* bad : {"[0, 0, 0, 0, 0]", "[0, 0, 0, 0, {}, 0]"}) {
        Json::Value refused = Parse(Read(bad));
        EXPECT_EQ(refused["result"][0], 0) << bad;
        EXPECT_EQ(refused["exception"], std::string(bad).find('{') == std::string::npos ? -2202 : -2201);
    }
}

}  // namespace
