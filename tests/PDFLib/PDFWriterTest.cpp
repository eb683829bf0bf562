// The PDF writer against qpdf, poppler's pdfimages, pdftoppm and pdfinfo, and its own layout.
#include <sys/stat.h>

#include <regex>

#include "PdfTestSupport.h"

using namespace pdftest;

namespace {

// The cross-reference entries, each checked against the object line it points at.
void ExpectExactXref(std::string const& pdf, unsigned expectedSize) {
    // The search runs from the end, so the last "startxref" counts. The number begins 10
    // characters on, and stoul stops at the line end after it.
    size_t const startxref = pdf.rfind("startxref\n");
    ASSERT_NE(startxref, std::string::npos);
    size_t const xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
    // The expected size counts entry 0, the free-list head with generation 65535, so a document of
    // nine objects is checked with 10.
    std::string const head = "xref\n0 " + std::to_string(expectedSize) + "\n0000000000 65535 f \n";
    ASSERT_EQ(pdf.compare(xref, head.size(), head), 0);
    size_t at = xref + head.size();
    // An entry is exactly 20 bytes: ten offset digits, then a blank, five generation digits, a
    // blank, "n", a blank and a line feed. That fixed width lets the loop step by 20 without
    // looking for line ends.
    for (unsigned n = 1; n < expectedSize; ++n, at += 20) {
        std::string const entry = pdf.substr(at, 20);
        ASSERT_EQ(entry.substr(10), " 00000 n \n");
        size_t const offset = std::stoul(entry.substr(0, 10));
        std::string const line = std::to_string(n) + " 0 obj\n";
        // The offset must land on the first digit of the object's own header line. A mismatch
        // doesn't stop the loop, so one run names each object that is off.
        EXPECT_EQ(pdf.compare(offset, line.size(), line), 0) << "object " << n;
    }
    EXPECT_NE(pdf.find("/Size " + std::to_string(expectedSize) + "\n"), std::string::npos);
}

// Returns the text between the brackets of the first "/Kids [", which is 7 characters long.
// Trailing blanks are kept, because callers compare the padding as well: "/Kids [4 0 R ]" gives "4
// 0 R ".
std::string Kids(std::string const& pdf) {
    size_t const open = pdf.find("/Kids [");
    size_t const close = pdf.find("]\n", open);
    return pdf.substr(open + 7, close - open - 7);
}

// qpdf leaves with a status other than 0 for warnings as well as errors, so a file that it could
// only read after repair fails here too. The path stands in single quotes and must not contain
// one.
void ExpectQpdfClean(std::string const& path) {
    ShellRun const r = Shell("qpdf --check '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("No syntax or stream encoding errors"), std::string::npos) << r.out;
}

// The value pdfinfo gives a field, or "(missing)".
std::string InfoField(std::string const& out, std::string const& key) {
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon is part of the comparison, so a key matches only as the whole field name at
        // the start of a line.
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        // pdfinfo pads the values into a column, so the blanks after the colon are skipped. A
        // field with nothing after them gives "", which stays distinct from "(missing)".
        size_t const at = line.find_first_not_of(' ', key.size() + 1);
        return at == std::string::npos ? "" : line.substr(at);
    }
    return "(missing)";
}

// The member order differs from the column order of the listing: the three texts come first, then
// the numbers. The braces in ListImages fill it by position, so a new member has to be added in
// both places.
struct ListedImage {
    std::string type, colour, enc;
    int comp, bpc, xppi, yppi, width, height;
};

// Gives one element per image row, in listing order. Callers assert the number of elements before
// they index, as output without rows yields an empty vector.
std::vector<ListedImage> ListImages(std::string const& path) {
    ShellRun const r = Shell("pdfimages -list '" + path + "'");
    std::vector<ListedImage> out;
    std::istringstream lines(r.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        if (++n <= 2) continue;  // column heads
        std::istringstream f(line);
        int page, num, width, height, comp, bpc, object, generation, xppi, yppi;
        std::string type, colour, enc, interp;
        // Extraction is by position, so unused columns are read too. The object ID takes two
        // values, number and generation; skipping either would shift the resolutions. Columns
        // after yppi are left unread.
        f >> page >> num >> type >> width >> height >> colour >> comp >> bpc >> enc >> interp >> object >> generation >> xppi >> yppi;
        out.push_back(ListedImage{type, colour, enc, comp, bpc, xppi, yppi, width, height});
    }
    return out;
}

}  // namespace

