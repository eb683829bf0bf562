/*
 * Carries scan requests to a DeviceDriver and brings its answers back to a delegate on the main
 * thread. A request checks the device's state and calls the driver; the driver answers from its
 * own thread through a Report call, which queues a closure that updates the state under mutex_,
 * lets go of the lock and then calls the delegate. A scan needs an open session, then a selected
 * unit, then RequestScan. Pages travel as files, with an in-memory copy and a prepared form beside
 * them while the pagesHeld_ budget allows. Used files are unlinked on one shared thread, and the
 * end of a scan waits for that. DeviceBrowser does the same for arrivals and removals, through a
 * Sink that can outlive it.
 */
#include "platform/scanner/ScannerDevice.h"

#include "platform/image/ImageObject.h"
#include "platform/runloop/RunLoop.h"
#include "platform/scanner/SaneScanners.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kv::scanner {

const char kScanCancelledText[] = "The scan was cancelled.";

namespace {

// The most that pages waiting for the delegate keep in memory besides their files.
constexpr std::uint64_t kMaxPagesHeld = std::uint64_t(256) << 20;

// Removes page files on one thread of its own, for the whole process. Unlinking a page that was
// just written frees its cached data, which took the main thread half a millisecond a page.
class PageFileRemover {
public:
    static PageFileRemover& Get() {
        // Never destroyed: its thread may still wait on it while the process exits.
        static PageFileRemover* remover = new PageFileRemover();
        return *remover;
    }

    // Runs done once the file is gone (or could not be removed).
    void Remove(std::string path, std::function<void()> done) {
        // Held while notifying too; the remover thread takes this lock only to fetch a job, not
        // while it unlinks, so a caller is not held up by the disk.
        std::lock_guard<std::mutex> hold(mutex_);
        queue_.push_back({std::move(path), std::move(done)});
        wake_.notify_one();
    }

private:
    struct Job {
        std::string path;
        std::function<void()> done;
    };

    PageFileRemover() {
        // Detached and never joined, which works only because the object it uses is never
        // destroyed.
        std::thread([this] { Loop(); }).detach();
    }

    void Loop() {
        for (;;) {
            Job job;
            {
                // The job is moved out under the lock and run after it is released. With the lock
                // still held, Remove would block for the length of each unlink.
                std::unique_lock<std::mutex> hold(mutex_);
                wake_.wait(hold, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // The result is ignored on purpose of the count: done must run even when the unlink
            // fails, or WaitForPageFileRemovals would never return.
            unlink(job.path.c_str());
            job.done();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
};

} // namespace

// ---- functional unit ----

FunctionalUnit::FunctionalUnit(const UnitDescription& description)
    : description_(description),
      resolution_(description.resolution),
      pixelType_(description.pixelType),
      bitDepth_(description.bitDepth) {
    // Sorts the unit's own copy, so SupportedResolutions is ascending whatever order the provider
    // listed them in.
    std::sort(description_.supportedResolutions.begin(), description_.supportedResolutions.end());
    // The area starts as the whole unit while areaSet_ stays false, so a driver can tell this
    // default from an area that a caller chose.
    areaMm_ = {0, 0, description.physicalSizeMm.width, description.physicalSizeMm.height};
}

std::vector<int> FunctionalUnit::SupportedResolutions() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return description_.supportedResolutions;
}

int FunctionalUnit::Resolution() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return resolution_;
}

void FunctionalUnit::SetResolution(int dpi) {
    std::lock_guard<std::mutex> hold(mutex_);
    resolution_ = dpi;
}

MeasurementUnit FunctionalUnit::Unit() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return unit_;
}

void FunctionalUnit::SetUnit(MeasurementUnit unit) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A number outside the enum's range is dropped without a report and the current unit stays.
    if (unit >= kUnitInches && unit <= kUnitMillimeters) unit_ = unit;
}

