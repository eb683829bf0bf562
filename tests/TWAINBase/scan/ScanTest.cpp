// Scans end to end against the virtual scanner in this process: choosing and opening a source,
// the three transfer modes with their events and pixels, barcodes, cancels, the source's close
// request and the modal path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"
#include "TWAINBase/TwainBase.h"
#include "platform/image/ImageObject.h"
#include "platform/memory/MemoryRegistry.h"
#include "platform/runloop/MainThreadTest.h"
#include "platform/twain/VirtualScanner.h"

namespace {

namespace fs = std::filesystem;
using kv::image::BitmapRepresentation;
using kv::image::ImageObject;

const char* const kScanner = "Kovrane Virtual Scanner";

// Records the events in order and keeps what it was handed.
class ScanEngine : public CTwainBase {
public:
    ~ScanEngine() override {
        CloseSourceIfOpened();
        for (void* image : images) {
            if (kvmem::KindOf(image) != kvmem::BlockKind::None)
                GlobalFree(image);
            else
                static_cast<ImageObject*>(image)->Release();
        }
    }
    void OnPreAllTransfers() override { Note("PreAll"); }
    void OnPreTransfer() override { Note("Pre"); }
    void OnBitmapAcquired(void* image, EnumTaskFrom) override {
        Note("Bitmap");
        images.push_back(image);
        if (cancelAtImage == images.size()) CancelAllPendingXfers();
    }
    void OnPostTransfer() override {
        Note("Post");
        if (afterImage) afterImage();
    }
    void OnTransferCancelled() override { Note("Cancelled"); }
    void OnTransferError() override { Note("Error"); }
    void OnPostAllTransfers() override { Note("PostAll"); }
    void OnSourceUIClose() override { Note("SourceUIClose"); }

    bool Saw(const std::string& event) {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& e : events)
            if (e == event) return true;
        return false;
    }
    bool Set(uint16_t cap, double value) {
        if (!CapSetName(cap) || !CapSetType(TWON_ONEVALUE)) return false;
        m_dValue = value;
        return CapSet();
    }

    std::mutex lock;
    std::vector<std::string> events;
    std::vector<void*> images;
    size_t cancelAtImage = 0;
    std::function<void()> afterImage;

private:
    void Note(const char* event) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
};

std::vector<std::string> ThreePages(bool withImages) {
    std::vector<std::string> order{"PreAll"};
    for (int page = 0; page < 3; ++page) {
        order.push_back("Pre");
        if (withImages) order.push_back("Bitmap");
        order.push_back("Post");
    }
    order.push_back("PostAll");
    return order;
}

class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("kvscan-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        setenv("KV_TWAIN_DEFAULT_SOURCE", (folder_ / "default-source").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        setenv("HOME", folder_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        Use(kvtwain::Scenario{});
    }
    void TearDown() override {
        engine.reset();
        kv::runloop::RunFor(0.0);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

    void Use(const kvtwain::Scenario& scenario) {
        engine.reset();
        kvtwain::SetScenario(scenario);
        engine = std::make_unique<ScanEngine>();
    }

    // A scan through the event route: the images are taken inside the enable.
    void ModalScan(const std::function<void()>& setup = nullptr) {
        kv::runloop::RunWhileMainThreadPumps([&] {
            ASSERT_TRUE(engine->OpenSource()) << engine->m_nErrorCode;
            if (setup) setup();
            engine->m_bIfShowUI = 0;
            engine->m_bIfModalUI = 1;
            engine->EnableSource();
        });
        EXPECT_EQ(kvtwain::ThreadBreaches(), 0u);
    }

    std::vector<kvtwain::JournalEntry> Calls() const {
        std::vector<kvtwain::JournalEntry> calls;
        for (const auto& e : kvtwain::Journal())
            if (!e.toApplication && e.dat != DAT_STATUS) calls.push_back(e);
        return calls;
    }
    size_t Count(uint16_t dat, uint16_t msg) const {
        size_t n = 0;
        for (const auto& e : Calls()) n += e.dat == dat && e.msg == msg;
        return n;
    }

    fs::path folder_;
    std::unique_ptr<ScanEngine> engine;
};