// Covers the layout of the smallest colour document: the first page is object 4, the colour space
// is the last object, 9, and entry 0 brings the table to 10. The height of 40 pixels is 40 * 72 /
// 300 = 9.6 points, and the box shows 9, so the fraction is dropped.
TEST(PdfWriter, OneColourPageHasNineObjects) {
    BlockGuard dib(MakeDib(2550, 40, 24));
    std::string const pdf = SaveInMemory({dib.block}, CPDF::PDF_COMPRESSION_AUTO);
    ASSERT_FALSE(pdf.empty());
    EXPECT_EQ(pdf.substr(0, 9), "%PDF-1.5\n");
    EXPECT_EQ(Kids(pdf), "4 0 R ");
    EXPECT_NE(pdf.find("/Filter /DCTDecode\n"), std::string::npos);
    EXPECT_NE(pdf.find("9 0 obj\n/DeviceRGB\nendobj\n"), std::string::npos);
    EXPECT_NE(pdf.find("[ /PDF /ImageC ]"), std::string::npos);
    EXPECT_NE(pdf.find("/MediaBox [0 0 612 9]\n"), std::string::npos);  // 2,550 pixels at 300 dpi
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
    ExpectExactXref(pdf, 10);

    // A DIB without a resolution counts as 96 dpi.
    BlockGuard plain(DibCreate(192, 96, 24, 0, 0, 0));
    // 192 * 72 / 96 = 144 and 96 * 72 / 96 = 72.
    EXPECT_NE(SaveInMemory({plain.block}, CPDF::PDF_COMPRESSION_AUTO).find("/MediaBox [0 0 144 72]\n"), std::string::npos);
}

// Page references replace placeholders sized for eight objects a page; what they leave over
// is blanked before the closing bracket.
TEST(PdfWriter, PageTreeReferencesAreFilledInPlace) {
    struct Case {
        int pages;
        std::string kids;
    };
    std::string thirteen;
    // Three objects precede the first page, and a black and white page takes six, so page k starts
    // at object 4 + 6k: 4, 10, 16 and so on up to 76 for the thirteenth.
    for (int k = 0; k < 13; ++k) thirteen += std::to_string(4 + 6 * k) + " 0 R ";
    // At eight objects a page, three pages would start at 4, 12 and 20, which have as many digits
    // as 4, 10 and 16, so nothing is left over. The thirteenth would start at 100 but starts at
    // 76, one digit shorter, hence the one extra blank.
    for (Case const& c : {Case{3, "4 0 R 10 0 R 16 0 R "}, Case{13, thirteen + " "}}) {
        std::vector<BlockGuard*> guards;
        std::vector<void*> dibs;
        for (int k = 0; k < c.pages; ++k) {
            guards.push_back(new BlockGuard(MakeDib(64, 32, 1, {kBlack, kWhite}, 200, static_cast<unsigned>(k))));
            dibs.push_back(guards.back()->block);
        }
        std::string const pdf = SaveInMemory(dibs, CPDF::PDF_COMPRESSION_AUTO);
        ASSERT_FALSE(pdf.empty());
        EXPECT_EQ(Kids(pdf), c.kids) << c.pages;
        // An indexed colour space would bring two more objects a page, a lookup table and its
        // length, and the step of six would no longer hold.
        EXPECT_EQ(pdf.find("/Indexed"), std::string::npos);
        // Entry 0, three leading objects and six a page: 22 for three pages, 82 for thirteen.
        ExpectExactXref(pdf, 4 + 6u * static_cast<unsigned>(c.pages));
        std::string const path = TempPath("tree" + std::to_string(c.pages) + ".pdf");
        WriteBytes(path, pdf);
        ExpectQpdfClean(path);
        EXPECT_EQ(ListImages(path).size(), static_cast<size_t>(c.pages));
        // The vector of blocks only borrows from the guards, so they are deleted after the last
        // use of the document's pages.
        for (BlockGuard* g : guards) delete g;
    }
}