// Goes through inches for the units that are fractions of an inch: 50.8 mm is 2 inches, hence 12
// picas, 144 points, 2880 twips, or 600 pixels at 300 dpi. The dpi matters for pixels only, and an
// unknown unit counts as inches.
double FunctionalUnit::FromMm(double mm, MeasurementUnit unit, int dpi) {
    double inches = mm / 25.4;
    switch (unit) {
    case kUnitCentimeters: return mm / 10.0;
    case kUnitPicas: return inches * 6.0;
    case kUnitPoints: return inches * 72.0;
    case kUnitTwips: return inches * 1440.0;
    case kUnitPixels: return inches * std::max(dpi, 1);
    case kUnitMillimeters: return mm;
    case kUnitInches:
    default: return inches;
    }
}

double FunctionalUnit::ToMm(double value, MeasurementUnit unit, int dpi) {
    // Each unit is proportional to millimetres, so dividing by the size of one millimetre inverts
    // FromMm: 2 inches / 0.03937 gives 50.8 mm. FromMm raises dpi to at least 1, which keeps this
    // divisor above zero for pixels.
    double perMm = FromMm(1.0, unit, dpi);
    return value / perMm;
}

Size2 FunctionalUnit::PhysicalSize() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return {FromMm(description_.physicalSizeMm.width, unit_, resolution_),
            FromMm(description_.physicalSizeMm.height, unit_, resolution_)};
}

// The area is stored in millimetres, so a change of unit or resolution leaves the area itself
// alone and only changes how it reads: a width of 25.4 mm is 1 in inches, 300 in pixels at 300 dpi
// and 600 in pixels at 600 dpi.
Rect2 FunctionalUnit::ScanArea() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return {FromMm(areaMm_.x, unit_, resolution_), FromMm(areaMm_.y, unit_, resolution_),
            FromMm(areaMm_.width, unit_, resolution_), FromMm(areaMm_.height, unit_, resolution_)};
}

// Reads the numbers in the unit and resolution in force at the time of the call, so set those
// first; pixels given at 300 dpi and followed by a change to 600 dpi still mean the area at 300.
// The area is not clipped to the physical size, and areaSet_ stays true from here on.
void FunctionalUnit::SetScanArea(const Rect2& area) {
    std::lock_guard<std::mutex> hold(mutex_);
    areaSet_ = true;
    areaMm_ = {ToMm(area.x, unit_, resolution_), ToMm(area.y, unit_, resolution_), ToMm(area.width, unit_, resolution_),
               ToMm(area.height, unit_, resolution_)};
}

PixelDataType FunctionalUnit::PixelType() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return pixelType_;
}

void FunctionalUnit::SetPixelType(PixelDataType type) {
    std::lock_guard<std::mutex> hold(mutex_);
    pixelType_ = type;
}

int FunctionalUnit::BitDepth() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return bitDepth_;
}

void FunctionalUnit::SetBitDepth(int depth) {
    std::lock_guard<std::mutex> hold(mutex_);
    bitDepth_ = depth;
}

int FunctionalUnit::DocumentType() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return documentType_;
}

void FunctionalUnit::SetDocumentType(int type) {
    std::lock_guard<std::mutex> hold(mutex_);
    documentType_ = type;
}

bool FunctionalUnit::DuplexScanningEnabled() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return duplex_;
}

void FunctionalUnit::SetDuplexScanningEnabled(bool enabled) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Asking for duplex on a unit without it leaves it off with no error; read the setting back to
    // find out.
    duplex_ = enabled && description_.supportsDuplex;
}

std::optional<bool> FunctionalUnit::DocumentLoaded() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return description_.documentLoaded;
}

bool FunctionalUnit::ScanInProgress() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return scanning_;
}

bool FunctionalUnit::OverviewScanInProgress() const { return false; }

void FunctionalUnit::SetScanInProgress(bool running) {
    std::lock_guard<std::mutex> hold(mutex_);
    scanning_ = running;
}

// Copies the settings under one lock, so a scan gets a consistent set, and a setter called after
// this does not reach the scan that was started with it.
FunctionalUnit::Settings FunctionalUnit::Snapshot() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return {resolution_, pixelType_, bitDepth_, areaMm_, areaSet_, documentType_, duplex_};
}

// ---- device ----

ScannerDevice::ScannerDevice(std::string uuid, std::string name, std::uint32_t type,
                             std::unique_ptr<DeviceDriver> driver)
    : uuid_(std::move(uuid)), name_(std::move(name)), type_(type), driver_(std::move(driver)) {}

