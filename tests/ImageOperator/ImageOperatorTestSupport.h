// Helpers of the image operator's tests: blocks built by hand field by field (as a peer that
// knows only the layout would write them) and memory blocks read back as bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Pub/MemoryBlocks.h"
#include "tests/common/BlockGuard.h"
#include "tests/common/TestSupport.h"

namespace optest {

using namespace kvtest;

// Little-endian fields appended one after the other.
struct Packer {
    std::vector<uint8_t> bytes;
    template <class T>
    Packer& raw(T value) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &value, sizeof(T));
        bytes.insert(bytes.end(), b, b + sizeof(T));
        return *this;
    }
    Packer& i8(int v) { return raw(static_cast<int8_t>(v)); }
    Packer& i16(int v) { return raw(static_cast<int16_t>(v)); }
    Packer& i32(int32_t v) { return raw(v); }
    Packer& u64(uint64_t v) { return raw(v); }
    Packer& f32(float v) { return raw(v); }
    Packer& str(std::string const& s) {
        i32(static_cast<int32_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Packer& data(std::vector<uint8_t> const& d) {
        bytes.insert(bytes.end(), d.begin(), d.end());
        return *this;
    }
};

inline std::vector<uint8_t> BlockBytes(void* block) {
    auto* p = static_cast<uint8_t*>(GlobalLock(block));
    std::vector<uint8_t> bytes(p, p + GlobalSize(block));
    GlobalUnlock(block);
    return bytes;
}

// A block holding the bytes (freed by whoever takes it).
inline void* NewBlock(std::vector<uint8_t> const& bytes) {
    void* block = GlobalAlloc(0, bytes.size());
    if (block && !bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return block;
}


}  // namespace optest
