// The save settings as a page sets them, seen in the files that the worker then writes: the
// JPEG quality by ImageMagick, the TIFF compression and page count by tiffinfo, the PDF title by
// pdfinfo, and custom TIFF tags by tiffdump.
#include "PageSessionSupport.h"

namespace {

using namespace pagetest;

// Each test changes a setting through the dispatcher's table with Do, saves from the client's
// buffer into the session's folder, and asks an outside tool what the file holds, so a setting
// that is stored but never reaches the writer still fails. Save is a step for saves that must
// succeed; a refused save goes through Do, so that its code can be compared. The other helpers
// reduce tool output to a text or a count.
class SaveSettings : public PageSession {
protected:
    // The parameters are a JSON array put together as text, so more must bring its own leading
    // comma: ", 0" gives ["/dir/a.jpg", 0]. The path is not escaped and must hold no quote or
    // backslash.
    void Save(const std::string& method, const std::string& path, const std::string& more = "") {
        SReply reply = Do(method, "[\"" + path + "\"" + more + "]");
        EXPECT_EQ(reply.Code(), 0) << method << "\n" << reply.json.toStyledString();
        EXPECT_EQ(reply.Result()[0], true) << method;
    }
    std::string TiffInfo(const std::string& path) { return Shell("tiffinfo '" + path + "' 2>/dev/null").out; }
    int Directories(const std::string& path) {
        // The "0" in front keeps std::stoi from throwing when the shell prints nothing: "" is read
        // as "0", and "2" as "02", which is still 2.
        return std::stoi("0" + Trimmed(Shell("tiffinfo '" + path + "' 2>/dev/null | grep -c 'TIFF Directory'").out));
    }
    // tiffdump's line of the tag, "" when the file has none.
    std::string TagLine(const std::string& path, int tag) {
        const std::string dump = Shell("tiffdump '" + path + "'").out;
        const std::string label = std::to_string(tag) + " (";
        // The label may also turn up inside a line, as "5000 (" does within "65000 (", so a hit
        // counts only at the start of the dump or right after a newline.
        for (size_t at = dump.find(label); at != std::string::npos; at = dump.find(label, at + 1))
            if (at == 0 || dump[at - 1] == '\n') return dump.substr(at, dump.find('\n', at) - at);
        return "";
    }
};

TEST_F(SaveSettings, JpegQualityIsTheOneIdentifyReads) {
    // A page with detail, so that the quality tables tell the settings apart.
    const std::string source = File("detail.png");
    ASSERT_EQ(Shell("convert -size 160x120 plasma:fractal -seed 4 '" + source + "'").status, 0);
    ASSERT_EQ(Do("LoadImage", "[\"" + source + "\"]").Result()[0], true);
    for (int quality : {30, 90}) {
        SCOPED_TRACE(quality);
        ASSERT_EQ(Do("JPEGQuality", "[" + std::to_string(quality) + "]").Result()[0], 1);
        const std::string path = File("q" + std::to_string(quality) + ".jpg");
        Save("SaveAsJPEG", path, ", 0");
        // identify works the quality out from the tables stored in the JPEG, so this number comes
        // from the file and not from the service's own setting.
        EXPECT_EQ(Trimmed(Shell("identify -format '%Q' '" + path + "'").out), std::to_string(quality));
    }
}

TEST_F(SaveSettings, TiffCompressionIsTheOneTiffinfoShows) {
    Add(imageopstest::FramedPage(64, 48, 3));
    Add(imageopstest::FramedPage(64, 48, 3));
    // Image 0 stays in colour and image 1 becomes the bitonal page that the CCITT rows save.
    ASSERT_EQ(Do("ChangeBitDepth", "[1, 1, false]").Result()[0], true);
    struct Case {
        int compression;
        short index;         // the CCITT schemes are for the bitonal page
        const char* scheme;  // as tiffinfo names it
    };
    // The order matters: the last row leaves 4 as the setting, and the checks after the loop rely
    // on it. A new row belongs before that one.
    const Case cases[] = {{1, 0, "None"}, {5, 0, "LZW"}, {3, 1, "CCITT Group 3"}, {5, 1, "LZW"}, {32773, 1, "PackBits"},
                           {4, 1, "CCITT Group 4"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression);
        ASSERT_EQ(Do("TIFFCompressionType", "[" + std::to_string(c.compression) + "]").Result()[0], 1);
        // The index is part of the name because 5 is tried on both pages: c5-0.tif and c5-1.tif.
        const std::string path = File("c" + std::to_string(c.compression) + "-" + std::to_string(c.index) + ".tif");
        SReply reply = Do("SaveAsTIFF", "[\"" + path + "\", " + std::to_string(c.index) + "]");
        ASSERT_EQ(reply.Result()[0], true) << reply.json.toStyledString();
        EXPECT_NE(TiffInfo(path).find(std::string("Compression Scheme: ") + c.scheme), std::string::npos)
            << TiffInfo(path);
    }
    // A bitonal scheme for a colour page is refused.
    SReply colour = Do("SaveAsTIFF", "[\"" + File("colour-g4.tif") + "\", 0]");
    EXPECT_EQ(colour.Result()[0], false);
    // The setting is still 4 from the last row, and image 0 is the colour page.
    EXPECT_EQ(colour.Code(), -1081);

    // 7 is refused and the last setting stays.
    SReply refused = Do("TIFFCompressionType", "[7]");
    // The result is 1 for a refused set as well, so only the code tells it from an accepted one.
    EXPECT_EQ(refused.Result()[0], 1);
    EXPECT_NE(refused.Code(), 0);
    EXPECT_EQ(Do("TIFFCompressionType").Result()[0], 4);
    // The getter alone would not show what the writer uses, so one more save confirms that 4 is in
    // force there too.
    Save("SaveAsTIFF", File("still-g4.tif"), ", 1");
    EXPECT_NE(TiffInfo(File("still-g4.tif")).find("CCITT Group 4"), std::string::npos);
}

// The directory counts trace the file: 1 after the single save, 2 after the replacing save of both
// images, 4 once both are appended, and 5 when the second image is appended alone.
TEST_F(SaveSettings, MultiPageTiffAppendsToTheFile) {
    Add(imageopstest::SolidDib(40, 30, 10, 20, 30));
    Add(imageopstest::SolidDib(50, 20, 200, 20, 30));
    const std::string path = File("grow.tif");
    Save("SaveAsTIFF", path, ", 0");
    ASSERT_EQ(Directories(path), 1);
    // Off, a save replaces the file.
    ASSERT_EQ(Do("IfTiffMultiPage", "[false]").Result()[0], true);
    Save("SaveAllAsMultiPageTIFF", path);
    // Had this save appended, the first page would still be there and the count would be 3.
    EXPECT_EQ(Directories(path), 2);
    ASSERT_EQ(Do("IfTiffMultiPage", "[true]").Result()[0], true);
    Save("SaveAllAsMultiPageTIFF", path);
    EXPECT_EQ(Directories(path), 4);
    Save("SaveAsTIFF", path, ", 1");
    EXPECT_EQ(Directories(path), 5);
    EXPECT_NE(TiffInfo(path).find("Image Width: 50 Image Length: 20"), std::string::npos);
}

TEST_F(SaveSettings, PdfTitleComesBackFromPdfinfoExactly) {
    Add(imageopstest::FramedPage(80, 60, 2));
    const std::string title = "a(b)\\c \xc3\xa9";
    ASSERT_EQ(Do("PDFTitle", R"(["a(b)\\c \u00e9"])").Code(), 0);
    ASSERT_EQ(Do("PDFAuthor", R"(["Scan (desk) \\ 2"])").Code(), 0);
    const std::string path = File("titled.pdf");
    Save("SaveAsPDF", path, ", 0");
    EXPECT_EQ(Shell("qpdf --check '" + path + "' > /dev/null").status, 0);
    const std::string info = Shell("pdfinfo -enc UTF-8 '" + path + "'").out;
    // Takes the text after "name:" up to the end of that line, skipping the spaces that pdfinfo
    // pads with. A field that is absent gives "".
    auto field = [&](const std::string& name) {
        const size_t at = info.find(name + ":");
        if (at == std::string::npos) return std::string();
        const size_t start = info.find_first_not_of(' ', at + name.size() + 1);
        return info.substr(start, info.find('\n', at) - start);
    };
    EXPECT_EQ(field("Title"), title) << info;
    EXPECT_EQ(field("Author"), "Scan (desk) \\ 2") << info;
}

TEST_F(SaveSettings, CustomTiffTagsGoIntoTheNextSavesUntilCleared) {
    Add(imageopstest::SolidDib(16, 8, 1, 2, 3));
    // The last parameter tells how the value is read: false keeps the text as it is, true decodes
    // it from base64.
    ASSERT_EQ(Do("SetTiffCustomTag", R"([65000, "batch-7", false])").Result()[0], true);
    // "AQID/w==" is the bytes 1, 2, 3 and 255.
    ASSERT_EQ(Do("SetTiffCustomTag", R"([65001, "AQID/w==", true])").Result()[0], true);
    const std::string tagged = File("tagged.tif");
    Save("SaveAsTIFF", tagged, ", 0");
    const std::string text = TagLine(tagged, 65000);
    // The closing bracket is left out of the match, so anything dumped after the text, such as a
    // terminating null, does not matter.
    EXPECT_NE(text.find("<batch-7"), std::string::npos) << Shell("tiffdump '" + tagged + "'").out;
    const std::string bytes = TagLine(tagged, 65001);
    EXPECT_NE(bytes.find("<0x1 0x2 0x3 0xff>"), std::string::npos) << Shell("tiffdump '" + tagged + "'").out;

    // A tag set again is replaced, not repeated.
    ASSERT_EQ(Do("SetTiffCustomTag", R"([65000, "batch-8", false])").Result()[0], true);
    const std::string again = File("again.tif");
    Save("SaveAsTIFF", again, ", 0");
    // TagLine returns the first line of the tag, so an old "batch-7" entry standing ahead of the
    // new one would fail here.
    EXPECT_NE(TagLine(again, 65000).find("<batch-8"), std::string::npos) << Shell("tiffdump '" + again + "'").out;

    EXPECT_EQ(Do("ClearTiffCustomTag").Result()[0], true);
    const std::string plain = File("plain.tif");
    Save("SaveAsTIFF", plain, ", 0");
    EXPECT_EQ(TagLine(plain, 65000), "") << Shell("tiffdump '" + plain + "'").out;
    EXPECT_EQ(TagLine(plain, 65001), "");
    // Clearing when no tag is left also answers true.
    EXPECT_EQ(Do("ClearTiffCustomTag").Result()[0], true);
}

}  // namespace