void ExpectPattern(const BitmapRepresentation& page, int number) {
    int wrong = 0;
    for (int y = 0; y < page.PixelsHigh(); ++y)
        for (int x = 0; x < page.PixelsWide(); ++x) {
            uint8_t rgba[4];
            page.Rgba(x, y, rgba);
            kvtwain::Rgb want = kvtwain::PatternColour(number, x, y);
            wrong += rgba[0] != want.r || rgba[1] != want.g || rgba[2] != want.b;
        }
    EXPECT_EQ(wrong, 0) << "page " << number;
}

const BitmapRepresentation* BitmapOf(const ImageObject* image) {
    auto* first = image ? image->FirstRepresentation() : nullptr;
    return first && first->Kind() == kv::image::RepresentationKind::Bitmap
               ? static_cast<const BitmapRepresentation*>(first)
               : nullptr;
}

} // namespace

TEST_F(Scan, OpeningASourceRegistersAppliesTheModeAndAsksForExtendedInfo) {
    kv::runloop::RunWhileMainThreadPumps([&] {
        ASSERT_TRUE(engine->OpenSource());
        EXPECT_EQ(engine->m_nErrorCode, 0);
        EXPECT_EQ(engine->m_bExtImageInfoSupported, 1);
        // Nothing more to do on an open source; nothing to close or disable on a closed one.
        EXPECT_FALSE(engine->OpenSource());
        EXPECT_EQ(engine->m_nErrorCode, 0);
        EXPECT_TRUE(engine->DisableSource());
        EXPECT_TRUE(engine->CloseSource());
        EXPECT_FALSE(engine->CloseSource());
        EXPECT_EQ(engine->m_nErrorCode, 0);
    });
    const std::vector<std::pair<uint16_t, uint16_t>> opening{
        {DAT_PARENT, MSG_OPENDSM},        {DAT_IDENTITY, MSG_GETFIRST},   {DAT_IDENTITY, MSG_GETNEXT},
        {DAT_CALLBACK, MSG_REGISTER_CALLBACK}, {DAT_IDENTITY, MSG_OPENDS}, {DAT_CAPABILITY, MSG_SET},
        {DAT_CAPABILITY, MSG_QUERYSUPPORT}, {DAT_IDENTITY, MSG_CLOSEDS}};
    auto calls = Calls();
    ASSERT_EQ(calls.size(), opening.size());
    for (size_t i = 0; i < opening.size(); ++i) {
        EXPECT_EQ(calls[i].dat, opening[i].first) << i;
        EXPECT_EQ(calls[i].msg, opening[i].second) << i;
    }
    EXPECT_EQ(calls[5].cap, ICAP_XFERMECH);
    EXPECT_EQ(calls[6].cap, ICAP_EXTIMAGEINFO);
}

TEST_F(Scan, SourceListSelectionAndDefault) {
    kvtwain::Scenario many;
    many.sources.clear();
    for (int i = 0; i < 130; ++i) many.sources.push_back({"Maker", "Family", "Scanner " + std::to_string(i)});
    Use(many);
    kv::runloop::RunWhileMainThreadPumps([&] {
        EXPECT_EQ(engine->GetDataSourceCount(), 128);
        EXPECT_STREQ(engine->GetDataSourceName(0), "Scanner 0");
        EXPECT_STREQ(engine->m_SourceList[127].Manufacturer, "Maker");
        EXPECT_STREQ(engine->GetDataSourceName(128), "");
        EXPECT_STREQ(engine->GetDataSourceName(-1), "");

        ASSERT_TRUE(engine->SelectSourceByIndex(5));
        EXPECT_STREQ(engine->m_SourceId.ProductName, "Scanner 5");
        for (int bad : {-1, 128}) {
            EXPECT_FALSE(engine->SelectSourceByIndex(bad));
            EXPECT_EQ(engine->m_nErrorCode, -1033);
            EXPECT_EQ(engine->m_nSourceIndex, 5);
        }
        ASSERT_TRUE(engine->GetDefaultSourceName());
        EXPECT_STREQ(engine->m_DefaultSourceId.ProductName, "Scanner 5");
        ASSERT_TRUE(engine->OpenSource());
        EXPECT_EQ(kvtwain::SourceState("Scanner 5"), 4);
        // Enabling twice leaves the second as a no-op.
        engine->m_bIfModalUI = 0;
        ASSERT_TRUE(engine->EnableSourceUI());
        EXPECT_TRUE(engine->EnableSource());
        EXPECT_EQ(engine->m_nErrorCode, -1004);
    });
}

