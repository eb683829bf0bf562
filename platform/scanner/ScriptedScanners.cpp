/*
 * Plays the part of a scanner provider by keeping one entry per uuid, each holding a script, a
 * device and the session flags. The device calls its driver, which looks the entry up again on
 * each request and answers from the script. Scans run as a chain of main-loop turns, one page per
 * turn, and look at the plugged and cancel flags before making a page. One mutex guards the maps
 * and flags; it is let go before a device or sink is called, so that a callback may come back into
 * the provider.
 */
#include "platform/scanner/ScriptedScanners.h"

#include "platform/runloop/RunLoop.h"
#include "platform/scanner/ScanFiles.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace kv::scanner {

// State of one plugged scanner. Queued scan steps share it, so it can outlive its place in the
// map. The cancel flag is atomic because scan steps and Cancel touch it without the mutex.
struct ScriptedScanners::Entry {
    ScannerScript script;
    Ref<ScannerDevice> device;
    bool openedElsewhere = false;
    bool openedByUs = false;
    int openRequests = 0;
    std::atomic<bool> cancel{false};
    bool plugged = true;
};

// Holds the provider weakly: the provider owns the entry, the entry the device and the device this
// driver, so a strong pointer would close a cycle. Looking up by uuid each time lets a request
// after an unplug end in an error.
class ScriptedScanners::Driver : public DeviceDriver {
public:
    Driver(std::weak_ptr<ScriptedScanners> owner, std::string uuid) : owner_(std::move(owner)), uuid_(std::move(uuid)) {}

    void Open(ScannerDevice* device) override {
        auto owner = owner_.lock();
        auto entry = owner ? owner->Find(uuid_) : nullptr;
        if (!entry) {
            device->ReportOpened(DeviceError{"The device is no longer connected."}, {});
            return;
        }
        std::string error;
        std::vector<FunctionalUnitType> types;
        {
            std::lock_guard<std::mutex> hold(owner->mutex_);
            // Counted before the checks, so refused opens count too. A scripted error wins over
            // the in-use answer.
            ++entry->openRequests;
            if (!entry->script.openError.empty()) {
                error = entry->script.openError;
            } else if (entry->openedElsewhere || entry->openedByUs) {
                error = "The device is in use.";
            } else {
                entry->openedByUs = true;
            }
            for (const UnitDescription& u : entry->script.units) types.push_back(u.type);
        }
        if (!error.empty()) {
            device->ReportOpened(DeviceError{error}, {});
            return;
        }
        device->ReportOpened(std::nullopt, types);
        // Plug puts in a flatbed when the script has no units, so front() has an element here.
        // Opening is reported first, then the selected unit.
        device->ReportUnitSelected(entry->script.units.front(), std::nullopt);
    }

    void Close(ScannerDevice* device) override {
        if (auto owner = owner_.lock()) {
            if (auto entry = owner->Find(uuid_)) {
                std::lock_guard<std::mutex> hold(owner->mutex_);
                entry->openedByUs = false;
            }
        }
        // Reported even when the provider or the entry is gone, so a close still gets its answer
        // after an unplug.
        device->ReportClosed(std::nullopt);
    }

    void SelectUnit(ScannerDevice* device, FunctionalUnitType type) override {
        auto owner = owner_.lock();
        auto entry = owner ? owner->Find(uuid_) : nullptr;
        if (entry) {
            for (const UnitDescription& u : entry->script.units) {
                if (u.type == type) {
                    device->ReportUnitSelected(u, std::nullopt);
                    return;
                }
            }
        }
        device->ReportUnitSelected({}, DeviceError{"The scanner has no such functional unit."});
    }

    void Scan(ScannerDevice* device, const FunctionalUnit::Settings& settings, FunctionalUnitType type,
              const ScanTarget& target) override {
        auto owner = owner_.lock();
        auto entry = owner ? owner->Find(uuid_) : nullptr;
        if (!entry) {
            device->ReportScanDone(DeviceError{"The device is no longer connected."});
            return;
        }
        // Clears a cancel left from an earlier scan. A cancel that comes after this but before the
        // first queued step still stops the scan with no page made.
        entry->cancel.store(false);
        device->ReportStatus(StatusKind::WarmingUp, "Warming up");
        device->ReportStatus(StatusKind::WarmUpDone, "Warm-up done");
        std::weak_ptr<ScriptedScanners> weak = owner_;
        kv::runloop::PerformOnMainThread(
            [weak, entry, settings, type, target] {
                // The step holds the entry strongly, so its device stays alive, but the provider
                // weakly: if the provider goes first, the step does nothing.
                if (auto o = weak.lock()) o->RunScanStep(entry, settings, type, target, 1);
            },
            false);
    }

