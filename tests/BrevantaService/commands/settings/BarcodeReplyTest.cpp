// ReadBarcode's hand-built reply from result blocks that a scripted reader library hands back
// as they stand: lengths and counts past the block's end are cut to what it holds, and the
// reply parses whatever the records hold.
#include <cstdlib>
#include <cstring>

#include "Base64/Base64.h"
#include "PageSessionSupport.h"

namespace {

using namespace pagetest;

// A result block as the reader library writes it.
class Block {
public:
    Block& Int(int32_t value) { return Raw(&value, sizeof value); }
    Block& Float(float value) { return Raw(&value, sizeof value); }
    Block& Text(const std::string& text) { return Raw(text.data(), text.size()); }
    Block& Raw(const void* data, size_t size) {
        bytes.append(static_cast<const char*>(data), size);
        return *this;
    }
    std::string bytes;
};

std::string Base64Of(const std::string& bytes) {
    CBase64 coder;
    std::string copy = bytes;
    coder.Encode(reinterpret_cast<unsigned char*>(copy.data()), static_cast<unsigned>(copy.size()));
    return coder.EncodedMessage();
}

class BarcodeReply : public PageSession {
protected:
    void SetUp() override {
        PageSession::SetUp();
        Add(imageopstest::SolidDib(40, 30, 255, 255, 255));
        script = File("answer.bin");
        setenv("KV_SCRIPTED_BARCODES", script.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KV_SCRIPTED_BARCODES");
        unsetenv("KV_SCRIPTED_BARCODE_MESSAGE");
        PageSession::TearDown();
    }
    // The reply the page receives when the reader answers the block.
    SMessage ReadWith(const Block& answer) {
        kvtest::WriteBytes(script, answer.bytes);
        SMessage reply = ReplyTo(Send("ReadBarcode", "[0, 0, 0, 0, 0, 0]"));
        EXPECT_TRUE(reply.json.isObject()) << reply.text;
        return reply;
    }
    std::string script;
};

TEST_F(BarcodeReply, RecordsAreReadAsFarAsTheBlockHolds) {
    struct Case {
        const char* label;
        Block block;
        const char* result;  // the reply's "result" array
    };
    const std::string zero("A\0\"B", 4);
    const Case cases[] = {
        {"two records, the first without points",
         Block().Int(2).Int(4).Int(2).Text("ab").Int(0).Int(0x10000).Int(4).Text(zero).Int(1).Float(1.5f).Float(-2),
         R"([{"content":"ab","format":4,"contentType":0,"point":[]},
             {"content":"QQAiQg==","format":65536,"contentType":1,"point":[1.5,-2.0]}])"},
        {"a content longer than the block", Block().Int(1).Int(4).Int(100).Text("short"),
         R"([{"content":"short","format":4,"contentType":0,"point":[]}])"},
        {"more records and points counted than held",
         Block().Int(5).Int(8).Int(1).Text("q").Int(1000000).Float(3).Float(4),
         R"([{"content":"q","format":8,"contentType":0,"point":[3.0,4.0]}])"},
        {"a negative length", Block().Int(1).Int(4).Int(-7).Int(0),
         R"([{"content":"","format":4,"contentType":0,"point":[]}])"},
        {"quotes, backslashes and line ends", Block().Int(1).Int(4).Int(7).Text("a\"b\\c\nd").Int(0),
         R"([{"content":"a\"b\\c\nd","format":4,"contentType":0,"point":[]}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SMessage reply = ReadWith(c.block);
        EXPECT_EQ(reply.json["exception"], 0) << reply.text;
        EXPECT_EQ(reply.json["result"], Parse(c.result)) << reply.text;
        EXPECT_EQ(reply.text.find('\n'), reply.text.find("\n\t\"cmdId\"")) << "the hand-built part is one line";
    }
    EXPECT_EQ(Base64Of(zero), "QQAiQg==");
}

TEST_F(BarcodeReply, TheReadersMessageIsTheDescription) {
    setenv("KV_SCRIPTED_BARCODE_MESSAGE", "area \"x\" \\ refused", 1);
    SMessage reply = ReadWith(Block());
    EXPECT_EQ(reply.json["exception"], -2119) << reply.text;
    EXPECT_EQ(reply.json["description"], "area \"x\" \\ refused") << reply.text;
    EXPECT_EQ(reply.json["result"], Parse("[]"));
}

}  // namespace
