#include "TWAINBase/NSMacScanner.h"

#include "Pub/PlatformLayer.h"
#include "Pub/ReaderWriterLock.h"
#include "platform/image/ImageObject.h"
#include "platform/runloop/RunLoop.h"
#include "platform/scanner/ScanFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

using kv::Ref;
using kv::scanner::FunctionalUnit;
using kv::scanner::MaybeError;
using kv::scanner::ScannerDevice;

namespace {

using WriteLock = CAutoWriteLockT<CReaderWriterLock>;
using ReadLock = CAutoReadLockT<CReaderWriterLock>;

const char kSourceRemoved[] = "source was removed";

std::string Describe(const MaybeError& error) { return error ? error->description : std::string(); }

} // namespace

class NSMacScanner::Delegate : public kv::scanner::DeviceDelegate {
public:
    explicit Delegate(std::shared_ptr<DetachableTarget<NSMacScanner>> guard) : guard_(std::move(guard)) {}
    void DidOpenSession(ScannerDevice* d, const MaybeError& e) override {
        guard_->With([&](NSMacScanner& s) { s.didOpenSession(d, e); });
    }
    void DidCloseSession(ScannerDevice* d, const MaybeError& e) override {
        guard_->With([&](NSMacScanner& s) { s.didCloseSession(d, e); });
    }
    void DidRemoveDevice(ScannerDevice* d) override {
        guard_->With([&](NSMacScanner& s) { s.didRemoveDevice(d); });
    }
    void DidSelectFunctionalUnit(ScannerDevice* d, FunctionalUnit* u, const MaybeError& e) override {
        guard_->With([&](NSMacScanner& s) { s.didSelectFunctionalUnit(d, u, e); });
    }
    void DidScanToFile(ScannerDevice* d, const std::string& path) override {
        guard_->With([&](NSMacScanner& s) { s.didScanToFile(d, path); });
    }
    void DidCompleteScan(ScannerDevice* d, const MaybeError& e) override {
        guard_->With([&](NSMacScanner& s) { s.didCompleteScan(d, e); });
    }
    void DidCompleteOverviewScan(ScannerDevice* d, const MaybeError& e) override {
        guard_->With([&](NSMacScanner& s) { s.didCompleteOverviewScan(d, e); });
    }
    void DidEncounterError(ScannerDevice* d, const MaybeError& e) override {
        guard_->With([&](NSMacScanner& s) { s.didEncounterError(d, e); });
    }
    void DidReceiveStatus(ScannerDevice* d, kv::scanner::StatusKind k, const std::string& t) override {
        guard_->With([&](NSMacScanner& s) { s.didReceiveStatus(d, k, t); });
    }
    void DeviceDidBecomeReady(ScannerDevice* d) override {
        guard_->With([&](NSMacScanner& s) { s.deviceDidBecomeReady(d); });
    }

private:
    std::shared_ptr<DetachableTarget<NSMacScanner>> guard_;
};

NSMacScanner::NSMacScanner(NSMacScannerOwner* owner)
    : mpTwainBase(owner),
      mGuard(std::make_shared<DetachableTarget<NSMacScanner>>(this)),
      mDelegate(std::make_shared<Delegate>(mGuard)) {
    mDevicePluginoutStamp = gScannerBrowser ? gScannerBrowser->getDeviceStamp() : 0;
}

NSMacScanner* NSMacScanner::initWithScanner(NSMacScannerOwner* owner) { return new NSMacScanner(owner); }

NSMacScanner::~NSMacScanner() {
    // No call of the layer or timer reaches this object from here on; one already running
    // finishes first.
    mGuard->Detach();
    WriteLock hold(&gScannerLock);
    for (const Ref<ScannerDevice>& d : mScanners) {
        if (IsMyDelegate(d.get())) d->SetDelegate(nullptr);
    }
    mScanners.clear();
}

