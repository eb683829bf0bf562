// Scanners as the back end sees them: a browser that reports devices as they come and go, and
// devices with sessions, functional units and scans.
//
// The layer works asynchronously. Requests (open or close a session, select a functional
// unit, scan) return at once; their outcome arrives later through the device's delegate, and
// device arrivals and removals through the browser's delegate. Every delegate call runs on the
// process's main run loop, so nothing is reported until the main thread pumps. A device's own
// state (session open, selected unit, scan running) changes on the main thread just before the
// delegate hears of it, so the two never disagree.
//
// Which provider stands behind the devices is set once per browser start: SANE by default, or
// a scripted provider that tests install (ScriptedScanners.h).
#pragma once

#include "platform/runloop/RefCounted.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::image {
class BitmapRepresentation;
}

namespace kv::scanner {

// Device type bits: the kind in the low byte, where it is in the next.
constexpr std::uint32_t kDeviceTypeScanner = 0x02;
constexpr std::uint32_t kLocationLocal = 0x100;
constexpr std::uint32_t kLocationShared = 0x200;
constexpr std::uint32_t kBrowseAllScanners = 0xFF02;

enum FunctionalUnitType : int {
    kUnitFlatbed = 0,
    kUnitPositiveTransparency = 1,
    kUnitNegativeTransparency = 2,
    kUnitDocumentFeeder = 3,
};

// The TWAIN unit numbers, which the back end passes through as they are.
enum MeasurementUnit : int {
    kUnitInches = 0,
    kUnitCentimeters = 1,
    kUnitPicas = 2,
    kUnitPoints = 3,
    kUnitTwips = 4,
    kUnitPixels = 5,
    kUnitMillimeters = 6,
};

// The TWAIN pixel types the layer scans in.
enum PixelDataType : int {
    kPixelBlackWhite = 0,
    kPixelGray = 1,
    kPixelRGB = 2,
};

enum class StatusKind { WarmingUp, WarmUpDone, Other };

struct DeviceError {
    std::string description; // shown to users
};
// What a scan that was cancelled ends with.
extern const char kScanCancelledText[];
using MaybeError = std::optional<DeviceError>;

struct Size2 {
    double width = 0;
    double height = 0;
};
struct Rect2 {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// What a provider knows of one functional unit when it is selected.
struct UnitDescription {
    FunctionalUnitType type = kUnitFlatbed;
    std::vector<int> supportedResolutions; // ascending, whole dpi
    int resolution = 0;
    Size2 physicalSizeMm;
    PixelDataType pixelType = kPixelGray;
    int bitDepth = 8;
    bool supportsDuplex = false;
    // Providers that can sense paper say so; the others leave it unknown.
    std::optional<bool> documentLoaded;
};

// One functional unit. Its settings are kept here and applied by the provider when a scan
// starts; they may be read and changed on any thread.
class FunctionalUnit : public RefCounted {
public:
    explicit FunctionalUnit(const UnitDescription& description);

    FunctionalUnitType Type() const { return description_.type; }
    std::vector<int> SupportedResolutions() const;
    int Resolution() const;
    void SetResolution(int dpi);
    MeasurementUnit Unit() const;
    void SetUnit(MeasurementUnit unit);
    // In the current measurement unit.
    Size2 PhysicalSize() const;
    Rect2 ScanArea() const;
    void SetScanArea(const Rect2& area);
    PixelDataType PixelType() const;
    void SetPixelType(PixelDataType type);
    int BitDepth() const;
    void SetBitDepth(int depth);
    // The TWAIN page-size number of a feeder page; 0 leaves the size to the scanner.
    int DocumentType() const;
    void SetDocumentType(int type);
    bool SupportsDuplex() const { return description_.supportsDuplex; }
    bool DuplexScanningEnabled() const;
    void SetDuplexScanningEnabled(bool enabled);
    // Unknown when the scanner has no paper sensor.
    std::optional<bool> DocumentLoaded() const;
    bool ScanInProgress() const;
    bool OverviewScanInProgress() const;

    // What a provider applies at scan time, in millimetres.
    struct Settings {
        int resolution;
        PixelDataType pixelType;
        int bitDepth;
        Rect2 areaMm;
        bool areaSet; // the area was set, not left at the whole unit
        int documentType;
        bool duplex;
    };
    Settings Snapshot() const;
    void SetScanInProgress(bool running);

