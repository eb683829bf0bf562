// The editing, font, skew, pasteboard and blank-page front ends on an engine of this process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "tests/BrowserAddOn/FacadeTestEngine.h"
#include "tests/ImageEditor/DibFixtures.h"
#include "tests/common/TestSupport.h"

namespace {

// A white 24-bit page with a black bar, so that it is neither blank nor uniform.
void* Page(int width, int height, bool withBar) {
    void* dib = dibtest::MakeDib(width, height, 24);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) dibtest::Set24(dib, x, y, 255, 255, 255);
    if (withBar)
        for (int y = height / 3; y < height / 2; ++y)
            for (int x = width / 4; x < width * 3 / 4; ++x) dibtest::Set24(dib, x, y, 0, 0, 0);
    return dib;
}

// The latest version of buffer image index as bytes.
std::vector<uint8_t> ImageBytes(CBrowserAddOnBase& e, short index) {
    unsigned long size = e.CopyImage(index, nullptr);
    std::vector<uint8_t> bytes(size);
    if (size) e.CopyImage(index, bytes.data());
    return bytes;
}

class FacadeEdit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("KOVRANE_WORK_FOLDER", kvtest::TempPath("work").c_str(), 1);
        InitProgramInfo();
    }
    void Add(void* dib) { ASSERT_TRUE(engine.AddImage(dib, TaskFromDefault)) << engine.m_nErrorCode; }

    FacadeEngine engine;
};

} // namespace

TEST_F(FacadeEdit, EditorCodesMapToEngineCodes) {
    Add(Page(40, 30, true));
    struct Case {
        const char* what;
        std::function<bool()> edit;
        int32_t code;
    };
    const Case cases[] = {
        {"index past the buffer", [&] { return engine.RotateLeft(3); }, -1033},
        {"negative index", [&] { return engine.Mirror(-1); }, -1033},
        {"bit depth the editor does not know", [&] { return engine.ChangeBitDepth(0, 3, 0); }, -1034},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.m_nErrorCode = 0;
        EXPECT_FALSE(c.edit());
        EXPECT_EQ(engine.m_nErrorCode, c.code);
    }

    // An edit while another one holds the edit copy is refused as cancelled.
    CCachedImage* image = engine.GetCachedImage(0);
    ASSERT_NE(image, nullptr);
    void* lent = image->GetforEdit();
    ASSERT_NE(lent, nullptr);
    EXPECT_FALSE(engine.Flip(0));
    EXPECT_EQ(engine.m_nErrorCode, -1032);
    image->Return(lent, 0);
    EXPECT_TRUE(engine.Flip(0));
    EXPECT_EQ(engine.m_nErrorCode, 0);
}

TEST_F(FacadeEdit, ReadingFrontEnds) {
    Add(Page(40, 30, true));
    EXPECT_EQ(engine.GetImageSize(7, 10, 10), -1);
    EXPECT_EQ(engine.m_nErrorCode, -1033);
    EXPECT_GT(engine.GetImageSize(0, 80, 60), engine.GetImageSize(0, 40, 30));
    int x = 0, y = 0;
    EXPECT_TRUE(engine.SetDPI(0, 150, 200, 0, 0));
    EXPECT_TRUE(engine.GetDPI(0, x, y));
    EXPECT_EQ(x, 150);
    EXPECT_EQ(y, 200);

    // No rectangle reaches the pasteboard here; the image stays as it was.
    std::vector<uint8_t> before = ImageBytes(engine, 0);
    EXPECT_FALSE(engine.CropToClipboard(0, 0, 0, 10, 10));
    EXPECT_EQ(ImageBytes(engine, 0), before);

    EXPECT_TRUE(engine.OverlayRectangle(0, 0, 0, 5, 5, 0xFF, 0));
    EXPECT_FALSE(engine.OverlayRectangle(0, 0, 0, 5, 5, 0xFF, 0.5f));
    EXPECT_EQ(engine.m_nErrorCode, -1033);
}

