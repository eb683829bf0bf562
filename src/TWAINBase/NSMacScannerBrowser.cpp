/*
 * Keeps one process-wide list of scanners current from the system's device callbacks and hands out
 * copies of it. getInstance configures and starts the device browser; its callbacks then pass
 * through Delegate and the detachable guard into the handlers, which change the list and move the
 * stamp under gScannerLock. The stop method cuts that path first and empties the list last.
 */
#include "TWAINBase/NSMacScannerBrowser.h"

#include "BrevantaService/KSConfig.h"
#include "Pub/ReaderWriterLock.h"
#include "TWAINBase/NSMacScannerEngine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

CReaderWriterLock gScannerLock;
NSMacScannerBrowser* gScannerBrowser = nullptr;

using kv::Ref;
using kv::scanner::ScannerDevice;

namespace {

// How often, in seconds, the scanners are listed again while the browser runs, so that one
// switched on or unplugged later is seen; 0 lists them only when a back end asks.
constexpr const char* kRelistIntervalKey = "ScannerListRefreshSeconds";
constexpr double kDefaultRelistSeconds = 3.0;

// Text after a leading number is ignored, so "5s" gives 5.0, while "abc", "-1" and "90000" (over a
// day) all fall back to 3.0.
double RelistSeconds() {
    std::string text = GetConfigurationfromInitFile(kRelistIntervalKey, "", nullptr);
    if (text.empty()) return kDefaultRelistSeconds;
    char* end = nullptr;
    double seconds = std::strtod(text.c_str(), &end);
    // Written as a negated comparison so that "nan", which strtod accepts, is refused too.
    if (end == text.c_str() || !(seconds >= 0) || seconds > 86400) return kDefaultRelistSeconds;
    return seconds;
}

} // namespace

void ScannerLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

class NSMacScannerBrowser::Delegate : public kv::scanner::BrowserDelegate {
public:
    explicit Delegate(std::shared_ptr<DetachableTarget<NSMacScannerBrowser>> guard) : guard_(std::move(guard)) {}
    void DidAddDevice(ScannerDevice* device, bool moreComing) override {
        guard_->With([&](NSMacScannerBrowser& b) { b.deviceBrowserDidAddDevice(device, moreComing); });
    }
    void DidRemoveDevice(ScannerDevice* device, bool moreGoing) override {
        guard_->With([&](NSMacScannerBrowser& b) { b.deviceBrowserDidRemoveDevice(device, moreGoing); });
    }
    void DidEnumerateLocalDevices() override {
        guard_->With([&](NSMacScannerBrowser& b) { b.deviceBrowserDidEnumerateLocalDevices(); });
    }

private:
    // Shared, so the guard and its mutex outlive the browser for as long as a delegate can still
    // be called.
    std::shared_ptr<DetachableTarget<NSMacScannerBrowser>> guard_;
};

NSMacScannerBrowser::NSMacScannerBrowser() : mGuard(std::make_shared<DetachableTarget<NSMacScannerBrowser>>(this)) {}

NSMacScannerBrowser::~NSMacScannerBrowser() { stop(); }

NSMacScannerBrowser* NSMacScannerBrowser::getInstance() {
    // The process that browses scanners is the one whose engines use them.
    InstallMacScannerBackEnd();
    NSMacScannerBrowser* browser = new NSMacScannerBrowser();
    browser->mbEnumDone.store(false);
    browser->mDevicePluginoutStamp.store(std::rand());
    browser->mDeviceBrowser = std::make_unique<kv::scanner::DeviceBrowser>();
    browser->mDeviceBrowser->SetBrowsedDeviceTypeMask(kv::scanner::kBrowseAllScanners);
    // Set before Start, so the first arrivals already have a receiver.
    browser->mDeviceBrowser->SetDelegate(std::make_shared<Delegate>(browser->mGuard));
    browser->mDeviceBrowser->SetRelistInterval(RelistSeconds());
    browser->mDeviceBrowser->Start();
    return browser;
}

// The copied references keep the devices alive for the caller even if the list drops them
// meanwhile.
std::vector<Ref<ScannerDevice>> NSMacScannerBrowser::getAllScanner() {
    CAutoReadLockT<CReaderWriterLock> hold(&gScannerLock);
    return mAllScanners;
}

// Does nothing once stop has reset the device browser.
void NSMacScannerBrowser::relist() {
    std::lock_guard<std::mutex> hold(mBrowserMutex);
    if (mDeviceBrowser) mDeviceBrowser->Relist();
}

// Detaching first waits for a running callback and turns later ones into no-ops. Callbacks take
// gScannerLock while inside the guard, so calling this with that lock held could deadlock. A
// second call, as from the destructor, finds nothing left to do.
void NSMacScannerBrowser::stop() {
    mGuard->Detach();
    {
        std::lock_guard<std::mutex> hold(mBrowserMutex);
        if (mDeviceBrowser) {
            mDeviceBrowser->SetDelegate(nullptr);
            mDeviceBrowser->Stop();
            mDeviceBrowser.reset();
        }
    }
    CAutoWriteLockT<CReaderWriterLock> hold(&gScannerLock);
    mAllScanners.clear();
}

// Matches the object itself, not its Uuid; an absent device leaves the list unchanged.
void NSMacScannerBrowser::removeScanner(ScannerDevice* device) {
    mAllScanners.erase(std::remove_if(mAllScanners.begin(), mAllScanners.end(),
                                      [device](const Ref<ScannerDevice>& d) { return d.get() == device; }),
                       mAllScanners.end());
}

void NSMacScannerBrowser::deviceBrowserDidAddDevice(ScannerDevice* device, bool) {
    ScannerLog("deviceBrowser didAddDevice: count %d, %s, %s\n", int(mAllScanners.size()), device->Uuid().c_str(),
               device->Name().c_str());
    CAutoWriteLockT<CReaderWriterLock> hold(&gScannerLock);
    for (const Ref<ScannerDevice>& d : mAllScanners) {
        // A repeated Uuid keeps the first object and leaves the stamp alone, so back ends don't
        // rebuild for it.
        if (d->Uuid() == device->Uuid()) {
            ScannerLog("device exists\n");
            return;
        }
    }
    mAllScanners.push_back(Ref<ScannerDevice>::Share(device));
    ++mDevicePluginoutStamp;
}

void NSMacScannerBrowser::deviceBrowserDidRemoveDevice(ScannerDevice* device, bool) {
    ScannerLog("deviceBrowser didRemoveDevice: count %d, %s\n", int(mAllScanners.size()), device->Name().c_str());
    if (!(device->Type() & kv::scanner::kDeviceTypeScanner)) return;
    CAutoWriteLockT<CReaderWriterLock> hold(&gScannerLock);
    device->SetDelegate(nullptr);
    removeScanner(device);
    // Moves even if a back end had already taken the device out through removeScanner.
    ++mDevicePluginoutStamp;
}

// Stays true from here on, through later relists and after stop.
void NSMacScannerBrowser::deviceBrowserDidEnumerateLocalDevices() { mbEnumDone.store(true); }
