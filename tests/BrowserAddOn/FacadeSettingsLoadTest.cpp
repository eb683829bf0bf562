// Settings, custom data-source data, Base64 hand-backs and add-on versions; the loading front
// ends, the drawn pages of a PDF and the auto-crop of added images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Base64/Base64.h"
#include "BrevantaService/KSConfig.h"
#include "Pub/AddOnBase.h"
#include "Pub/Util.h"
#include "platform/runloop/RunLoop.h"
#include "platform/twain/VirtualScanner.h"
#include "tests/BrowserAddOn/FacadeTestEngine.h"
#include "tests/ImageEditor/DibFixtures.h"
#include "tests/TWAINBase/SessionTestSupport.h"
#include "tests/common/TestSupport.h"

namespace {

std::vector<unsigned char> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// A white page with a black rectangle, 24-bit.
void* PageWithRectangle(int width, int height, int left, int top, int right, int bottom) {
    void* dib = dibtest::MakeDib(width, height, 24);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows are bottom-up; the rectangle is given top-down.
            int row = height - 1 - y;
            bool ink = x >= left && x < right && row >= top && row < bottom;
            uint8_t v = ink ? 0 : 255;
            dibtest::Set24(dib, x, y, v, v, v);
        }
    }
    return dib;
}

// Rewrites the strip offset of the last page of a little-endian TIFF file with one strip per
// page, as a damaged file would have it.
bool PointLastStripPastTheEnd(const std::string& path) {
    std::vector<unsigned char> file = FileBytes(path);
    auto u16 = [&](std::size_t at) { return static_cast<uint32_t>(file[at] | file[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (file.size() < 8 || file[0] != 'I') return false;
    std::size_t ifd = u32(4), last = 0;
    while (ifd != 0 && ifd + 2 <= file.size()) {
        last = ifd;
        std::size_t next = ifd + 2 + 12 * u16(ifd);
        if (next + 4 > file.size()) return false;
        ifd = u32(next);
    }
    for (uint32_t i = 0, n = u16(last); i < n; ++i) {
        std::size_t entry = last + 2 + 12 * i;
        if (u16(entry) != 273) continue;
        const uint32_t past = 0x7FFFFF00u;
        std::memcpy(&file[entry + 8], &past, 4);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
        return true;
    }
    return false;
}

tagBITMAPINFOHEADER Header(CBrowserAddOnBase& e, short index) {
    tagBITMAPINFOHEADER header{};
    EXPECT_TRUE(e.GetBitmapInfoHeader(index, &header));
    return header;
}

class FacadeSettings : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KOVRANE_WORK_FOLDER", kvtest::TempPath("work").c_str(), 1);
        InitProgramInfo();
    }
    void SetUp() override { setenv("KV_TWAIN_DEFAULT_SOURCE", (folder_ / "default-source").c_str(), 1); }
    void TearDown() override {
        kv::runloop::RunFor(0.0);
        unsetenv("KV_TWAIN_DEFAULT_SOURCE");
    }
    // A tool's output file; the test stops when the tool fails.
    static std::string Made(const std::string& command, const std::string& name) {
        std::string path = kvtest::TempPath(name);
        std::string target = command.back() == ':' ? path : " " + path;
        auto run = kvtest::Shell("timeout 60 " + command + target);
        EXPECT_EQ(run.status, 0) << command << ": " << run.out;
        return path;
    }

    SessionTempFolder folder_;
    FacadeEngine engine;
};

} // namespace