ScannerDevice::~ScannerDevice() = default;

void ScannerDevice::SetDelegate(std::shared_ptr<DeviceDelegate> delegate) {
    std::lock_guard<std::mutex> hold(mutex_);
    delegate_ = std::move(delegate);
}

// Returns an owning copy, so the delegate outlives a call made on it even if SetDelegate replaces
// it meanwhile.
std::shared_ptr<DeviceDelegate> ScannerDevice::Delegate() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return delegate_;
}

bool ScannerDevice::HasOpenSession() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return sessionOpen_;
}

bool ScannerDevice::IsRemoved() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return removed_;
}

std::vector<FunctionalUnitType> ScannerDevice::AvailableFunctionalUnitTypes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return units_;
}

Ref<FunctionalUnit> ScannerDevice::SelectedFunctionalUnit() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return selected_;
}

void ScannerDevice::SetTransferMode(int mode) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Any mode is stored here; a mode other than 0 shows up later, when RequestScan refuses.
    transferMode_ = mode;
}

void ScannerDevice::SetDownloadsDirectory(const std::string& folder) {
    std::lock_guard<std::mutex> hold(mutex_);
    target_.folder = folder;
}

void ScannerDevice::SetDocumentName(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    target_.documentName = name;
}

void ScannerDevice::SetDocumentType(const std::string& type) {
    std::lock_guard<std::mutex> hold(mutex_);
    documentType_ = type;
}

// Looks the delegate up when the queued closure runs, not when it is queued: one set in between
// receives the call, and with none set the call is dropped. The captured reference keeps the
// device alive until then.
void ScannerDevice::Deliver(std::function<void(DeviceDelegate&)> call) {
    Ref<ScannerDevice> self = Ref<ScannerDevice>::Share(this);
    kv::runloop::PerformOnMainThread(
        [self, call = std::move(call)] {
            std::shared_ptr<DeviceDelegate> delegate = self->Delegate();
            if (delegate) call(*delegate);
        },
        false);
}

void ScannerDevice::RequestOpenSession() {
    if (IsRemoved()) {
        // A refusal takes the same queued path as a real answer, so the delegate is not called
        // from inside the request.
        ReportOpened(DeviceError{"The device is no longer connected."}, {});
        return;
    }
    driver_->Open(this);
}

void ScannerDevice::RequestCloseSession() {
    if (IsRemoved()) {
        ReportClosed(DeviceError{"The device is no longer connected."});
        return;
    }
    driver_->Close(this);
}

void ScannerDevice::RequestSelectFunctionalUnit(FunctionalUnitType type) {
    if (!HasOpenSession()) {
        ReportUnitSelected({}, DeviceError{"The device's session is not open."});
        return;
    }
    driver_->SelectUnit(this, type);
}

void ScannerDevice::RequestScan() {
    Ref<FunctionalUnit> unit;
    ScanTarget target;
    bool refused = false;
    {
        // The check and the setting of scanning_ share one lock, so of two requests on different
        // threads only one can get through. The target is copied here as well, so a later change
        // of folder or name does not affect this scan.
        std::lock_guard<std::mutex> hold(mutex_);
        unit = selected_;
        target = target_;
        refused = !unit || !sessionOpen_ || removed_ || scanning_ || transferMode_ != 0;
        if (!refused) {
            scanning_ = true;
            cancelled_ = false;
        }
    }
    if (refused) {
        ReportScanDone(DeviceError{"The scanner is not ready to scan."});
        return;
    }
    // Seen as running from the request on, so that a second request is refused at once.
    unit->SetScanInProgress(true);
    // Called without mutex_, because a driver may report from inside the call and the Report
    // methods lock that mutex, which is not recursive.
    driver_->Scan(this, unit->Snapshot(), unit->Type(), target);
}

// Raises the flag before it calls the driver, so pages already queued for the main thread are
// dropped there however long the driver takes to stop. Does nothing when no scan is running.
void ScannerDevice::CancelScan() {
    bool running;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        running = scanning_;
        if (running) cancelled_ = true;
    }
    if (running) driver_->Cancel(this);
}

