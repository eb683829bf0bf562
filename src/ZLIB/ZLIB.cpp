#include "ZLIB/ZLIB.h"

#include <climits>
#include <cstring>

#include "Pub/MemoryBlocks.h"

CZLIB::~CZLIB() = default;

void* CZLIB::Compress(const unsigned char* data, unsigned long length, int level)
{
    // One deflate call gets the whole input, whose length zlib counts in 32 bits.
    if ((!data && length != 0) || length > UINT_MAX)
        return nullptr;
    // The work block must hold the stream in one call whatever the input: zlib's own bound,
    // which is never below the older rule of length + length/4,096 + length/16,384 + 11.
    unsigned long workSize = ::compressBound(length);
    unsigned long older = length + length / 4096 + length / 16384 + 11;
    if (older > workSize)
        workSize = older;
    if (workSize > UINT_MAX)
        return nullptr;
    auto* work = static_cast<unsigned char*>(GlobalAlloc(0, workSize));
    if (!work)
        return nullptr;

    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (::deflateInit2(&stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        GlobalFree(work);
        return nullptr;
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = work;
    stream.avail_out = static_cast<uInt>(workSize);
    int result = ::deflate(&stream, Z_FINISH);
    unsigned long produced = stream.total_out;
    int endResult = ::deflateEnd(&stream);
    if (result != Z_STREAM_END || endResult != Z_OK) {
        GlobalFree(work);
        return nullptr;
    }

    void* block = GlobalAlloc(0, produced);
    if (block)
        std::memcpy(block, work, produced);
    GlobalFree(work);
    return block;
}

void* CZLIB::UnCompress(const unsigned char* data, unsigned long length, unsigned long outSize,
                        unsigned long* produced)
{
    if (produced)
        *produced = 0;
    if ((!data && length != 0) || length > UINT_MAX || outSize > UINT_MAX)
        return nullptr;
    // Zero-filled, so a stream shorter than outSize leaves no stale bytes behind it.
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, outSize);
    if (!block)
        return nullptr;

    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (::inflateInit(&stream) != Z_OK) {
        GlobalFree(block);
        return nullptr;
    }
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(length);
    stream.next_out = static_cast<Bytef*>(block);
    stream.avail_out = static_cast<uInt>(outSize);
    int result = ::inflate(&stream, Z_FINISH);
    unsigned long inflated = stream.total_out;
    int endResult = ::inflateEnd(&stream);
    if (result != Z_STREAM_END || endResult != Z_OK) {
        GlobalFree(block);
        return nullptr;
    }
    if (produced)
        *produced = inflated;
    return block;
}
