#include "TWAINBase/TwainStateCopyPacking.h"

#include <bit>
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

// Words are read in memory order: the lowest bit of a word read from memory is its first byte's.
static_assert(std::endian::native == std::endian::little);

// The first byte of a word that is not zero.
size_t FirstByte(uint64_t word) { return static_cast<size_t>(std::countr_zero(word)) >> 3; }

// The end of the zeros that begin at from: four words at a time through long runs, then a word
// at a time, then a byte at a time; the byte that ends them is found in its word.
size_t ZerosEnd(const unsigned char* data, size_t size, size_t from) {
    size_t at = from;
    while (at + 32 <= size) {
        uint64_t words[4];
        std::memcpy(words, data + at, 32);
        if ((words[0] | words[1] | words[2] | words[3]) != 0) {
            for (size_t k = 0; k < 4; ++k)
                if (words[k] != 0) return at + 8 * k + FirstByte(words[k]);
        }
        at += 32;
    }
    while (at + 8 <= size) {
        uint64_t word = 0;
        std::memcpy(&word, data + at, 8);
        if (word != 0) return at + FirstByte(word);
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
    uint64_t last = 0;
    while (at + 8 <= size) {
        uint64_t word = 0;
        std::memcpy(&word, data + at, 8);
        if (word == 0) break;
        last = word;
        at += 8;
    }
    if (at + 8 > size) {
        // The last few bytes: the literal takes them up to the last that is not zero.
        size_t end = size;
        while (end > at && data[end - 1] == 0) --end;
        if (end > at) return end;
    }
    // The word before is not zero (the first holds the literal's first byte): the literal ends
    // after its last byte that is not zero.
    if (last == 0) return at;
    return at - (static_cast<size_t>(std::countl_zero(last)) >> 3);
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
        if (literal - zeros <= 16) {
            for (size_t k = zeros; k < literal; ++k) out->push_back(data[k]);
        } else {
            out->insert(out->end(), data + zeros, data + literal);
        }
        at = literal;
    }
    return true;
}

bool ReadZeroRuns(const unsigned char* packed, size_t size, size_t outSize, std::vector<SZeroRun>* runs) {
    runs->clear();
    size_t at = 0;
    size_t done = 0;
    while (at < size) {
        // Tokens after the place is full would stand for nothing; the packer never writes them.
        if (done == outSize) return false;
        uint32_t zeros = 0;
        uint32_t literal = 0;
        if (!TakeCount(packed, size, &at, &zeros) || zeros > outSize - done) return false;
        done += zeros;
        if (!TakeCount(packed, size, &at, &literal) || literal > outSize - done || literal > size - at) return false;
        runs->push_back(SZeroRun{zeros, literal, packed + at});
        done += literal;
        at += literal;
    }
    return done == outSize;
}

bool UnpackZeroRuns(const unsigned char* packed, size_t size, unsigned char* out, size_t outSize) {
    thread_local std::vector<SZeroRun> runs;
    bool const read = ReadZeroRuns(packed, size, outSize, &runs);
    if (read) {
        for (const SZeroRun& run : runs) {
            if (run.zeros != 0) std::memset(out, 0, run.zeros);
            out += run.zeros;
            if (run.literal != 0) std::memcpy(out, run.bytes, run.literal);
            out += run.literal;
        }
    }
    if (runs.capacity() > (1u << 16)) std::vector<SZeroRun>().swap(runs);
    return read;
}

bool IsPackedStateCopy(const void* bytes, size_t size) {
    if (bytes == nullptr || size < 8) return false;
    uint64_t mark = 0;
    std::memcpy(&mark, bytes, 8);
    return mark == kPackedStateCopyMark;
}

bool IsStateCopyLengthPacked(size_t plainSize) { return plainSize >= kSmallestPacked && plainSize <= 0xFFFFFFFFu; }

size_t PackedTokenLimit(size_t plainSize) { return plainSize / 2 - kPackedHeader; }

void* MakePackedStateCopy(size_t plainSize, const std::vector<unsigned char>& tokens) {
    if (!IsStateCopyLengthPacked(plainSize) || plainSize > MostPlainBytes(kPackedHeader + tokens.size())) return nullptr;
    void* block = GlobalAlloc(0, kPackedHeader + tokens.size());
    if (block == nullptr) return nullptr;
    auto* out = static_cast<unsigned char*>(block);
    uint32_t const length = static_cast<uint32_t>(plainSize);
    std::memcpy(out, &kPackedStateCopyMark, 8);
    std::memcpy(out + 8, &length, 4);
    if (!tokens.empty()) std::memcpy(out + kPackedHeader, tokens.data(), tokens.size());
    return block;
}

void* PackStateCopy(void* copy) {
    if (copy == nullptr) return nullptr;
    size_t const size = GlobalSize(copy);
    if (!IsStateCopyLengthPacked(size)) return copy;
    const auto* plain = static_cast<const unsigned char*>(GlobalLock(copy));
    if (plain == nullptr) return copy;
    // Kept by the thread between copies: the tokens of one are a few kilobytes.
    thread_local std::vector<unsigned char> tokens;
    tokens.clear();
    bool packed = false;
    try {
        packed = PackZeroRuns(plain, size, PackedTokenLimit(size), &tokens);
    } catch (const std::bad_alloc&) {
        packed = false;
    }
    GlobalUnlock(copy);
    void* block = packed ? MakePackedStateCopy(size, tokens) : nullptr;
    if (block != nullptr) GlobalFree(copy);
    if (tokens.capacity() > (1u << 20)) std::vector<unsigned char>().swap(tokens);
    return block != nullptr ? block : copy;
}

bool ReadPackedStateCopy(const void* bytes, size_t size, uint32_t* plainLength, std::vector<SZeroRun>* runs) {
    if (!IsPackedStateCopy(bytes, size) || size < kPackedHeader) return false;
    const auto* packed = static_cast<const unsigned char*>(bytes);
    uint32_t length = 0;
    std::memcpy(&length, packed + 8, 4);
    if (length > MostPlainBytes(size)) return false;
    *plainLength = length;
    return ReadZeroRuns(packed + kPackedHeader, size - kPackedHeader, length, runs);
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

// ---- a packed copy's literals over zeros ----

namespace {

// Literal bytes are mostly one to a few bytes long: a call to the library costs more.
void CopyLiteral(unsigned char* to, const unsigned char* from, size_t count) {
    if (count > 16) {
        std::memcpy(to, from, count);
        return;
    }
    for (size_t k = 0; k < count; ++k) to[k] = from[k];
}

void ClearLiteral(unsigned char* to, size_t count) {
    if (count > 16) {
        std::memset(to, 0, count);
        return;
    }
    for (size_t k = 0; k < count; ++k) to[k] = 0;
}

}  // namespace

CZeroRunLiterals::CZeroRunLiterals(const std::vector<SZeroRun>& runs, unsigned char* plain)
    : m_Runs(runs), m_pPlain(plain) {
    unsigned char* at = plain;
    for (const SZeroRun& run : runs) {
        at += run.zeros;
        CopyLiteral(at, run.bytes, run.literal);
        at += run.literal;
    }
}

CZeroRunLiterals::~CZeroRunLiterals() {
    unsigned char* at = m_pPlain;
    for (const SZeroRun& run : m_Runs) {
        at += run.zeros;
        ClearLiteral(at, run.literal);
        at += run.literal;
    }
}
