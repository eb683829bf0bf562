// The back end over SANE's "test" backend, with a SANE configuration folder of the tests' own.
// Pages are checked against what scanimage gives for the same settings.

#include "BackEndRecorder.h"

#include "Pub/ReaderWriterLock.h"
#include "TWAINBase/NSMacScanner.h"
#include "TWAINBase/NSMacScannerBrowser.h"
#include "platform/scanner/ScannerDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// One per process: SANE reads the folder's name once per process, and tests run side by side.
std::filesystem::path SaneConfigFolder() {
    return std::filesystem::path(KV_BINARY_DIR) / "test-scratch" / ("sane-config-" + std::to_string(getpid()));
}

struct Pnm {
    int width = 0;
    int height = 0;
    int channels = 0;
    std::string data;
};

// One run of scanimage; false when it fails or does not end in time.
bool RunScanImage(const std::string& arguments, std::string* bytes) {
    // scanimage can hang in its own exit (the test backend's reader thread is cancelled while
    // it holds the loader's lock), so each run has a time limit and a hung one is run again.
    std::string command = "SANE_CONFIG_DIR='" + SaneConfigFolder().string() +
                          "' timeout -k 2 20 scanimage --format=pnm " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    bytes->clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) bytes->append(buffer, n);
    return pclose(pipe) == 0;
}