    void Cancel(ScannerDevice*) override {
        if (auto owner = owner_.lock()) {
            if (auto entry = owner->Find(uuid_)) entry->cancel.store(true);
        }
    }

private:
    std::weak_ptr<ScriptedScanners> owner_;
    std::string uuid_;
};

UnitDescription ScriptedScanners::Unit(FunctionalUnitType type, std::vector<int> resolutions, Size2 sizeMm, bool duplex) {
    UnitDescription u;
    u.type = type;
    // Sorted so that front() below is the lowest resolution: {300, 75} starts at 75. An empty list
    // gives 0.
    std::sort(resolutions.begin(), resolutions.end());
    u.supportedResolutions = resolutions;
    u.resolution = resolutions.empty() ? 0 : resolutions.front();
    u.physicalSizeMm = sizeMm;
    u.pixelType = kPixelGray;
    u.bitDepth = 8;
    u.supportsDuplex = duplex;
    if (type == kUnitDocumentFeeder) u.documentLoaded = true;
    return u;
}

// Gives null for an unknown or unplugged uuid. It takes the mutex, which is not recursive, so
// callers must not hold it.
std::shared_ptr<ScriptedScanners::Entry> ScriptedScanners::Find(const std::string& uuid) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(uuid);
    return it == entries_.end() || !it->second->plugged ? nullptr : it->second;
}

void ScriptedScanners::Start(BrowserSink* sink) {
    std::vector<Ref<ScannerDevice>> present;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        sink_ = sink;
        for (const std::string& uuid : order_) {
            auto& e = entries_[uuid];
            if (e->plugged) present.push_back(e->device);
        }
    }
    // The devices were collected under the lock in plug order and are announced after it is
    // released, before the end of the enumeration is reported.
    for (auto& d : present) sink->Added(d.get());
    sink->LocalEnumerationDone();
}

void ScriptedScanners::Stop() {
    std::lock_guard<std::mutex> hold(mutex_);
    sink_ = nullptr;
}

void ScriptedScanners::Plug(const ScannerScript& script) {
    ScannerScript s = script;
    if (s.units.empty()) s.units.push_back(Unit(kUnitFlatbed, {75, 150, 300, 600}, {216, 297}));
    auto entry = std::make_shared<Entry>();
    entry->script = s;
    std::uint32_t type = kDeviceTypeScanner | (s.shared ? kLocationShared : kLocationLocal);
    // weak_from_this needs the provider to be held by a shared_ptr. Without one the driver's
    // pointer is empty and its opens and scans fail as if the device were unplugged.
    entry->device = Ref<ScannerDevice>::Adopt(
        new ScannerDevice(s.uuid, s.name, type, std::make_unique<Driver>(weak_from_this(), s.uuid)));
    BrowserSink* sink;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto old = entries_.find(s.uuid);
        // A queued scan step of the replaced entry sees this flag and stops. The uuid then moves
        // to the end of the order.
        if (old != entries_.end()) old->second->plugged = false;
        order_.erase(std::remove(order_.begin(), order_.end(), s.uuid), order_.end());
        entries_[s.uuid] = entry;
        order_.push_back(s.uuid);
        sink = sink_;
    }
    if (sink) sink->Added(entry->device.get());
}

void ScriptedScanners::Unplug(const std::string& uuid) {
    std::shared_ptr<Entry> entry;
    BrowserSink* sink;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = entries_.find(uuid);
        if (it == entries_.end() || !it->second->plugged) return;
        entry = it->second;
        // The entry stays in the map, only marked, so OpenRequests can still read its count. A
        // second unplug returns above.
        entry->plugged = false;
        entry->cancel.store(true);
        sink = sink_;
    }
    if (sink) {
        sink->Removed(entry->device.get());
    } else {
        // With no browser running there is no sink to pass the removal on, so the device is told
        // directly.
        entry->device->MarkRemoved();
    }
}

