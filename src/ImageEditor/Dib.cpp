#include "ImageEditor/Dib.h"

#include <cstring>

#include "Pub/MemoryBlocks.h"

int DibDpiFromPpm(int32_t ppm) {
    if (ppm <= 0) return 96;
    // Rounded through single precision as the stored files of the program always were.
    return static_cast<int>(static_cast<float>(ppm * 254.0 / 10000.0 + 0.5));
}

int32_t DibPpmFromDpi(int dpi) {
    double metre = dpi <= 0 ? 960000.0 / 254.0 : dpi * 10000.0 / 254.0;
    return static_cast<int32_t>(static_cast<float>(metre + 0.5));
}

int64_t DibStride(int64_t width, int bits) {
    if (width <= 0 || bits <= 0) return 0;
    return ((width * bits + 31) / 32) * 4;
}

uint32_t DibPaletteCount(const tagBITMAPINFOHEADER& header) {
    if (header.biClrUsed != 0) return header.biClrUsed;
    if (header.biBitCount <= 8) return 1u << header.biBitCount;
    return 0;
}

int64_t DibPaletteSize(const tagBITMAPINFOHEADER& header) {
    return 4 * static_cast<int64_t>(DibPaletteCount(header));
}

int64_t DibPixelOffset(const tagBITMAPINFOHEADER& header) {
    return DIB_HEADER_SIZE + DibPaletteSize(header);
}

int64_t DibPixelSize(const tagBITMAPINFOHEADER& header) {
    if (header.biWidth <= 0 || header.biHeight <= 0) return -1;
    int64_t stride = DibStride(header.biWidth, header.biBitCount);
    // A header may claim a stride and height whose product passes 64 bits; it saturates, so
    // the size checks refuse it instead of seeing a wrapped, small size.
    if (stride > INT64_MAX / header.biHeight) return INT64_MAX;
    return stride * header.biHeight;
}

int64_t DibSize(const tagBITMAPINFOHEADER& header) {
    int64_t pixels = DibPixelSize(header);
    if (pixels < 0) return -1;
    int64_t offset = DibPixelOffset(header);
    return pixels > INT64_MAX - offset ? INT64_MAX : offset + pixels;
}

int DibCheck(const void* dib, int64_t available) {
    if (!dib) return DIB_INVALID;
    if (available >= 0 && available < static_cast<int64_t>(DIB_HEADER_SIZE)) return DIB_INVALID;
    tagBITMAPINFOHEADER header;
    std::memcpy(&header, dib, sizeof header);
    if (header.biSize != DIB_HEADER_SIZE || header.biWidth <= 0 || header.biHeight <= 0) return DIB_INVALID;
    switch (header.biBitCount) {
    case 1: case 4: case 8: case 24: case 32: break;
    default: return DIB_INVALID;
    }
    int64_t size = DibSize(header);
    if (size > DIB_MAX_SIZE) return DIB_NO_MEMORY;
    if (available >= 0 && available < size) return DIB_INVALID;
    return DIB_OK;
}

int DibCheckBlock(void* block) {
    if (!block) return DIB_INVALID;
    int64_t available = static_cast<int64_t>(GlobalSize(block));
    if (available < static_cast<int64_t>(DIB_HEADER_SIZE)) return DIB_INVALID;
    void* bytes = GlobalLock(block);
    if (!bytes) return DIB_INVALID;
    int code = DibCheck(bytes, available);
    GlobalUnlock(block);
    return code;
}

void* DibCreate(int32_t width, int32_t height, int bits, int32_t xPpm, int32_t yPpm, uint32_t colours, int* code) {
    auto fail = [code](int c) -> void* {
        if (code) *code = c;
        return nullptr;
    };
    if (width <= 0 || height <= 0 || bits <= 0 || bits > 32) return fail(5);
    int64_t pixels = DibStride(width, bits) * height;
    // Colours 0 at 8 bits or less means the full default palette, as the header rule reads it.
    int64_t entries = colours != 0 ? colours : (bits <= 8 ? (1 << bits) : 0);
    int64_t size = DIB_HEADER_SIZE + 4 * entries + pixels;
    if (size > DIB_MAX_SIZE) return fail(DIB_NO_MEMORY);
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(size));
    if (!block) return fail(DIB_NO_MEMORY);
    tagBITMAPINFOHEADER* header = DibHeader(block);
    header->biSize = DIB_HEADER_SIZE;
    header->biWidth = width;
    header->biHeight = height;
    header->biPlanes = 1;
    header->biBitCount = static_cast<uint16_t>(bits);
    header->biCompression = 0;
    header->biSizeImage = static_cast<uint32_t>(pixels);
    header->biXPelsPerMeter = xPpm;
    header->biYPelsPerMeter = yPpm;
    header->biClrUsed = colours;
    header->biClrImportant = 0;
    if (code) *code = DIB_OK;
    return block;
}