void ScannerDevice::ReportOpened(const MaybeError& error, std::vector<FunctionalUnitType> units) {
    Ref<ScannerDevice> self = Ref<ScannerDevice>::Share(this);
    kv::runloop::PerformOnMainThread(
        [self, error, units = std::move(units)] {
            {
                std::lock_guard<std::mutex> hold(self->mutex_);
                // A failed open leaves the session state and the unit list as they were; the
                // delegate still hears the error.
                if (!error) {
                    self->sessionOpen_ = true;
                    self->units_ = units;
                }
            }
            // The delegate is called after the lock is released, since it may call back into
            // methods such as HasOpenSession that take mutex_.
            std::shared_ptr<DeviceDelegate> delegate = self->Delegate();
            if (delegate) delegate->DidOpenSession(self.get(), error);
        },
        false);
}

// Takes effect at once on the calling thread and tells no delegate, unlike ReportClosed. Closing
// drops the selected unit, which belongs to the session, but keeps the list of unit types.
void ScannerDevice::SetSessionOpenElsewhere(bool open) {
    std::lock_guard<std::mutex> hold(mutex_);
    sessionOpen_ = open;
    if (!open) selected_ = Ref<FunctionalUnit>();
}

void ScannerDevice::ReportClosed(const MaybeError& error) {
    Ref<ScannerDevice> self = Ref<ScannerDevice>::Share(this);
    kv::runloop::PerformOnMainThread(
        [self, error] {
            {
                std::lock_guard<std::mutex> hold(self->mutex_);
                if (!error) {
                    self->sessionOpen_ = false;
                    self->selected_ = Ref<FunctionalUnit>();
                    self->units_.clear();
                }
            }
            std::shared_ptr<DeviceDelegate> delegate = self->Delegate();
            if (delegate) delegate->DidCloseSession(self.get(), error);
        },
        false);
}

// Each successful selection builds a new FunctionalUnit, so settings made on an earlier one do not
// carry over. After an error the earlier unit stays selected and is passed along with the error;
// it is null if there was none.
void ScannerDevice::ReportUnitSelected(const UnitDescription& unit, const MaybeError& error) {
    Ref<ScannerDevice> self = Ref<ScannerDevice>::Share(this);
    kv::runloop::PerformOnMainThread(
        [self, unit, error] {
            Ref<FunctionalUnit> selected;
            {
                std::lock_guard<std::mutex> hold(self->mutex_);
                // The session is checked again here because it may have closed between the
                // driver's answer and this closure; such a late answer installs no unit.
                if (!error && self->sessionOpen_) self->selected_ = Ref<FunctionalUnit>::Adopt(new FunctionalUnit(unit));
                selected = self->selected_;
            }
            std::shared_ptr<DeviceDelegate> delegate = self->Delegate();
            if (delegate) delegate->DidSelectFunctionalUnit(self.get(), selected.get(), error);
        },
        false);
}

void ScannerDevice::ReportStatus(StatusKind kind, const std::string& text) {
    ScannerDevice* device = this;
    // The raw pointer stays valid, because the closure that Deliver queues holds a reference to
    // this device until the call has run.
    Deliver([device, kind, text](DeviceDelegate& d) { d.DidReceiveStatus(device, kind, text); });
}

