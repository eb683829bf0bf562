// The SANE provider: the scanners that libsane lists (local ones first, then those on the
// network, which count as shared), each source of its "source" option as a functional unit,
// and scans written page by page as TIFF files.
//
// Every SANE call runs on one thread of the provider, made when the browser starts and ended
// when it stops; SANE is started (sane_init) and ended (sane_exit) with it, so a new start
// reads SANE's configuration (SANE_CONFIG_DIR) again.
#pragma once

#include "platform/scanner/ScannerDevice.h"

#include <memory>
#include <string>
#include <vector>

namespace kv::scanner {

std::shared_ptr<ScannerProvider> MakeSaneProvider();

// How SANE's source names map onto functional units: feeders by "ADF", "feeder" or "document"
// in any case, duplex sources by "duplex", transparency units by "transparen", "slide",
// "film", "positive" or "negative"; anything else is a flatbed.
struct SourceClass {
    FunctionalUnitType type;
    bool duplex;
    bool backOnly;
};
SourceClass ClassifySource(const std::string& name);

// The whole-dpi resolutions that a SANE range offers: min plus whole steps of quant up to max
// (every whole value when quant is below 1), at most `limit` of them, thinned out evenly when
// there are more, the first and the last kept.
std::vector<int> ResolutionsFromRange(double min, double max, double quant, std::size_t limit = 4800);

} // namespace kv::scanner
