// libjpeg-turbo's baseline JPEG file of a DIB (24-bit, or 8-bit grey with an identity
// palette), at a quality, with its default tables and 4:2:0 sampling: the reference the codec
// benchmarks compare with.
#pragma once

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

namespace benchturbo {

// manager must stay the first member: OnError gets a pointer to it and casts that back to the
// whole Error.
struct Error {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg's default handler ends the process; this one returns to the caller's setjmp instead.
inline void OnError(j_common_ptr info) { std::longjmp(reinterpret_cast<Error*>(info->err)->jump, 1); }

// The file's bytes; empty when libjpeg-turbo fails.
inline std::vector<uint8_t> EncodeDib(void* dib, int quality) {
    auto* base = static_cast<uint8_t*>(GlobalLock(dib));
    tagBITMAPINFOHEADER h;
    std::memcpy(&h, base, sizeof h);
    int const channels = h.biBitCount == 24 ? 3 : 1;
    int const height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    // Rows are rounded up to four bytes: 5 grey pixels are 40 bits, (40 + 31) / 32 = 2, so 8
    // bytes.
    long const stride = ((long{h.biWidth} * h.biBitCount + 31) / 32) * 4;
    // Expects a 40-byte header and, for grey, a full palette of 256 four-byte entries.
    uint8_t* pixels = base + 40 + (channels == 1 ? 1024 : 0);
    std::vector<JSAMPROW> rows(static_cast<size_t>(height));
    // Pointers run from the top row down whichever way the DIB is stored; a negative height means
    // top-down.
    for (int y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = pixels + (h.biHeight < 0 ? y : height - 1 - y) * stride;

    jpeg_compress_struct info;
    Error error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = OnError;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<uint8_t> bytes;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(out);
        GlobalUnlock(dib);
        return {};
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(h.biWidth);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = channels;
    // The extended colour space reads the DIB's blue-green-red bytes without a swap. It must be
    // set before jpeg_set_defaults, which depends on it.
    info.in_color_space = channels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    // Comes after the defaults, which would reset the quality.
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        jpeg_write_scanlines(&info, &rows[info.next_scanline], info.image_height - info.next_scanline);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // out and size are final only after jpeg_finish_compress, and the buffer is the caller's to
    // free.
    bytes.assign(out, out + size);
    std::free(out);
    GlobalUnlock(dib);
    return bytes;
}

}  // namespace benchturbo