// The first half runs on the provider's thread: it reserves memory for the page and has the
// preparer work on it. The queued half runs on the main thread: it gives the memory back, then
// offers the page to the delegate or removes its file.
void ScannerDevice::ReportPage(const std::string& path, std::shared_ptr<kv::image::BitmapRepresentation> page) {
    Ref<ScannerDevice> self = Ref<ScannerDevice>::Share(this);
    std::uint64_t held = page ? page->DataSize() : 0;
    // Adds first and checks after, so two reporters cannot both pass on the same free space. With
    // 200 MiB held, a page of 100 MiB makes 300, over the 256 MiB bound: the addition is undone
    // and the page goes on as a file only, which also skips the preparer below.
    if (held && pagesHeld_.fetch_add(held) + held > kMaxPagesHeld) {
        pagesHeld_.fetch_sub(held);
        page.reset();
        held = 0;
    }
    std::shared_ptr<PreparedPage> prepared;
    PagePreparer preparer;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        preparer = preparer_;
    }
    // Run on a copy of the function pointer, outside the lock, so a slow preparer does not block
    // the main thread on mutex_.
    if (page && preparer) prepared = preparer(*page);
    if (prepared) {
        // Past the bound with its prepared form, the page goes on without it.
        const std::uint64_t bytes = prepared->Bytes();
        if (pagesHeld_.fetch_add(bytes) + bytes > kMaxPagesHeld) {
            pagesHeld_.fetch_sub(bytes);
            prepared.reset();
        } else {
            // The closure must give back exactly what was reserved, so held grows only by what
            // stayed within the bound. An error here would shift pagesHeld_ for the rest of the
            // device's life.
            held += bytes;
        }
    }
    kv::runloop::PerformOnMainThread(
        [self, path, page = std::move(page), prepared = std::move(prepared), held]() mutable {
            // Given back before the delegate runs and on the cancelled path too; the bound covers
            // waiting pages, not the one being delivered.
            self->pagesHeld_.fetch_sub(held);
            bool cancelled;
            {
                std::lock_guard<std::mutex> hold(self->mutex_);
                cancelled = self->cancelled_;
            }
            std::shared_ptr<DeviceDelegate> delegate = cancelled ? nullptr : self->Delegate();
            // A page scanned ahead of a cancel, or with nobody to take it, is not left behind.
            if (!delegate) {
                unlink(path.c_str());
                return;
            }
            // A delegate that runs the main loop inside its call may take a later page there.
            std::string outerPath;
            std::shared_ptr<kv::image::BitmapRepresentation> outerPage;
            std::shared_ptr<PreparedPage> outerPrepared;
            {
                std::lock_guard<std::mutex> hold(self->mutex_);
                // Puts this page in the delivery slots and keeps what was there. If the delegate
                // pumps the main loop while handling page 1, page 2 is delivered inside that call;
                // restoring afterwards lets page 1 still be taken once the inner call returns.
                outerPath = std::exchange(self->deliveringPath_, path);
                outerPage = std::exchange(self->delivering_, std::move(page));
                outerPrepared = std::exchange(self->deliveringPrepared_, std::move(prepared));
            }
            delegate->DidScanToFile(self.get(), path);
            // Declared ahead of the lock and so destroyed after it: a prepared form that nobody
            // took is freed without mutex_ held.
            std::shared_ptr<PreparedPage> untaken;
            std::lock_guard<std::mutex> hold(self->mutex_);
            self->deliveringPath_ = std::move(outerPath);
            self->delivering_ = std::move(outerPage);
            untaken = std::exchange(self->deliveringPrepared_, std::move(outerPrepared));
        },
        false);
}

// Counts the removal before queueing it. The other way round, the remover could finish first and
// take the count below zero, or a waiter could see zero with a file still to go.
void ScannerDevice::RemovePageFile(const std::string& path) {
    {
        std::lock_guard<std::mutex> hold(removalMutex_);
        ++removalsPending_;
    }
    Ref<ScannerDevice> self = Ref<ScannerDevice>::Share(this);
    // Runs on the remover's thread. The captured reference keeps the device, with its mutex and
    // condition variable, alive until the file has been dealt with.
    PageFileRemover::Get().Remove(path, [self] {
        std::lock_guard<std::mutex> hold(self->removalMutex_);
        if (--self->removalsPending_ == 0) self->removalsDone_.notify_all();
    });
}

// Blocks its caller, which is the main thread in ReportScanDone and MarkRemoved. It can finish
// there because the remover's callback needs only removalMutex_, neither the main loop nor mutex_.
void ScannerDevice::WaitForPageFileRemovals() {
    std::unique_lock<std::mutex> hold(removalMutex_);
    removalsDone_.wait(hold, [this] { return removalsPending_ == 0; });
}

