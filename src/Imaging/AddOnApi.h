// The C boundary between the module and its add-on libraries, "libArvoImg.dylib" (TIFF page
// count, split and merge), "libKovranePDFRasterizer.dylib" (PDF page count, content type and
// rasterising) and "libKovraneBarcodeReader.dylib" (barcode reading). The module loads a
// library for one call, looks the entry point up by the name below and releases it again, so
// only these signatures tie the two sides together; the libraries include this header to
// export exactly them.
//
// Memory: nothing is freed across the boundary, with one exception. Every buffer the module
// passes (paths, the merge's path list and result array, the counters, the image) is the
// module's and stays valid for the call; every byte the rasteriser passes to a page callback
// is the library's and is valid only while that callback runs, so a receiver that keeps a page
// copies it into its own block. No allocator has to be shared, which keeps the libraries free
// of the module's memory registry. The exception is the barcode reader's answer: the library
// allocates it with malloc and the module releases it with free (see Search below).
//
// Texts are zero-terminated UTF-8 file-system paths. Numbers are fixed width, host byte order.
#pragma once

#include <stdint.h>

#if defined(KV_ADDON_BUILD)
#define KV_ADDON_EXPORT __attribute__((visibility("default")))
#else
#define KV_ADDON_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The 40-byte header that opens a packed DIB, as it lies in the block (host byte order).
#pragma pack(push, 1)
typedef struct AddOnDibHeader {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bitCount;
    uint32_t compression;
    uint32_t sizeImage;
    int32_t xPelsPerMeter;
    int32_t yPelsPerMeter;
    uint32_t clrUsed;
    uint32_t clrImportant;
} AddOnDibHeader;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(AddOnDibHeader) == 40, "a DIB header is 40 bytes");
#endif

// ---------------------------------------------------------------------------------------------
// libArvoImg.dylib. Every entry answers 0 on success or one of these codes (the module's error
// table holds their texts).
enum {
    ARVOIMG_OK = 0,
    ARVOIMG_FILE_NOT_FOUND = -2501,
    ARVOIMG_FILENAME_EMPTY = -2502,
    ARVOIMG_SOURCE_EMPTY = -2503,
    ARVOIMG_DESTINATION_EMPTY = -2504,
    ARVOIMG_OPEN_FILE_FAILED = -2505,
    ARVOIMG_NOT_A_TIFF = -2508,       // an image of another format (JPEG, PNG, GIF, BMP, ...)
    ARVOIMG_WRITE_FAILED = -2511,
    ARVOIMG_READ_FAILED = -2518,      // a TIFF whose pages cannot be read
    ARVOIMG_NOT_AN_IMAGE = -2520,     // no image format at all
    ARVOIMG_NULL_ARGUMENT = -2522,
};

// Pages of the TIFF file at path. *count is written only on success.
typedef int (*PFN_TiffPageCount)(const char* path, int32_t* count);

// Writes the pages of path into folder (created when missing) as "<name>_<n>.tif", n counted
// from 1, <name> being the source's file name without its extension. option is the number of
// pages per file; 0, 1 or a negative value means one page per file. *files receives the number
// of files written (also those written before a failure). Existing files of those names are
// replaced.
typedef int (*PFN_SplitTiff)(const char* path, int32_t option, const char* folder, int32_t* files);

// Writes the pages of the count files of paths, in order, as one TIFF at destination. Every
// source is checked before anything is written: results[i] receives 0 or that file's code
// (-2503 an empty name, -2501 missing, -2508 an image that is not a TIFF, -2520 not an image,
// -2518 a damaged TIFF), and the answer is then the first non-zero result; no file is written.
// The destination is written anew through a temporary file beside it, so a failed merge leaves
// any earlier file of that name as it was, and a source may be the destination itself.
// mode, flag and the four reserved values are not read (the module passes 2, 0 and zeros).
// Pages keep their own coding; pages stored uncompressed are coded with compression (a TIFF
// compression number: 1 none, 5 LZW, 8 Deflate, 32773 PackBits; any other value keeps them
// uncompressed).
typedef int (*PFN_MergeTiff)(const char* destination, int32_t mode, const char** paths, int32_t* results,
                             uint32_t count, int32_t reserved1, int32_t reserved2, int32_t reserved3,
                             int32_t reserved4, uint32_t compression, uint32_t flag);