TEST_F(FacadeSettings, TiffTagsFillFreeEntriesAndReplaceTheirOwn) {
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(engine.SetTiffCustomTag(65000 + i, "text", 0)) << i;
    }
    EXPECT_FALSE(engine.SetTiffCustomTag(65100, "one too many", 0));
    EXPECT_EQ(engine.m_nErrorCode, -1010);
    EXPECT_TRUE(engine.SetTiffCustomTag(65005, "again", 0));
    engine.ClearTiffCustomTag();
    for (const STiffCustomTag& entry : engine.m_aryTiffCustomTag) {
        EXPECT_EQ(entry.m_nTag, 0);
        EXPECT_EQ(entry.m_hData, nullptr);
    }

    EXPECT_TRUE(engine.SetTiffCustomTag(65001, "first", 0));
    EXPECT_TRUE(engine.SetTiffCustomTag(65002, "aGVsbG8=", 1));
    EXPECT_TRUE(engine.SetTiffCustomTag(65001, "second content", 0));
    EXPECT_EQ(engine.m_aryTiffCustomTag[0].m_nTag, 65001);
    EXPECT_STREQ(static_cast<const char*>(engine.m_aryTiffCustomTag[0].m_hData), "second content");
    EXPECT_EQ(engine.m_aryTiffCustomTag[1].m_nTag, 65002);
    EXPECT_EQ(GlobalSize(engine.m_aryTiffCustomTag[1].m_hData), 5u);
    EXPECT_EQ(std::memcmp(engine.m_aryTiffCustomTag[1].m_hData, "hello", 5), 0);
    EXPECT_EQ(engine.m_aryTiffCustomTag[2].m_nTag, 0);
    EXPECT_FALSE(engine.SetTiffCustomTag(65003, nullptr, 0));

    ASSERT_TRUE(engine.AddImage(PageWithRectangle(40, 30, 5, 5, 20, 20), TaskFromDefault));
    std::string path = kvtest::TempPath("tagged.tif");
    short index = 0;
    ASSERT_TRUE(engine.SaveAsTiff(path.c_str(), &index, 1, 0)) << engine.m_nErrorCode;
    auto info = kvtest::Shell("timeout 30 tiffinfo " + path);
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("65001"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("second content"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("first"), std::string::npos) << info.out;
}

TEST_F(FacadeSettings, CustomDataGoesToTheSourceAndBackByteEqual) {
    kvtwain::SetScenario({});
    ASSERT_TRUE(engine.OpenSourceManager());
    ASSERT_TRUE(engine.SelectSourceByIndex(0));
    ASSERT_TRUE(engine.OpenSource()) << engine.m_nErrorCode;

    const char* text = "AAEC/4CBgoM=";
    EXPECT_TRUE(engine.SetCustomDSDataEx(reinterpret_cast<const unsigned char*>(text)));
    void* out = nullptr;
    EXPECT_TRUE(engine.GetCustomDSDataEx(&out));
    EXPECT_EQ(TakeText(out), text);

    std::string file = kvtest::TempPath("custom.bin");
    std::vector<unsigned char> bytes = {9, 8, 7, 0, 255, 1};
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_TRUE(engine.SetCustomDSData(file.c_str()));
    std::string back = kvtest::TempPath("custom-back.bin");
    EXPECT_TRUE(engine.GetCustomDSData(back.c_str()));
    EXPECT_EQ(FileBytes(back), bytes);

    EXPECT_FALSE(engine.SetCustomDSData(kvtest::TempPath("missing.bin").c_str()));
    EXPECT_NE(engine.m_nErrorCode, 0);
}

TEST_F(FacadeSettings, LocalCacheSwitchAndBase64Results) {
    EXPECT_FALSE(engine.GetIfAllowLocalCache());
    EXPECT_TRUE(engine.SetIfAllowLocalCache(1));
    EXPECT_TRUE(engine.GetIfAllowLocalCache());
    EXPECT_EQ(engine.GetImageCachingSizeLimit(), 800u);
    EXPECT_TRUE(engine.SetIfAllowLocalCache(0));
    EXPECT_FALSE(engine.GetIfAllowLocalCache());
    EXPECT_EQ(engine.GetImageCachingSizeLimit(), 2048u);

    const unsigned char bytes[] = {1, 2, 3};
    void* out = nullptr;
    engine.SaveBinaryToBase64String(bytes, 3, &out);
    EXPECT_EQ(TakeText(out), "AQID");

    CBase64 encoder;
    EXPECT_FALSE(engine.SaveSelectedImagesToBase64BinaryInner(&encoder));
    EXPECT_EQ(engine.m_nErrorCode, -2005);
    engine.m_hSelectedImagesData = GlobalAlloc(0, 3);
    std::memcpy(engine.m_hSelectedImagesData, "abc", 3);
    engine.m_nSelectedImagesDataSize = 3;
    EXPECT_TRUE(engine.SaveSelectedImagesToBase64BinaryInner(&encoder));
    EXPECT_STREQ(encoder.EncodedMessage(), "YWJj");
    EXPECT_EQ(engine.m_hSelectedImagesData, nullptr);
    CBase64 second;
    EXPECT_FALSE(engine.SaveSelectedImagesToBase64BinaryInner(&second));
    EXPECT_EQ(engine.m_nErrorCode, -2005);
    EXPECT_FALSE(engine.SaveSelectedImagesToBase64BinaryInner(nullptr));
    EXPECT_EQ(engine.m_nErrorCode, -1034);

    engine.SetOCRLanguage("deu");
    EXPECT_STREQ(engine.m_OCRReader.GetOCRLanguage(), "deu");
}