// Runs scanimage with the tests' SANE configuration and reads the PNM it writes.
bool ScanImage(const std::string& arguments, Pnm* out) {
    std::string bytes;
    bool ran = false;
    for (int attempt = 0; attempt < 3 && !ran; ++attempt) ran = RunScanImage(arguments, &bytes);
    if (!ran) return false;
    // Header: magic, width, height, maximum, each after blanks or comment lines.
    size_t pos = 0;
    auto token = [&]() {
        for (;;) {
            while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
            if (pos < bytes.size() && bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
                continue;
            }
            break;
        }
        size_t start = pos;
        while (pos < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
        return bytes.substr(start, pos - start);
    };
    std::string magic = token();
    out->channels = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
    out->width = std::atoi(token().c_str());
    out->height = std::atoi(token().c_str());
    token();
    if (pos >= bytes.size()) return false;
    out->data = bytes.substr(pos + 1);
    return out->channels != 0 && out->data.size() == size_t(out->width) * out->height * out->channels;
}

// A page preparer of the tests: each page's copy in an image object, made where the layer
// prepares it. It counts the prepared forms alive and those made on the main thread, and keeps
// the image objects it made, so that a test can tell them among the engine's pages.
struct TestPreparer {
    class Prepared final : public kv::scanner::PreparedPage {
    public:
        Prepared(kv::image::ImageObject* image, std::uint64_t bytes) : image_(image), bytes_(bytes) { ++alive; }
        ~Prepared() override {
            if (image_) image_->Release();
            --alive;
        }
        std::uint64_t Bytes() const override { return bytes_; }
        void* TakeImage() override { return std::exchange(image_, nullptr); }

    private:
        kv::image::ImageObject* image_;
        std::uint64_t bytes_;
    };

    static std::shared_ptr<kv::scanner::PreparedPage> Prepare(const kv::image::BitmapRepresentation& page) {
        if (kv::runloop::IsMainThread()) ++onMainThread;
        kv::image::ImageObject* image = kv::image::ImageObject::WithRepresentation(page.Copy());
        {
            std::lock_guard<std::mutex> hold(mutex);
            made.push_back(image);
        }
        return std::make_shared<Prepared>(image, page.DataSize());
    }
    static bool Made(const kv::image::ImageObject* image) {
        std::lock_guard<std::mutex> hold(mutex);
        return std::find(made.begin(), made.end(), image) != made.end();
    }
    static void Reset() {
        std::lock_guard<std::mutex> hold(mutex);
        made.clear();
        onMainThread = 0;
    }

    static inline std::atomic<int> alive{0};
    static inline std::atomic<int> onMainThread{0};
    static inline std::mutex mutex;
    static inline std::vector<const kv::image::ImageObject*> made;
};

class SaneBackEnd : public ::testing::Test {
protected:
    static void TearDownTestSuite() { std::filesystem::remove_all(SaneConfigFolder()); }

    void SetUp() override {
        home = std::make_unique<TestHome>("sane-backend");
        std::filesystem::create_directories(SaneConfigFolder());
        std::ofstream(SaneConfigFolder() / "dll.conf") << "test\n";
        setenv("SANE_CONFIG_DIR", SaneConfigFolder().c_str(), 1);
        kv::scanner::SetScannerProvider(nullptr);
    }

    void TearDown() override {
        delete scanner;
        scanner = nullptr;
        StopBrowser();
        home.reset();
    }

    // Writes test.conf (the backend's settings plus extra lines) and starts the browser.
    void StartSane(const std::string& extra = "") {
        std::ofstream conf(SaneConfigFolder() / "test.conf");
        conf << "number_of_devices 2\nmode Gray\ndepth 8\nresolution 50.0\ntest-picture \"Color pattern\"\n"
             << "geometry_min 0.0\ngeometry_max 200.0\ngeometry_quant 1.0\nbr_x 80.0\nbr_y 100.0\n"
             // The backend stays loaded between tests and keeps a setting that a file leaves out.
             << "resolution_min 1.0\nresolution_max 1200.0\nresolution_quant 1.0\n"
             << "read-delay false\nread-delay-duration 1000\n"
             << extra;
        conf.close();
        ASSERT_TRUE(StartBrowser());
        scanner = NSMacScanner::initWithScanner(&engine);
        scanner->openSourceManager();
    }

    // Our own backend in place of the test backend, following the script.
    void StartScripted(const std::string& script) {
        std::ofstream(SaneConfigFolder() / "dll.conf") << "kvscript\n";
        setenv("KV_SANE_SCRIPT", (SaneConfigFolder() / "kvscript.script").c_str(), 1);
        setenv("LD_LIBRARY_PATH", KV_SCRIPTED_SANE_DIR, 1);
        WriteScript(script);
        ASSERT_TRUE(StartBrowser());
        scanner = NSMacScanner::initWithScanner(&engine);
        scanner->openSourceManager();
    }

    // Whole or not at all: the SANE thread may read the script at any time.
    static void WriteScript(const std::string& script) {
        std::filesystem::path file = SaneConfigFolder() / "kvscript.script";
        std::ofstream(file.string() + ".new") << script;
        std::filesystem::rename(file.string() + ".new", file);
    }

    // Opens the first test device and waits for the open to be reported.
    void Open() {
        ASSERT_EQ(scanner->getSourceCount(), 2);
        scanner->SelectSourceByIndex(0);
        ASSERT_TRUE(OpenAndWait(*scanner, engine));
    }

    bool Scan(const NSMacScanSettings& settings) { return ScanAndWait(*scanner, engine, settings); }

    // Opens the first test device with its feeder selected.
    void OpenFeeder() {
        Open();
        ASSERT_TRUE(scanner->setFeederEnabled(true));
        ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 280 0 "); }));
    }

    // Grey feeder pages at 25 dpi, where a page is one read buffer.
    static NSMacScanSettings GreyFeederAt25() {
        NSMacScanSettings settings;
        settings.xResolution = settings.yResolution = 25;
        settings.pixelType = 1;
        settings.feederEnabled = 1;
        return settings;
    }

    // The third page's pre-transfer handler waits until the scanner has fed more pages, as a
    // slow client handler lets it, and then cancels the scan.
    void CancelInTheThirdPagesTransfer() {
        engine.onPreTransfer = [this, seen = 0]() mutable {
            if (++seen != 3) return;
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (home->ScanFilesLeft() < 5 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            scanner->cancelScan();
        };
    }

    static void ExpectSamePixels(const BackEndRecorder::Page& page, const Pnm& reference) {
        ASSERT_EQ(page.width, reference.width);
        ASSERT_EQ(page.height, reference.height);
        auto bitmap = kv::image::DrawToBitmap(*page.image->FirstRepresentation());
        ASSERT_TRUE(bitmap);
        std::vector<std::uint8_t> rgb = bitmap->ToRgb();
        std::string expected;
        for (size_t i = 0; i < reference.data.size(); i += reference.channels) {
            for (int c = 0; c < 3; ++c) expected.push_back(reference.data[i + (reference.channels == 3 ? c : 0)]);
        }
        ASSERT_EQ(rgb.size(), expected.size());
        EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), expected.begin(),
                               [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    }

    std::unique_ptr<TestHome> home;
    BackEndRecorder engine;
    NSMacScanner* scanner = nullptr;
};

TEST_F(SaneBackEnd, BrowserListsTheTestDevicesAndEndsEnumeration) {
    StartSane();
    auto all = gScannerBrowser->getAllScanner();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->Uuid(), "test:0");
    EXPECT_EQ(all[1]->Uuid(), "test:1");
    EXPECT_TRUE(all[0]->Type() & kv::scanner::kLocationLocal);
    EXPECT_EQ(scanner->getSourceCount(), 2);
    EXPECT_EQ(scanner->getSourceName(0), "Noname frontend-tester");
    EXPECT_EQ(scanner->getSourceName(2), "");
    EXPECT_EQ(engine.plugInOut, 0);
}

TEST_F(SaneBackEnd, EnumerationEndsWhenSaneListsNothing) {
    std::ofstream(SaneConfigFolder() / "dll.conf") << "# no backend\n";
    StartSane();
    EXPECT_TRUE(gScannerBrowser->getAllScanner().empty());
    EXPECT_EQ(scanner->getSourceCount(), 0);
    EXPECT_FALSE(scanner->OpenSource());
    EXPECT_EQ(engine.errorCode, -1003);
}

// Grey at 100 dpi and colour at 50 dpi: the whole flatbed, the events in order, the pixels
// that scanimage gives for the same area, and no file left behind.
TEST_F(SaneBackEnd, FlatbedScansDeliverTheWholeAreaInOrder) {
    struct Case {
        int16_t pixelType;
        float dpi;
        const char* mode;
    };
    for (Case c : {Case{1, 100, "Gray"}, Case{2, 50, "Color"}}) {
        SCOPED_TRACE(c.mode);
        engine = BackEndRecorder();
        if (!scanner) StartSane();
        Open();
        NSMacScanSettings settings;
        settings.xResolution = settings.yResolution = c.dpi;
        settings.pixelType = c.pixelType;
        ASSERT_TRUE(Scan(settings));
        EXPECT_EQ(engine.Events(), (std::vector<std::string>{"PreAll", "Pre", "Bitmap", "Post", "PostAll"}));
        EXPECT_TRUE(engine.Has("Notify 504 0 Warming up"));
        ASSERT_EQ(engine.pages.size(), 1u);
        const auto& page = engine.pages[0];
        EXPECT_EQ(page.resolution, c.dpi);
        EXPECT_EQ(page.pixelType, c.pixelType);
        EXPECT_EQ(page.bitsPerPixel, 8);
        Pnm reference;
        ASSERT_TRUE(ScanImage(std::string("-d test:0 --mode ") + c.mode + " --resolution " + std::to_string(int(c.dpi)) +
                                  " -l 0 -t 0 -x 200 -y 200 --test-picture 'Color pattern'",
                              &reference));
        EXPECT_EQ(reference.channels, c.pixelType == 2 ? 3 : 1);
        ExpectSamePixels(page, reference);
        EXPECT_EQ(engine.transferState, 1);
        EXPECT_EQ(home->ScanFilesLeft(), 0);
        ASSERT_TRUE(scanner->openCloseSession(true));
        ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 275 0 "); }));
    }
}

TEST_F(SaneBackEnd, FeederScanDeliversEveryPageAndCompletes) {
    StartSane();
    Open();
    ASSERT_TRUE(scanner->setFeederEnabled(true));
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 280 0 "); }));
    EXPECT_TRUE(scanner->getFeederEnabled());
    EXPECT_TRUE(scanner->getFeederLoaded());
    // The feeder is selected, so the flag can be set; the test backend's feeder has no duplex
    // source, so it stays off.
    EXPECT_TRUE(scanner->setDuplexEnabled(true));
    EXPECT_FALSE(scanner->getDuplexEnabled());
    NSMacScanSettings settings;
    settings.xResolution = settings.yResolution = 25;
    settings.pixelType = 1;
    settings.feederEnabled = 1;
    ASSERT_TRUE(Scan(settings));
    // The test backend's feeder runs empty after ten pages.
    ASSERT_EQ(engine.pages.size(), 10u);
    std::vector<std::string> events = engine.Events();
    EXPECT_EQ(events.front(), "PreAll");
    EXPECT_EQ(events.back(), "PostAll");
    EXPECT_FALSE(engine.Has("TransferError"));
    for (const std::string& e : events) EXPECT_NE(e.rfind("Notify 265", 0), 0u) << e;
    Pnm reference;
    ASSERT_TRUE(ScanImage("-d test:0 --mode Gray --resolution 25 --source 'Automatic Document Feeder' "
                          "--test-picture 'Color pattern'",
                          &reference));
    for (const auto& page : engine.pages) ExpectSamePixels(page, reference);
    EXPECT_EQ(home->ScanFilesLeft(), 0);
}

// With a page preparer set, each feeder page reaches the engine in the form made of it ahead,
// on the scanner's thread: the same pixels, the same page information, every form taken or
// freed by the end and no file left.
TEST_F(SaneBackEnd, PagesMadeReadyAheadReachTheEngineInThatForm) {
    TestPreparer::Reset();
    StartSane();
    OpenFeeder();
    scanner->setPagePreparer(&TestPreparer::Prepare);
    ASSERT_TRUE(Scan(GreyFeederAt25()));
    ASSERT_EQ(engine.pages.size(), 10u);
    EXPECT_FALSE(engine.Has("TransferError"));
    Pnm reference;
    ASSERT_TRUE(ScanImage("-d test:0 --mode Gray --resolution 25 --source 'Automatic Document Feeder' "
                          "--test-picture 'Color pattern'",
                          &reference));
    for (const auto& page : engine.pages) {
        EXPECT_TRUE(TestPreparer::Made(page.image.get()));
        EXPECT_EQ(page.bitsPerPixel, 8);
        EXPECT_EQ(page.pixelType, 1);
        ExpectSamePixels(page, reference);
    }
    EXPECT_EQ(TestPreparer::onMainThread.load(), 0);
    EXPECT_EQ(TestPreparer::alive.load(), 0);
    EXPECT_EQ(home->ScanFilesLeft(), 0);

    // A scan started without a preparer delivers the pages' own image objects again.
    scanner->setPagePreparer(nullptr);
    engine.pages.clear();
    TestPreparer::Reset();
    ASSERT_TRUE(Scan(GreyFeederAt25()));
    ASSERT_FALSE(engine.pages.empty());
    for (const auto& page : engine.pages) EXPECT_FALSE(TestPreparer::Made(page.image.get()));
}

// A cancel from a page's transfer events drops the pages scanned ahead with the forms made of
// them: none is delivered, none is left alive, no file stays.
TEST_F(SaneBackEnd, ACancelDropsThePagesMadeReadyAheadWithTheirForms) {
    TestPreparer::Reset();
    StartSane();
    OpenFeeder();
    scanner->setPagePreparer(&TestPreparer::Prepare);
    CancelInTheThirdPagesTransfer();
    ASSERT_TRUE(Scan(GreyFeederAt25()));
    PumpUntil([] { return false; }, 0.2);
    ASSERT_EQ(engine.pages.size(), 3u);
    for (const auto& page : engine.pages) EXPECT_TRUE(TestPreparer::Made(page.image.get()));
    EXPECT_TRUE(engine.Has("Notify 265 -2129 The scan was cancelled."));
    EXPECT_EQ(TestPreparer::alive.load(), 0);
    EXPECT_EQ(home->ScanFilesLeft(), 0);
}

// The engine closes the source and opens it again at once (a new source selection before a
// scan), before the device has reported the close: the open waits for that report instead of
// being refused as open already, and the next feeder batch, on a session opened afresh, brings
// all its pages. In the worker the close's report comes through the main thread while the
// task thread goes on; here the main thread is not pumped between the two calls.
TEST_F(SaneBackEnd, AnOpenRightAfterACloseWaitsForTheCloseAndScansAfresh) {
    StartSane();
    OpenFeeder();
    ASSERT_TRUE(Scan(GreyFeederAt25()));
    ASSERT_EQ(engine.pages.size(), 10u);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        engine.journal.clear();
        ASSERT_TRUE(scanner->openCloseSession(true));
        ASSERT_TRUE(scanner->OpenSource()) << engine.errorCode;
        ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 274 0 "); })) << ::testing::PrintToString(engine.journal);
        // The close is reported before the open, and nothing failed on the way.
        std::vector<std::string> events = engine.Events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front(), "Notify 275 0 ");
        for (const std::string& e : events) EXPECT_EQ(e.find(" -"), std::string::npos) << e;
        EXPECT_TRUE(scanner->sourceOpened());
        ASSERT_TRUE(scanner->setFeederEnabled(true));
        ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 280 0 "); }));
        std::size_t before = engine.pages.size();
        ASSERT_TRUE(Scan(GreyFeederAt25()));
        EXPECT_EQ(engine.pages.size() - before, 10u);
        EXPECT_FALSE(engine.Has("TransferError"));
        for (const std::string& e : engine.Events()) EXPECT_NE(e.rfind("Notify 265", 0), 0u) << e;
    }
    EXPECT_EQ(home->ScanFilesLeft(), 0);
}