// Every kind of page the writer makes, as qpdf and pdfimages see it.
TEST(PdfWriter, PagesCheckCleanAndListTheirEncoding) {
    struct Case {
        char const* name;
        int bits;
        std::vector<tagRGBQUAD> palette;
        CPDF::EnumPDFCompressionType type;
        char const* enc;
        char const* colour;
        int bpc;
    };
    // The automatic choice follows the depth: 24 bits become JPEG, 1 bit becomes CCITT, and a
    // 4-bit palette stays indexed and lossless. pdfimages writes "image" for data without an image
    // codec, whatever general compression packs it. Both orders of the black and white palette
    // must list as one-bit grey.
    std::vector<Case> const cases = {
        {"rgb-auto", 24, {}, CPDF::PDF_COMPRESSION_AUTO, "jpeg", "rgb", 8},
        {"grey-jpeg", 8, GreyRamp(256), CPDF::PDF_COMPRESSION_JPEG, "jpeg", "gray", 8},
        {"palette8-jpeg", 8, ColourPalette(256), CPDF::PDF_COMPRESSION_JPEG, "jpeg", "rgb", 8},
        {"bw-auto", 1, {kBlack, kWhite}, CPDF::PDF_COMPRESSION_AUTO, "ccitt", "gray", 1},
        {"bw-g4", 1, {kWhite, kBlack}, CPDF::PDF_COMPRESSION_CCITT4, "ccitt", "gray", 1},
        {"bw-lzw", 1, {kBlack, kWhite}, CPDF::PDF_COMPRESSION_LZW, "image", "gray", 1},
        {"palette4-auto", 4, ColourPalette(16), CPDF::PDF_COMPRESSION_AUTO, "image", "index", 4},
        {"grey8-lzw", 8, GreyRamp(256), CPDF::PDF_COMPRESSION_LZW, "image", "index", 8},
        {"rgb-lzw", 24, {}, CPDF::PDF_COMPRESSION_LZW_ALT, "image", "rgb", 8},
        {"rgb-tiffauto", 24, {}, CPDF::PDF_COMPRESSION_TIFF_AUTO, "image", "rgb", 8},
    };
    for (Case const& c : cases) {
        // 250 x 125 pixels at 150 dpi: 120 x 60 points, so the listed resolution is exact.
        BlockGuard dib(MakeDib(250, 125, c.bits, c.palette, 150));
        std::string const pdf = SaveInMemory({dib.block}, c.type);
        ASSERT_FALSE(pdf.empty()) << c.name;
        // A grey ramp saved as JPEG has a single component, so its page names ImageB, where colour
        // pages name ImageC and palette pages ImageI.
        if (std::string(c.name) == "grey-jpeg") {
            EXPECT_NE(pdf.find("[ /PDF /ImageB ]"), std::string::npos);
        }
        std::string const path = TempPath(std::string(c.name) + ".pdf");
        WriteBytes(path, pdf);
        ExpectQpdfClean(path);
        std::vector<ListedImage> const listed = ListImages(path);
        // Stops the test before listed[0] is read from an empty list.
        ASSERT_EQ(listed.size(), 1u) << c.name;
        EXPECT_EQ(listed[0].enc, c.enc) << c.name;
        EXPECT_EQ(listed[0].colour, c.colour) << c.name;
        EXPECT_EQ(listed[0].bpc, c.bpc) << c.name;
        EXPECT_EQ(listed[0].width, 250) << c.name;
        EXPECT_EQ(listed[0].xppi, 150) << c.name;
        EXPECT_EQ(listed[0].yppi, 150) << c.name;
    }
}

TEST(PdfWriter, PaletteLookupHoldsEveryEntry) {
    BlockGuard dib(MakeDib(33, 9, 4, ColourPalette(16)));
    std::string const pdf = SaveInMemory({dib.block}, CPDF::PDF_COMPRESSION_AUTO);
    EXPECT_NE(pdf.find("/BitsPerComponent 4\n"), std::string::npos);
    // 15 is the highest index, not the number of colours, and object 10 holds the table.
    EXPECT_NE(pdf.find("[ /Indexed /DeviceRGB 15 10 0 R ]"), std::string::npos);
    // The table's length is an object of its own: 16 colours of 3 bytes make 48.
    EXPECT_NE(pdf.find("11 0 obj\n48\nendobj\n"), std::string::npos);
    EXPECT_NE(pdf.find("[ /PDF /ImageI ]"), std::string::npos);
    // A palette page takes eight objects, 4 to 11, which with entry 0 makes 12.
    ExpectExactXref(pdf, 12);
}