TEST_F(FacadeEdit, RotateByZeroStillStoresTheImage) {
    Add(Page(40, 30, true));
    std::vector<uint8_t> before = ImageBytes(engine, 0);
    engine.changeKinds.clear();
    // The image model answers a turn by a whole number of full turns with false and code 0;
    // the editor still runs and tells the page the image was touched.
    EXPECT_FALSE(engine.RotateEx(0, 0.0f, 1, 0));
    EXPECT_EQ(engine.m_nErrorCode, 0);
    ASSERT_FALSE(engine.changeKinds.empty());
    EXPECT_EQ(engine.changeKinds.back(), BitmapChangedContent);
    EXPECT_EQ(ImageBytes(engine, 0), before);
    // The fill colour reaches the corners a free angle opens.
    engine.m_crBackgroundFillColor = 0x000000FF;
    EXPECT_TRUE(engine.RotateEx(0, 30.0f, 1, 0));
    CImage rotated(engine.GetCachedImage(0)->GetLatest());
    engine.GetCachedImage(0)->Return(nullptr, 0);
    tagRGBQUAD corner = rotated.GetPixelColor(0, 0);
    EXPECT_EQ(corner.rgbRed, 255);
    EXPECT_EQ(corner.rgbBlue, 0);
}

TEST_F(FacadeEdit, FontsMustNameAnInstalledFace) {
    Add(Page(120, 40, false));
    Add(Page(120, 40, false));
    std::vector<uint8_t> white = ImageBytes(engine, 0);
    // The all-zero record draws the default face at the default size.
    EXPECT_TRUE(engine.AddText(0, 5, 5, "Kv", 0, 0xFFFFFF, 1, 0));
    ASSERT_TRUE(engine.CreateTextFont(12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "DejaVu Sans"));
    EXPECT_TRUE(engine.AddText(1, 5, 5, "Kv", 0, 0xFFFFFF, 1, 0));
    EXPECT_NE(ImageBytes(engine, 0), white);
    EXPECT_EQ(ImageBytes(engine, 0), ImageBytes(engine, 1));

    tagLOGFONT kept = engine.m_TextFont;
    for (const char* face : {"NoSuchFace", ""}) {
        SCOPED_TRACE(face);
        EXPECT_FALSE(engine.CreateTextFont(20, 0, 0, 0, 700, 1, 0, 0, 0, 0, 0, 0, 0, face));
        EXPECT_EQ(engine.m_nErrorCode, -1034);
        EXPECT_EQ(std::memcmp(&engine.m_TextFont, &kept, sizeof kept), 0);
    }
}

TEST_F(FacadeEdit, SkewOfAPageTurnedByImageMagick) {
    std::string straight = kvtest::TempPath("lines.png");
    std::string turned = kvtest::TempPath("turned.ppm");
    std::string draw = "timeout 60 convert -size 800x600 xc:white -fill black";
    for (int y = 60; y < 560; y += 40) draw += " -draw 'rectangle 80," + std::to_string(y) + " 720," + std::to_string(y + 6) + "'";
    ASSERT_EQ(kvtest::Shell(draw + " " + straight).status, 0);
    auto rotated = kvtest::Shell("timeout 60 convert " + straight + " -background white -rotate 3 " + turned);
    ASSERT_EQ(rotated.status, 0) << rotated.out;
    void* dib = dibtest::ReadPnm(turned);
    ASSERT_NE(dib, nullptr);
    Add(dib);
    double angle = engine.GetSkewAngle(0, 0, 0, -1, -1);
    // ImageMagick turns clockwise: the lines fall to the right.
    EXPECT_NEAR(angle, -3.0, 0.2);
    EXPECT_EQ(engine.GetSkewAngle(4, 0, 0, -1, -1), 0);
    EXPECT_EQ(engine.m_nErrorCode, -1033);
}