    // Millimetres in the unit, at the resolution where the unit is pixels.
    static double FromMm(double mm, MeasurementUnit unit, int dpi);
    static double ToMm(double value, MeasurementUnit unit, int dpi);

private:
    mutable std::mutex mutex_;
    UnitDescription description_;
    int resolution_;
    MeasurementUnit unit_ = kUnitInches;
    Rect2 areaMm_;
    bool areaSet_ = false;
    PixelDataType pixelType_;
    int bitDepth_;
    int documentType_ = 0;
    bool duplex_ = false;
    bool scanning_ = false;
};

class ScannerDevice;

// Hears a device's answers, on the main thread.
class DeviceDelegate {
public:
    virtual ~DeviceDelegate() = default;
    virtual void DidOpenSession(ScannerDevice* device, const MaybeError& error) = 0;
    virtual void DidCloseSession(ScannerDevice* device, const MaybeError& error) = 0;
    virtual void DidRemoveDevice(ScannerDevice* device) = 0;
    virtual void DidSelectFunctionalUnit(ScannerDevice* device, FunctionalUnit* unit, const MaybeError& error) = 0;
    virtual void DidScanToFile(ScannerDevice* device, const std::string& path) = 0;
    virtual void DidCompleteScan(ScannerDevice* device, const MaybeError& error) = 0;
    virtual void DidCompleteOverviewScan(ScannerDevice* device, const MaybeError& error) = 0;
    virtual void DidEncounterError(ScannerDevice* device, const MaybeError& error) = 0;
    virtual void DidReceiveStatus(ScannerDevice* device, StatusKind kind, const std::string& text) = 0;
    virtual void DeviceDidBecomeReady(ScannerDevice* device) = 0;
};

// What a device's owner makes of a page ahead of its delivery (see SetPagePreparer): the form
// the owner stores the page in, made while the page waits for the main thread.
class PreparedPage {
public:
    virtual ~PreparedPage() = default;
    // The memory it holds, counted with the pages waiting for the delegate.
    virtual std::uint64_t Bytes() const = 0;
    // The owner's form of the page, handed over once; null after that.
    virtual void* TakeImage() = 0;
};
// Runs on the provider's thread, once for each page handed on with its file; null when it
// makes nothing of the page.
using PagePreparer = std::shared_ptr<PreparedPage> (*)(const kv::image::BitmapRepresentation& page);

// Where a scan's pages go and what they are called.
struct ScanTarget {
    std::string folder;
    std::string documentName; // the first page's file name; later pages get names of their own
};

// What a provider does for a device. Each call returns at once and reports through the
// device's Report* calls, from any thread.
class DeviceDriver {
public:
    virtual ~DeviceDriver() = default;
    virtual void Open(ScannerDevice* device) = 0;
    virtual void Close(ScannerDevice* device) = 0;
    virtual void SelectUnit(ScannerDevice* device, FunctionalUnitType type) = 0;
    virtual void Scan(ScannerDevice* device, const FunctionalUnit::Settings& settings, FunctionalUnitType type,
                      const ScanTarget& target) = 0;
    // Interrupts the scan at once, a read or a start that waits included.
    virtual void Cancel(ScannerDevice* device) = 0;
};

class ScannerDevice : public RefCounted {
public:
    ScannerDevice(std::string uuid, std::string name, std::uint32_t type, std::unique_ptr<DeviceDriver> driver);

    const std::string& Uuid() const { return uuid_; }
    const std::string& Name() const { return name_; }
    std::uint32_t Type() const { return type_; }

    // Whoever sets a delegate clears it before the delegate goes; a call already queued keeps
    // the delegate object alive until it has run, so a delegate that forwards to a shorter-lived
    // owner must be able to detach from it.
    void SetDelegate(std::shared_ptr<DeviceDelegate> delegate);
    std::shared_ptr<DeviceDelegate> Delegate() const;

    bool HasOpenSession() const;
    bool IsRemoved() const;
    std::vector<FunctionalUnitType> AvailableFunctionalUnitTypes() const;
    Ref<FunctionalUnit> SelectedFunctionalUnit() const;

    // Scan setup: only file transfers (mode 0) exist here.
    void SetTransferMode(int mode);
    void SetDownloadsDirectory(const std::string& folder);
    void SetDocumentName(const std::string& name);
    void SetDocumentType(const std::string& type);

    void RequestOpenSession();
    void RequestCloseSession();
    void RequestSelectFunctionalUnit(FunctionalUnitType type);
    // Scans with the selected unit; refused (DidCompleteScan with an error) without one.
    void RequestScan();
    // The provider goes on through a feeder while earlier pages are still being handed over:
    // pages that it has reported but that have not reached the delegate when the cancel comes
    // are not delivered (their files are removed), and the scan ends cancelled.
    void CancelScan();
    // Inside DidScanToFile: the page of that file when the provider handed it on with the file,
    // else null (the file is then the only copy). Each page is handed out once.
    std::shared_ptr<kv::image::BitmapRepresentation> TakeDeliveredPage(const std::string& path);
    // Pages handed on with their files are made ready by the preparer, if one is set, before
    // they wait for the main thread. Set before a scan starts; null sets none.
    void SetPagePreparer(PagePreparer preparer);
    // Inside DidScanToFile: what the preparer made of that file's page, else null. A page that is
    // not delivered (a cancel, no delegate) takes its prepared form with it.
    std::shared_ptr<PreparedPage> TakePreparedPage(const std::string& path);
    // Removes a delivered page's file on a thread of the layer and returns at once. The scan's
    // end (and a removal of the device) reaches the delegate only once its pages' files are gone.
    void RemovePageFile(const std::string& path);