std::shared_ptr<kv::image::BitmapRepresentation> ScannerDevice::TakeDeliveredPage(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    // The slot's path is empty outside a delivery, so an empty path has to be refused by itself or
    // it would match.
    if (path.empty() || path != deliveringPath_) return nullptr;
    // Moving out leaves the slot null, so a second call for the same path gets null.
    return std::move(delivering_);
}

void ScannerDevice::SetPagePreparer(PagePreparer preparer) {
    std::lock_guard<std::mutex> hold(mutex_);
    preparer_ = preparer;
}

// Works like TakeDeliveredPage on a slot of its own. Neither call clears the path, so a delegate
// can take the page and its prepared form in either order.
std::shared_ptr<PreparedPage> ScannerDevice::TakePreparedPage(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (path.empty() || path != deliveringPath_) return nullptr;
    return std::move(deliveringPrepared_);
}

// Clears the running state before the delegate hears of the end, so a delegate can request the
// next scan from inside DidCompleteScan.
void ScannerDevice::ReportScanDone(const MaybeError& error) {
    Ref<ScannerDevice> self = Ref<ScannerDevice>::Share(this);
    kv::runloop::PerformOnMainThread(
        [self, error] {
            Ref<FunctionalUnit> unit;
            MaybeError outcome = error;
            {
                std::lock_guard<std::mutex> hold(self->mutex_);
                // A device removed during the scan has told its delegate already.
                if (self->removed_) return;
                self->scanning_ = false;
                unit = self->selected_;
                // The provider may have finished the feeder before the cancel reached it; the
                // pages after the cancel were dropped all the same.
                if (self->cancelled_ && !outcome) outcome = DeviceError{kScanCancelledText};
                // Reset only after the outcome has been worked out from it. An error reported by
                // the provider takes precedence over the cancel text.
                self->cancelled_ = false;
            }
            if (unit) unit->SetScanInProgress(false);
            // Has to come before the delegate's call: it is what guarantees that files given to
            // RemovePageFile are gone when the scan is reported as ended.
            self->WaitForPageFileRemovals();
            std::shared_ptr<DeviceDelegate> delegate = self->Delegate();
            if (delegate) delegate->DidCompleteScan(self.get(), outcome);
        },
        false);
}

// Only passes the error on; a running scan stays marked as running until ReportScanDone or
// MarkRemoved.
void ScannerDevice::ReportDeviceError(const MaybeError& error) {
    ScannerDevice* device = this;
    Deliver([device, error](DeviceDelegate& d) { d.DidEncounterError(device, error); });
}

void ScannerDevice::MarkRemoved() {
    Ref<ScannerDevice> self = Ref<ScannerDevice>::Share(this);
    kv::runloop::PerformOnMainThread(
        [self] {
            Ref<FunctionalUnit> unit;
            {
                std::lock_guard<std::mutex> hold(self->mutex_);
                // Makes a second removal report harmless: the delegate hears DidRemoveDevice once.
                if (self->removed_) return;
                // Once set this is never cleared: later requests to open, close or scan are
                // refused, and a late ReportScanDone is swallowed, so DidRemoveDevice stands in
                // for the end of a scan that was running.
                self->removed_ = true;
                self->sessionOpen_ = false;
                self->scanning_ = false;
                unit = self->selected_;
            }
            if (unit) unit->SetScanInProgress(false);
            self->WaitForPageFileRemovals();
            std::shared_ptr<DeviceDelegate> delegate = self->Delegate();
            if (delegate) delegate->DidRemoveDevice(self.get());
        },
        false);
}

// ---- provider choice ----

namespace {
std::mutex g_providerMutex;
std::shared_ptr<ScannerProvider> g_provider;
} // namespace

// Affects later browser starts only; a running browser holds its own reference to the provider it
// started.
void SetScannerProvider(std::shared_ptr<ScannerProvider> provider) {
    std::lock_guard<std::mutex> hold(g_providerMutex);
    g_provider = std::move(provider);
}

std::shared_ptr<ScannerProvider> CurrentScannerProvider() {
    std::lock_guard<std::mutex> hold(g_providerMutex);
    // Made on first use and under the lock, so callers on several threads share one SANE provider.
    // After a null has been set, the next call makes a new one.
    if (!g_provider) g_provider = MakeSaneProvider();
    return g_provider;
}