TEST_F(FacadeEdit, PasteboardFrontEnds) {
    Add(Page(30, 20, true));
    Add(Page(30, 20, false));
    EXPECT_TRUE(engine.CopyToClipboard(short{0}));
    EXPECT_TRUE(engine.LoadDibFromClipboard());
    ASSERT_EQ(engine.GetHowManyImages(), 3);
    EXPECT_EQ(engine.GetCurrentImageIndex(), 2);
    EXPECT_TRUE(engine.CutToClipboard(1));
    EXPECT_EQ(engine.GetHowManyImages(), 2);
    EXPECT_FALSE(engine.CopyToClipboard(short{5}));
    EXPECT_EQ(engine.m_nErrorCode, -1033);

    void* copy = engine.CopyDIB(engine.GetCachedImage(0)->GetLatest());
    engine.GetCachedImage(0)->Return(nullptr, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(engine.CopyToClipboard(copy));
    GlobalFree(copy);
    EXPECT_EQ(engine.CopyDIB(nullptr), nullptr);
    EXPECT_EQ(engine.m_nErrorCode, 0);

    // A board that cannot be written: the image stays.
    std::string board = g_work_path + "pasteboard";
    std::filesystem::remove_all(board);
    std::ofstream(board) << "not a folder";
    EXPECT_FALSE(engine.CutToClipboard(0));
    EXPECT_EQ(engine.GetHowManyImages(), 2);
    std::filesystem::remove(board);
}

TEST_F(FacadeEdit, BlankCheckOfAWhitePageAndOfAPageWithInk) {
    Add(Page(200, 260, false));
    Add(Page(200, 260, true));
    engine.m_nCurOperation = static_cast<Plugin::EnumIdentifier>(344);
    engine.m_bShowProgressBar = 1;
    double unused = 0;

    EXPECT_EQ(engine.IsBlankImageEx(0, 0, 0, -1, -1, 0, 0), 1);
    EXPECT_EQ(engine.m_nErrorCode, 0);
    EXPECT_LT(engine.m_dBlankImageCurrentStdDev, 0.5);
    EXPECT_EQ(engine.m_bShowProgressBar, 1);
    ASSERT_EQ(engine.reports.size(), 3u);
    EXPECT_EQ(engine.reports[0], "before 344 IsBlankImage");
    EXPECT_EQ(engine.reports[1], "after 344 IsBlankImage 0 Successful.");
    EXPECT_EQ(engine.reports[2], "after-ex 0 0 Successful. (null) 9 1 0 (null) (null) (null)");

    engine.reports.clear();
    EXPECT_EQ(engine.IsBlankImageEx(1, 0, 0, -1, -1, 0, 1), 0);
    EXPECT_GT(engine.m_dBlankImageCurrentStdDev, 1.0);
    ASSERT_EQ(engine.reports.size(), 3u);
    EXPECT_EQ(engine.reports[2].rfind("after-ex 0 0 Successful. (null) 9 0 ", 0), 0u) << engine.reports[2];

    // A deviation limit of 0 leaves only a deviation of exactly 0 blank.
    EXPECT_EQ(engine.IsBlankImageEx(0, 0, 0, -1, -1, 0, 1, 128, 0.0f, unused), 1);
    EXPECT_EQ(engine.m_dBlankImageCurrentStdDev, 0);
    EXPECT_EQ(engine.IsBlankImageEx(1, 0, 0, -1, -1, 0, 1, 128, 0.0f, unused), 0);

    // Failures: a bad index stops before the job; index -1 runs it without an image.
    engine.reports.clear();
    EXPECT_EQ(engine.IsBlankImageEx(9, 0, 0, -1, -1, 0, 0), 0);
    EXPECT_EQ(engine.m_nErrorCode, -1033);
    EXPECT_TRUE(engine.reports.empty());
    EXPECT_EQ(engine.IsBlankImageEx(-1, 0, 0, -1, -1, 0, 0), 0);
    EXPECT_NE(engine.m_nErrorCode, 0);
    EXPECT_EQ(engine.reports.size(), 3u);
    EXPECT_EQ(engine.m_bShowProgressBar, 1);
}
