// The process's scanner browser: every scanner that the device browser reports (on this
// machine and shared ones), kept until it is removed, with a stamp that moves at every
// arrival and removal so that each back end can tell when to rebuild its own list.
//
// Only the scanning worker makes one (held in gScannerBrowser); it waits until the local
// devices have been enumerated before it takes its client.
#pragma once

#include "platform/runloop/RefCounted.h"
#include "platform/scanner/ScannerDevice.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class CReaderWriterLock;

// Guards both scanner lists and every opening and closing of a scanner session.
extern CReaderWriterLock gScannerLock;

// The system log of the Cocoa-side scanner classes: standard error.
void ScannerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Forwards calls to an object that may go first: the object detaches itself before it goes,
// and a call that is already running holds the detach back until it has returned.
template <class T>
class DetachableTarget {
public:
    explicit DetachableTarget(T* target) : target_(target) {}
    template <class F>
    void With(F&& call) {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        if (target_) call(*target_);
    }
    void Detach() {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        target_ = nullptr;
    }

private:
    std::recursive_mutex mutex_;
    T* target_;
};

class NSMacScannerBrowser : public kv::RefCounted {
public:
    // A new browser, started (one reference, the caller's).
    static NSMacScannerBrowser* getInstance();

    bool getIfReady() const { return mbEnumDone.load(); }
    // A copy of the list, taken under the scanner lock.
    std::vector<kv::Ref<kv::scanner::ScannerDevice>> getAllScanner();
    int getDeviceStamp() const { return mDevicePluginoutStamp.load(); }
    // Has the scanners listed again (and, in any case, every few seconds while the browser
    // runs); returns at once, and what came or went moves the stamp when it is known.
    void relist();
    void stop();

    // A back end whose selected device went away takes it out of the list without moving the
    // stamp. The caller holds gScannerLock for writing.
    void removeScanner(kv::scanner::ScannerDevice* device);

    // Device browser callbacks (main thread).
    void deviceBrowserDidAddDevice(kv::scanner::ScannerDevice* device, bool moreComing);
    void deviceBrowserDidRemoveDevice(kv::scanner::ScannerDevice* device, bool moreGoing);
    void deviceBrowserDidEnumerateLocalDevices();

private:
    class Delegate;
    NSMacScannerBrowser();
    ~NSMacScannerBrowser() override;

    std::mutex mBrowserMutex; // guards mDeviceBrowser between relist and stop
    std::unique_ptr<kv::scanner::DeviceBrowser> mDeviceBrowser;
    std::vector<kv::Ref<kv::scanner::ScannerDevice>> mAllScanners; // under gScannerLock
    std::atomic<int> mDevicePluginoutStamp{0};
    std::atomic<bool> mbEnumDone{false};
    std::shared_ptr<DetachableTarget<NSMacScannerBrowser>> mGuard;
};

// The worker's browser, or null (the service process has none).
extern NSMacScannerBrowser* gScannerBrowser;
