// The paper sizes of feeder pages, by the TWAIN supported-size number that the page asks for
// (ICAP_SUPPORTEDSIZES): ISO A, B and C, JIS B, the US sizes and the business card.
#pragma once

#include "platform/scanner/ScannerDevice.h"

namespace kv::scanner {

// No fixed size: the feeder scans the area it is set to (or its own).
constexpr int kPaperNone = 0;
// The largest page the unit takes.
constexpr int kPaperMaxSize = 54;

// The size in millimetres, portrait, of a supported-size number that names a paper size;
// false for any other number (kPaperNone and kPaperMaxSize included).
bool PaperSizeMm(int supportedSize, Size2* size);

// Whether the number is one a feeder scan can honour: a paper size, kPaperNone or
// kPaperMaxSize.
bool IsKnownPaperSize(int supportedSize);

} // namespace kv::scanner
