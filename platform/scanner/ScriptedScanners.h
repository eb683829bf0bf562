// A provider of scanners that tests script: devices plugged in and out at will, sessions that
// fail to open or are held by someone else, scans of generated pages, errors and removal in
// the middle of a scan. Install it with SetScannerProvider before the browser starts.
//
// Everything it reports goes through the same device and browser paths as SANE's devices, so
// it arrives on the main thread when that pumps. A scan delivers one page per main-loop turn,
// so a cancel takes effect before the next page.
#pragma once

#include "platform/scanner/ScannerDevice.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::scanner {

struct ScannerScript {
    std::string uuid;
    std::string name;
    bool shared = false;
    // The first unit is the one selected when a session opens; none gives a flatbed.
    std::vector<UnitDescription> units;
    // Not empty: opening the session fails with this text.
    std::string openError;
    // Pages a feeder scan gives (a flatbed gives one).
    int feederPages = 3;
    // Not 0: the device goes away after this page of a scan.
    int removeAfterPage = 0;
    // Not empty: the scan ends with this error after its pages.
    std::string scanError;
};

class ScriptedScanners : public ScannerProvider, public std::enable_shared_from_this<ScriptedScanners> {
public:
    void Start(BrowserSink* sink) override;
    void Stop() override;

    // Plug-in and plug-out; reported at once when the browser runs.
    void Plug(const ScannerScript& script);
    void Unplug(const std::string& uuid);
    // A session that another program holds (or lets go).
    void SetOpenedElsewhere(const std::string& uuid, bool open);
    void SetOpenError(const std::string& uuid, const std::string& text);
    // How many session opens the device was asked for.
    int OpenRequests(const std::string& uuid) const;
    // The device object of a plugged scanner, null when none.
    ScannerDevice* Device(const std::string& uuid) const;

    // A unit with the given resolutions, size in millimetres and feeder flag.
    static UnitDescription Unit(FunctionalUnitType type, std::vector<int> resolutions, Size2 sizeMm,
                                bool duplex = false);

private:
    struct Entry;
    class Driver;
    friend class Driver;

    std::shared_ptr<Entry> Find(const std::string& uuid) const;
    void RunScanStep(std::shared_ptr<Entry> entry, FunctionalUnit::Settings settings, FunctionalUnitType type,
                     ScanTarget target, int page);

    mutable std::mutex mutex_;
    BrowserSink* sink_ = nullptr;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
    std::vector<std::string> order_;
};

} // namespace kv::scanner
