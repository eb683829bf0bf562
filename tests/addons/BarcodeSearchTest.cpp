// Our barcode library's "Search" on pages with symbols drawn by zint: content, format and
// corners for each depth the library takes, the search area, the format mask, the option, and
// the messages for input it refuses.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "AddOnTestSupport.h"
#include "BarcodePages.h"
#include "Imaging/AddOnApi.h"

using namespace addontest;
using namespace barcodetest;

namespace {

class BarcodeSearchTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        library_ = dlopen(ADDON_BARCODE, RTLD_NOW);
        ASSERT_NE(library_, nullptr) << dlerror();
        search_ = reinterpret_cast<PFN_Search>(dlsym(library_, "Search"));
        ASSERT_NE(search_, nullptr);
    }
    void TearDown() override
    {
        if (library_)
            dlclose(library_);
        TempFolderTest::TearDown();
    }

    struct SAnswer {
        std::vector<SFound> found;
        std::string message;
        bool none = false;
    };
    SAnswer Run(const std::vector<uint8_t>& dib, int left = -1, int top = -1, int right = -1, int bottom = -1,
                int formats = 0, int option = BARCODE_OPTION_DEFAULT, int kind = BARCODE_INPUT_DIB)
    {
        SAnswer answer;
        int32_t length = -5;
        void* block = search_(dib.data(), uint32_t(dib.size()), kind, left, top, right, bottom, formats, &length,
                              option);
        if (!block) {
            EXPECT_EQ(length, 0);
            answer.none = true;
        } else if (length == 0) {
            answer.message = static_cast<const char*>(block);
        } else {
            answer.found = ParseResult(block, size_t(length));
        }
        std::free(block);
        return answer;
    }

    void* library_ = nullptr;
    PFN_Search search_ = nullptr;
};

struct SSymbol {
    const char* zint;
    const char* content;
    int32_t format;
};

const SSymbol kSymbols[] = {
    {"-b CODE128 -d 'KOVRANE-128'", "KOVRANE-128", BARCODE_CODE128},
    {"-b QRCODE -d 'https://kovrane.example/qr?id=7'", "https://kovrane.example/qr?id=7", BARCODE_QRCODE},
    {"-b EANX -d 590123412345", "5901234123457", BARCODE_EAN13},
    {"-b DATAMATRIX -d 'Kovrane DM 42'", "Kovrane DM 42", BARCODE_DATAMATRIX},
};

} // namespace

TEST_F(BarcodeSearchTest, ReadsEachSymbolAtEachDepthWithItsCorners)
{
    const EDepth depths[] = {EDepth::Bits1, EDepth::Bits4, EDepth::Bits8Grey, EDepth::Bits8Inverted,
                             EDepth::Bits24, EDepth::Bits32};
    for (const SSymbol& symbol : kSymbols) {
        SGrey drawn = Zint(dir_.string(), symbol.zint, 3);
        ASSERT_GT(drawn.width, 0);
        // Off the centre, so a page read upside down or mirrored puts the corners elsewhere.
        // (zxing looks for a Data Matrix from the page's centre outwards, so the margins stay
        // modest.)
        SGrey page = WhitePage(drawn.width + 100, drawn.height + 100);
        const int left = 60, top = 30;
        Paste(page, drawn, left, top);
        for (EDepth depth : depths) {
            for (bool topDown : {false, true}) {
                SCOPED_TRACE(std::string(symbol.content) + " depth " + std::to_string(int(depth)) +
                             (topDown ? " top-down" : ""));
                SAnswer answer = Run(ToDib(page, depth, topDown));
                ASSERT_EQ(answer.message, "");
                ASSERT_EQ(answer.found.size(), 1u);
                EXPECT_EQ(answer.found[0].content, symbol.content);
                EXPECT_EQ(answer.found[0].format, symbol.format);
                ExpectPointsWithin(answer.found[0], left, top, drawn.width, drawn.height);
            }
        }
    }
}

TEST_F(BarcodeSearchTest, BlankPageFindsNothing)
{
    for (EDepth depth : {EDepth::Bits1, EDepth::Bits8Grey, EDepth::Bits24}) {
        SAnswer answer = Run(ToDib(WhitePage(600, 400), depth));
        EXPECT_TRUE(answer.none);
        EXPECT_EQ(answer.message, "");
    }
}

TEST_F(BarcodeSearchTest, ContentWithZeroBytesKeepsThem)
{
    SGrey drawn = Zint(dir_.string(), "-b CODE128 --esc -d 'A\\0B'", 3);
    SGrey page = WhitePage(drawn.width + 80, drawn.height + 80);
    Paste(page, drawn, 40, 40);
    SAnswer answer = Run(ToDib(page, EDepth::Bits8Grey));
    ASSERT_EQ(answer.found.size(), 1u);
    EXPECT_EQ(answer.found[0].content, std::string("A\0B", 3));
}