// Lossless pages render as their pixels: pdftocairo at the page's own resolution, and
// pdftoppm at four times it (Debian's poppler smooths an image that Splash draws at 1:1, but
// not one it enlarges fourfold), sampled back one pixel per block.
TEST(PdfWriter, LosslessPagesRenderAsTheirPixels) {
    struct Case {
        int bits;
        std::vector<tagRGBQUAD> palette;
        CPDF::EnumPDFCompressionType type;
    };
    // JPEG is absent because the comparison below is exact. The one-bit cases use opposite palette
    // orders, so a swap of black and white in either encoder would show up.
    std::vector<Case> const cases = {
        {1, {kBlack, kWhite}, CPDF::PDF_COMPRESSION_CCITT4},
        {1, {kWhite, kBlack}, CPDF::PDF_COMPRESSION_LZW},
        {4, ColourPalette(16), CPDF::PDF_COMPRESSION_AUTO},
        {8, GreyRamp(256), CPDF::PDF_COMPRESSION_LZW},
        {8, ColourPalette(256), CPDF::PDF_COMPRESSION_LZW},
        {24, {}, CPDF::PDF_COMPRESSION_LZW},
    };
    int n = 0;
    for (Case const& c : cases) {
        // 300 x 150 pixels at 300 dpi: 72 x 36 points.
        BlockGuard dib(MakeDib(300, 150, c.bits, c.palette, 300, 5));
        std::vector<uint8_t> const source = RgbPixels(dib.block);
        std::string const pdf = SaveInMemory({dib.block}, c.type);
        std::string const path = TempPath("render" + std::to_string(n) + ".pdf");
        // The counter moves on only here, after the path above has used it, so a document and its
        // renderings share one number.
        std::string const out = TempPath("render" + std::to_string(n++));
        WriteBytes(path, pdf);

        // The renderer adds "-1" for the page, and convert turns the PNG into a format that
        // ReadPnm takes. Joined by &&, a failure of either program reaches the status.
        ShellRun r = Shell("pdftocairo -png -r 300 '" + path + "' '" + out + "' && convert '" + out + "-1.png' '" + out + "-cairo.ppm'");
        ASSERT_EQ(r.status, 0) << r.out;
        int width = 0, height = 0;
        std::vector<uint8_t> rendered;
        ASSERT_TRUE(ReadPnm(out + "-cairo.ppm", &width, &height, rendered));
        EXPECT_EQ(width, 300);
        EXPECT_EQ(height, 150);
        EXPECT_TRUE(rendered == source) << "pdftocairo, bits " << c.bits << " type " << c.type;

        r = Shell("pdftoppm -r 1200 '" + path + "' '" + out + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(ReadPnm(out + "-1.ppm", &width, &height, rendered));
        // The sampling below computes its indexes from these sizes, so a different size has to end
        // the test first.
        ASSERT_EQ(width, 1200);
        ASSERT_EQ(height, 600);
        std::vector<uint8_t> sampled;
        // Each source pixel covers a block of 4 x 4, and the sample is taken one pixel in from the
        // block's top left, away from that edge. Source pixel x = 2, y = 1 is read at column 9,
        // row 5, which is byte (5 * 1200 + 9) * 3 = 18027.
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 300; ++x)
                for (int k = 0; k < 3; ++k) sampled.push_back(rendered[(static_cast<size_t>(4 * y + 1) * 1200 + 4 * x + 1) * 3 + k]);
        EXPECT_TRUE(sampled == source) << "pdftoppm, bits " << c.bits << " type " << c.type;
    }
}