// ---------------------------------------------------------------------------------------------
// libKovranePDFRasterizer.dylib. The PDF source is data with length: length 0 means data is a
// path, otherwise data holds that many bytes of a PDF file. The password (never null; "" for
// none) opens a protected document as owner or user password.
enum {
    PDFRASTER_OK = 0,
    PDFRASTER_OUT_OF_MEMORY = 2,
    PDFRASTER_NULL_ARGUMENT = 4,      // a required pointer is null
    PDFRASTER_OPEN_FAILED = 402,      // missing, unreadable or not a PDF
    PDFRASTER_PASSWORD = 403,         // protected and the password does not open it
    PDFRASTER_BAD_RESOLUTION = 405,   // at or below 0, or a page too large at that resolution
    PDFRASTER_RENDER_FAILED = 406,    // a page that cannot be drawn
};
// 401 is answered by no entry here; the module reads it as success from the two queries.

// Content types answered by GetPdfContentType.
enum {
    PDFCONTENT_NO_TEXT = 0,           // images, drawings or nothing
    PDFCONTENT_TEXT = 1,              // some page holds text
};

// Page kinds handed to the page callback.
enum {
    PDFPAGE_FAILED = -1,              // no data: the page could not be drawn (status says why)
    PDFPAGE_DIB = 0,                  // a packed DIB: 40-byte header, 24 bits, rows bottom-up
};

// Called once with the page count before the first page callback; its answer is not read.
typedef int (*PFN_BeforeConvertPage)(void* context, int32_t pageCount);

// Called once per page, in page order. status is 0 for a drawn page; otherwise the page
// failed with that code, kind is PDFPAGE_FAILED and data is null. rotation is 0: pages come
// drawn upright, their own rotation applied. pageWidth and pageHeight are the drawn area (the
// crop box, which defaults to the media box) in points, rounded, as the page is shown.
// The answer steers the run: 0 goes on with the next page; 1 stops it and the conversion
// still succeeds; any other value stops it and becomes the conversion's answer (2 meaning the
// receiver is out of memory).
typedef int (*PFN_ConvertPage)(int32_t status, void* context, const void* data, uint32_t length, int32_t kind,
                               int32_t rotation, uint32_t pageIndex, uint32_t pageWidth, uint32_t pageHeight);

// Called once after the last page callback of a conversion that got as far as counting pages.
typedef void (*PFN_EndConvertPage)(void* context);

// Draws the pages at resolution dots per inch on both axes, 24 bits per pixel on white, and
// hands each one to page. mode is not read (the module passes 0 or 1). All callbacks run on
// the calling thread during this call.
typedef int (*PFN_ConvertPdfStreamToImage)(const void* data, uint32_t length, float resolution, int32_t mode,
                                           const char* password, void* context, PFN_BeforeConvertPage before,
                                           PFN_ConvertPage page, PFN_EndConvertPage end);

// Pages of a PDF file. *count is written only on success.
typedef int (*PFN_GetPdfPageCount)(const char* path, const char* password, int32_t* count);

// Whether the document holds text (PDFCONTENT_TEXT) or not (PDFCONTENT_NO_TEXT).
typedef int (*PFN_GetPdfContentType)(const void* data, uint32_t length, const char* password, int32_t* type);

// ---------------------------------------------------------------------------------------------
// libKovraneBarcodeReader.dylib.

// Input kinds. Only a packed DIB is read: a 40-byte header, 1, 4, 8, 24 or 32 bits per pixel,
// uncompressed, its palette, rows padded to 4 bytes, bottom row first (a negative height marks
// top row first).
enum {
    BARCODE_INPUT_DIB = 1,
};

// Barcode formats: one bit each. The formats argument of Search is a mask of them (0 looks for
// every format); the format of each result record is exactly one of them.
enum {
    BARCODE_CODE39 = 0x1,
    BARCODE_CODE93 = 0x2,
    BARCODE_CODE128 = 0x4,
    BARCODE_CODABAR = 0x8,
    BARCODE_ITF = 0x10,               // Interleaved 2 of 5
    BARCODE_EAN13 = 0x20,
    BARCODE_EAN8 = 0x40,
    BARCODE_UPCA = 0x80,
    BARCODE_UPCE = 0x100,
    BARCODE_DATABAR = 0x200,          // GS1 DataBar (RSS-14)
    BARCODE_DATABAR_EXPANDED = 0x400,
    BARCODE_QRCODE = 0x10000,
    BARCODE_MICROQRCODE = 0x20000,
    BARCODE_DATAMATRIX = 0x40000,
    BARCODE_PDF417 = 0x80000,
    BARCODE_AZTEC = 0x100000,
    BARCODE_MAXICODE = 0x200000,
    BARCODE_ONED = 0x7FF,             // every linear format
    BARCODE_TWOD = 0x3F0000,          // every matrix format
    BARCODE_ALL = BARCODE_ONED | BARCODE_TWOD,
};

