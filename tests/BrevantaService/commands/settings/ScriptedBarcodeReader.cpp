// A barcode reader library for the reply tests: its answer is the bytes of the file that
// KV_SCRIPTED_BARCODES names, handed back as they stand (records whose lengths need not fit),
// or, when KV_SCRIPTED_BARCODE_MESSAGE is set, that error message.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Imaging/AddOnApi.h"

extern "C" KV_ADDON_EXPORT void* Search(const void*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                        int32_t* length, int32_t) {
    *length = 0;
    if (const char* message = std::getenv("KV_SCRIPTED_BARCODE_MESSAGE")) {
        char* copy = static_cast<char*>(std::malloc(std::strlen(message) + 1));
        if (copy) std::strcpy(copy, message);
        return copy;
    }
    const char* path = std::getenv("KV_SCRIPTED_BARCODES");
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) return nullptr;
    char* bytes = static_cast<char*>(std::malloc(1 << 16));
    const size_t got = bytes ? std::fread(bytes, 1, 1 << 16, file) : 0;
    std::fclose(file);
    if (got == 0) {
        std::free(bytes);
        return nullptr;
    }
    *length = static_cast<int32_t>(got);
    return bytes;
}