TEST_F(Scan, SelectingFromAnEmptyListShowsNoWindow) {
    kvtwain::Scenario none;
    none.sources.clear();
    Use(none);
    kv::runloop::RunWhileMainThreadPumps([&] { EXPECT_TRUE(engine->SelectSource()); });
    EXPECT_EQ(Count(DAT_IDENTITY, MSG_USERSELECT), 0u);

    kvtwain::Scenario two;
    two.sources.push_back({"Maker", "Family", "Second"});
    two.userSelectIndex = 1;
    Use(two);
    kv::runloop::RunWhileMainThreadPumps([&] { EXPECT_TRUE(engine->SelectSource()); });
    EXPECT_STREQ(engine->m_SourceId.ProductName, "Second");
}

TEST_F(Scan, ThreePagesInEachModeRaiseTheEventsInOrder) {
    ModalScan();
    EXPECT_EQ(engine->events, ThreePages(true));
    ASSERT_EQ(engine->images.size(), 3u);
    for (int page = 1; page <= 3; ++page) {
        const BitmapRepresentation* bitmap = BitmapOf(static_cast<ImageObject*>(engine->images[page - 1]));
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->PixelsWide(), 200);
        EXPECT_EQ(bitmap->PixelsHigh(), 150);
        ExpectPattern(*bitmap, page);
    }

    Use(kvtwain::Scenario{});
    ModalScan([&] { ASSERT_TRUE(engine->Set(ICAP_XFERMECH, TWSX_MEMORY)); });
    EXPECT_EQ(engine->events, ThreePages(true));
    ASSERT_EQ(engine->images.size(), 3u);
    for (int page = 1; page <= 3; ++page) {
        auto* dib = static_cast<unsigned char*>(GlobalLock(engine->images[page - 1]));
        ASSERT_NE(dib, nullptr);
        tagBITMAPINFOHEADER header;
        std::memcpy(&header, dib, sizeof header);
        ASSERT_EQ(header.biBitCount, 24);
        const int stride = (header.biWidth * 3 + 3) / 4 * 4;
        int wrong = 0;
        for (int y = 0; y < header.biHeight; ++y)
            for (int x = 0; x < header.biWidth; ++x) {
                const unsigned char* p = dib + 40 + (header.biHeight - 1 - y) * stride + 3 * x;
                kvtwain::Rgb want = kvtwain::PatternColour(page, x, y);
                wrong += p[0] != want.b || p[1] != want.g || p[2] != want.r;
            }
        EXPECT_EQ(wrong, 0) << "page " << page;
        GlobalUnlock(engine->images[page - 1]);
    }
}

TEST_F(Scan, FileModeSurvivesAReopenAndWritesAtTheSetPath) {
    const std::string target = (folder_ / "scan.tif").string();
    std::vector<int> pagesMatching;
    kv::runloop::RunWhileMainThreadPumps([&] {
        ASSERT_TRUE(engine->OpenSource());
        ASSERT_TRUE(engine->SetTransferMode(1));
        EXPECT_EQ(engine->m_nTransferMode, TWSX_FILE2);
        ASSERT_TRUE(engine->SetFileXferInfo(target.c_str(), TWFF_TIFF));
        ASSERT_TRUE(engine->CloseSource());
        engine->afterImage = [&] {
            ImageObject* file = ImageObject::FromFile(target);
            const BitmapRepresentation* bitmap = BitmapOf(file);
            int page = static_cast<int>(pagesMatching.size()) + 1;
            if (bitmap) ExpectPattern(*bitmap, page);
            pagesMatching.push_back(bitmap ? page : 0);
            if (file) file->Release();
        };
        engine->m_bIfShowUI = 0;
        engine->EnableSource();
    });
    EXPECT_EQ(engine->events, ThreePages(false));
    EXPECT_EQ(pagesMatching, (std::vector<int>{1, 2, 3}));
    // The reopened source was put back into file mode.
    size_t modeSets = 0;
    for (const auto& e : Calls()) modeSets += e.dat == DAT_CAPABILITY && e.msg == MSG_SET && e.cap == ICAP_XFERMECH;
    EXPECT_EQ(modeSets, 3u);
}

