#include "platform/scanner/PaperSizes.h"


namespace kv::scanner {

namespace {

struct Paper {
    int number;
    double widthMm;
    double heightMm;
};

// Inches are kept exact: 25.4 mm each.
constexpr double kInch = 25.4;

// Number 8 is not given out.
constexpr Paper kPapers[] = {
    {1, 210, 297},                              // A4
    {2, 182, 257},                              // JIS B5
    {3, 8.5 * kInch, 11 * kInch},               // US Letter
    {4, 8.5 * kInch, 14 * kInch},               // US Legal
    {5, 148, 210},                              // A5
    {6, 250, 353},                              // ISO B4
    {7, 125, 176},                              // ISO B6
    {9, 11 * kInch, 17 * kInch},                // US Ledger
    {10, 7.25 * kInch, 10.5 * kInch},           // US Executive
    {11, 297, 420},                             // A3
    {12, 353, 500},                             // ISO B3
    {13, 105, 148},                             // A6
    {14, 229, 324},                             // C4
    {15, 162, 229},                             // C5
    {16, 114, 162},                             // C6
    {17, 1682, 2378},                           // 4A0
    {18, 1189, 1682},                           // 2A0
    {19, 841, 1189},                            // A0
    {20, 594, 841},                             // A1
    {21, 420, 594},                             // A2
    {22, 74, 105},                              // A7
    {23, 52, 74},                               // A8
    {24, 37, 52},                               // A9
    {25, 26, 37},                               // A10
    {26, 1000, 1414},                           // ISO B0
    {27, 707, 1000},                            // ISO B1
    {28, 500, 707},                             // ISO B2
    {29, 176, 250},                             // ISO B5
    {30, 88, 125},                              // ISO B7
    {31, 62, 88},                               // ISO B8
    {32, 44, 62},                               // ISO B9
    {33, 31, 44},                               // ISO B10
    {34, 1030, 1456},                           // JIS B0
    {35, 728, 1030},                            // JIS B1
    {36, 515, 728},                             // JIS B2
    {37, 364, 515},                             // JIS B3
    {38, 257, 364},                             // JIS B4
    {39, 128, 182},                             // JIS B6
    {40, 91, 128},                              // JIS B7
    {41, 64, 91},                               // JIS B8
    {42, 45, 64},                               // JIS B9
    {43, 32, 45},                               // JIS B10
    {44, 917, 1297},                            // C0
    {45, 648, 917},                             // C1
    {46, 458, 648},                             // C2
    {47, 324, 458},                             // C3
    {48, 81, 114},                              // C7
    {49, 57, 81},                               // C8
    {50, 40, 57},                               // C9
    {51, 28, 40},                               // C10
    {52, 5.5 * kInch, 8.5 * kInch},             // US Statement
    {53, 55, 90},                               // business card
};

} // namespace

bool PaperSizeMm(int supportedSize, Size2* size) {
    for (const Paper& p : kPapers) {
        if (p.number == supportedSize) {
            if (size) *size = {p.widthMm, p.heightMm};
            return true;
        }
    }
    return false;
}

bool IsKnownPaperSize(int supportedSize) {
    return supportedSize == kPaperNone || supportedSize == kPaperMaxSize || PaperSizeMm(supportedSize, nullptr);
}

} // namespace kv::scanner
