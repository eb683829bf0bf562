// The scanner layer's own rules: source names onto functional units, resolution ranges, unit
// conversion, the Pictures folder, and scan page files (checked with libtiff's tiffinfo).

#include "platform/image/ImageCodecs.h"
#include "platform/image/ImageObject.h"
#include "platform/scanner/PaperSizes.h"
#include "platform/scanner/SaneScanners.h"
#include "platform/scanner/ScanFiles.h"
#include "platform/scanner/ScannerDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

using namespace kv::scanner;

TEST(ScannerLayer, SourceNamesMapOntoUnits) {
    struct Case {
        const char* name;
        FunctionalUnitType type;
        bool duplex;
        bool backOnly;
    };
    for (Case c : {Case{"Flatbed", kUnitFlatbed, false, false}, Case{"Normal", kUnitFlatbed, false, false},
                   Case{"ADF", kUnitDocumentFeeder, false, false},
                   Case{"Automatic Document Feeder", kUnitDocumentFeeder, false, false},
                   Case{"ADF Front", kUnitDocumentFeeder, false, false},
                   Case{"ADF Back", kUnitDocumentFeeder, false, true},
                   Case{"ADF Duplex", kUnitDocumentFeeder, true, false},
                   Case{"Duplex", kUnitDocumentFeeder, true, false},
                   Case{"Transparency Adapter", kUnitPositiveTransparency, false, false},
                   Case{"Negative Film", kUnitNegativeTransparency, false, false}}) {
        SourceClass got = ClassifySource(c.name);
        EXPECT_EQ(got.type, c.type) << c.name;
        EXPECT_EQ(got.duplex, c.duplex) << c.name;
        EXPECT_EQ(got.backOnly, c.backOnly) << c.name;
    }
}

TEST(ScannerLayer, RangesGiveWholeSteps) {
    EXPECT_EQ(ResolutionsFromRange(50, 300, 50), (std::vector<int>{50, 100, 150, 200, 250, 300}));
    EXPECT_EQ(ResolutionsFromRange(75, 100, 0.5), (std::vector<int>{75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87,
                                                                     88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99,
                                                                     100}));
    // Only values on the range's grid: 250 is not one of them.
    EXPECT_EQ(ResolutionsFromRange(100, 250, 100), (std::vector<int>{100, 200}));
    EXPECT_EQ(ResolutionsFromRange(75, 400, 75), (std::vector<int>{75, 150, 225, 300, 375}));
    EXPECT_EQ(ResolutionsFromRange(50, 50, 25), (std::vector<int>{50}));
    EXPECT_EQ(ResolutionsFromRange(1, 1200, 1).size(), 1200u);
    EXPECT_EQ(ResolutionsFromRange(10, 20, 0).size(), 11u);
    // Thinned out on the grid, the first and the last kept.
    std::vector<int> thinned = ResolutionsFromRange(1, 100000, 1, 10);
    EXPECT_LE(thinned.size(), 10u);
    EXPECT_EQ(thinned.front(), 1);
    EXPECT_EQ(thinned.back(), 100000);
    std::vector<int> thinnedSteps = ResolutionsFromRange(100, 100000, 100, 7);
    EXPECT_LE(thinnedSteps.size(), 7u);
    for (int r : thinnedSteps) EXPECT_EQ(r % 100, 0) << r;
    EXPECT_TRUE(ResolutionsFromRange(300, 100, 1).empty());
}

TEST(ScannerLayer, PaperSizesFollowTheSupportedSizeNumbers) {
    struct Case {
        int number;
        double width;
        double height;
    };
    for (Case c : {Case{1, 210, 297}, Case{2, 182, 257}, Case{3, 215.9, 279.4}, Case{4, 215.9, 355.6},
                   Case{6, 250, 353}, Case{9, 279.4, 431.8}, Case{10, 184.15, 266.7}, Case{11, 297, 420},
                   Case{14, 229, 324}, Case{17, 1682, 2378}, Case{25, 26, 37}, Case{29, 176, 250},
                   Case{38, 257, 364}, Case{44, 917, 1297}, Case{51, 28, 40}, Case{52, 139.7, 215.9},
                   Case{53, 55, 90}}) {
        Size2 size;
        ASSERT_TRUE(PaperSizeMm(c.number, &size)) << c.number;
        EXPECT_NEAR(size.width, c.width, 1e-9) << c.number;
        EXPECT_NEAR(size.height, c.height, 1e-9) << c.number;
    }
    int named = 0;
    for (int n = -1; n <= 60; ++n) named += PaperSizeMm(n, nullptr);
    EXPECT_EQ(named, 52); // 1 to 53 without 8
    for (int n : {-1, 8, 55, 100}) EXPECT_FALSE(IsKnownPaperSize(n)) << n;
    for (int n : {kPaperNone, kPaperMaxSize, 1, 53}) EXPECT_TRUE(IsKnownPaperSize(n)) << n;
}

