// Reads the barcodes of one image through the barcode add-on library, which is loaded for the
// reading and released before it returns. The library's answer is handed on as a memory block
// in its own layout (a count, then per barcode its format, content and corner points).
#pragma once

#include "Pub/AddOnBase.h"

// The kind of input of a reading; the engine always passes a DIB handle.
enum EnumFileType {
    FileType_DIB = 1,
};

class CBarcodeReader : public CAddOnBase {
public:
    // The option the engine passes when it has no choice of its own.
    static constexpr int kDefaultOption = -1;

    explicit CBarcodeReader(void* host);
    ~CBarcodeReader();

    // 1 when the reading ran (out holds the result, or stays unset with "Nothing found"), 0
    // when it failed (the error text says why), or a negative engine error code when the
    // image cannot be put into the reader's temporary buffer. The reader takes dib over and
    // frees it on every path; the library is handed the buffered DIB's block and its size,
    // so dibSize is not read. An area edge of -1 is the image's edge; option -1 stands for
    // 240. The PDF settings are not used for a DIB.
    int ReadBarcode(void* dib, unsigned long dibSize, EnumFileType type, int left, int top, int right, int bottom,
                    int formats, int option, float pdfResolution, int pdfConvertMode, const char* pdfPassword,
                    void** out);
};
