// The cache block and file format of the buffered images, and the engine's writer and reader
// of it (the bodies of the buffer's encode and decode slots).
//
// The payload is the whole DIB block compressed in one zlib stream (RFC 1950). In memory the
// stream is held as it is. In a file the first min(floor(n / 8) * 8, 1 MiB) bytes of the n-byte
// stream are Blowfish-enciphered in place and the file holds exactly the n bytes. Cache folders
// are made private (0700) and files 0600: the key is a setting with a public default, and only
// the first MiB is enciphered, so the modes are what keeps other users from the pages.
#pragma once

#include <cstdint>
#include <string>

class ICachedImageHost;

class CCacheFile {
public:
    // Answers of the writer and reader, stored by the engine as its error code.
    static constexpr int kErrorNoMemory = 2;
    static constexpr int kErrorNotRead = 16;
    static constexpr int kErrorNotWritten = 22;

    static constexpr uint64_t kEncipheredLimit = 1048576;
    static const char kDefaultCipherKey[];

    // The bytes of an n-byte stream that the file holds enciphered.
    static uint64_t EncipheredSpan(uint64_t n);

    // The key of this process: the "CacheCipherKey" setting of [KS], read once, so that files
    // written before a change of the setting stay readable.
    static const std::string& CipherKey();
    // The configured text when Blowfish can take it (4 to 56 bytes), else the default, with a
    // log line.
    static std::string ResolveCipherKey(const std::string& configured);

    // Slot 18: compresses the DIB at the level; with an empty path the stream goes to the image
    // through UpdateCachedImage, with a path the cache file is written and the image learns the
    // outcome. error receives 0 or one of the codes above.
    static bool Encode(ICachedImageHost* host, int id, void* dib, const char* path, int level, int* error);
    // Slot 19: inflates a stream held in memory, or the cache file named by data, into exactly
    // baseSize bytes and hands the DIB to the image.
    static bool Decode(ICachedImageHost* host, int id, const void* data, uint64_t length, bool fromFile,
                       uint64_t baseSize, int* error);

    // Writes an n-byte zlib stream as a cache file (the stream itself is left unchanged).
    // Missing folders are made with mode 0700; a failed write leaves no file. 0 or 22.
    static int WriteStream(const char* path, const unsigned char* stream, uint64_t n);
    // Reads a cache file back into the plain zlib stream, in a new memory block of its size.
    // 0, 16 or 2.
    static int ReadStream(const char* path, uint64_t maxSize, void** stream, uint64_t* n);
    // The DIB of exactly baseSize bytes inflated from the stream; null unless the stream ends
    // exactly there.
    static void* Inflate(const unsigned char* stream, uint64_t n, uint64_t baseSize);

    // Makes every missing folder of the path up to its last "/" with mode 0700.
    static bool MakePrivateFolders(const char* path);
};
