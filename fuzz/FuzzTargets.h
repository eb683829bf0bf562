// Entry points of the fuzz targets, one per input surface. Each takes one input as the fuzzer
// hands it and answers 0; a fault shows as a crash or a sanitizer report. The regression test
// of the normal build calls the same functions with every input that once made one fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvfuzz {

int FuzzBase64(const uint8_t* data, size_t size);
int FuzzCacheFile(const uint8_t* data, size_t size);
int FuzzCommands(const uint8_t* data, size_t size);
int FuzzHostRules(const uint8_t* data, size_t size);
int FuzzImage(const uint8_t* data, size_t size);
int FuzzIni(const uint8_t* data, size_t size);
int FuzzJpeg(const uint8_t* data, size_t size);
int FuzzJson(const uint8_t* data, size_t size);
int FuzzMemBuffer(const uint8_t* data, size_t size);
int FuzzOpBlock(const uint8_t* data, size_t size);
int FuzzPdf(const uint8_t* data, size_t size);
int FuzzPermissionStore(const uint8_t* data, size_t size);
int FuzzPng(const uint8_t* data, size_t size);
int FuzzStateCopy(const uint8_t* data, size_t size);
int FuzzTaskChannel(const uint8_t* data, size_t size);
int FuzzTiff(const uint8_t* data, size_t size);
int FuzzUnzip(const uint8_t* data, size_t size);
int FuzzWebSocketMessage(const uint8_t* data, size_t size);

}  // namespace kvfuzz

// Only the fuzzer executables get libFuzzer's entry symbol; the test links every target at once.
#ifdef KV_FUZZ_TARGET
#define KV_FUZZ_ENTRY(function)                                                 \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {   \
        return kvfuzz::function(data, size);                                    \
    }
#else
#define KV_FUZZ_ENTRY(function)
#endif