TEST_F(Scan, FileSetupRefusesLongNamesAndUnknownFormats) {
    EXPECT_EQ(std::string(engine->m_SetupFileXfer.FileName), (folder_ / "data" / "ArvoTwain.jpg").string());
    // The data folder did not exist before the engine was made: the default target is usable.
    EXPECT_TRUE(fs::is_directory(folder_ / "data"));
    EXPECT_FALSE(engine->SetFileXferInfo(std::string(255, 'a').c_str(), TWFF_TIFF));
    EXPECT_EQ(engine->m_nErrorCode, -1034);
    EXPECT_FALSE(engine->SetFileXferInfo("/tmp/x.tif", 10));
    EXPECT_EQ(engine->m_nErrorCode, -1034);
    // A data folder whose target would not fit the setup gives no target at all.
    setenv("XDG_DATA_HOME", ("/" + std::string(250, 'd')).c_str(), 1);
    ScanEngine deep;
    EXPECT_STREQ(deep.m_SetupFileXfer.FileName, "");
}

// A setup the source refuses leaves the one before it; a file setup that fails at transfer
// time ends the batch as a failed transfer and leaves a source that disables and closes.
TEST_F(Scan, ARefusedFileSetupIsNotKeptAndAFailedOneEndsTheBatch) {
    kvtwain::Scenario scenario;
    // The third file setup (the one the transfer sends) fails.
    scenario.faults.push_back(
        kvtwain::Fault{DG_CONTROL, DAT_SETUPFILEXFER2, MSG_SET, TWRC_FAILURE, TWCC_OPERATIONERROR, false, 2, 1});
    Use(scenario);
    const std::string target = (folder_ / "scan.tif").string();
    ModalScan([&] {
        ASSERT_TRUE(engine->SetTransferMode(1));
        ASSERT_TRUE(engine->SetFileXferInfo(target.c_str(), TWFF_TIFF));
        // The virtual scanner writes TIFF and JPEG files only.
        EXPECT_FALSE(engine->SetFileXferInfo((folder_ / "scan.png").c_str(), TWFF_PNG));
        EXPECT_EQ(engine->m_nErrorCode, -(1000 + TWCC_BADVALUE));
        EXPECT_STREQ(engine->m_SetupFileXfer.FileName, target.c_str());
        EXPECT_EQ(engine->m_SetupFileXfer.Format, TWFF_TIFF);
    });
    EXPECT_EQ(engine->events, (std::vector<std::string>{"Error", "PostAll"}));
    EXPECT_EQ(Count(DAT_PENDINGXFERS, MSG_RESET), 1u);
    EXPECT_FALSE(fs::exists(target));
    kv::runloop::RunWhileMainThreadPumps([&] {
        EXPECT_TRUE(engine->DisableSource()) << engine->m_nErrorCode;
        EXPECT_TRUE(engine->CloseSource()) << engine->m_nErrorCode;
    });
    EXPECT_EQ(kvtwain::SourceState(kScanner), 0);
    EXPECT_EQ(engine->m_nTransferState.load(), 1);
}