TEST(PdfWriter, InfoFieldsReachPdfinfoEscaped) {
    // The braces zero the whole structure, so fields that are not set are empty strings.
    SPDFInfo info{};
    std::strcpy(info.version, "1.4");
    std::strcpy(info.title, "Invoice (draft) \\ 1");
    std::strcpy(info.author, "Zoë Ångström");
    std::strcpy(info.subject, "Line one\nLine two");
    std::strcpy(info.keywords, "a, b, c");
    std::strcpy(info.creator, "Kovrane Scan");
    std::strcpy(info.producer, ">> /Evil (yes) <<");
    std::strcpy(info.creationDate, "D:20240102030405Z");
    BlockGuard dib(MakeDib(50, 50, 24));
    std::string const pdf = SaveInMemory({dib.block}, CPDF::PDF_COMPRESSION_AUTO, info);
    EXPECT_EQ(pdf.substr(0, 9), "%PDF-1.4\n");
    // Each byte 28 or 29 of the UTF-16 text carries a backslash; the empty keys stay.
    EXPECT_NE(pdf.find(std::string("\0\\(\0d", 5)), std::string::npos);
    // A closing bracket is 00 29 in UTF-16 and is written 00 5C 29. The lengths are passed
    // explicitly because the literals begin with a zero byte, which would otherwise end them at
    // once.
    EXPECT_NE(pdf.find(std::string("\0\\)", 3)), std::string::npos);
    // Only the information object, number 1, is searched for raw line feeds. The bytes 00 0A may
    // well occur in the image data that follows.
    std::string const infoObject = pdf.substr(0, pdf.find("2 0 obj"));
    EXPECT_EQ(infoObject.find(std::string("\0\n", 2)), std::string::npos) << "a line feed inside a string";
    // The line feed 00 0A goes out as 00 followed by the two characters of the escape.
    EXPECT_NE(infoObject.find(std::string("\0\\n", 3)), std::string::npos);
    std::string const path = TempPath("info.pdf");
    WriteBytes(path, pdf);
    ExpectQpdfClean(path);
    ShellRun const r = Shell("pdfinfo '" + path + "'");
    // The subject isn't compared here: its text holds a line feed, and InfoField returns a single
    // line.
    EXPECT_EQ(InfoField(r.out, "Title"), "Invoice (draft) \\ 1");
    EXPECT_EQ(InfoField(r.out, "Author"), "Zoë Ångström");
    EXPECT_EQ(InfoField(r.out, "Keywords"), "a, b, c");
    EXPECT_EQ(InfoField(r.out, "Creator"), "Kovrane Scan");
    EXPECT_EQ(InfoField(r.out, "Producer"), ">> /Evil (yes) <<");
    EXPECT_EQ(InfoField(r.out, "PDF version"), "1.4");
    // Nothing from a field became a key of its own.
    ShellRun const keys = Shell("qpdf --show-object=1 '" + path + "'");
    // In the Producer string a zero byte stands before each letter, so an unbroken "/Evil" would
    // have to come from a key.
    EXPECT_EQ(keys.out.find("/Evil"), std::string::npos) << keys.out;
}

// Texts that could break out of their place are kept in it; empty fields keep their keys.
TEST(PdfWriter, VersionAndDatesCannotAddSyntax) {
    SPDFInfo info{};
    std::strcpy(info.version, "1.4\n1 0 obj");
    std::strcpy(info.creationDate, "D:2024) /Title (x");
    BlockGuard dib(MakeDib(20, 20, 1, {kBlack, kWhite}));
    std::string const pdf = SaveInMemory({dib.block}, CPDF::PDF_COMPRESSION_AUTO, info);
    // A version with anything after the number is not used in part: the header falls back to 1.5,
    // as it does when no version is given.
    EXPECT_EQ(pdf.substr(0, 9), "%PDF-1.5\n");
    // Dates are written as single bytes, unlike the UTF-16 text fields, but brackets get the same
    // backslash.
    EXPECT_NE(pdf.find("/CreationDate (D:2024\\) /Title \\(x)\n"), std::string::npos);
    // An empty field is written as a bare pair of brackets. The injected "/Title" can't satisfy
    // this search, since a backslash follows it.
    EXPECT_NE(pdf.find("/Title ()\n"), std::string::npos);
    std::regex const stamp("/ModDate \\(\\d{14}\\)\n");
    // The stamp depends on when the test runs, so only its fourteen digits are checked.
    EXPECT_TRUE(std::regex_search(pdf, stamp));
    std::string const path = TempPath("dates.pdf");
    WriteBytes(path, pdf);
    ExpectQpdfClean(path);
}