// A device error completes the scan with an error notification. The error is one of
// sane_start (the test backend's feeder is out of paper at every eleventh scan of a device),
// not an injected read error: the backend answers those before its reader thread has
// started, and the sane_cancel that must follow can then leave that thread deadlocked in the
// allocator.
TEST_F(SaneBackEnd, DeviceErrorCompletesWithAnError) {
    StartSane();
    Open();
    NSMacScanSettings settings;
    settings.xResolution = settings.yResolution = 10;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Scan(settings));
    ASSERT_EQ(engine.pages.size(), 10u);
    ASSERT_TRUE(scanner->setFeederEnabled(true));
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 280 0 "); }));
    settings.feederEnabled = 1;
    ASSERT_TRUE(Scan(settings));
    EXPECT_EQ(engine.pages.size(), 10u);
    EXPECT_EQ(engine.Events(), (std::vector<std::string>{"Notify 265 -2129 Document feeder out of documents", "PostAll"}));
    EXPECT_EQ(engine.transferState, 1);
    EXPECT_EQ(home->ScanFilesLeft(), 0);
}


// The page's grey level, from its first pixel.
int Level(const BackEndRecorder::Page& page) {
    auto bitmap = kv::image::DrawToBitmap(*page.image->FirstRepresentation());
    return bitmap ? bitmap->ToRgb()[0] : -1;
}