void ScriptedScanners::SetOpenedElsewhere(const std::string& uuid, bool open) {
    auto entry = Find(uuid);
    if (!entry) return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        entry->openedElsewhere = open;
    }
    // Called after the lock is released, since the device may call back into the provider.
    entry->device->SetSessionOpenElsewhere(open);
}

void ScriptedScanners::SetOpenError(const std::string& uuid, const std::string& text) {
    auto entry = Find(uuid);
    if (!entry) return;
    std::lock_guard<std::mutex> hold(mutex_);
    // Counts from the next open; an open session stays as it is. An empty text lets opens succeed
    // again.
    entry->script.openError = text;
}

// Reads the map directly instead of through Find, so an unplugged scanner keeps its count.
// Plugging the uuid again starts from 0.
int ScriptedScanners::OpenRequests(const std::string& uuid) const {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = entries_.find(uuid);
    return it == entries_.end() ? 0 : it->second->openRequests;
}

ScannerDevice* ScriptedScanners::Device(const std::string& uuid) const {
    auto entry = Find(uuid);
    return entry ? entry->device.get() : nullptr;
}

// Makes and reports one page, numbered from 1, then queues itself for the next one. It ends by
// reporting the scan done or, when unplugged, by just returning.
void ScriptedScanners::RunScanStep(std::shared_ptr<Entry> entry, FunctionalUnit::Settings settings,
                                   FunctionalUnitType type, ScanTarget target, int page) {
    ScannerDevice* device = entry->device.get();
    if (!entry->plugged) return; // the removal has told the device's delegate
    if (entry->cancel.load()) {
        device->ReportScanDone(DeviceError{kScanCancelledText});
        return;
    }
    int dpi = std::max(settings.resolution, 1);
    // Millimetres to pixels: 216 mm at 75 dpi is 216 / 25.4 * 75 = 637.8, so 638. The clamp keeps
    // an empty area at one pixel and bounds the memory for huge ones.
    int width = std::clamp(int(std::lround(settings.areaMm.width / 25.4 * dpi)), 1, 4000);
    int height = std::clamp(int(std::lround(settings.areaMm.height / 25.4 * dpi)), 1, 4000);
    bool rgb = settings.pixelType == kPixelRGB;
    bool bw = settings.pixelType == kPixelBlackWhite;
    auto bitmap = kv::image::BitmapRepresentation::Create(width, height, rgb ? 3 : 1, bw ? 1 : 8,
                                                          bw ? kv::image::ColourSpace::GreyMinIsWhite
                                                          : rgb ? kv::image::ColourSpace::Rgb
                                                                : kv::image::ColourSpace::Grey,
                                                          false);
    if (!bitmap) {
        device->ReportScanDone(DeviceError{"The page cannot be made."});
        return;
    }
    // Each page a grey level of its own, so that tests can tell pages apart.
    if (!bw) std::fill(bitmap->Data(), bitmap->Data() + bitmap->DataSize(), std::uint8_t(page * 40));
    // Size in points, worked back from the rounded pixels: 638 at 75 dpi gives 612.48.
    bitmap->SetSize({width * 72.0 / dpi, height * 72.0 / dpi});
    std::string path;
    std::string why;
    if (!WriteScanPage(target, page, *bitmap, &path, &why)) {
        device->ReportScanDone(DeviceError{why});
        return;
    }
    device->ReportPage(path);
    // Pages start at 1, so the default 0 does not match. The removal ends the scan here, with no
    // scan-done report.
    if (entry->script.removeAfterPage == page) {
        Unplug(entry->script.uuid);
        return;
    }
    int pages = type == kUnitDocumentFeeder ? entry->script.feederPages : 1;
    // Tested after the page is delivered, so a feeder scripted with 0 pages still gives one.
    if (page >= pages) {
        if (entry->script.scanError.empty()) {
            device->ReportScanDone(std::nullopt);
        } else {
            device->ReportScanDone(DeviceError{entry->script.scanError});
        }
        return;
    }
    std::weak_ptr<ScriptedScanners> weak = weak_from_this();
    kv::runloop::PerformOnMainThread(
        [weak, entry, settings, type, target, page] {
            if (auto o = weak.lock()) o->RunScanStep(entry, settings, type, target, page + 1);
        },
        false);
}

} // namespace kv::scanner
