// The image exports: whole, or started for their checksum and fetched in slices, as bytes and as
// Base64 text; the bytes are checked with md5sum and the image tools.
#include "Base64/Base64.h"
#include "ImageCommandsTestSupport.h"

using namespace imagecommandstest;

namespace {

// Gets the reference checksum from the md5sum tool, so the service's own checksum is tested
// against an independent one. The tests compare the strings exactly, so the result has to be 32
// upper-case hex digits with no line end.
std::string Md5sumOf(const std::vector<uint8_t>& bytes) {
    std::string path = TempPath("export.bin");
    WriteBytes(path, bytes);
    // md5sum prints the file name after the digest; cut keeps the 32 digits, and tr raises a-f to
    // match the case the service answers in.
    ShellRun run = Shell("md5sum '" + path + "' | cut -c1-32 | tr a-f A-F");
    std::string sum = run.out;
    while (!sum.empty() && (sum.back() == '\n' || sum.back() == '\r')) sum.pop_back();
    return sum;
}

// Gives each test one added page, 120 by 90, the size that identify must report for the whole
// export.
class ExportCommands : public ImageCommands {
protected:
    void SetUp() override {
        ImageCommands::SetUp();
        Add(imageopstest::FramedPage(120, 90, 4));
    }
    // Builds the five-parameter form for type 1: Slice(10, 10) gives [1, 0, "", 10, 10]. Slice(0,
    // 0) is the special case that starts an export and answers with its checksum and size instead
    // of bytes.
    std::string Slice(int offset, int length) {
        return "[1, 0, \"\", " + std::to_string(offset) + ", " + std::to_string(length) + "]";
    }
};

TEST_F(ExportCommands, WholeBytesAreTheEncodingAndKeepNothing) {
    SAnswer whole = Call("SaveSelectedImagesToBytes", "[1, 0]");
    EXPECT_EQ(whole.Code(), 0) << whole.text;
    EXPECT_EQ(whole.Result().asString(), "");
    ASSERT_TRUE(whole.hasData);
    std::string path = TempPath("whole.jpg");
    WriteBytes(path, whole.data);
    EXPECT_EQ(Shell("djpeg -outfile /dev/null '" + path + "'").status, 0);
    EXPECT_EQ(Shell("identify -format '%w %h' '" + path + "'").out, "120 90");
    // A slice is refused here because the whole export leaves nothing prepared to read from.
    EXPECT_EQ(Call("SaveSelectedImagesToBytes", Slice(10, 10)).Code(), -2201);
}

TEST_F(ExportCommands, SlicesJoinedAreTheWholeExport) {
    // The reference for the joined slices. The comparison holds only if exporting the same image
    // twice gives identical bytes.
    std::vector<uint8_t> whole = Call("SaveSelectedImagesToBytes", "[1, 0]").data;
    ASSERT_FALSE(whole.empty());
    SAnswer start = Call("SaveSelectedImagesToBytes", Slice(0, 0));
    EXPECT_FALSE(start.hasData);
    EXPECT_EQ(start.Result().asString(), Md5sumOf(whole) + ";" + std::to_string(whole.size()));

    // Not at 0 and no length: nothing sent, the export kept.
    SAnswer none = Call("SaveSelectedImagesToBytes", Slice(5, 0));
    EXPECT_EQ(none.Code(), 0);
    EXPECT_FALSE(none.hasData);
    EXPECT_EQ(none.Result().asString(), "");

    const int k = 1000;
    std::vector<uint8_t> joined;
    // Each request asks for the full k bytes, even at the end: an export of 2500 bytes is read at
    // 0, 1000 and 2000, and the last answer must hold just 500, without padding.
    for (int offset = 0; offset < static_cast<int>(whole.size()); offset += k) {
        SAnswer slice = Call("SaveSelectedImagesToBytes", Slice(offset, k));
        ASSERT_EQ(slice.Code(), 0) << slice.text;
        ASSERT_TRUE(slice.hasData);
        joined.insert(joined.end(), slice.data.begin(), slice.data.end());
    }
    EXPECT_EQ(joined, whole);
    // The last slice ended the export.
    EXPECT_EQ(Call("SaveSelectedImagesToBytes", Slice(0, k)).Code(), -2201);
}

TEST_F(ExportCommands, RefusedSlicesEndTheExport) {
    std::vector<uint8_t> whole = Call("SaveSelectedImagesToBytes", "[1, 0]").data;
    struct SCase {
        int offset;
        int length;
    };
    // A negative offset, the lowest int, and an offset one past the last byte. The lowest int is
    // written as a subtraction because 2147483648 does not fit an int; added to the length beside
    // it, it gives -1.
    const SCase refused[] = {{-1, 10}, {-2147483647 - 1, 2147483647}, {static_cast<int>(whole.size()), 10}};
    for (const SCase& c : refused) {
        // Every case needs its own start, since the refusal before it ended the export. Without
        // one, -2201 would only show that nothing was prepared.
        Call("SaveSelectedImagesToBytes", Slice(0, 0));
        SAnswer answer = Call("SaveSelectedImagesToBytes", Slice(c.offset, c.length));
        EXPECT_EQ(answer.Code(), -2201) << c.offset;
        EXPECT_FALSE(answer.hasData);
        EXPECT_EQ(answer.Result().asString(), "");
        // Nothing is left to fetch.
        EXPECT_EQ(Call("SaveSelectedImagesToBytes", Slice(0, 10)).Code(), -2201) << c.offset;
    }
    // A length past the end gives what is there, with offset + length beyond 32 bits.
    Call("SaveSelectedImagesToBytes", Slice(0, 0));
    // 10 + 2147483647 is 2147483657, more than a signed 32-bit int holds, yet the answer must be
    // the bytes from 10 to the end.
    SAnswer tail = Call("SaveSelectedImagesToBytes", Slice(10, 2147483647));
    EXPECT_EQ(tail.data, std::vector<uint8_t>(whole.begin() + 10, whole.end()));
}

TEST_F(ExportCommands, ANewStartDiscardsTheOldExport) {
    Call("SaveSelectedImagesToBytes", Slice(0, 0));
    SAnswer first = Call("SaveSelectedImagesToBytes", Slice(0, 100));
    // A PNG export started meanwhile: the next slice is the PNG's.
    SAnswer png = Call("SaveSelectedImagesToBytes", "[3, 0, \"\", 0, 0]");
    std::vector<uint8_t> whole = Call("SaveSelectedImagesToBytes", "[3, 0]").data;
    EXPECT_EQ(png.Result().asString(), Md5sumOf(whole) + ";" + std::to_string(whole.size()));
    // Started again because a whole export came in between, so the slice below has a fresh PNG
    // export to read.
    Call("SaveSelectedImagesToBytes", "[3, 0, \"\", 0, 0]");
    SAnswer next = Call("SaveSelectedImagesToBytes", Slice(0, 8));
    EXPECT_EQ(next.data, std::vector<uint8_t>(whole.begin(), whole.begin() + 8));
    // Eight bytes are enough to tell the formats apart: a PNG begins with an eight-byte signature,
    // a JPEG with FF D8.
    EXPECT_NE(next.data, std::vector<uint8_t>(first.data.begin(), first.data.begin() + 8));
}

TEST_F(ExportCommands, Base64TextsAreWholeOrSliced) {
    // Nothing prepared.
    SAnswer nothing = Call("SaveSelectedImagesToBase64Binary");
    EXPECT_EQ(nothing.Result().asString(), ";0");

    // Type -1 serves what GetSelectedImagesSize prepared.
    unsigned size = Call("GetSelectedImagesSize", "[3]").Result().asUInt();
    ASSERT_GT(size, 0u);
    SAnswer start = Call("SaveSelectedImagesToBase64Binary", "[-1, 0, 0]");
    const std::string checksum = start.Result().asString();
    const size_t semicolon = checksum.find(';');
    ASSERT_NE(semicolon, std::string::npos) << checksum;
    // The length counts Base64 characters, not decoded image bytes.
    const size_t length = std::stoul(checksum.substr(semicolon + 1));
    std::string joined;
    for (size_t offset = 0; offset < length; offset += 700) {
        SAnswer slice = Call("SaveSelectedImagesToBase64Binary", "[-1, " + std::to_string(offset) + ", 700]");
        ASSERT_EQ(slice.Code(), 0) << slice.text;
        joined += slice.Result().asString();
    }
    EXPECT_EQ(joined.size(), length);
    // The checksum likewise covers the text itself, so it is compared before any decoding.
    EXPECT_EQ(checksum.substr(0, semicolon), Md5sumOf(std::vector<uint8_t>(joined.begin(), joined.end())));
    EXPECT_EQ(Call("SaveSelectedImagesToBase64Binary", "[-1, 0, 700]").Code(), -2201);

    // The text decodes to a PNG of the image.
    std::string path = TempPath("export.png");
    WriteBytes(path, std::vector<uint8_t>(joined.begin(), joined.end()));
    EXPECT_EQ(Shell("base64 -d '" + path + "' > '" + path + ".png' && pngcheck -q '" + path + ".png'").status, 0);

    // A type other than -1 prepares its own; fewer than three parameters take the whole text.
    Call("GetSelectedImagesSize", "[1]");
    SAnswer whole = Call("SaveSelectedImagesToBase64Binary", "[7]");
    CBase64 decoder;
    std::string text = whole.Result().asString();
    unsigned decoded = decoder.Decode(reinterpret_cast<unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    // Guards the two reads below, which look for the FF D8 that opens a JPEG.
    ASSERT_GT(decoded, 2u);
    EXPECT_EQ(decoder.DecodedMessage()[0], 0xFF);
    EXPECT_EQ(decoder.DecodedMessage()[1], 0xD8);
    // Consumed.
    EXPECT_EQ(Call("SaveSelectedImagesToBase64Binary").Result().asString(), ";0");
    EXPECT_EQ(Call("SaveSelectedImagesToBase64Binary", "[-1, -5, 10]").Code(), -2201);
}

}  // namespace