// A feeder scan with a delay on every read, cancelled once its first page is in, ends within
// that delay and a little, the page being read dropped.
TEST_F(SaneBackEnd, ACancelDuringAFeederScanEndsWithinTheReadDelay) {
    StartSane("read-delay true\nread-delay-duration 200000\n");
    // At 25 dpi a page is one buffer, so one delay.
    OpenFeeder();
    NSMacScanSettings settings = GreyFeederAt25();
    scanner->setSettings(settings);
    ASSERT_TRUE(scanner->AcquireImage());
    ASSERT_TRUE(PumpUntil([&] { return engine.pages.size() == 1; }));
    auto asked = std::chrono::steady_clock::now();
    scanner->cancelScan();
    EXPECT_EQ(engine.transferState, 2);
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("PostAll"); }));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200 + 500));
    EXPECT_LE(engine.pages.size(), 2u);
    EXPECT_EQ(engine.transferState, 3);
    EXPECT_TRUE(engine.Has("Notify 265 -2129 The scan was cancelled."));
    PumpUntil([] { return false; }, 0.1);
    EXPECT_EQ(home->ScanFilesLeft(), 0);
}

// The scanner goes on through the feeder while the pages before are handed on, as a real one
// does. A cancel from a page's own transfer events still ends the batch with that page: the
// pages scanned ahead are neither delivered nor left behind as files.
TEST_F(SaneBackEnd, ACancelInAPagesTransferDeliversNoPageScannedAhead) {
    StartSane();
    OpenFeeder();
    NSMacScanSettings settings = GreyFeederAt25();
    CancelInTheThirdPagesTransfer();
    ASSERT_TRUE(Scan(settings));
    PumpUntil([] { return false; }, 0.2);
    EXPECT_EQ(engine.pages.size(), 3u);
    EXPECT_EQ(engine.transferState, 3);
    EXPECT_TRUE(engine.Has("Notify 265 -2129 The scan was cancelled."));
    EXPECT_EQ(home->ScanFilesLeft(), 0);
}

