#include "TWAINBase/TwainStateCopyPacking.h"

#include <cstring>
#include <new>

#include "Pub/MemoryBlocks.h"

namespace {

// Copies smaller than this go as they are.
constexpr size_t kSmallestPacked = 4096;
constexpr size_t kPackedHeader = 8 + 4;

uint64_t MostPlainBytes(size_t packedSize) { return (16ull << 20) + 64ull * packedSize; }

void PutCount(std::vector<unsigned char>* out, size_t count) {
    while (count >= 0x80) {
        out->push_back(static_cast<unsigned char>(count | 0x80));
        count >>= 7;
    }
    out->push_back(static_cast<unsigned char>(count));
}

bool TakeCount(const unsigned char* bytes, size_t size, size_t* at, uint32_t* count) {
    uint64_t value = 0;
    for (int group = 0; group < 5; ++group) {
        if (*at >= size) return false;
        unsigned char const byte = bytes[(*at)++];
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * group);
        if ((byte & 0x80) == 0) {
            if (value > 0xFFFFFFFFu) return false;
            *count = static_cast<uint32_t>(value);
            return true;
        }
    }
    return false;
}

// The end of the zeros that begin at from: four words at a time through long runs, then a word,
// then a byte at a time.
size_t ZerosEnd(const unsigned char* data, size_t size, size_t from) {
    size_t at = from;
    while (at + 32 <= size) {
        uint64_t words[4];
        std::memcpy(words, data + at, 32);
        if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
        at += 32;
    }
    while (at + 8 <= size) {
        uint64_t word = 0;
        std::memcpy(&word, data + at, 8);
        if (word != 0) break;
        at += 8;
    }
    while (at < size && data[at] == 0) ++at;
    return at;
}

// The end of the literal bytes that begin at from (a byte that is not zero): where a zero word
// begins, a word at a time, moved back over the zeros just before it; or where the zeros that
// end the data begin. A run of zeros that no whole word holds stays inside the literal bytes.
size_t LiteralEnd(const unsigned char* data, size_t size, size_t from) {
    size_t at = from;
    while (at + 8 <= size) {
        uint64_t word = 0;
        std::memcpy(&word, data + at, 8);
        if (word == 0) break;
        at += 8;
    }
    if (at + 8 > size) {
        // The last few bytes: the literal takes them up to the last that is not zero.
        size_t end = size;
        while (end > at && data[end - 1] == 0) --end;
        if (end > at) return end;
    }
    while (at > from + 1 && data[at - 1] == 0) --at;
    return at;
}

}  // namespace

bool PackZeroRuns(const unsigned char* data, size_t size, size_t outLimit, std::vector<unsigned char>* out) {
    size_t const start = out->size();
    size_t at = 0;
    while (at < size) {
        size_t const zeros = ZerosEnd(data, size, at);
        size_t const literal = LiteralEnd(data, size, zeros);
        PutCount(out, zeros - at);
        PutCount(out, literal - zeros);
        if (out->size() - start + (literal - zeros) > outLimit) {
            out->resize(start);
            return false;
        }
        out->insert(out->end(), data + zeros, data + literal);
        at = literal;
    }
    return true;
}

bool UnpackZeroRuns(const unsigned char* packed, size_t size, unsigned char* out, size_t outSize) {
    size_t at = 0;
    size_t done = 0;
    while (at < size) {
        // Tokens after the place is full would stand for nothing; the packer never writes them.
        if (done == outSize) return false;
        uint32_t zeros = 0;
        uint32_t literal = 0;
        if (!TakeCount(packed, size, &at, &zeros) || zeros > outSize - done) return false;
        if (zeros != 0) std::memset(out + done, 0, zeros);
        done += zeros;
        if (!TakeCount(packed, size, &at, &literal) || literal > outSize - done || literal > size - at) return false;
        if (literal != 0) std::memcpy(out + done, packed + at, literal);
        done += literal;
        at += literal;
    }
    return done == outSize;
}

bool IsPackedStateCopy(const void* bytes, size_t size) {
    if (bytes == nullptr || size < 8) return false;
    uint64_t mark = 0;
    std::memcpy(&mark, bytes, 8);
    return mark == kPackedStateCopyMark;
}

void* PackStateCopy(void* copy) {
    if (copy == nullptr) return nullptr;
    size_t const size = GlobalSize(copy);
    if (size < kSmallestPacked || size > 0xFFFFFFFFu) return copy;
    const auto* plain = static_cast<const unsigned char*>(GlobalLock(copy));
    if (plain == nullptr) return copy;
    // Kept by the thread between copies: the tokens of one are a few kilobytes.
    thread_local std::vector<unsigned char> tokens;
    tokens.clear();
    bool packed = false;
    try {
        packed = PackZeroRuns(plain, size, size / 2 - kPackedHeader, &tokens);
    } catch (const std::bad_alloc&) {
        packed = false;
    }
    GlobalUnlock(copy);
    packed = packed && size <= MostPlainBytes(kPackedHeader + tokens.size());
    void* block = packed ? GlobalAlloc(0, kPackedHeader + tokens.size()) : nullptr;
    if (block != nullptr) {
        auto* out = static_cast<unsigned char*>(block);
        uint32_t const length = static_cast<uint32_t>(size);
        std::memcpy(out, &kPackedStateCopyMark, 8);
        std::memcpy(out + 8, &length, 4);
        std::memcpy(out + kPackedHeader, tokens.data(), tokens.size());
        GlobalFree(copy);
    }
    if (tokens.capacity() > (1u << 20)) std::vector<unsigned char>().swap(tokens);
    return block != nullptr ? block : copy;
}

bool UnpackStateCopy(const void* bytes, size_t size, std::vector<unsigned char>* plain) {
    if (!IsPackedStateCopy(bytes, size) || size < kPackedHeader) return false;
    const auto* packed = static_cast<const unsigned char*>(bytes);
    uint32_t length = 0;
    std::memcpy(&length, packed + 8, 4);
    if (length > MostPlainBytes(size)) return false;
    try {
        plain->resize(length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return UnpackZeroRuns(packed + kPackedHeader, size - kPackedHeader, plain->data(), length);
}