TEST_F(Scan, MemoryScansGiveDibsWithResolutionRowOrderAndPalette) {
    const struct {
        const char* what;
        uint16_t pixelType;
        uint16_t flavor;
        uint16_t units;
        double resolution;
        int32_t ppm;
        int bits;
    } cases[] = {
        {"colour, 300 dpi", TWPT_RGB, TWPF_CHOCOLATE, TWUN_INCHES, 300, 11811, 24},
        {"grey, 100 dpi", TWPT_GRAY, TWPF_CHOCOLATE, TWUN_INCHES, 100, 3937, 8},
        {"black and white vanilla, 100 per cm", TWPT_BW, TWPF_VANILLA, TWUN_CENTIMETERS, 100, 10000, 1},
        {"black and white chocolate, 75 dpi", TWPT_BW, TWPF_CHOCOLATE, TWUN_INCHES, 75, 2952, 1},
    };
    for (const auto& c : cases) {
        kvtwain::Scenario one;
        one.pages = 1;
        Use(one);
        ModalScan([&] {
            ASSERT_TRUE(engine->Set(ICAP_XFERMECH, TWSX_MEMORY));
            ASSERT_TRUE(engine->Set(ICAP_PIXELTYPE, c.pixelType));
            ASSERT_TRUE(engine->Set(ICAP_PIXELFLAVOR, c.flavor));
            ASSERT_TRUE(engine->Set(ICAP_UNITS, c.units));
            ASSERT_TRUE(engine->Set(ICAP_XRESOLUTION, c.resolution));
            ASSERT_TRUE(engine->Set(ICAP_YRESOLUTION, c.resolution));
        });
        ASSERT_EQ(engine->images.size(), 1u) << c.what;
        auto* dib = static_cast<unsigned char*>(GlobalLock(engine->images[0]));
        tagBITMAPINFOHEADER h;
        std::memcpy(&h, dib, sizeof h);
        EXPECT_EQ(h.biBitCount, c.bits) << c.what;
        EXPECT_EQ(h.biXPelsPerMeter, c.ppm) << c.what;
        EXPECT_EQ(h.biYPelsPerMeter, c.ppm) << c.what;
        EXPECT_GT(h.biHeight, 0) << c.what;
        const uint32_t colours = c.bits == 24 ? 0 : 1u << c.bits;
        EXPECT_EQ(h.biClrUsed, colours) << c.what;
        auto* palette = reinterpret_cast<tagRGBQUAD*>(dib + 40);
        const unsigned char* rows = dib + 40 + 4 * colours;
        const int stride = (h.biWidth * c.bits + 31) / 32 * 4;
        int wrong = 0;
        for (int y = 0; y < h.biHeight; ++y) {
            const unsigned char* row = rows + (h.biHeight - 1 - y) * stride;
            for (int x = 0; x < h.biWidth; ++x) {
                if (c.bits == 24) {
                    kvtwain::Rgb want = kvtwain::PatternColour(1, x, y);
                    wrong += row[3 * x] != want.b || row[3 * x + 1] != want.g || row[3 * x + 2] != want.r;
                } else if (c.bits == 8) {
                    const tagRGBQUAD& shown = palette[row[x]];
                    uint8_t want = kvtwain::PatternGrey(1, x, y);
                    wrong += shown.rgbRed != want || shown.rgbGreen != want || shown.rgbBlue != want;
                } else {
                    const tagRGBQUAD& shown = palette[(row[x / 8] >> (7 - x % 8)) & 1];
                    uint8_t want = kvtwain::PatternInk(1, x, y) ? 0 : 255;
                    wrong += shown.rgbRed != want || shown.rgbGreen != want || shown.rgbBlue != want;
                }
            }
        }
        EXPECT_EQ(wrong, 0) << c.what;
        if (c.bits == 1) {
            const bool vanilla = c.flavor == TWPF_VANILLA;
            EXPECT_EQ(palette[0].rgbRed, vanilla ? 255 : 0) << c.what;
            EXPECT_EQ(palette[1].rgbRed, vanilla ? 0 : 255) << c.what;
        }
        GlobalUnlock(engine->images[0]);
    }
}

TEST_F(Scan, TwoBarcodesFillTheListsAndTexts) {
    kvtwain::Scenario one;
    one.pages = 1;
    one.barcodes = {{{2, 10, 20, 90, 0, "ABC-123"}, {9, 30, 40, 80, 90, "HELLO"}}};
    Use(one);
    ModalScan();
    ASSERT_EQ(engine->m_nBarcodeCount, 2);
    const std::vector<std::vector<int32_t>> lists{{10, 30}, {20, 40}, {2, 9}, {90, 80}, {0, 90}, {7, 5}};
    for (int list = 0; list < CTwainBase::kBarcodeLists; ++list) {
        const auto& got = engine->m_BarcodeInfo[list];
        ASSERT_EQ(got.m_nCount, 2) << list;
        EXPECT_EQ(std::vector<int32_t>(got.m_pValues, got.m_pValues + 2), lists[list]) << list;
    }
    ASSERT_NE(engine->m_pBarcodeText, nullptr);
    EXPECT_STREQ(engine->m_pBarcodeText, "ABC-123");
    EXPECT_STREQ(engine->m_pBarcodeText + 1024, "HELLO");
}

