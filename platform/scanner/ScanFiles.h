// Where scanned pages land: the user's Pictures folder, and page files that never replace a
// file that is already there.
#pragma once

#include "platform/image/ImageObject.h"
#include "platform/scanner/ScannerDevice.h"

#include <string>

namespace kv::scanner {

// The user's Pictures folder: XDG_PICTURES_DIR of the user-dirs file under $XDG_CONFIG_HOME
// (else ~/.config), else ~/Pictures; created when missing. Empty when there is no home folder
// or the folder cannot be made.
std::string UserPicturesFolder();

// Writes one page of a scan as a TIFF file in the target's folder. Page 1 takes the document
// name, page n the name with "-n" before its extension; a name that is taken gets a further
// "_2", "_3" and so on, so that no two pages and no two scans share a file. The page's size in
// points carries its resolution. The path written, or false with the reason in why (no file
// is left behind).
bool WriteScanPage(const ScanTarget& target, int pageNumber, const kv::image::BitmapRepresentation& page,
                   std::string* path, std::string* why);

// Whether the file that WriteScanPage makes of the page reads back as the page itself, its size
// in points included: the file keeps the resolution in single precision and whole numbers of
// dots per inch exactly, so a page at a whole resolution in both directions comes back as it is.
bool ScanFileReadsBackAsPage(const kv::image::BitmapRepresentation& page);

} // namespace kv::scanner
