// The second scanner back end of one engine: its own list of the browser's scanners, the
// selected scanner, its session, the choice of functional unit (flatbed or feeder), the scan
// settings mapped onto the unit, the scan itself and the hand-over of each page to the
// engine's transfer events.
//
// The scanner layer answers asynchronously, so an operation returns once its request has been
// made; the outcome reaches the engine through its device notifications and transfer events,
// on the main thread. Delayed calls (the open retry, the acquire after a unit selection) run
// on the run loop of the thread that scheduled them, which must pump for them to fire.
#pragma once

#include "TWAINBase/NSMacScannerBrowser.h"
#include "platform/scanner/ScannerDevice.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the back end reaches of its engine. The engine's own class implements it; tests put a
// recorder behind it.
class NSMacScannerOwner {
public:
    virtual ~NSMacScannerOwner() = default;
    // Stores a positive code c as -(1000 + c), like the engine's one error setter.
    virtual void SetErrorCode(long code) = 0;
    virtual void SetErrorText(const char* text) = 0;
    virtual int32_t GetTransferState() = 0;
    virtual void SetTransferState(int32_t state) = 0;
    virtual void SetImageInfo(float xResolution, int bitsPerPixel, int pixelType, int width, int length) = 0;
    virtual void OnTransferError() = 0;
    virtual void OnPostAllTransfers() = 0;
    virtual void OnPreAllTransfers() = 0;
    virtual void OnPostTransfer() = 0;
    virtual void OnPreTransfer() = 0;
    // image is a kv::image::ImageObject with one reference, or what the back end's page
    // preparer made of the page; the receiver takes it over.
    virtual void OnBitmapAcquired(void* image) = 0;
    virtual void OnDeviceNotify(int identifier, int code, const char* text) = 0;
    virtual void OnDevicePlugInOut(const char* text) = 0;
};

// The engine's scan settings, as far as this back end reads them.
struct NSMacScanSettings {
    float xResolution = -1.0f;
    float yResolution = -1.0f;
    int16_t pageSize = -1;
    uint8_t autoFeed = 0;
    int16_t units = -1;
    int16_t pixelType = -1;
    uint8_t feederEnabled = 0;
    uint8_t duplexEnabled = 0;
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    uint8_t disableAfterAcquire = 0;
};

// A progress indicator that shows nothing on this platform.
class NSProgressUI {
public:
    void showProgress() {}
    void updateStatus(const std::string&) {}
    void close() {}
};

class NSMacScanner {
public:
    // Operation identifiers of the notifications.
    static constexpr int kNotifyAcquireImage = 265;
    static constexpr int kNotifyOpenSource = 274;
    static constexpr int kNotifyCloseSource = 275;
    static constexpr int kNotifyCapSet = 280;
    static constexpr int kNotifyScanProgress = 504;
    static constexpr int kDeviceError = -2129;
    static constexpr double kOpenRetrySeconds = 2.0;
    static constexpr double kAcquireDelaySeconds = 0.1;

    // A new back end owned by the engine.
    static NSMacScanner* initWithScanner(NSMacScannerOwner* owner);
    ~NSMacScanner();
    NSMacScanner(const NSMacScanner&) = delete;
    NSMacScanner& operator=(const NSMacScanner&) = delete;

    void setLogLevel(int level) { mLogLevel = level; }
    // Scans started from now on have each page made ready by the preparer on the scanner's
    // thread; the engine then gets the preparer's image in place of the page's image object.
    void setPagePreparer(kv::scanner::PagePreparer preparer) { mPagePreparer = preparer; }
    void setIncludeRemoteDevice(bool include);
    void openSourceManager();
    void closeSourceManager();
    int getSourceCount();
    // "" outside 0..count-1.
    std::string getSourceName(int index);
    void SelectSourceByIndex(int index) { mSelectedScannerIndex = index; }
    bool OpenSource() { return openCloseSession(false); }
    bool openCloseSession(bool close);
    void setSettings(const NSMacScanSettings& settings) { mpSettings = settings; }
    bool AcquireImage();
    void cancelScan();

    bool setFeederEnabled(bool enabled);
    bool getFeederEnabled();
    bool getFeederLoaded();
    bool setDuplexEnabled(bool enabled);
    bool getDuplexEnabled();
    bool setResolution(float resolution);
    float getResolution();
    bool sourceOpened();