TEST_F(Scan, ACancelDuringPageTwoStopsBeforePageThreeAndTheSourceStillCloses) {
    engine->cancelAtImage = 2;
    ModalScan();
    EXPECT_EQ(engine->events, (std::vector<std::string>{"PreAll", "Pre", "Bitmap", "Post", "Pre", "Bitmap", "Post",
                                                        "Pre", "PostAll"}));
    EXPECT_EQ(Count(DAT_PENDINGXFERS, MSG_RESET), 1u);
    kv::runloop::RunWhileMainThreadPumps([&] {
        EXPECT_TRUE(engine->DisableSource()) << engine->m_nErrorCode;
        EXPECT_TRUE(engine->CloseSource()) << engine->m_nErrorCode;
    });
    EXPECT_EQ(kvtwain::SourceState(kScanner), 0);
    EXPECT_EQ(engine->m_nTransferState.load(), 1);
}

TEST_F(Scan, APageTheSourceCancelsIsReportedAndTheBatchGoesOn) {
    kvtwain::Scenario scenario;
    scenario.cancelAtPage = 2;
    Use(scenario);
    ModalScan();
    EXPECT_EQ(engine->events, (std::vector<std::string>{"PreAll", "Pre", "Bitmap", "Post", "Pre", "Cancelled", "Pre",
                                                        "Bitmap", "Post", "PostAll"}));
}

TEST_F(Scan, TheModalPathTakesTheImagesAndClosesOnTheSourcesRequest) {
    kvtwain::Scenario scenario;
    scenario.pages = 2;
    scenario.closeRequestAfterTransfers = true;
    Use(scenario);
    ModalScan();
    EXPECT_EQ(engine->events,
              (std::vector<std::string>{"PreAll", "Pre", "Bitmap", "Post", "Pre", "Bitmap", "Post", "PostAll"}));
    EXPECT_EQ(engine->m_bSourceOpen, 0);
    EXPECT_EQ(kvtwain::SourceState(kScanner), 0);
    std::vector<uint16_t> control;
    for (const auto& e : Calls())
        if (e.dat == DAT_USERINTERFACE || e.dat == DAT_EVENT || (e.dat == DAT_IDENTITY && e.msg == MSG_CLOSEDS))
            control.push_back(e.msg);
    EXPECT_EQ(control, (std::vector<uint16_t>{MSG_ENABLEDS, MSG_PROCESSEVENT, MSG_PROCESSEVENT, MSG_DISABLEDS,
                                              MSG_CLOSEDS}));
}

TEST_F(Scan, TheSourcesPostedRequestsRunOnTheMainThread) {
    kvtwain::Scenario scenario;
    scenario.route = kvtwain::Route::Callback;
    Use(scenario);
    const auto limit = std::chrono::seconds(20);
    ASSERT_TRUE(engine->OpenSource());
    engine->m_bIfModalUI = 0;
    engine->m_bIfShowUI = 1;
    ASSERT_TRUE(engine->EnableSource());
    ASSERT_TRUE(kvtwain::IsWindowShown());
    ASSERT_TRUE(kvtwain::PressWindowButton("scan"));
    ASSERT_TRUE(kv::runloop::RunUntil([&] { return engine->Saw("PostAll"); }, limit));
    EXPECT_EQ(engine->events, ThreePages(true));
    ASSERT_TRUE(kvtwain::RequestClose());
    ASSERT_TRUE(kv::runloop::RunUntil([&] { return engine->Saw("SourceUIClose"); }, limit));
    EXPECT_EQ(kvtwain::SourceState(kScanner), 0);
    EXPECT_EQ(engine->m_bSourceOpen, 0);

    // The settings window alone: its OK closes the source the same way.
    engine->events.clear();
    ASSERT_TRUE(engine->EnableSourceUI());
    EXPECT_EQ(Count(DAT_USERINTERFACE, MSG_ENABLEDSUIONLY), 1u);
    ASSERT_TRUE(kvtwain::PressWindowButton("scan"));
    ASSERT_TRUE(kv::runloop::RunUntil([&] { return engine->Saw("SourceUIClose"); }, limit));
    EXPECT_EQ(engine->events, (std::vector<std::string>{"SourceUIClose"}));
    EXPECT_EQ(kvtwain::SourceState(kScanner), 0);
}