// The page that reaches the engine is, sample for sample and in its size in points, what its
// scan file reads back as, for every kind of page the scanner gives.
TEST_F(SaneBackEnd, APageIsWhatItsScanFileReadsBackAs) {
    struct Case {
        const char* name;
        int16_t pixelType;
        float dpi;
        const char* extra;
    };
    for (Case c : {Case{"grey", 1, 100, ""}, Case{"colour", 2, 50, ""}, Case{"black and white", 0, 75, ""},
                   Case{"grey at 16 bits", -1, 50, "depth 16\n"}}) {
        SCOPED_TRACE(c.name);
        delete scanner;
        scanner = nullptr;
        StopBrowser();
        engine = BackEndRecorder();
        StartSane(c.extra);
        Open();
        kv::Ref<kv::image::ImageObject> fromFile;
        engine.onPreTransfer = [&] {
            // A flatbed scan has the one file: the page's, not yet read.
            for (const auto& entry : std::filesystem::directory_iterator(home->Pictures()))
                fromFile = kv::Ref<kv::image::ImageObject>::Adopt(kv::image::ImageObject::FromFile(entry.path()));
        };
        NSMacScanSettings settings;
        settings.xResolution = settings.yResolution = c.dpi;
        settings.pixelType = c.pixelType;
        ASSERT_TRUE(Scan(settings));
        ASSERT_EQ(engine.pages.size(), 1u);
        ASSERT_TRUE(fromFile);
        const kv::image::ImageObject& got = *engine.pages[0].image;
        ASSERT_EQ(got.Representations().size(), fromFile->Representations().size());
        EXPECT_EQ(got.Size().width, fromFile->Size().width);
        EXPECT_EQ(got.Size().height, fromFile->Size().height);
        ASSERT_EQ(got.FirstRepresentation()->Kind(), kv::image::RepresentationKind::Bitmap);
        ASSERT_EQ(fromFile->FirstRepresentation()->Kind(), kv::image::RepresentationKind::Bitmap);
        const auto& a = static_cast<const kv::image::BitmapRepresentation&>(*got.FirstRepresentation());
        const auto& b = static_cast<const kv::image::BitmapRepresentation&>(*fromFile->FirstRepresentation());
        EXPECT_EQ(a.PixelsWide(), b.PixelsWide());
        EXPECT_EQ(a.PixelsHigh(), b.PixelsHigh());
        EXPECT_EQ(a.SamplesPerPixel(), b.SamplesPerPixel());
        EXPECT_EQ(a.BitsPerSample(), b.BitsPerSample());
        EXPECT_EQ(a.Space(), b.Space());
        EXPECT_EQ(a.HasAlpha(), b.HasAlpha());
        EXPECT_EQ(a.Size().width, b.Size().width);
        EXPECT_EQ(a.Size().height, b.Size().height);
        ASSERT_EQ(a.DataSize(), b.DataSize());
        EXPECT_TRUE(std::equal(a.Data(), a.Data() + a.DataSize(), b.Data()));
        EXPECT_EQ(engine.pages[0].bitsPerPixel, c.pixelType == 0 ? 1 : 8);
        EXPECT_EQ(home->ScanFilesLeft(), 0);
    }
}