// ---- browser ----

// Hands the provider's reports to the browser's delegate on the main thread, until the browser
// stops.
struct DeviceBrowser::Sink : BrowserSink, std::enable_shared_from_this<DeviceBrowser::Sink> {
    std::mutex mutex;
    bool active = true;
    std::uint32_t mask = kBrowseAllScanners;
    std::shared_ptr<BrowserDelegate> delegate;

    // Gives the delegate that should hear a report, or null. The type must share a kind bit and a
    // location bit with the mask: with mask 0x0102, a local scanner 0x0102 passes, while a shared
    // one, 0x0202, leaves only 0x0002 and fails on location. Type 0 stands for a report about no
    // single device and skips the filter.
    std::shared_ptr<BrowserDelegate> Target(std::uint32_t type) {
        std::lock_guard<std::mutex> hold(mutex);
        if (!active) return nullptr;
        if (type != 0 && (!(type & mask & 0xFF) || !(type & mask & 0xFF00))) return nullptr;
        return delegate;
    }

    void Added(ScannerDevice* device) override {
        // Keeps the sink alive until the closure has run, even if the browser stops first; Target
        // then finds it inactive and nothing is delivered.
        auto self = shared_from_this();
        Ref<ScannerDevice> held = Ref<ScannerDevice>::Share(device);
        kv::runloop::PerformOnMainThread(
            [self, held] {
                if (auto d = self->Target(held->Type())) d->DidAddDevice(held.get(), false);
            },
            false);
    }

    void Removed(ScannerDevice* device) override {
        // Queued ahead of the browser's own report, so the device's delegate hears first. It
        // happens for types that the mask hides as well.
        device->MarkRemoved();
        auto self = shared_from_this();
        Ref<ScannerDevice> held = Ref<ScannerDevice>::Share(device);
        kv::runloop::PerformOnMainThread(
            [self, held] {
                if (auto d = self->Target(held->Type())) d->DidRemoveDevice(held.get(), false);
            },
            false);
    }

    void LocalEnumerationDone() override {
        auto self = shared_from_this();
        kv::runloop::PerformOnMainThread(
            [self] {
                if (auto d = self->Target(0)) d->DidEnumerateLocalDevices();
            },
            false);
    }
};

DeviceBrowser::DeviceBrowser() = default;

// Stopping is required here, since the provider holds a plain pointer to the sink.
DeviceBrowser::~DeviceBrowser() { Stop(); }

// Read by Start only, so a running browser keeps the mask it started with.
void DeviceBrowser::SetBrowsedDeviceTypeMask(std::uint32_t mask) { mask_ = mask; }

void DeviceBrowser::SetDelegate(std::shared_ptr<BrowserDelegate> delegate) {
    delegate_ = std::move(delegate);
    // A running sink gets the new delegate too; reports already queued go to it, because Target is
    // asked when they run.
    if (sink_) {
        std::lock_guard<std::mutex> hold(sink_->mutex);
        sink_->delegate = delegate_;
    }
}

void DeviceBrowser::Start() {
    // A second Start without a Stop changes nothing, not even the mask or the interval.
    if (sink_) return;
    sink_ = std::make_shared<Sink>();
    sink_->mask = mask_;
    sink_->delegate = delegate_;
    provider_ = CurrentScannerProvider();
    provider_->SetRelistInterval(relistSeconds_);
    // Comes last, because the provider may report from its own thread at once: by then the sink
    // must have its mask and delegate, and the interval must be set.
    provider_->Start(sink_.get());
}

void DeviceBrowser::Relist() {
    if (provider_) provider_->Relist();
}

void DeviceBrowser::Stop() {
    if (!sink_) return;
    {
        std::lock_guard<std::mutex> hold(sink_->mutex);
        // Switched off before the provider is stopped, so reports still queued, or made while it
        // stops, reach nobody.
        sink_->active = false;
        sink_->delegate.reset();
    }
    // The sink may be released only after this returns, because the provider can use its pointer
    // until then.
    provider_->Stop();
    provider_.reset();
    sink_.reset();
}

} // namespace kv::scanner