TEST(PdfWriter, LongestInfoStringsFitWithoutLoss) {
    SPDFInfo info{};
    // Each bracket grows to three bytes, 00 5C 28, so the title alone needs 765 bytes in the
    // document. The zero that ends the string comes from the initialiser, as memset writes none.
    std::memset(info.title, '(', 255);
    // The loop stops at 63 characters, or 252 bytes, because one more would make 256. Each is four
    // bytes in UTF-8 and again four in UTF-16, D83D DCC4.
    std::string emoji;
    while (emoji.size() + 4 <= 255) emoji += "\xF0\x9F\x93\x84";  // U+1F4C4, a surrogate pair each
    std::strcpy(info.subject, emoji.c_str());
    BlockGuard dib(MakeDib(20, 20, 24));
    std::string const pdf = SaveInMemory({dib.block}, CPDF::PDF_COMPRESSION_AUTO, info);
    ASSERT_FALSE(pdf.empty());
    std::string const path = TempPath("long.pdf");
    WriteBytes(path, pdf);
    ExpectQpdfClean(path);
    ShellRun const r = Shell("pdfinfo '" + path + "'");
    EXPECT_EQ(InfoField(r.out, "Title"), std::string(255, '('));
    EXPECT_EQ(InfoField(r.out, "Subject"), emoji);
}

TEST(PdfWriter, FailuresAnswerTheirCodesAndLeaveNoFile) {
    BlockGuard bw(MakeDib(16, 16, 1, {kBlack, kWhite}));
    SPDFInfo const info = MakeInfo();
    FakeCachedImage image(nullptr);
    void* none[] = {nullptr};
    // The array holds void pointers, so the cast to the interface must come first. The address of
    // the whole object may differ from that of its interface part.
    void* empty[] = {static_cast<ICachedImageRead*>(&image)};
    CPDF pdf;
    unsigned size = 0;
    // The order of the checks shows in the codes: no pages gives -1, and a missing size pointer
    // gives -6 even though the page is null too. With both in order, a null page and an image
    // without a block each give -5.
    EXPECT_EQ(pdf.SaveBMPAsPDFInMemory(none, 0, info, CPDF::PDF_COMPRESSION_AUTO, 80, &size), -1);
    EXPECT_EQ(pdf.SaveBMPAsPDFInMemory(none, 1, info, CPDF::PDF_COMPRESSION_AUTO, 80, nullptr), -6);
    EXPECT_EQ(pdf.SaveBMPAsPDFInMemory(none, 1, info, CPDF::PDF_COMPRESSION_AUTO, 80, &size), -5);
    EXPECT_EQ(pdf.SaveBMPAsPDFInMemory(empty, 1, info, CPDF::PDF_COMPRESSION_AUTO, 80, &size), -5);
    EXPECT_EQ(pdf.SaveBMPAsPDF(nullptr, none, 1, info, CPDF::PDF_COMPRESSION_AUTO, 80), -1);
    int rc = 0;
    // JPEG is refused for a one-bit image with a code of its own, -9, while JPEG 2000 answers -5
    // for it, as for the 24-bit page below.
    EXPECT_TRUE(SaveInMemory({bw.block}, CPDF::PDF_COMPRESSION_JPEG, info, &rc).empty());
    EXPECT_EQ(rc, -9);
    EXPECT_TRUE(SaveInMemory({bw.block}, CPDF::PDF_COMPRESSION_JPEG2000, info, &rc).empty());
    EXPECT_EQ(rc, -5);

    FakeCachedImage page(MakeDib(16, 16, 24));
    void* pages[] = {static_cast<ICachedImageRead*>(&page)};
    std::string const path = TempPath("failed.pdf");
    EXPECT_EQ(pdf.SaveBMPAsPDF(path.c_str(), pages, 1, info, CPDF::PDF_COMPRESSION_JPEG2000, 80), -5);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // A target in a folder that doesn't exist gives -2, separate from the encoding failure above.
    EXPECT_EQ(pdf.SaveBMPAsPDF((TempDir() + "/missing/x.pdf").c_str(), pages, 1, info, CPDF::PDF_COMPRESSION_AUTO, 80), -2);
}