TEST_F(Scan, TheRawNativeDumpNeedsTheDebugLevel) {
    int savedSwitch = g_enumLogLevel;
    std::string savedFile = g_log_file;
    g_log_file = (folder_ / "brs.log").string();
    g_enumLogLevel = 1;
    auto dumps = [&] {
        size_t n = 0;
        std::error_code ignored;
        if (fs::exists(folder_ / "Pictures"))
            for (const auto& entry : fs::directory_iterator(folder_ / "Pictures", ignored))
                n += entry.path().extension() == ".pict";
        return n;
    };
    kvtwain::Scenario one;
    one.pages = 1;
    Use(one);
    ChangeLogLevel(LOG_TYPE_ERROR | LOG_TYPE_INFO);
    ModalScan();
    EXPECT_EQ(dumps(), 0u);
    Use(one);
    ChangeLogLevel(LOG_TYPE_ERROR | LOG_TYPE_INFO | LOG_TYPE_DEBUG);
    ModalScan();
    EXPECT_EQ(dumps(), 1u);
    ChangeLogLevel(0);
    g_enumLogLevel = savedSwitch;
    g_log_file = savedFile;
}

TEST_F(Scan, TheLayoutSetsTheScanAreaAndCustomDataMakesTheRoundTrip) {
    kvtwain::Scenario one;
    one.pages = 1;
    one.nativeAsPointer = true;
    Use(one);
    kv::runloop::RunWhileMainThreadPumps([&] {
        // Each opens the source it needs.
        ASSERT_TRUE(engine->GetDefaultImageLayoutEx());
        EXPECT_EQ(engine->m_Frame.right, 2.0f);
        EXPECT_EQ(engine->m_Frame.bottom, 1.5f);
        ASSERT_TRUE(engine->SetImageLayout(0, 0, 1, 0.5f));
        EXPECT_EQ(engine->m_ScanSettings.m_fRight, 1.0f);
        ASSERT_TRUE(engine->GetImageLayoutEx());
        EXPECT_EQ(engine->m_Frame.bottom, 0.5f);

        const unsigned char data[] = {1, 2, 3, 0, 5};
        ASSERT_TRUE(engine->SetCustomDSDataEx(data, sizeof data));
        EXPECT_EQ(engine->m_hCustomDSData, nullptr);
        unsigned char* back = nullptr;
        int length = 0;
        ASSERT_TRUE(engine->GetCustomDSDataEx(&back, &length));
        ASSERT_EQ(length, 5);
        EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
        GlobalFree(back);

        engine->m_bIfShowUI = 0;
        engine->EnableSource();
    });
    // A picture handed over as a pointer block is taken just the same.
    ASSERT_EQ(engine->images.size(), 1u);
    const BitmapRepresentation* bitmap = BitmapOf(static_cast<ImageObject*>(engine->images[0]));
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->PixelsWide(), 100);
    EXPECT_EQ(bitmap->PixelsHigh(), 50);
    EXPECT_EQ(engine->m_ImageLayout.frame.right, 1.0f);
    ExpectPattern(*bitmap, 1);
    kv::runloop::RunWhileMainThreadPumps([&] {
        ASSERT_TRUE(engine->DisableSource());
        ASSERT_TRUE(engine->ResetImageLayout());
        ASSERT_TRUE(engine->GetImageLayoutEx());
    });
    EXPECT_EQ(engine->m_Frame.right, 2.0f);
    EXPECT_EQ(engine->m_ScanSettings.m_fRight, 0.0f);
}

TEST(ScanDib, RowsAreTurnedAndColoursSwappedWhateverTheWidth) {
    // Wider than a 16-bit count.
    const int width = 70000, height = 3;
    const int stride = (width * 3 + 3) / 4 * 4;
    void* block = GlobalAlloc(GMEM_MOVEABLE_FLAG | GMEM_ZEROINIT_FLAG, 40 + stride * height);
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    tagBITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    std::memcpy(bytes, &header, sizeof header);
    for (int y = 0; y < height; ++y) {
        unsigned char* row = bytes + 40 + y * stride;
        row[0] = static_cast<unsigned char>('A' + y);  // red
        row[3 * (width - 1)] = static_cast<unsigned char>('a' + y);
    }
    GlobalUnlock(block);
    ASSERT_TRUE(CTwainBase::FlipBitMap(block, TWPT_RGB));
    bytes = static_cast<unsigned char*>(GlobalLock(block));
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = bytes + 40 + y * stride;
        EXPECT_EQ(row[2], 'A' + (height - 1 - y)) << y;
        EXPECT_EQ(row[3 * (width - 1) + 2], 'a' + (height - 1 - y)) << y;
        EXPECT_EQ(row[0], 0) << y;
    }
    GlobalUnlock(block);
    GlobalFree(block);
}
