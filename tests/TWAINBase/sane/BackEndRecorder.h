// An engine stand-in for the scanner back end's tests: it keeps the error code and transfer
// state as the engine would and writes every event into a journal, and it owns the images it
// is handed.
#pragma once

#include "TWAINBase/NSMacScanner.h"
#include "TWAINBase/NSMacScannerBrowser.h"
#include "platform/scanner/ScannerDevice.h"
#include "platform/scanner/ScriptedScanners.h"
#include "platform/image/ImageObject.h"
#include "platform/runloop/RunLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

class BackEndRecorder : public NSMacScannerOwner {
public:
    struct Page {
        int width;
        int height;
        float resolution;
        int bitsPerPixel;
        int pixelType;
        kv::Ref<kv::image::ImageObject> image;
    };

    void SetErrorCode(long code) override { errorCode = code >= 1 && code <= 32767 ? int(-(1000 + code)) : int(code); }
    void SetErrorText(const char* text) override { errorText = text ? text : ""; }
    int32_t GetTransferState() override { return transferState; }
    void SetTransferState(int32_t state) override { transferState = state; }
    void SetImageInfo(float xResolution, int bitsPerPixel, int pixelType, int width, int length) override {
        info = {width, length, xResolution, bitsPerPixel, pixelType, {}};
    }
    void OnTransferError() override { journal.push_back("TransferError"); }
    void OnPostAllTransfers() override { journal.push_back("PostAll"); }
    void OnPreAllTransfers() override { journal.push_back("PreAll"); }
    void OnPostTransfer() override { journal.push_back("Post"); }
    void OnPreTransfer() override {
        journal.push_back("Pre");
        if (onPreTransfer) onPreTransfer();
    }
    void OnBitmapAcquired(void* image) override {
        journal.push_back("Bitmap");
        Page page = info;
        page.image = kv::Ref<kv::image::ImageObject>::Adopt(static_cast<kv::image::ImageObject*>(image));
        pages.push_back(page);
    }
    void OnDeviceNotify(int identifier, int code, const char* text) override {
        journal.push_back("Notify " + std::to_string(identifier) + " " + std::to_string(code) + " " + text);
    }
    void OnDevicePlugInOut(const char*) override {
        ++plugInOut;
        journal.push_back("PlugInOut");
    }

    bool Has(const std::string& entry) const {
        for (const std::string& e : journal) {
            if (e == entry) return true;
        }
        return false;
    }
    // The journal without the progress notifications.
    std::vector<std::string> Events() const {
        std::vector<std::string> out;
        for (const std::string& e : journal) {
            if (e.rfind("Notify 504", 0) != 0) out.push_back(e);
        }
        return out;
    }

    int errorCode = 0;
    std::string errorText;
    int32_t transferState = 1;
    Page info{};
    std::vector<Page> pages;
    std::vector<std::string> journal;
    int plugInOut = 0;
    // Runs inside each pre-transfer event, as a client's handler would.
    std::function<void()> onPreTransfer;
};

// Pumps the main loop until done answers true or the limit has passed.
inline bool PumpUntil(const std::function<bool()>& done, double seconds = 10.0) {
    return kv::runloop::RunUntil(done, std::chrono::milliseconds(long(seconds * 1000)));
}

// A fresh folder under the build tree, removed when the object ends; HOME and XDG_CONFIG_HOME
// point into it, so that scans land in its Pictures folder.
class TestHome {
public:
    // The folder carries the process id: tests of one executable run side by side.
    explicit TestHome(const std::string& name) {
        root = std::filesystem::path(KV_BINARY_DIR) / "test-scratch" / (name + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "config");
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    ~TestHome() { std::filesystem::remove_all(root); }
    std::filesystem::path Pictures() const { return root / "Pictures"; }
    // Files left in the Pictures folder.
    int ScanFilesLeft() const {
        int n = 0;
        if (std::filesystem::exists(Pictures())) {
            for (auto& e : std::filesystem::directory_iterator(Pictures())) {
                (void)e;
                ++n;
            }
        }
        return n;
    }
    std::filesystem::path root;
};

// The process's browser over the provider that is set now, ready once its local devices are
// listed (and count scanners are known, when asked).
inline bool StartBrowser(size_t count = 0) {
    gScannerBrowser = NSMacScannerBrowser::getInstance();
    return PumpUntil([count] {
        return gScannerBrowser->getIfReady() && (count == 0 || gScannerBrowser->getAllScanner().size() == count);
    });
}

inline void StopBrowser() {
    if (!gScannerBrowser) return;
    gScannerBrowser->stop();
    gScannerBrowser->Release();
    gScannerBrowser = nullptr;
    kv::scanner::SetScannerProvider(nullptr);
    // Lets the calls already queued for the main thread run out.
    PumpUntil([] { return false; }, 0.05);
}

// Opens the selected scanner and waits until the open is reported.
inline ::testing::AssertionResult OpenAndWait(NSMacScanner& scanner, BackEndRecorder& engine) {
    if (!scanner.OpenSource()) return ::testing::AssertionFailure() << "OpenSource refused, " << engine.errorCode;
    if (!PumpUntil([&] { return engine.Has("Notify 274 0 "); }))
        return ::testing::AssertionFailure() << ::testing::PrintToString(engine.journal);
    return ::testing::AssertionSuccess();
}

// Scans with the settings and waits for the end; the journal then holds this scan only.
inline bool ScanAndWait(NSMacScanner& scanner, BackEndRecorder& engine, const NSMacScanSettings& settings,
                        double seconds = 30) {
    engine.journal.clear();
    scanner.setSettings(settings);
    if (!scanner.AcquireImage()) return false;
    return PumpUntil([&] { return engine.Has("PostAll"); }, seconds);
}

// A scripted scanner named after its id.
inline kv::scanner::ScannerScript MakeScript(const std::string& uuid, bool shared,
                                             std::vector<kv::scanner::UnitDescription> units) {
    kv::scanner::ScannerScript s;
    s.uuid = uuid;
    s.name = "Scripted " + uuid;
    s.shared = shared;
    s.units = std::move(units);
    return s;
}
