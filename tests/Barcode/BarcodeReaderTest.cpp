// The reader with our barcode library beside the program, on pages with symbols drawn by
// zint, handed over as DIB blocks the way the engine hands them.
#include <gtest/gtest.h>

#include <cstring>

#include "AddOnTestSupport.h"
#include "Barcode/BarcodeReader.h"
#include "BarcodePages.h"
#include "Imaging/AddOnApi.h"
#include "Pub/MemoryBlocks.h"

using namespace barcodetest;

namespace {

class BarcodeReaderTest : public addontest::TempFolderTest {
protected:
    static void* Block(const std::vector<uint8_t>& dib)
    {
        void* block = GlobalAlloc(GMEM_MOVEABLE_FLAG, dib.size());
        std::memcpy(GlobalLock(block), dib.data(), dib.size());
        GlobalUnlock(block);
        return block;
    }
    // The reading's answer and records; the result block is freed here.
    int Read(const std::vector<uint8_t>& dib, std::vector<SFound>& found)
    {
        void* dibBlock = Block(dib);
        void* out = nullptr;
        int answer = reader_.ReadBarcode(dibBlock, GlobalSize(dibBlock), FileType_DIB, -1, -1, -1, -1, 0,
                                         CBarcodeReader::kDefaultOption, 200.0f, 0, "", &out);
        EXPECT_EQ(GlobalSize(dibBlock), 0u) << "the DIB is the reader's";
        if (out) {
            found = ParseResult(GlobalLock(out), GlobalSize(out));
            GlobalUnlock(out);
            GlobalFree(out);
        }
        return answer;
    }

    CBarcodeReader reader_{nullptr};
};

} // namespace

TEST_F(BarcodeReaderTest, ReadsZintSymbols)
{
    struct Case {
        const char* zint;
        const char* content;
        int32_t format;
        EDepth depth;
    } cases[] = {
        {"-b CODE128 -d 'Kovrane 0042'", "Kovrane 0042", BARCODE_CODE128, EDepth::Bits1},
        {"-b QRCODE -d 'QR from the buffer'", "QR from the buffer", BARCODE_QRCODE, EDepth::Bits24},
        {"-b EANX -d 400638133393", "4006381333931", BARCODE_EAN13, EDepth::Bits8Grey},
        {"-b DATAMATRIX -d 'Matrix 7'", "Matrix 7", BARCODE_DATAMATRIX, EDepth::Bits24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        SGrey symbol = Zint(dir_.string(), c.zint, 3);
        SGrey page = WhitePage(symbol.width + 90, symbol.height + 110);
        Paste(page, symbol, 50, 70);
        std::vector<SFound> found;
        EXPECT_EQ(Read(ToDib(page, c.depth), found), 1);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].content, c.content);
        EXPECT_EQ(found[0].format, c.format);
        ExpectPointsWithin(found[0], 50, 70, symbol.width, symbol.height);
    }
}

TEST_F(BarcodeReaderTest, BlankPageFindsNothing)
{
    std::vector<SFound> found;
    EXPECT_EQ(Read(ToDib(WhitePage(827, 1169), EDepth::Bits24), found), 1);
    EXPECT_TRUE(found.empty());
    EXPECT_STREQ(reader_.GetErrorDescription(), "Nothing found");
}

TEST_F(BarcodeReaderTest, LibraryMessageFailsTheReading)
{
    void* dib = Block(ToDib(WhitePage(40, 40), EDepth::Bits8Grey));
    void* out = nullptr;
    EXPECT_EQ(reader_.ReadBarcode(dib, 0, FileType_DIB, 50, -1, -1, -1, 0, -1, 200.0f, 0, "", &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_STREQ(reader_.GetErrorDescription(), "The search area holds no pixels of the image.");
}