// The unit keeps 16 bits when the page asks for no pixel type, but the page comes in 8-bit
// samples, and its information says so.
TEST_F(SaneBackEnd, ASixteenBitGreyScanIsDescribedAsEightBits) {
    StartSane("depth 16\n");
    Open();
    NSMacScanSettings settings;
    settings.xResolution = settings.yResolution = 50;
    ASSERT_TRUE(Scan(settings));
    ASSERT_EQ(engine.pages.size(), 1u);
    EXPECT_EQ(engine.pages[0].bitsPerPixel, 8);
    EXPECT_EQ(engine.pages[0].pixelType, 1);
}

// Feeder pages of a paper size scan that size's area, as scanimage gives it for the same
// millimetres.
TEST_F(SaneBackEnd, FeederPaperSizesGiveTheirAreas) {
    struct Case {
        int16_t size;
        const char* millimetres;
        int width;
        int height;
    };
    StartSane("geometry_max 500.0\ngeometry_quant 0.0\n");
    Open();
    ASSERT_TRUE(scanner->setFeederEnabled(true));
    ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 280 0 "); }));
    for (Case c : {Case{3, "-x 215.9 -y 279.4", 850, 1100}, Case{11, "-x 297 -y 420", 1169, 1653}}) {
        SCOPED_TRACE(c.size);
        engine.pages.clear();
        NSMacScanSettings settings;
        settings.xResolution = settings.yResolution = 100;
        settings.pixelType = 1;
        settings.feederEnabled = 1;
        settings.pageSize = c.size;
        ASSERT_TRUE(Scan(settings));
        ASSERT_FALSE(engine.pages.empty());
        Pnm reference;
        ASSERT_TRUE(ScanImage(std::string("-d test:0 --mode Gray --resolution 100 --source 'Automatic Document Feeder' "
                                          "--test-picture 'Color pattern' -l 0 -t 0 ") + c.millimetres,
                              &reference));
        EXPECT_NEAR(reference.width, c.width, 1);
        EXPECT_NEAR(reference.height, c.height, 1);
        ExpectSamePixels(engine.pages.front(), reference);
    }
}

