// The image cache's blocks as the cache reads them back: a compressed stream held in memory, or
// a cache file (its head enciphered) in a private folder of the run. The first byte
// chooses memory or file and the compression level of the round trip, the next four the size
// the engine recorded for the image (bounded: the engine's own record, not outside input); the
// rest is the stream or the file. A block that decodes must decode to exactly that size, and
// what it decoded to must come back the same through the writer, in memory and in a file.
#include "fuzz/FuzzTargets.h"
#include "fuzz/RunFolder.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "MultiImageTWAIN/CacheFile.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/MemoryBlocks.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

constexpr uint32_t kMaxBaseSize = 1u << 22;

// Keeps what the cache hands to its image: the last block with its size and outcome.
class CHost final : public ICachedImageHost {
public:
    ~CHost() { Drop(); }
    EnumCachedImageFormat GetCachedImageFormat() override { return CachedImageFormatMixed; }
    bool UpdateCachedImage(int, signed char encoded, void* block, uint64_t size, signed char succeeded) override {
        Drop();
        m_encoded = encoded;
        m_block = block;
        m_size = size;
        m_succeeded = succeeded;
        return true;
    }
    bool EncodeImageInProcess(int, void*, const char*, int, signed char) override { return false; }
    bool DecodeImageInProcess(int, const void*, uint64_t, signed char, uint64_t, signed char) override { return false; }
    bool DeleteFile(const char*, signed char) override { return false; }
    void* GetInputDIB(void*) override { return nullptr; }

    void* Take() {
        void* block = m_block;
        m_block = nullptr;
        return block;
    }
    void Drop() {
        if (m_block) GlobalFree(m_block);
        m_block = nullptr;
    }

    signed char m_encoded = -1;
    void* m_block = nullptr;
    uint64_t m_size = 0;
    signed char m_succeeded = -1;
};

const std::string& CacheFolder() {
    static std::string const folder = kvfuzz::MakeRunFolder("cache");
    Require(!folder.empty());
    return folder;
}

// The decoded DIB must come back byte for byte through the writer and the reader.
void CheckRoundTrip(const void* decoded, uint64_t baseSize, int level, const std::string& path) {
    // The image's block is exactly as large as its recorded size.
    void* dib = GlobalAlloc(0, baseSize);
    if (!dib) return;
    std::memcpy(dib, decoded, baseSize);
    CHost host;
    int error = -1;
    Require(CCacheFile::Encode(&host, 7, dib, nullptr, level, &error) && error == 0);
    Require(host.m_encoded == 1 && host.m_succeeded == 1 && host.m_block != nullptr);
    void* stream = host.Take();
    uint64_t const n = host.m_size;
    Require(CCacheFile::Decode(&host, 7, stream, n, false, baseSize, &error) && error == 0);
    Require(host.m_encoded == 0 && host.m_size == baseSize && std::memcmp(host.m_block, dib, baseSize) == 0);
    GlobalFree(stream);
    host.Drop();

    Require(CCacheFile::Encode(&host, 7, dib, path.c_str(), level, &error) && error == 0);
    Require(host.m_encoded == 1 && host.m_succeeded == 1 && host.m_block == nullptr);
    Require(CCacheFile::Decode(&host, 7, path.c_str(), 0, true, baseSize, &error) && error == 0);
    Require(host.m_size == baseSize && std::memcmp(host.m_block, dib, baseSize) == 0);
    std::filesystem::remove(path);
    GlobalFree(dib);
}

}  // namespace

int kvfuzz::FuzzCacheFile(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    bool const fromFile = (data[0] & 1) != 0;
    int const level = (data[0] >> 1) % 10;
    uint32_t recorded = 0;
    std::memcpy(&recorded, data + 1, sizeof recorded);
    uint64_t const baseSize = recorded % (kMaxBaseSize + 1);
    const uint8_t* bytes = data + 5;
    size_t const length = size - 5;

    std::string const folder = CacheFolder();
    std::string const path = folder + "/cache/1.dat";
    CHost host;
    int error = -1;
    bool decoded = false;
    // Exact-size copies, so that any read past the block is a sanitizer report.
    void* block = GlobalAlloc(0, length ? length : 1);
    if (!block) return 0;
    if (length) std::memcpy(block, bytes, length);
    if (fromFile) {
        Require(CCacheFile::MakePrivateFolders(path.c_str()));
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
        }
        decoded = CCacheFile::Decode(&host, 3, path.c_str(), 0, true, baseSize, &error);
        std::filesystem::remove(path);
    } else {
        decoded = CCacheFile::Decode(&host, 3, block, length, false, baseSize, &error);
    }
    GlobalFree(block);
    Require(decoded == (error == 0 && host.m_block != nullptr));
    if (decoded) {
        Require(host.m_encoded == 0 && host.m_succeeded == 1 && host.m_size == baseSize);
        Require(GlobalSize(host.m_block) >= baseSize);
        void* dib = host.Take();
        CheckRoundTrip(dib, baseSize, level, folder + "/again/2.dat");
        GlobalFree(dib);
    }
    return 0;
}

KV_FUZZ_ENTRY(FuzzCacheFile)