// A document is written beside its target and takes its place only when whole: a failed save
// leaves an older file as it was and nothing else behind, a good one keeps the older file's
// mode, and a folder at the path is never replaced.
TEST(PdfWriter, SaveReplacesAnOlderFileOnlyWhenWhole) {
    FakeCachedImage page(MakeDib(16, 16, 24));
    void* pages[] = {static_cast<ICachedImageRead*>(&page)};
    SPDFInfo const info = MakeInfo();
    CPDF pdf;
    std::string const path = TempPath("older.pdf");
    WriteBytes(path, "older bytes");
    // A mode that new files seldom get by default, so keeping it can't be mistaken for chance.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(pdf.SaveBMPAsPDF(path.c_str(), pages, 1, info, CPDF::PDF_COMPRESSION_JPEG2000, 80), -5);
    EXPECT_EQ(AsText(ReadBytes(path)), "older bytes");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Looks through the whole test folder for names with the mark of a working file, since the
    // failed save could leave one beside the target.
    for (auto const& entry : std::filesystem::directory_iterator(TempDir()))
        EXPECT_EQ(entry.path().filename().string().find(".~pdf"), std::string::npos) << entry.path();

    ASSERT_EQ(pdf.SaveBMPAsPDF(path.c_str(), pages, 1, info, CPDF::PDF_COMPRESSION_AUTO, 80), 0);
    ExpectQpdfClean(path);
    // The status is read again because the path may now lead to a different file than before the
    // save.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    std::string const folder = TempPath("folder.pdf");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // The same code as for a folder that doesn't exist: the document can't be put in place.
    EXPECT_EQ(pdf.SaveBMPAsPDF(folder.c_str(), pages, 1, info, CPDF::PDF_COMPRESSION_AUTO, 80), -2);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Every page is borrowed once, given back with the same block and let out of memory; the
// progress of each page is raised before it is encoded. File and memory give the same bytes.
TEST(PdfWriter, BorrowsEachPageOnceAndReportsProgress) {
    std::vector<FakeCachedImage*> images;
    std::vector<void*> pointers;
    for (int k = 0; k < 4; ++k) {
        // Even pages are black and white, odd ones 24-bit, and the widths run from 40 to 43, so no
        // two pages have the same size.
        images.push_back(new FakeCachedImage(MakeDib(40 + k, 30, k % 2 ? 24 : 1, k % 2 ? std::vector<tagRGBQUAD>{} : std::vector<tagRGBQUAD>{kBlack, kWhite})));
        pointers.push_back(static_cast<ICachedImageRead*>(images.back()));
    }
    std::string const path = TempPath("borrow.pdf");
    // A read-only target is overwritten.
    WriteBytes(path, "old");
    // Replacing a file by another needs write permission on the folder, not on the file, so mode
    // 0444 doesn't stand in the way.
    chmod(path.c_str(), 0444);
    CPDF pdf;
    PageRecorder recorder;
    // The recorder has to be attached before the save, or the progress of the first pages would be
    // lost.
    recorder.Attach(pdf);
    SPDFInfo const info = MakeInfo();
    ASSERT_EQ(pdf.SaveBMPAsPDF(path.c_str(), pointers.data(), 4, info, CPDF::PDF_COMPRESSION_AUTO, 75), 0);
    std::vector<SPageProgress> const progress = recorder.Progress();
    ASSERT_EQ(progress.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(progress[static_cast<size_t>(k)].total, 4);
        EXPECT_EQ(progress[static_cast<size_t>(k)].index, k);
        EXPECT_EQ(progress[static_cast<size_t>(k)].result, 0);
        // These counts are read before the save to memory below, which goes through the same
        // images again and would raise them.
        EXPECT_EQ(images[static_cast<size_t>(k)]->borrows, 1);
        EXPECT_EQ(images[static_cast<size_t>(k)]->returns, 1);
        EXPECT_EQ(images[static_cast<size_t>(k)]->lent, 0);
        EXPECT_EQ(images[static_cast<size_t>(k)]->saved, 1);
        EXPECT_EQ(images[static_cast<size_t>(k)]->lastRelease, 1);
    }
    ExpectQpdfClean(path);
    unsigned size = 0;
    // The information and the quality of 75 must match the save to file, or the bytes would
    // differ.
    ASSERT_EQ(pdf.SaveBMPAsPDFInMemory(pointers.data(), 4, info, CPDF::PDF_COMPRESSION_AUTO, 75, &size), 0);
    BlockGuard block(pdf.GetPDFMemoryHandle());
    std::vector<uint8_t> const file = ReadBytes(path);
    // Ends the test on unequal sizes, so that memcmp never reads past the shorter document.
    ASSERT_EQ(file.size(), size);
    EXPECT_EQ(std::memcmp(file.data(), GlobalLock(block.block), size), 0);
    GlobalUnlock(block.block);
    for (FakeCachedImage* image : images) delete image;
}

// An image a pixel high or wide at 96 dpi is 0.75 pt on that side: the page keeps 1 pt, so
// that poppler lists and draws it instead of dropping a page of no size.
TEST(PdfWriter, OnePixelPagesKeepAPointASide) {
    // A side is pixels * 72 / 96 with the fraction dropped, and at least 1: 200 gives 150, 300
    // gives 225, 2 gives 1.5 and so 1, and 1 gives 0.75, which is raised to 1.
    struct Case {
        int width, height, bits;
        char const* box;
    } const cases[] = {
        {1, 1, 24, "/MediaBox [0 0 1 1]\n"},
        {1, 200, 1, "/MediaBox [0 0 1 150]\n"},
        {300, 1, 8, "/MediaBox [0 0 225 1]\n"},
        {2, 1, 4, "/MediaBox [0 0 1 1]\n"},
    };
    std::vector<BlockGuard*> guards;
    std::vector<void*> dibs;
    for (Case const& c : cases) {
        // One bit takes two colours, 4 and 8 bits take 16 and 256, and 24 bits have no palette.
        std::vector<tagRGBQUAD> const palette = c.bits == 1 ? std::vector<tagRGBQUAD>{kBlack, kWhite}
                                                : c.bits <= 8 ? ColourPalette(1 << c.bits) : std::vector<tagRGBQUAD>{};
        guards.push_back(new BlockGuard(MakeDib(c.width, c.height, c.bits, palette, 96)));
        dibs.push_back(guards.back()->block);
        std::string const pdf = SaveInMemory({guards.back()->block}, CPDF::PDF_COMPRESSION_AUTO);
        EXPECT_NE(pdf.find(c.box), std::string::npos) << c.width << "x" << c.height;
    }
    std::string const path = TempPath("one_pixel.pdf");
    // The four images, each saved alone above, now form one document, so pages of different depths
    // and sizes also have to work side by side.
    WriteBytes(path, SaveInMemory(dibs, CPDF::PDF_COMPRESSION_AUTO));
    ExpectQpdfClean(path);
    std::vector<ListedImage> const listed = ListImages(path);
    // The loop indexes both lists with one counter, so the lengths must agree first. The rows come
    // in page order, which is the order of the cases.
    ASSERT_EQ(listed.size(), std::size(cases));
    for (size_t k = 0; k < listed.size(); ++k) {
        EXPECT_EQ(listed[k].width, cases[k].width);
        EXPECT_EQ(listed[k].height, cases[k].height);
    }
    // pdftoppm draws a page of no width as one pixel; pdftocairo cannot write such a page.
    for (std::string const tool : {"pdftoppm", "pdftocairo -png"}) {
        std::string const out = TempPath("one_pixel_page");
        // Both tools write under the same name, so the files are removed after the count.
        // Otherwise the second tool's count would include those of the first.
        ShellRun const r = Shell(tool + " -r 96 '" + path + "' '" + out + "' && ls '" + out + "'-* | wc -l && rm '" + out + "'-*");
        EXPECT_EQ(r.status, 0) << tool << ": " << r.out;
        EXPECT_NE(r.out.find("4"), std::string::npos) << tool << ": " << r.out;
        // Leaving off the first letter matches both "Error" and "error".
        EXPECT_EQ(r.out.find("rror"), std::string::npos) << tool << ": " << r.out;
    }
    for (BlockGuard* g : guards) delete g;
}