TEST_F(SaneBackEnd, ARangeOffersOnlyTheValuesOnItsSteps) {
    StartSane("resolution_min 100.0\nresolution_max 250.0\nresolution_quant 100.0\nresolution 100.0\n");
    Open();
    EXPECT_TRUE(scanner->setResolution(150));
    EXPECT_EQ(scanner->getResolution(), 200);
    // 250 is the range's end but not on its steps.
    EXPECT_FALSE(scanner->setResolution(201));
    EXPECT_EQ(scanner->getResolution(), 200);
    EXPECT_TRUE(scanner->setResolution(100));
    EXPECT_EQ(scanner->getResolution(), 100);
}

// A scanner switched on after start-up appears and one unplugged goes, each reported once;
// the list is made again when a back end asks for the count, and every few seconds anyway.
TEST_F(SaneBackEnd, ScannersThatComeAndGoAreReportedOnceEach) {
    StartScripted("device one Scanner One\n");
    ASSERT_EQ(scanner->getSourceCount(), 1);
    scanner->SelectSourceByIndex(0);
    WriteScript("device one Scanner One\ndevice two Scanner Two\n");
    scanner->getSourceCount();
    ASSERT_TRUE(PumpUntil([] { return gScannerBrowser->getAllScanner().size() == 2; }));
    EXPECT_EQ(scanner->getSourceCount(), 2);
    EXPECT_EQ(scanner->getSourceName(1), "Kovrane Scanner Two");
    EXPECT_EQ(engine.plugInOut, 1);

    WriteScript("device two Scanner Two\n");
    scanner->getSourceCount();
    ASSERT_TRUE(PumpUntil([] { return gScannerBrowser->getAllScanner().size() == 1; }));
    EXPECT_EQ(scanner->getSourceCount(), 1);
    EXPECT_EQ(scanner->getSourceName(0), "Kovrane Scanner Two");
    EXPECT_EQ(engine.plugInOut, 2);

    // Nobody asks: the browser looks again on its own.
    WriteScript("device two Scanner Two\ndevice three Scanner Three\n");
    ASSERT_TRUE(PumpUntil([] { return gScannerBrowser->getAllScanner().size() == 2; }, 10));
    EXPECT_EQ(scanner->getSourceCount(), 2);
    EXPECT_EQ(scanner->getSourceCount(), 2);
    EXPECT_EQ(engine.plugInOut, 3);
    // The new one opens and scans.
    scanner->SelectSourceByIndex(1);
    ASSERT_TRUE(OpenAndWait(*scanner, engine));
    NSMacScanSettings settings;
    settings.xResolution = settings.yResolution = 100;
    ASSERT_TRUE(Scan(settings));
    ASSERT_EQ(engine.pages.size(), 1u);
    EXPECT_EQ(Level(engine.pages[0]), 200);
}

