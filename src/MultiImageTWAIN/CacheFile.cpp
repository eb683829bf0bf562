/*
 * Moves DIB blocks between memory and their compressed cache form. Encode compresses, then either
 * passes the stream to the host or has WriteStream put it in a file; Decode takes a stream from
 * memory or through ReadStream, and Inflate rebuilds the DIB for the host. Both file directions
 * share one process-wide key and derive the enciphered span from the stream length alone, so the
 * file carries no header, and a change to either rule makes existing files unreadable.
 */
#include "MultiImageTWAIN/CacheFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "BlowFish/BlowFish.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/MemoryBlocks.h"
#include "ZLIB/ZLIB.h"

const char CCacheFile::kDefaultCipherKey[] = "Kv7Rq2-Lm9Xw4Tz8Pc3Hs6Jd1Fb5Ng0Va!";
// The 34 characters before the terminator lie within the 4 to 56 bytes that ResolveCipherKey
// demands, so the fallback meets the same limit.
static_assert(sizeof CCacheFile::kDefaultCipherKey == 35);

namespace {

constexpr size_t kMinKey = 4;
constexpr size_t kMaxKey = 56;

void Cipher(unsigned char* bytes, uint64_t span, bool encipher)
{
    // Streams under 8 bytes have no whole block and pass through without the key being looked up.
    if (span == 0)
        return;
    const std::string& key = CCacheFile::CipherKey();
    CBlowFish fish;
    fish.Initialize(key.data(), static_cast<int>(key.size()));
    // The span is a whole number of blocks, so neither call pads past it.
    if (encipher)
        fish.Encode(bytes, bytes, static_cast<unsigned>(span));
    else
        fish.Decode(bytes, bytes, static_cast<unsigned>(span));
}

bool WriteAll(int fd, const unsigned char* data, uint64_t n)
{
    // write may accept fewer bytes than asked, so the loop advances by what was taken. Chunks of
    // at most 1 GiB keep the count within ssize_t.
    while (n > 0) {
        const size_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
        const ssize_t written = ::write(fd, data, chunk);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        n -= static_cast<uint64_t>(written);
    }
    return true;
}

bool ReadAll(int fd, unsigned char* data, uint64_t n)
{
    while (n > 0) {
        const size_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
        const ssize_t got = ::read(fd, data, chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // A result of 0 means the file ended before n bytes arrived; treating it as failure also
        // keeps the loop from spinning at the end.
        if (got <= 0)
            return false;
        data += got;
        n -= static_cast<uint64_t>(got);
    }
    return true;
}

} // namespace

uint64_t CCacheFile::EncipheredSpan(uint64_t n)
{
    // A 13-byte stream gives 8, leaving 5 bytes plain; 2,000,000 bytes give the limit, 1,048,576.
    // The limit is itself a multiple of 8, so the capped span still consists of whole blocks.
    const uint64_t whole = n / 8 * 8;
    return whole < kEncipheredLimit ? whole : kEncipheredLimit;
}

std::string CCacheFile::ResolveCipherKey(const std::string& configured)
{
    if (configured.size() >= kMinKey && configured.size() <= kMaxKey)
        return configured;
    LogErr("CacheCipherKey must hold 4 to 56 bytes (it holds %zu); the default key is used.", configured.size());
    return kDefaultCipherKey;
}

const std::string& CCacheFile::CipherKey()
{
    static const std::string key =
        ResolveCipherKey(GetConfigurationfromInitFile("CacheCipherKey", kDefaultCipherKey, "KS"));
    return key;
}

bool CCacheFile::MakePrivateFolders(const char* path)
{
    if (!path)
        return false;
    std::string folder(path);
    const size_t last = folder.rfind('/');
    if (last == std::string::npos)
        return true;
    // The search starts at 1 to skip a leading slash: "/a/b/c.bin" makes "/a", then "/a/b",
    // parents first as mkdir requires.
    for (size_t slash = folder.find('/', 1); slash != std::string::npos && slash <= last;
         slash = folder.find('/', slash + 1)) {
        const std::string prefix = folder.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also reported when a plain file has the name, so the last folder is checked to be
    // a directory.
    struct stat info;
    return ::stat(folder.substr(0, last).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int CCacheFile::WriteStream(const char* path, const unsigned char* stream, uint64_t n)
{
    if (!path || !*path || (!stream && n != 0) || !MakePrivateFolders(path))
        return kErrorNotWritten;
    // O_NOFOLLOW makes the open fail if the final name is a symbolic link. O_TRUNC has already
    // emptied an older file, so a later failure removes it.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return kErrorNotWritten;
    // An existing file keeps its mode through O_CREAT; the cache's files are always private.
    bool ok = ::fchmod(fd, 0600) == 0;
    const uint64_t span = EncipheredSpan(n);
    if (ok && span > 0) {
        // The caller's stream stays plain: the enciphered head goes out from a copy.
        std::vector<unsigned char> head(stream, stream + span);
        Cipher(head.data(), span, true);
        ok = WriteAll(fd, head.data(), span);
    }
    ok = ok && WriteAll(fd, stream + span, n - span);
    // close stands first so that the descriptor is released even after an earlier failure, and its
    // own error still counts as a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path);
        return kErrorNotWritten;
    }
    return 0;
}

int CCacheFile::ReadStream(const char* path, uint64_t maxSize, void** stream, uint64_t* n)
{
    *stream = nullptr;
    *n = 0;
    if (!path || !*path)
        return kErrorNotRead;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return kErrorNotRead;
    struct stat info;
    // The size is checked before allocation, so an oversized file costs no memory.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) > maxSize) {
        ::close(fd);
        return kErrorNotRead;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    void* block = GlobalAlloc(0, size);
    if (!block) {
        ::close(fd);
        return kErrorNoMemory;
    }
    auto* bytes = static_cast<unsigned char*>(block);
    const bool read = ReadAll(fd, bytes, size);
    ::close(fd);
    if (!read) {
        GlobalFree(block);
        return kErrorNotRead;
    }
    // Enciphering adds no bytes, so the file size yields the writer's span. A wrong key goes
    // unnoticed here; the damage shows only when the stream is inflated.
    Cipher(bytes, EncipheredSpan(size), false);
    *stream = block;
    *n = size;
    return 0;
}

void* CCacheFile::Inflate(const unsigned char* stream, uint64_t n, uint64_t baseSize)
{
    // zlib counts its buffers in unsigned int, hence the limit on both sizes.
    if (!stream || baseSize == 0 || baseSize > UINT_MAX || n > UINT_MAX)
        return nullptr;
    unsigned long produced = 0;
    void* dib = CZLIB::UnCompress(stream, n, baseSize, &produced);
    // A stream that ends short of the recorded size is as broken as one that runs past it.
    if (dib && produced != baseSize) {
        GlobalFree(dib);
        return nullptr;
    }
    return dib;
}

bool CCacheFile::Encode(ICachedImageHost* host, int id, void* dib, const char* path, int level, int* error)
{
    *error = 0;
    const uint64_t size = dib ? GlobalSize(dib) : 0;
    if (!host || size == 0)
        return false;
    const auto* data = static_cast<const unsigned char*>(GlobalLock(dib));
    void* block = CZLIB::Compress(data, size, level);
    GlobalUnlock(dib);
    if (!block) {
        *error = kErrorNoMemory;
        return false;
    }
    const uint64_t n = GlobalSize(block);
    if (!path || !*path) {
        // The host owns the block only if it returns true; otherwise it is freed here.
        if (!host->UpdateCachedImage(id, 1, block, n, 1))
            GlobalFree(block);
        return true;
    }
    *error = WriteStream(path, static_cast<const unsigned char*>(block), n);
    GlobalFree(block);
    const bool written = *error == 0;
    // For a file the host receives no block, only the outcome in the last argument, and it is told
    // of a failed write too.
    host->UpdateCachedImage(id, 1, nullptr, 1, written ? 1 : 0);
    return written;
}

bool CCacheFile::Decode(ICachedImageHost* host, int id, const void* data, uint64_t length, bool fromFile,
                        uint64_t baseSize, int* error)
{
    *error = 0;
    if (!host || !data)
        return false;
    void* dib = nullptr;
    // data is a path or the stream itself, depending on fromFile; length matters only for the
    // stream.
    if (fromFile) {
        void* stream = nullptr;
        uint64_t n = 0;
        // A zlib stream never exceeds zlib's bound for its input; a larger file is not ours.
        const uint64_t bound = baseSize <= UINT_MAX ? ::compressBound(static_cast<uLong>(baseSize)) + 64 : 0;
        *error = ReadStream(static_cast<const char*>(data), bound, &stream, &n);
        if (*error != 0)
            return false;
        dib = Inflate(static_cast<const unsigned char*>(stream), n, baseSize);
        GlobalFree(stream);
    } else {
        dib = Inflate(static_cast<const unsigned char*>(data), length, baseSize);
    }
    // A stream that does not inflate returns false with *error still 0; only ReadStream sets a
    // code.
    if (!dib)
        return false;
    if (!host->UpdateCachedImage(id, 0, dib, baseSize, 1))
        GlobalFree(dib);
    return true;
}
