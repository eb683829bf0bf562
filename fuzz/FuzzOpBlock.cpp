// The records of operations handed between the service and its worker, and uploaded BMP
// bytes: the first byte chooses the reader (a parameter block, a result record, an error
// reply, BMP bytes), the rest is its input.
#include "fuzz/FuzzTargets.h"

#include <cstring>

#include "ImageOperator/ImageFormats.h"
#include "ImageOperator/OperationParam.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

int kvfuzz::FuzzOpBlock(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0x7FFFFFFFu) return 0;
    const uint8_t* input = data + 1;
    const unsigned length = static_cast<unsigned>(size - 1);
    // An exact-size copy, so that any read past the input is a sanitizer report.
    auto* block = static_cast<unsigned char*>(GlobalAlloc(0, length));
    if (!block) return 0;
    if (length) std::memcpy(block, input, length);
    switch (data[0] % 4) {
    case 0: {
        CMemBuffer buffer(block, length, FALSE, 0);
        SMemberBlock members{};
        SOperationParam record;
        InitOperationParam(record);
        if (ReadMemberBlock(buffer, members)) {
            ReadOperationFields(buffer, record);
            FreeTiffCustomTags(members.m_aryTiffCustomTag);
        }
        FreeParameter(&record);
        break;
    }
    case 1: {
        SOperationResult result;
        if (ReadOperationResult(block, length, result) && result.m_hData) GlobalFree(result.m_hData);
        break;
    }
    case 2: {
        char text[1024];
        ReadErrorReply(block, length, text, sizeof text);
        break;
    }
    default: {
        void* dib = nullptr;
        if (BMPBytesToDIB(block, length, &dib) == 0 && dib) GlobalFree(dib);
        break;
    }
    }
    GlobalFree(block);
    return 0;
}

KV_FUZZ_ENTRY(FuzzOpBlock)