// The option: how hard to look. The low two bits choose how grey pixels become black and
// white; the flags above them add passes. Bits not named here must be 0.
enum {
    BARCODE_BINARIZE_LOCAL = 0x0,     // threshold from each pixel's neighbourhood
    BARCODE_BINARIZE_HISTOGRAM = 0x1, // one threshold from the histogram
    BARCODE_BINARIZE_FIXED = 0x2,     // threshold 127
    BARCODE_BINARIZE_CAST = 0x3,      // every non-zero grey is white
    BARCODE_BINARIZE_MASK = 0x3,
    BARCODE_PURE = 0x4,               // the area holds one upright symbol and nothing else
    BARCODE_TRY_HARDER = 0x10,        // more scan lines and finder checks
    BARCODE_TRY_ROTATED = 0x20,       // also rotated by 90, 180 and 270 degrees
    BARCODE_TRY_DOWNSCALED = 0x40,    // also at reduced sizes (large images)
    BARCODE_ALL_SYMBOLS = 0x80,       // every symbol in the area, not only the first found
    BARCODE_OPTION_DEFAULT = 0xF0,    // 240: the four passes, local threshold
    BARCODE_OPTION_MASK = 0xF7,
};

// Searches the area of the image for barcodes of the formats in the mask.
//   image, size: the input of that kind (a DIB block and its byte size).
//   left, top, right, bottom: the area in pixels, counted from the image's top-left corner,
//     right and bottom exclusive; -1 for any of them is that edge of the image, and an area
//     reaching past the image is cut to it. Other negative values, or an area without pixels,
//     are an error.
//   length: set by the library, see the answer.
//   option: a combination of the option bits above (the module passes 240 unless told).
// The answer is one of:
//   - the result, with *length its byte count (above 0): int32 n, then n records of int32
//     format (one format bit), int32 content length m, m content bytes (UTF-8 text as decoded,
//     no terminator, may hold zero bytes), int32 point count k, k points of float32 x then y:
//     the symbol's corners in image pixels (top-left, top-right, bottom-right, bottom-left;
//     a linear symbol's corners lie on the scan line that read it);
//   - an error message, NUL-terminated, with *length 0 (bad arguments, an image that cannot
//     be read, out of memory);
//   - null with *length 0 when nothing was found.
// A result or message is allocated with malloc; the caller owns it and releases it with free.
typedef void* (*PFN_Search)(const void* image, uint32_t size, int32_t kind, int32_t left, int32_t top, int32_t right,
                            int32_t bottom, int32_t formats, int32_t* length, int32_t option);

#if defined(KV_ADDON_BUILD)
KV_ADDON_EXPORT int TiffPageCount(const char* path, int32_t* count);
KV_ADDON_EXPORT int SplitTiff(const char* path, int32_t option, const char* folder, int32_t* files);
KV_ADDON_EXPORT int MergeTiff(const char* destination, int32_t mode, const char** paths, int32_t* results,
                              uint32_t count, int32_t reserved1, int32_t reserved2, int32_t reserved3,
                              int32_t reserved4, uint32_t compression, uint32_t flag);
KV_ADDON_EXPORT int ConvertPdfStreamToImage(const void* data, uint32_t length, float resolution, int32_t mode,
                                            const char* password, void* context, PFN_BeforeConvertPage before,
                                            PFN_ConvertPage page, PFN_EndConvertPage end);
KV_ADDON_EXPORT int GetPdfPageCount(const char* path, const char* password, int32_t* count);
KV_ADDON_EXPORT int GetPdfContentType(const void* data, uint32_t length, const char* password, int32_t* type);
KV_ADDON_EXPORT void* Search(const void* image, uint32_t size, int32_t kind, int32_t left, int32_t top, int32_t right,
                             int32_t bottom, int32_t formats, int32_t* length, int32_t option);
#endif

#ifdef __cplusplus
}
#endif