// A start that waits for paper and a read that never returns both end within a second of the
// cancel, as a cancelled scan, with no page and no file.
TEST_F(SaneBackEnd, ACancelInterruptsAStartOrAReadThatWaits) {
    for (const char* block : {"start", "read"}) {
        SCOPED_TRACE(block);
        if (!scanner) StartScripted(std::string("device one Scanner One\nblock ") + block + "\n");
        engine = BackEndRecorder();
        WriteScript(std::string("device one Scanner One\nblock ") + block + "\n");
        scanner->SelectSourceByIndex(0);
        ASSERT_TRUE(OpenAndWait(*scanner, engine));
        NSMacScanSettings settings;
        settings.xResolution = settings.yResolution = 100;
        scanner->setSettings(settings);
        ASSERT_TRUE(scanner->AcquireImage());
        // Long enough for the scan to be waiting in the backend.
        PumpUntil([] { return false; }, 0.3);
        ASSERT_FALSE(engine.Has("PostAll"));
        auto asked = std::chrono::steady_clock::now();
        scanner->cancelScan();
        ASSERT_TRUE(PumpUntil([&] { return engine.Has("PostAll"); }, 5));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
        EXPECT_EQ(engine.transferState, 3);
        EXPECT_TRUE(engine.Has("Notify 265 -2129 The scan was cancelled."));
        EXPECT_TRUE(engine.pages.empty());
        EXPECT_EQ(home->ScanFilesLeft(), 0);
        ASSERT_TRUE(scanner->openCloseSession(true));
        ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 275 0 "); }));
    }
}

// With duplex on, the feeder takes the duplex source by its name and gives both sides of
// every sheet; with it off, the front source and the fronts only.
TEST_F(SaneBackEnd, DuplexFeedsBothSidesThroughTheDuplexSource) {
    struct Case {
        const char* sources;
        bool duplex;
        std::vector<int> levels;
    };
    for (Case c : {Case{"Flatbed;ADF Front;ADF Back;ADF Duplex", true, {40, 60, 80, 100}},
                   Case{"Flatbed;ADF Front;ADF Back;ADF Duplex", false, {40, 80}},
                   Case{"Flatbed;ADF;Duplex", true, {40, 60, 80, 100}}}) {
        SCOPED_TRACE(std::string(c.sources) + (c.duplex ? " duplex" : ""));
        std::string script = std::string("device one Scanner One\nsheets 2\nsources ") + c.sources + "\n";
        if (!scanner) StartScripted(script);
        WriteScript(script);
        engine = BackEndRecorder();
        scanner->SelectSourceByIndex(0);
        ASSERT_TRUE(OpenAndWait(*scanner, engine));
        ASSERT_TRUE(scanner->setFeederEnabled(true));
        ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 280 0 "); }));
        EXPECT_TRUE(scanner->setDuplexEnabled(c.duplex));
        EXPECT_EQ(scanner->getDuplexEnabled(), c.duplex);
        NSMacScanSettings settings;
        settings.xResolution = settings.yResolution = 100;
        settings.feederEnabled = 1;
        settings.duplexEnabled = c.duplex ? 1 : 0;
        ASSERT_TRUE(Scan(settings));
        std::vector<int> levels;
        for (const auto& page : engine.pages) levels.push_back(Level(page));
        EXPECT_EQ(levels, c.levels);
        EXPECT_FALSE(engine.Has("TransferError"));
        ASSERT_TRUE(scanner->openCloseSession(true));
        ASSERT_TRUE(PumpUntil([&] { return engine.Has("Notify 275 0 "); }));
    }
}

} // namespace