    // Provider side: reports, from any thread, delivered on the main thread.
    void ReportOpened(const MaybeError& error, std::vector<FunctionalUnitType> units);
    // A session that someone else opened or closed (scripted provider only).
    void SetSessionOpenElsewhere(bool open);
    void ReportClosed(const MaybeError& error);
    void ReportUnitSelected(const UnitDescription& unit, const MaybeError& error);
    void ReportStatus(StatusKind kind, const std::string& text);
    // A page's file; with the page itself when it holds just what a read of the file gives,
    // so that the delegate need not read it back (see TakeDeliveredPage).
    void ReportPage(const std::string& path, std::shared_ptr<kv::image::BitmapRepresentation> page = nullptr);
    void ReportScanDone(const MaybeError& error);
    void ReportDeviceError(const MaybeError& error);
    // Marks the device gone; the browser reports the removal after the device's delegate.
    void MarkRemoved();

private:
    ~ScannerDevice() override;
    void Deliver(std::function<void(DeviceDelegate&)> call);
    void WaitForPageFileRemovals();

    const std::string uuid_;
    const std::string name_;
    const std::uint32_t type_;
    std::unique_ptr<DeviceDriver> driver_;

    mutable std::mutex mutex_;
    std::shared_ptr<DeviceDelegate> delegate_;
    bool sessionOpen_ = false;
    bool removed_ = false;
    bool scanning_ = false;
    bool cancelled_ = false; // a cancel came during the running scan
    std::vector<FunctionalUnitType> units_;
    Ref<FunctionalUnit> selected_;
    ScanTarget target_;
    int transferMode_ = 0;
    std::string documentType_;
    // The page of the file whose DidScanToFile runs, until taken.
    std::string deliveringPath_;
    std::shared_ptr<kv::image::BitmapRepresentation> delivering_;
    std::shared_ptr<PreparedPage> deliveringPrepared_;
    PagePreparer preparer_ = nullptr;
    // Bytes of the pages reported with the file and not yet delivered, with their prepared
    // forms: a provider that runs far ahead hands the later pages on as files only.
    std::atomic<std::uint64_t> pagesHeld_{0};
    std::mutex removalMutex_;
    std::condition_variable removalsDone_;
    int removalsPending_ = 0; // under removalMutex_
};

// Hears the browser, on the main thread.
class BrowserDelegate {
public:
    virtual ~BrowserDelegate() = default;
    virtual void DidAddDevice(ScannerDevice* device, bool moreComing) = 0;
    virtual void DidRemoveDevice(ScannerDevice* device, bool moreGoing) = 0;
    virtual void DidEnumerateLocalDevices() = 0;
};

// What a provider reports to the browser that started it, from any thread.
class BrowserSink {
public:
    virtual ~BrowserSink() = default;
    virtual void Added(ScannerDevice* device) = 0;
    virtual void Removed(ScannerDevice* device) = 0;
    virtual void LocalEnumerationDone() = 0;
};

class ScannerProvider {
public:
    virtual ~ScannerProvider() = default;
    // Starts looking for devices; the sink lives until Stop returns.
    virtual void Start(BrowserSink* sink) = 0;
    virtual void Stop() = 0;
    // Providers that list devices only when asked (SANE) look again: at once when Relist is
    // called, and whenever they have not for the interval (set before Start; 0: never). Both
    // return at once; what has come or gone is reported through the sink.
    virtual void SetRelistInterval(double seconds) { (void)seconds; }
    virtual void Relist() {}
};

// The provider that the next browser start uses; null puts SANE back.
void SetScannerProvider(std::shared_ptr<ScannerProvider> provider);
std::shared_ptr<ScannerProvider> CurrentScannerProvider();

class DeviceBrowser {
public:
    DeviceBrowser();
    ~DeviceBrowser();
    DeviceBrowser(const DeviceBrowser&) = delete;
    DeviceBrowser& operator=(const DeviceBrowser&) = delete;

    void SetBrowsedDeviceTypeMask(std::uint32_t mask);
    void SetDelegate(std::shared_ptr<BrowserDelegate> delegate);
    // How often the provider looks for devices that came or went on its own (see
    // ScannerProvider); set before Start.
    void SetRelistInterval(double seconds) { relistSeconds_ = seconds; }
    void Start();
    void Stop();
    // Asks the provider to look for devices again; returns at once.
    void Relist();

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<ScannerProvider> provider_;
    std::uint32_t mask_ = kBrowseAllScanners;
    double relistSeconds_ = 0;
    std::shared_ptr<BrowserDelegate> delegate_;
};

} // namespace kv::scanner