// Two symbols side by side: the area picks one, the points stay in page pixels, and without
// the all-symbols bit only one comes back.
TEST_F(BarcodeSearchTest, AreaFormatsAndOption)
{
    SGrey qr = Zint(dir_.string(), "-b QRCODE -d 'left symbol'", 4);
    SGrey code = Zint(dir_.string(), "-b CODE128 -d 'RIGHT-SYMBOL'", 3);
    SGrey page = WhitePage(qr.width + code.width + 200, std::max(qr.height, code.height) + 100);
    const int qrLeft = 40, codeLeft = qr.width + 140, top = 50;
    Paste(page, qr, qrLeft, top);
    Paste(page, code, codeLeft, top);
    const auto dib = ToDib(page, EDepth::Bits24);

    SAnswer both = Run(dib);
    ASSERT_EQ(both.found.size(), 2u);

    SAnswer right = Run(dib, qrLeft + qr.width + 50, -1, -1, -1);
    ASSERT_EQ(right.found.size(), 1u);
    EXPECT_EQ(right.found[0].content, "RIGHT-SYMBOL");
    ExpectPointsWithin(right.found[0], codeLeft, top, code.width, code.height);

    SAnswer leftOnly = Run(dib, 0, 0, qrLeft + qr.width + 20, page.height);
    ASSERT_EQ(leftOnly.found.size(), 1u);
    EXPECT_EQ(leftOnly.found[0].content, "left symbol");
    ExpectPointsWithin(leftOnly.found[0], qrLeft, top, qr.width, qr.height);

    // An area reaching past the image is cut to it.
    EXPECT_EQ(Run(dib, 0, 0, page.width * 4, page.height * 4).found.size(), 2u);

    SAnswer qrOnly = Run(dib, -1, -1, -1, -1, BARCODE_QRCODE);
    ASSERT_EQ(qrOnly.found.size(), 1u);
    EXPECT_EQ(qrOnly.found[0].format, BARCODE_QRCODE);
    EXPECT_TRUE(Run(dib, -1, -1, -1, -1, BARCODE_EAN13 | BARCODE_PDF417).none);
    EXPECT_EQ(Run(dib, -1, -1, -1, -1, -1).found.size(), 2u);

    EXPECT_EQ(Run(dib, -1, -1, -1, -1, 0, BARCODE_OPTION_DEFAULT & ~BARCODE_ALL_SYMBOLS).found.size(), 1u);
    EXPECT_EQ(Run(dib, -1, -1, -1, -1, 0, BARCODE_TRY_HARDER | BARCODE_ALL_SYMBOLS | BARCODE_BINARIZE_HISTOGRAM)
                  .found.size(),
              2u);
}

TEST_F(BarcodeSearchTest, RefusedInputGivesAMessage)
{
    const auto dib = ToDib(WhitePage(64, 32), EDepth::Bits8Grey);
    auto cut = dib;
    cut.resize(cut.size() - 1);
    auto rle = dib;
    rle[16] = 1;
    auto depth16 = dib;
    depth16[14] = 16;
    auto noWidth = dib;
    std::memset(noWidth.data() + 4, 0, 4);
    const std::vector<uint8_t> tiny(20, 0);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* dib;
        int left, top, right, bottom, formats, option, kind;
        const char* message;
    } cases[] = {
        {"kind", &dib, -1, -1, -1, -1, 0, 240, 2, "Input kind 2 is not supported."},
        {"formats", &dib, -1, -1, -1, -1, 0x800, 240, 1, "Barcode formats 0x800 are not supported."},
        {"option", &dib, -1, -1, -1, -1, 0, 0x108, 1, "Option 0x108 is not supported."},
        {"cut", &cut, -1, -1, -1, -1, 0, 240, 1, "The DIB is shorter than its header says."},
        {"tiny", &tiny, -1, -1, -1, -1, 0, 240, 1, "The image is not a DIB."},
        {"rle", &rle, -1, -1, -1, -1, 0, 240, 1, "Compressed DIBs are not supported."},
        {"depth", &depth16, -1, -1, -1, -1, 0, 240, 1, "The DIB's depth is not supported."},
        {"width", &noWidth, -1, -1, -1, -1, 0, 240, 1, "The DIB has no pixels."},
        {"empty area", &dib, 10, 0, 10, -1, 0, 240, 1, "The search area holds no pixels of the image."},
        {"outside", &dib, 64, -1, -1, -1, 0, 240, 1, "The search area holds no pixels of the image."},
        {"negative", &dib, -2, -1, -1, -1, 0, 240, 1, "The search area holds no pixels of the image."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SAnswer answer = Run(*c.dib, c.left, c.top, c.right, c.bottom, c.formats, c.option, c.kind);
        EXPECT_EQ(answer.message, c.message);
    }
    int32_t length = 9;
    void* answer = search_(nullptr, 0, 1, -1, -1, -1, -1, 0, &length, 240);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(static_cast<const char*>(answer), "The image is not a DIB.");
    std::free(answer);
}