TEST_F(FacadeSettings, AddOnVersionsByTheFirstWordNamed) {
    struct Case {
        const char* request;
        int type;
    };
    const Case cases[] = {
        {"PDF barcode", 3}, {"scrivo ocr", 5},  {"Image Barcode", 0}, {"OCR", 1},
        {"webcam", 4},      {"IMAGE", 2},       {"none", -1},         {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(CBrowserAddOnBase::AddOnTypeOf(c.request), c.type) << c.request;
    EXPECT_EQ(CBrowserAddOnBase::AddOnTypeOf(nullptr), -1);

    char folder[1024] = {};
    CUtil::GetDllPath(folder);
    std::string dir = folder;
    void* out = nullptr;
    engine.GetAddOnVersion("pdf", &out);
    CVersionInfo pdf((dir + "/" + CAddOnBase::DLLNAME[3]).c_str());
    EXPECT_EQ(TakeText(out), pdf.QueryFileVersion());
    EXPECT_NE(std::string(pdf.QueryFileVersion()), "");

    out = nullptr;
    engine.GetAddOnVersion("ocr", &out);
    CVersionInfo folderTime(dir.c_str());
    EXPECT_EQ(TakeText(out), std::string(folderTime.QueryFileVersion()) + "|0");

    out = nullptr;
    engine.GetAddOnVersion("nothing", &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    engine.GetAddOnVersion(nullptr, &out);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
}

TEST_F(FacadeSettings, DrawnPagesOfEachKind) {
    struct Case {
        int kind;
        const char* tool;
        const char* name;
    };
    const Case cases[] = {
        {1, "convert -size 30x20 xc:red", "page.jpg"},
        {2, "convert -size 30x20 xc:red BMP3:", "page.bmp"},
        {3, "convert -size 30x20 xc:red", "page.tif"},
        {4, "convert -size 30x20 xc:red", "page.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> bytes = FileBytes(Made(c.tool, c.name));
        short before = engine.GetHowManyImages();
        engine.LoadPdfPageImage(bytes.data(), static_cast<int64_t>(bytes.size()), c.kind, 0, 0, 0);
        EXPECT_EQ(engine.m_nErrorCode, 0);
        ASSERT_EQ(engine.GetHowManyImages(), before + 1);
        EXPECT_EQ(Header(engine, before).biWidth, 30);
    }
    // A DIB block is taken; one the buffer refuses is freed once, here.
    engine.LoadPdfPageImage(static_cast<unsigned char*>(dibtest::MakeDib(12, 8, 24)), 0, 0, 0, 0, 0);
    EXPECT_EQ(engine.GetHowManyImages(), 5);
    void* refused = GlobalAlloc(GMEM_ZEROINIT_FLAG, 16);
    engine.LoadPdfPageImage(static_cast<unsigned char*>(refused), 16, 0, 0, 0, 0);
    EXPECT_EQ(engine.GetHowManyImages(), 5);

    std::vector<unsigned char> png = FileBytes(kvtest::TempPath("page.png"));
    engine.LoadPdfPageImage(png.data(), static_cast<int64_t>(png.size()), 5, 0, 0, 0);
    EXPECT_EQ(engine.m_nErrorCode, -1110);
    EXPECT_EQ(engine.GetHowManyImages(), 5);
}

TEST_F(FacadeSettings, DrawnPagesTakeTheirResolutionAndRotation) {
    // A US letter page drawn at 150 dpi.
    std::vector<unsigned char> letter = FileBytes(Made("convert -size 1275x1650 xc:white", "letter.png"));
    engine.LoadPdfPageImage(letter.data(), static_cast<int64_t>(letter.size()), 4, 0, 612, 792);
    int x = 0, y = 0;
    ASSERT_TRUE(engine.GetDPI(0, x, y));
    EXPECT_EQ(x, 150);
    EXPECT_EQ(y, 150);

    // Page sizes of 0 keep what the decoder read.
    std::vector<unsigned char> dense =
        FileBytes(Made("convert -size 40x20 xc:white -units PixelsPerInch -density 200", "dense.png"));
    engine.LoadPdfPageImage(dense.data(), static_cast<int64_t>(dense.size()), 4, 0, 0, 0);
    ASSERT_TRUE(engine.GetDPI(1, x, y));
    EXPECT_EQ(x, 200);

    // A half turn in place: the dark corner at the top left goes to the bottom right.
    std::vector<unsigned char> marked =
        FileBytes(Made("convert -size 40x20 xc:white -fill black -draw 'rectangle 0,0 9,4'", "marked.png"));
    engine.LoadPdfPageImage(marked.data(), static_cast<int64_t>(marked.size()), 4, 180, 0, 0);
    ASSERT_EQ(engine.GetHowManyImages(), 3);
    EXPECT_EQ(Header(engine, 2).biWidth, 40);
    EXPECT_EQ(Header(engine, 2).biHeight, 20);
    CCachedImage* image = engine.GetCachedImage(2);
    CImage turned(image->GetLatest());
    image->Return(nullptr, 0);
    // Bitmap rows run bottom-up: row 0 is the bottom of the page.
    EXPECT_EQ(turned.GetPixelColor(39, 0).rgbRed, 0);
    EXPECT_EQ(turned.GetPixelColor(0, 19).rgbRed, 255);
}

TEST_F(FacadeSettings, LoadsRefreshTheViewerOnce) {
    std::string pdf = kvtest::TempPath("three.pdf");
    std::string a = Made("convert -size 60x40 xc:red", "a.png");
    std::string b = Made("convert -size 60x40 xc:green", "b.png");
    std::string c = Made("convert -size 60x40 xc:blue", "c.png");
    auto made = kvtest::Shell("timeout 60 img2pdf " + a + " " + b + " " + c + " -o " + pdf);
    ASSERT_EQ(made.status, 0) << made.out;
    EXPECT_TRUE(engine.ConvertPDFToImage(pdf.c_str(), 100)) << engine.m_nErrorCode;
    EXPECT_EQ(engine.GetHowManyImages(), 3);
    EXPECT_EQ(engine.viewerRefreshes, 1);
    EXPECT_FALSE(engine.ConvertPDFToImage(pdf.c_str(), 0));
    EXPECT_EQ(engine.m_nErrorCode, -1010);
    EXPECT_EQ(engine.viewerRefreshes, 1);

    // A failed load keeps its error; with no page added there is nothing to refresh. (The TIFF
    // reader takes a file whole or not at all: the last page's strip lies past the end.)
    FacadeEngine cut;
    std::string tiff = Made("convert -size 24x16 xc:red xc:green xc:blue -compress none", "three.tif");
    ASSERT_TRUE(PointLastStripPastTheEnd(tiff));
    EXPECT_FALSE(cut.LoadImage(tiff.c_str(), 2));
    EXPECT_NE(cut.m_nErrorCode, 0);
    EXPECT_EQ(cut.GetHowManyImages(), 0);
    EXPECT_EQ(cut.viewerRefreshes, 0);
}

TEST_F(FacadeSettings, AutoCropKeepsTheContent) {
    EXPECT_EQ(engine.m_nAutoCropMethod, 0);
    ASSERT_TRUE(engine.AddImage(PageWithRectangle(600, 400, 200, 100, 400, 300), TaskFromDefault));
    EXPECT_EQ(Header(engine, 0).biWidth, 600);

    engine.SetAutoCropMethod(1);
    EXPECT_EQ(engine.m_nErrorCode, 0);
    ASSERT_TRUE(engine.AddImage(PageWithRectangle(600, 400, 200, 100, 400, 300), TaskFromDefault));
    tagBITMAPINFOHEADER cropped = Header(engine, 1);
    EXPECT_NEAR(cropped.biWidth, 200, 8);
    EXPECT_NEAR(cropped.biHeight, 200, 8);
    CCachedImage* image = engine.GetCachedImage(1);
    CImage content(image->GetLatest());
    image->Return(nullptr, 0);
    EXPECT_EQ(content.GetPixelColor(content.GetWidth() / 2, content.GetHeight() / 2).rgbRed, 0);

    engine.SetAutoCropMethod(2);
    EXPECT_EQ(engine.m_nErrorCode, -1010);
    EXPECT_EQ(engine.m_nAutoCropMethod, 1);
}