    // State, for the engine's checks and for tests.
    int selectedIndex() const { return mSelectedScannerIndex; }
    bool isSourceManagerOpened() const { return mbSourceManagerOpened; }
    bool isScanRequired() const { return mScanRequired; }
    bool isOpenSourceRequired() const { return mOpenSourceRequired; }
    bool isOpenedByMe() const { return mOpenedByMe; }
    const NSMacScanSettings& settings() const { return mpSettings; }
    // The file name a scan requested now would get (the time of the call, never the name of
    // the previous scan of this process).
    static std::string NextDocumentName();

    // Device callbacks (main thread).
    void didOpenSession(kv::scanner::ScannerDevice* device, const kv::scanner::MaybeError& error);
    void didCloseSession(kv::scanner::ScannerDevice* device, const kv::scanner::MaybeError& error);
    void didRemoveDevice(kv::scanner::ScannerDevice* device);
    void didSelectFunctionalUnit(kv::scanner::ScannerDevice* device, kv::scanner::FunctionalUnit* unit,
                                 const kv::scanner::MaybeError& error);
    void didScanToFile(kv::scanner::ScannerDevice* device, const std::string& path);
    void didCompleteScan(kv::scanner::ScannerDevice* device, const kv::scanner::MaybeError& error);
    void didCompleteOverviewScan(kv::scanner::ScannerDevice* device, const kv::scanner::MaybeError& error);
    void didEncounterError(kv::scanner::ScannerDevice* device, const kv::scanner::MaybeError& error);
    void didReceiveStatus(kv::scanner::ScannerDevice* device, kv::scanner::StatusKind kind, const std::string& text);
    void deviceDidBecomeReady(kv::scanner::ScannerDevice* device);

private:
    class Delegate;
    explicit NSMacScanner(NSMacScannerOwner* owner);

    void checkScannerPluginout();
    kv::Ref<kv::scanner::ScannerDevice> selectedScanner();
    bool supportScanMode(kv::scanner::ScannerDevice* device, kv::scanner::FunctionalUnitType type);
    bool canScan();
    bool ScannerReady();
    bool startScan();
    void showProgress();
    void closeProgress();
    bool IsMyDelegate(kv::scanner::ScannerDevice* device) const;
    // The first steps of every query: false when no session of ours or no scanner; otherwise
    // true with the selected unit, which is null (and the line written) when there is none.
    bool queryUnit(const char* missingLine, kv::Ref<kv::scanner::ScannerDevice>* device,
                   kv::Ref<kv::scanner::FunctionalUnit>* unit);
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Notify(int identifier, int code, const std::string& text);
    // Runs call after the delay on the calling thread's loop, unless this back end has gone.
    void After(double seconds, void (NSMacScanner::*call)());
    void openSourceInner();
    void acquireImageInner();
    // The first supported resolution at or above r; r itself when there is none.
    static bool FirstAtOrAbove(const std::vector<int>& supported, int r, int* found);

    std::vector<kv::Ref<kv::scanner::ScannerDevice>> mScanners; // under gScannerLock
    std::atomic<int> mSelectedScannerIndex{-1};
    NSMacScannerOwner* mpTwainBase;
    NSMacScanSettings mpSettings;
    std::mutex mProgressMutex;
    std::unique_ptr<NSProgressUI> mProgress; // under mProgressMutex
    std::atomic<int> mLogLevel{0};
    std::atomic<kv::scanner::PagePreparer> mPagePreparer{nullptr};
    bool bIncludeRemoteDevice = false;
    std::atomic<bool> mbSourceManagerOpened{false};
    std::atomic<bool> mScanRequired{false};
    std::atomic<bool> mOpenSourceRequired{false};
    std::atomic<bool> mOpenedByMe{false};
    std::atomic<bool> mSourceInOpening{false};
    // A close this object asked for that the device has not reported yet; an open asked for
    // meanwhile waits for that report (the session still looks open until then).
    std::atomic<bool> mCloseInFlight{false};
    std::atomic<bool> mReopenAfterClose{false};
    std::atomic<bool> mScannerUnitRequired{false};
    std::atomic<int> mDevicePluginoutStamp{0};

    std::shared_ptr<DetachableTarget<NSMacScanner>> mGuard;
    std::shared_ptr<kv::scanner::DeviceDelegate> mDelegate;
};