void NSMacScanner::Log(const char* format, ...) {
    if (!mLogLevel) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void NSMacScanner::Notify(int identifier, int code, const std::string& text) {
    mpTwainBase->OnDeviceNotify(identifier, code, text.c_str());
}

bool NSMacScanner::IsMyDelegate(ScannerDevice* device) const { return device->Delegate() == mDelegate; }

void NSMacScanner::After(double seconds, void (NSMacScanner::*call)()) {
    std::shared_ptr<DetachableTarget<NSMacScanner>> guard = mGuard;
    kv::runloop::PerformAfterDelay([guard, call] { guard->With([call](NSMacScanner& s) { (s.*call)(); }); }, seconds);
}

void NSMacScanner::showProgress() {
    std::lock_guard<std::mutex> hold(mProgressMutex);
    if (!mProgress) {
        mProgress = std::make_unique<NSProgressUI>();
        mProgress->showProgress();
    }
}

void NSMacScanner::closeProgress() {
    std::lock_guard<std::mutex> hold(mProgressMutex);
    if (mProgress) {
        mProgress->close();
        mProgress.reset();
    }
}

// ---- the list ----

void NSMacScanner::setIncludeRemoteDevice(bool include) {
    if (include == bIncludeRemoteDevice) return;
    bIncludeRemoteDevice = include;
    {
        WriteLock hold(&gScannerLock);
        mScanners.clear();
        mbSourceManagerOpened = false;
    }
    openSourceManager();
}

void NSMacScanner::openSourceManager() {
    if (mbSourceManagerOpened) return;
    // Scanners switched on since the last look appear at a later count.
    if (gScannerBrowser) gScannerBrowser->relist();
    ReadLock hold(&gScannerLock);
    if (gScannerBrowser) {
        mDevicePluginoutStamp = gScannerBrowser->getDeviceStamp();
        for (const Ref<ScannerDevice>& d : gScannerBrowser->getAllScanner()) {
            if (bIncludeRemoteDevice || (d->Type() & kv::scanner::kLocationLocal)) mScanners.push_back(d);
        }
    }
    mbSourceManagerOpened = true;
}

void NSMacScanner::closeSourceManager() {
    WriteLock hold(&gScannerLock);
    for (const Ref<ScannerDevice>& d : mScanners) {
        if (IsMyDelegate(d.get())) d->SetDelegate(nullptr);
    }
    mScanners.clear();
    mbSourceManagerOpened = false;
    mScanRequired = false;
    mOpenSourceRequired = false;
    mOpenedByMe = false;
    mCloseInFlight = false;
    mReopenAfterClose = false;
}

void NSMacScanner::checkScannerPluginout() {
    if (!mbSourceManagerOpened || !gScannerBrowser) return;
    if (gScannerBrowser->getDeviceStamp() == mDevicePluginoutStamp) return;
    closeSourceManager();
    openSourceManager();
    mpTwainBase->OnDevicePlugInOut("");
}

int NSMacScanner::getSourceCount() {
    if (gScannerBrowser) gScannerBrowser->relist();
    checkScannerPluginout();
    ReadLock hold(&gScannerLock);
    return int(mScanners.size());
}

std::string NSMacScanner::getSourceName(int index) {
    ReadLock hold(&gScannerLock);
    if (index < 0 || index >= int(mScanners.size())) return "";
    return mScanners[std::size_t(index)]->Name();
}

Ref<ScannerDevice> NSMacScanner::selectedScanner() {
    checkScannerPluginout();
    ReadLock hold(&gScannerLock);
    if (mSelectedScannerIndex == -1) mSelectedScannerIndex = 0;
    int index = mSelectedScannerIndex;
    if (index < 0 || index >= int(mScanners.size())) {
        mpTwainBase->SetErrorCode(3);
        return Ref<ScannerDevice>();
    }
    return mScanners[std::size_t(index)];
}

// ---- the session ----

bool NSMacScanner::openCloseSession(bool close) {
    Ref<ScannerDevice> device = selectedScanner();
    if (!device) return false;
    WriteLock hold(&gScannerLock);
    std::shared_ptr<kv::scanner::DeviceDelegate> current = device->Delegate();
    if (current && current != mDelegate) {
        mpTwainBase->SetErrorCode(4);
        return false;
    }
    device->SetDelegate(mDelegate);
    if (!close && mCloseInFlight) {
        // Opened again while our close is on its way: asked for once the close is reported,
        // instead of being refused as open already (or lost with the delegate the close drops).
        mOpenSourceRequired = true;
        mReopenAfterClose = true;
        return true;
    }
    if (!device->HasOpenSession()) {
        if (close) {
            device->SetDelegate(nullptr);
            return false;
        }
        mOpenSourceRequired = true;
        device->RequestOpenSession();
        return true;
    }
    if (close) {
        if (mOpenedByMe) {
            // A reopen still waiting for an earlier close is given up: the source is to close.
            if (mReopenAfterClose.exchange(false)) mOpenSourceRequired = false;
            mCloseInFlight = true;
            device->RequestCloseSession();
        }
        return true;
    }
    if (mOpenedByMe) return false;
    // Someone else holds the session: try again later, for as long as they keep it.
    mOpenSourceRequired = true;
    After(kOpenRetrySeconds, &NSMacScanner::openSourceInner);
    return true;
}

void NSMacScanner::openSourceInner() { openCloseSession(false); }

void NSMacScanner::didOpenSession(ScannerDevice* device, const MaybeError& error) {
    WriteLock hold(&gScannerLock);
    mOpenSourceRequired = false;
    if (error) {
        closeProgress();
        Notify(kNotifyOpenSource, kDeviceError, Describe(error));
        device->SetDelegate(nullptr);
        return;
    }
    mSourceInOpening = true;
    mOpenedByMe = true;
}

void NSMacScanner::didCloseSession(ScannerDevice* device, const MaybeError& error) {
    WriteLock hold(&gScannerLock);
    mCloseInFlight = false;
    const bool reopen = mReopenAfterClose.exchange(false);
    if (error) {
        closeProgress();
        Notify(kNotifyCloseSource, kDeviceError, Describe(error));
        if (reopen) {
            mOpenSourceRequired = false;
            Notify(kNotifyOpenSource, kDeviceError, Describe(error));
        }
        return;
    }
    mOpenedByMe = false;
    Notify(kNotifyCloseSource, 0, "");
    if (reopen) {
        device->RequestOpenSession();
        return;
    }
    device->SetDelegate(nullptr);
    if (!mScanRequired) closeProgress();
}

void NSMacScanner::didRemoveDevice(ScannerDevice* device) {
    WriteLock hold(&gScannerLock);
    Ref<ScannerDevice> keep = Ref<ScannerDevice>::Share(device);
    device->SetDelegate(nullptr);
    mScanners.erase(std::remove_if(mScanners.begin(), mScanners.end(),
                                   [device](const Ref<ScannerDevice>& d) { return d.get() == device; }),
                    mScanners.end());
    if (gScannerBrowser) gScannerBrowser->removeScanner(device);
    mOpenedByMe = false;
    mOpenSourceRequired = false;
    mCloseInFlight = false;
    mReopenAfterClose = false;
    mSourceInOpening = false;
    mScannerUnitRequired = false;
    mScanRequired = false;
    closeProgress();
    if (mpTwainBase->GetTransferState() == 0) {
        // A scan cut short by the removal ends as a failed transfer, not as a normal end.
        mpTwainBase->SetErrorText(kSourceRemoved);
        mpTwainBase->SetErrorCode(kDeviceError);
        Notify(kNotifyAcquireImage, kDeviceError, kSourceRemoved);
        mpTwainBase->OnTransferError();
        mpTwainBase->SetTransferState(1);
        mpTwainBase->OnPostAllTransfers();
    } else {
        Notify(kNotifyOpenSource, kDeviceError, kSourceRemoved);
    }
}

bool NSMacScanner::sourceOpened() {
    Ref<ScannerDevice> device = selectedScanner();
    if (!device) {
        mpTwainBase->SetErrorCode(3);
        return false;
    }
    if (!device->HasOpenSession()) {
        mpTwainBase->SetErrorCode(11);
        return false;
    }
    return mOpenedByMe;
}

// ---- functional units ----

bool NSMacScanner::supportScanMode(ScannerDevice* device, kv::scanner::FunctionalUnitType type) {
    std::vector<kv::scanner::FunctionalUnitType> types = device->AvailableFunctionalUnitTypes();
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool NSMacScanner::setFeederEnabled(bool enabled) {
    if (!sourceOpened()) return false;
    Ref<ScannerDevice> device = selectedScanner();
    if (!device) return false;
    kv::scanner::FunctionalUnitType wanted = enabled ? kv::scanner::kUnitDocumentFeeder : kv::scanner::kUnitFlatbed;
    if (!supportScanMode(device.get(), wanted)) {
        Log("setFeederEnabled failed\n");
        return false;
    }
    Ref<FunctionalUnit> unit = device->SelectedFunctionalUnit();
    if (!unit || unit->Type() != wanted) {
        mScannerUnitRequired = true;
        device->RequestSelectFunctionalUnit(wanted);
        return true;
    }
    Notify(kNotifyCapSet, 0, "");
    return true;
}

void NSMacScanner::didSelectFunctionalUnit(ScannerDevice*, FunctionalUnit*, const MaybeError& error) {
    if (error) Log("didSelectFunctionalUnit error: %s\n", error->description.c_str());
    if (mSourceInOpening) {
        mSourceInOpening = false;
        Notify(kNotifyOpenSource, 0, "");
        // A scan asked for while the session was opening starts now that it is open.
        if (!mScanRequired) return;
    } else if (mScannerUnitRequired) {
        Notify(kNotifyCapSet, 0, "");
    }
    mScannerUnitRequired = false;
    if (mScanRequired) {
        mScanRequired = false;
        After(kAcquireDelaySeconds, &NSMacScanner::acquireImageInner);
    }
}

bool NSMacScanner::queryUnit(const char* missingLine, Ref<ScannerDevice>* device, Ref<FunctionalUnit>* unit) {
    if (!sourceOpened()) return false;
    *device = selectedScanner();
    if (!*device) return false;
    *unit = (*device)->SelectedFunctionalUnit();
    if (!*unit) ScannerLog("%s", missingLine);
    return true;
}

bool NSMacScanner::getFeederEnabled() {
    Ref<ScannerDevice> device;
    Ref<FunctionalUnit> unit;
    if (!queryUnit("getFeederEnabled: selectedFunctionalUnit is null, the source may be is closing or opening\n", &device, &unit)) return false;
    if (!unit) return false;
    if (!supportScanMode(device.get(), kv::scanner::kUnitDocumentFeeder)) return false;
    return unit->Type() == kv::scanner::kUnitDocumentFeeder;
}

bool NSMacScanner::getFeederLoaded() {
    Ref<ScannerDevice> device;
    Ref<FunctionalUnit> unit;
    if (!queryUnit("getFeederLoaded: selectedFunctionalUnit is null, the source may be is closing or opening\n", &device, &unit)) return false;
    if (!unit) return true;
    if (!supportScanMode(device.get(), kv::scanner::kUnitDocumentFeeder)) return false;
    if (unit->Type() != kv::scanner::kUnitDocumentFeeder) return true;
    // A feeder without a paper sensor is taken as loaded; the scan itself tells when it is not.
    return unit->DocumentLoaded().value_or(true);
}

bool NSMacScanner::setDuplexEnabled(bool enabled) {
    Ref<ScannerDevice> device;
    Ref<FunctionalUnit> unit;
    if (!queryUnit("setDuplexEnabled: selectedFunctionalUnit is null, the source may be is closing or opening\n", &device, &unit)) return false;
    if (!unit) return false;
    if (!getFeederEnabled()) return false;
    unit->SetDuplexScanningEnabled(enabled);
    return true;
}

bool NSMacScanner::getDuplexEnabled() {
    Ref<ScannerDevice> device;
    Ref<FunctionalUnit> unit;
    if (!queryUnit("selectedFunctionalUnit is null, the source may be is closing or opening\n", &device, &unit)) return false;
    if (!unit) return false;
    if (!getFeederEnabled()) return false;
    return unit->DuplexScanningEnabled();
}

bool NSMacScanner::FirstAtOrAbove(const std::vector<int>& supported, int r, int* found) {
    for (int s : supported) {
        if (s >= r) {
            *found = s;
            return true;
        }
    }
    return false;
}

bool NSMacScanner::setResolution(float resolution) {
    Ref<ScannerDevice> device;
    Ref<FunctionalUnit> unit;
    if (!queryUnit("setResolution:selectedFunctionalUnit is null, the source may be is closing or opening\n", &device, &unit)) return false;
    if (!unit) return false;
    int found = 0;
    if (!FirstAtOrAbove(unit->SupportedResolutions(), int(resolution), &found)) {
        Log("setResolution failed\n");
        return false;
    }
    unit->SetResolution(found);
    return true;
}

float NSMacScanner::getResolution() {
    Ref<ScannerDevice> device;
    Ref<FunctionalUnit> unit;
    if (!queryUnit("getResolution:selectedFunctionalUnit is null, the source may be is closing or opening\n", &device, &unit)) return 0;
    if (!unit) return 0;
    return float(unit->Resolution());
}

// ---- scanning ----

bool NSMacScanner::canScan() {
    Ref<ScannerDevice> device = selectedScanner();
    if (!device) return true;
    Ref<FunctionalUnit> unit = device->SelectedFunctionalUnit();
    if (unit && (unit->ScanInProgress() || unit->OverviewScanInProgress())) {
        mpTwainBase->SetErrorCode(4);
        Log("canScan: scan in progress already\n");
        return false;
    }
    return true;
}

bool NSMacScanner::ScannerReady() {
    Ref<ScannerDevice> device = selectedScanner();
    if (device && device->SelectedFunctionalUnit()) return true;
    ScannerLog("Mac scanner unit is null, try to wait ready or request again %d\n", int(mScannerUnitRequired.load()));
    mScanRequired = true;
    if (!mScannerUnitRequired) setFeederEnabled(mpSettings.feederEnabled != 0);
    return false;
}

bool NSMacScanner::AcquireImage() {
    if (!canScan()) return false;
    if (!sourceOpened()) {
        if (!mOpenSourceRequired) {
            mpTwainBase->SetErrorCode(11);
            return false;
        }
        mScanRequired = true;
        showProgress();
        return true;
    }
    if (!ScannerReady()) return true;
    showProgress();
    return startScan();
}

void NSMacScanner::acquireImageInner() { AcquireImage(); }

std::string NSMacScanner::NextDocumentName() {
    static std::mutex lastMutex;
    static std::string last;
    std::lock_guard<std::mutex> hold(lastMutex);
    for (;;) {
        _SYSTEMTIME t{};
        GetSystemTime(&t);
        char name[96];
        std::snprintf(name, sizeof name, "kovrane_mac_scan_%04d%02d%02d%02d%02d%02d%03d.tiff", t.wYear, t.wMonth,
                      t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
        // A second scan in the same millisecond waits for the next one.
        if (last != name) {
            last = name;
            return last;
        }
        Sleep(1);
    }
}

bool NSMacScanner::startScan() {
    mpTwainBase->SetTransferState(1);
    Ref<ScannerDevice> device = selectedScanner();
    if (!device) return false;
    Ref<FunctionalUnit> unit = device->SelectedFunctionalUnit();
    if (!unit) {
        ScannerLog("startScan: ICScannerFunctionalUnit is null, the source may be is closing or opening, please try "
                   "again\n");
        openCloseSession(true);
        closeProgress();
        mpTwainBase->SetErrorCode(4);
        return false;
    }
    if (unit->ScanInProgress() || unit->OverviewScanInProgress()) {
        Log("canScan: scan in progress already\n");
        closeProgress();
        mpTwainBase->SetErrorCode(4);
        return false;
    }
    const NSMacScanSettings& s = mpSettings;
    if (unit->Type() == kv::scanner::kUnitDocumentFeeder) {
        unit->SetDocumentType(s.pageSize == -1 ? unit->DocumentType() : s.pageSize);
        unit->SetDuplexScanningEnabled(s.duplexEnabled != 0);
    } else {
        unit->SetUnit(kv::scanner::MeasurementUnit(s.units == -1 ? 0 : s.units));
        kv::scanner::Size2 whole = unit->PhysicalSize();
        unit->SetScanArea({0, 0, whole.width, whole.height});
    }
    int r = int(std::min(s.xResolution, s.yResolution));
    int found = 0;
    if (r != -1 && FirstAtOrAbove(unit->SupportedResolutions(), r, &found)) unit->SetResolution(found);
    if (s.pixelType != -1) {
        unit->SetBitDepth(s.pixelType == 0 ? 1 : 8);
        unit->SetPixelType(kv::scanner::PixelDataType(s.pixelType));
    }
    if (s.left != 0 || s.top != 0 || s.right != 0 || s.bottom != 0) {
        unit->SetScanArea({s.left, s.top, double(s.right) - s.left, double(s.bottom) - s.top});
    }
    device->SetTransferMode(0);
    device->SetDownloadsDirectory(kv::scanner::UserPicturesFolder());
    device->SetDocumentName(NextDocumentName());
    device->SetDocumentType("public.tiff");
    device->SetPagePreparer(mPagePreparer);
    mpTwainBase->SetTransferState(0);
    device->RequestScan();
    return true;
}

void NSMacScanner::didScanToFile(ScannerDevice* device, const std::string& path) {
    if (path.empty()) return;
    mpTwainBase->OnPreTransfer();
    std::string why;
    std::shared_ptr<kv::scanner::PreparedPage> prepared = device->TakePreparedPage(path);
    // The page as the scanner layer still holds it, else as its file gives it.
    kv::image::ImageObject* image = nullptr;
    if (std::shared_ptr<kv::image::BitmapRepresentation> page = device->TakeDeliveredPage(path))
        image = kv::image::ImageObject::WithRepresentation(std::move(page));
    else
        image = kv::image::ImageObject::FromFile(path, &why);
    Ref<FunctionalUnit> unit = device->SelectedFunctionalUnit();
    if (image && unit) {
        // The pixel size of the page: the image's size in points would give other numbers.
        kv::image::ImageRepresentation* rep = image->FirstRepresentation();
        int width = rep ? rep->PixelsWide() : int(image->Size().width);
        int height = rep ? rep->PixelsHigh() : int(image->Size().height);
        // The depth the page came in: a unit set to 16 bits delivers 8-bit samples.
        int depth = unit->BitDepth();
        if (rep && rep->Kind() == kv::image::RepresentationKind::Bitmap)
            depth = static_cast<kv::image::BitmapRepresentation*>(rep)->BitsPerSample();
        mpTwainBase->SetImageInfo(float(unit->Resolution()), depth, unit->PixelType(), width, height);
    }
    // Made ready ahead, the page goes to the engine in that form; its image object was only
    // read for the information above.
    void* ready = image && prepared ? prepared->TakeImage() : nullptr;
    if (ready) {
        image->Release();
        mpTwainBase->OnBitmapAcquired(ready);
    } else if (image) {
        mpTwainBase->OnBitmapAcquired(image);
    } else {
        // A page that cannot be read is a failed transfer, not an empty success.
        Log("didScanToURL: the page cannot be read: %s\n", why.c_str());
        mpTwainBase->OnTransferError();
    }
    device->RemovePageFile(path);
    mpTwainBase->OnPostTransfer();
}

void NSMacScanner::didCompleteScan(ScannerDevice*, const MaybeError& error) {
    if (error) {
        Notify(kNotifyAcquireImage, kDeviceError, Describe(error));
        mpTwainBase->SetTransferState(mpTwainBase->GetTransferState() == 2 ? 3 : 1);
    } else {
        mpTwainBase->SetTransferState(1);
    }
    mpTwainBase->OnPostAllTransfers();
    if (!mpSettings.disableAfterAcquire) closeProgress();
}

void NSMacScanner::didCompleteOverviewScan(ScannerDevice*, const MaybeError& error) {
    if (error) Notify(kNotifyAcquireImage, kDeviceError, Describe(error));
    mpTwainBase->SetTransferState(error && mpTwainBase->GetTransferState() == 2 ? 3 : 0);
}

void NSMacScanner::didEncounterError(ScannerDevice*, const MaybeError& error) {
    if (error) Notify(kNotifyAcquireImage, kDeviceError, Describe(error));
    mpTwainBase->SetTransferState(1);
}

void NSMacScanner::didReceiveStatus(ScannerDevice*, kv::scanner::StatusKind kind, const std::string& text) {
    if (kind == kv::scanner::StatusKind::WarmingUp) {
        std::lock_guard<std::mutex> hold(mProgressMutex);
        if (mProgress) mProgress->updateStatus(text);
    } else if (kind == kv::scanner::StatusKind::WarmUpDone) {
        mpTwainBase->OnPreAllTransfers();
    }
    Notify(kNotifyScanProgress, 0, text);
}

void NSMacScanner::deviceDidBecomeReady(ScannerDevice* device) { Log("deviceDidBecomeReady: %s\n", device->Name().c_str()); }

void NSMacScanner::cancelScan() {
    Ref<ScannerDevice> device;
    {
        // No selection check here: a cancel must not disturb the error code.
        ReadLock hold(&gScannerLock);
        int index = mSelectedScannerIndex == -1 ? 0 : mSelectedScannerIndex.load();
        if (index >= 0 && index < int(mScanners.size())) device = mScanners[std::size_t(index)];
    }
    if (!device) return;
    Ref<FunctionalUnit> unit = device->SelectedFunctionalUnit();
    if (unit && (unit->ScanInProgress() || unit->OverviewScanInProgress())) {
        mpTwainBase->SetTransferState(2);
        device->CancelScan();
    }
}