TEST(ScannerLayer, UnitSizesConvertFromMillimetres) {
    UnitDescription d;
    d.physicalSizeMm = {254, 127};
    d.resolution = 100;
    d.supportedResolutions = {100};
    kv::Ref<FunctionalUnit> unit = kv::Ref<FunctionalUnit>::Adopt(new FunctionalUnit(d));
    struct Case {
        MeasurementUnit unit;
        double width;
    };
    for (Case c : {Case{kUnitInches, 10}, Case{kUnitCentimeters, 25.4}, Case{kUnitPicas, 60}, Case{kUnitPoints, 720},
                   Case{kUnitTwips, 14400}, Case{kUnitPixels, 1000}, Case{kUnitMillimeters, 254}}) {
        unit->SetUnit(c.unit);
        EXPECT_NEAR(unit->PhysicalSize().width, c.width, 1e-9) << c.unit;
        EXPECT_NEAR(unit->PhysicalSize().height, c.width / 2, 1e-9) << c.unit;
    }
    unit->SetUnit(kUnitInches);
    EXPECT_FALSE(unit->Snapshot().areaSet);
    unit->SetScanArea({1, 2, 3, 4});
    FunctionalUnit::Settings s = unit->Snapshot();
    EXPECT_TRUE(s.areaSet);
    EXPECT_NEAR(s.areaMm.x, 25.4, 1e-9);
    EXPECT_NEAR(s.areaMm.height, 101.6, 1e-9);
    unit->SetUnit(kUnitCentimeters);
    EXPECT_NEAR(unit->ScanArea().width, 7.62, 1e-9);
    // Duplex only where the unit offers it.
    unit->SetDuplexScanningEnabled(true);
    EXPECT_FALSE(unit->DuplexScanningEnabled());
    EXPECT_FALSE(unit->DocumentLoaded().has_value());
}

class ScanFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::path(KV_BINARY_DIR) / "test-scratch" / ("scanner-layer-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "config");
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

TEST_F(ScanFilesTest, PicturesFolderFollowsUserDirs) {
    EXPECT_EQ(UserPicturesFolder(), (root / "Pictures").string());
    EXPECT_TRUE(std::filesystem::is_directory(root / "Pictures"));
    std::ofstream(root / "config" / "user-dirs.dirs") << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(UserPicturesFolder(), (root / "Bilder").string());
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"" << (root / "abs" / "pics").string() << "\"\n";
    EXPECT_EQ(UserPicturesFolder(), (root / "abs" / "pics").string());
    EXPECT_TRUE(std::filesystem::is_directory(root / "abs" / "pics"));
}

TEST_F(ScanFilesTest, PagesGetNamesOfTheirOwnAndOpenInLibtiff) {
    auto page = kv::image::BitmapRepresentation::Create(40, 20, 3, 8, kv::image::ColourSpace::Rgb, false);
    ASSERT_TRUE(page);
    page->SetSize({40 * 72.0 / 200, 20 * 72.0 / 200});
    ScanTarget target{root.string(), "kovrane_mac_scan_20261221101010001.tiff"};
    std::string p1, p2, p1again, p2again;
    ASSERT_TRUE(WriteScanPage(target, 1, *page, &p1, nullptr));
    ASSERT_TRUE(WriteScanPage(target, 2, *page, &p2, nullptr));
    ASSERT_TRUE(WriteScanPage(target, 1, *page, &p1again, nullptr));
    ASSERT_TRUE(WriteScanPage(target, 2, *page, &p2again, nullptr));
    EXPECT_EQ(p1, (root / "kovrane_mac_scan_20261221101010001.tiff").string());
    EXPECT_EQ(p2, (root / "kovrane_mac_scan_20261221101010001-2.tiff").string());
    EXPECT_EQ(p1again, (root / "kovrane_mac_scan_20261221101010001_2.tiff").string());
    EXPECT_EQ(p2again, (root / "kovrane_mac_scan_20261221101010001-2_2.tiff").string());

    std::string command = "tiffinfo '" + p1 + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << text;
    EXPECT_NE(text.find("Image Width: 40 Image Length: 20"), std::string::npos) << text;
    EXPECT_NE(text.find("Resolution: 200, 200 pixels/inch"), std::string::npos) << text;
    EXPECT_NE(text.find("Samples/Pixel: 3"), std::string::npos) << text;

    std::string why;
    EXPECT_FALSE(WriteScanPage({root.string(), "../escape.tiff"}, 1, *page, nullptr, &why));
    EXPECT_FALSE(WriteScanPage({(root / "missing").string(), "a.tiff"}, 1, *page, nullptr, &why));
    EXPECT_FALSE(std::filesystem::exists(root / "missing"));
}

// Each kind of page a scanner gives.
struct PageKind {
    const char* name;
    int samples, bits;
    kv::image::ColourSpace space;
};
const PageKind kPageKinds[] = {{"colour", 3, 8, kv::image::ColourSpace::Rgb},
                               {"grey", 1, 8, kv::image::ColourSpace::Grey},
                               {"black and white", 1, 1, kv::image::ColourSpace::GreyMinIsWhite}};

// A scan page is written to its file as it goes; the file holds just what the TIFF encoder
// makes of the page in memory, for each kind of page a scanner gives.
TEST_F(ScanFilesTest, APageFileHoldsTheEncodersTiff) {
    for (const PageKind& c : kPageKinds) {
        SCOPED_TRACE(c.name);
        auto page = kv::image::BitmapRepresentation::Create(301, 257, c.samples, c.bits, c.space, false);
        ASSERT_TRUE(page);
        for (size_t i = 0; i < page->DataSize(); ++i) page->Data()[i] = uint8_t(i * 7 + i / 301);
        page->SetSize({301 * 72.0 / 300, 257 * 72.0 / 300});
        std::string path;
        ASSERT_TRUE(WriteScanPage({root.string(), std::string(c.name) + ".tiff"}, 1, *page, &path, nullptr));
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<uint8_t> encoded;
        ASSERT_TRUE(kv::image::EncodeTiff({page.get()}, kv::image::TiffCompression::None, encoded, nullptr));
        EXPECT_EQ(written.size(), encoded.size());
        EXPECT_TRUE(written == encoded);
    }
}

// The scanner layer hands a page on with its file only where a read of the file gives the page
// back as it is: every sample, the layout and the size in points. A resolution that is not a
// whole number of dots per inch is kept in the file only in single precision.
TEST_F(ScanFilesTest, APageHandedOnWithItsFileIsWhatTheFileReadsBackAs) {
    struct Resolution {
        double x, y; // 0: the size left at the pixel size
        bool handedOn;
    } resolutions[] = {{300, 300, true}, {0, 0, true}, {200, 75, true}, {150.5, 150.5, false}, {300, 99.9, false}};
    int file = 0;
    for (const PageKind& k : kPageKinds) {
        for (const Resolution& r : resolutions) {
            SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(r.x) + " x " + std::to_string(r.y));
            auto page = kv::image::BitmapRepresentation::Create(301, 257, k.samples, k.bits, k.space, false);
            ASSERT_TRUE(page);
            for (size_t i = 0; i < page->DataSize(); ++i) page->Data()[i] = uint8_t(i * 7 + i / 301);
            if (r.x > 0) page->SetSize({301 * 72.0 / r.x, 257 * 72.0 / r.y});
            ASSERT_EQ(ScanFileReadsBackAsPage(*page), r.handedOn);
            if (!r.handedOn) continue;
            std::string path;
            ASSERT_TRUE(WriteScanPage({root.string(), std::to_string(++file) + ".tiff"}, 1, *page, &path, nullptr));
            std::string why;
            kv::Ref<kv::image::ImageObject> read = kv::Ref<kv::image::ImageObject>::Adopt(kv::image::ImageObject::FromFile(path, &why));
            ASSERT_TRUE(read) << why;
            ASSERT_EQ(read->Representations().size(), 1u);
            ASSERT_EQ(read->FirstRepresentation()->Kind(), kv::image::RepresentationKind::Bitmap);
            const auto& back = static_cast<const kv::image::BitmapRepresentation&>(*read->FirstRepresentation());
            EXPECT_EQ(back.PixelsWide(), page->PixelsWide());
            EXPECT_EQ(back.PixelsHigh(), page->PixelsHigh());
            EXPECT_EQ(back.SamplesPerPixel(), page->SamplesPerPixel());
            EXPECT_EQ(back.BitsPerSample(), page->BitsPerSample());
            EXPECT_EQ(back.Space(), page->Space());
            EXPECT_EQ(back.HasAlpha(), page->HasAlpha());
            EXPECT_EQ(back.Size().width, page->Size().width);
            EXPECT_EQ(back.Size().height, page->Size().height);
            ASSERT_EQ(back.DataSize(), page->DataSize());
            EXPECT_TRUE(std::equal(back.Data(), back.Data() + back.DataSize(), page->Data()));
        }
    }
}

} // namespace
