#include "ImageOperator/ImageFormats.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"

namespace {

constexpr long kInvalidValue = -1034;
constexpr long kReadError = -1036;
constexpr long kBMPError = -1090;
constexpr long kNoMemory = 2;
constexpr long kUnknownExtension = -1110;
constexpr unsigned kFileHeader = sizeof(tagBITMAPFILEHEADER);
constexpr unsigned kCoreHeader = 12;

// The checks both BMP readers make on the two headers; available counts the bytes from the
// information header on. 0 or -1090.
long CheckBMPHeaders(const unsigned char* fileHeader, const tagBITMAPINFOHEADER& info, uint64_t available) {
    if (fileHeader[0] != 'B' || fileHeader[1] != 'M') return kBMPError;
    if (info.biCompression != 0 || info.biSize == kCoreHeader) return kBMPError;
    // Rows times height must stay well inside 64 bits before the image model multiplies them.
    if (DIBSizeOfHeader(info) > DIB_MAX_SIZE) return kBMPError;
    // The image model's own test against what is really there, so that a header claiming
    // more rows than the input holds is refused before anything is allocated.
    int64_t room = available > static_cast<uint64_t>(DIB_MAX_SIZE) ? DIB_MAX_SIZE : static_cast<int64_t>(available);
    return DibCheck(&info, room) == DIB_OK ? 0 : kBMPError;
}

bool ReadAll(int fd, void* target, uint64_t count) {
    auto* at = static_cast<unsigned char*>(target);
    while (count > 0) {
        ssize_t got = ::read(fd, at, count > (1u << 30) ? (1u << 30) : count);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        count -= static_cast<uint64_t>(got);
    }
    return true;
}

struct SCodeRow {
    long result;
    long code;
};

template <unsigned N>
long MapCode(const SCodeRow (&rows)[N], long result, long otherwise) {
    for (const SCodeRow& row : rows) {
        if (row.result == result) return row.code;
    }
    return otherwise;
}

constexpr SCodeRow kJPEGCodes[] = {{1, 2}, {-1, 2}, {2, -1071}, {-4, -1071}, {3, -1070}, {-2, -1070}, {-3, -1073}};
constexpr SCodeRow kTIFFCodes[] = {{-12, -1080}, {-11, 22},    {-9, 22},     {-5, 22},     {-2, 22},
                                   {-7, 2},      {-6, 2},      {-1, 2},      {-13, -1081}, {-10, -1081},
                                   {-8, -1081},  {-4, -1081},  {-3, -1081}};
constexpr SCodeRow kPNGCodes[] = {{-11, 22},    {-9, 22},     {-5, 22}, {-2, 22}, {-10, -1100}, {-8, -1100},
                                  {-4, -1100},  {-3, -1100},  {-7, 2},  {-6, 2},  {-1, 2}};
constexpr SCodeRow kPDFCodes[] = {{0, 0}, {-9, -1073}, {-7, 2}, {-6, 2}, {-1, 2}, {-3, -1036}, {-2, 22}};

struct SExtensionRow {
    const char* extension;
    short type;
};

constexpr SExtensionRow kExtensions[] = {
    {".bmp", ImageTypeBMP},  {".dib", ImageTypeBMP},  {".jpg", ImageTypeJPEG}, {".jpe", ImageTypeJPEG},
    {".jpeg", ImageTypeJPEG}, {".jfif", ImageTypeJPEG}, {".tif", ImageTypeTIFF}, {".tiff", ImageTypeTIFF},
    {".png", ImageTypePNG},  {".pdf", ImageTypePDF},  {".gif", ImageTypeGIF},
};

}  // namespace

int64_t DIBSizeOfHeader(const tagBITMAPINFOHEADER& header) {
    // In 128 bits, saturated: a header of any width, height and depth has a size, never a
    // wrapped one.
    __int128 height = header.biHeight < 0 ? -static_cast<__int128>(header.biHeight) : header.biHeight;
    __int128 rows = (static_cast<__int128>(header.biBitCount) * header.biWidth + 31) / 32 * 4 * height;
    __int128 palette = (header.biClrUsed != 0 || header.biBitCount > 8)
                           ? 4 * static_cast<__int128>(header.biClrUsed)
                           : 4 * (static_cast<__int128>(1) << header.biBitCount);
    __int128 size = rows + palette + DIB_HEADER_SIZE;
    return size > INT64_MAX ? INT64_MAX : size < 0 ? 0 : static_cast<int64_t>(size);
}

long BMPBytesToDIB(const unsigned char* bytes, uint64_t length, void** dib) {
    if (dib == nullptr) return kInvalidValue;
    *dib = nullptr;
    if (bytes == nullptr) return kInvalidValue;
    if (length < kFileHeader + DIB_HEADER_SIZE) return kBMPError;
    tagBITMAPINFOHEADER info;
    std::memcpy(&info, bytes + kFileHeader, sizeof info);
    long code = CheckBMPHeaders(bytes, info, length - kFileHeader);
    if (code != 0) return code;
    int64_t size = DibSize(info);
    void* block = GlobalAlloc(0, static_cast<unsigned long>(size));
    if (block == nullptr) return kNoMemory;
    std::memcpy(block, bytes + kFileHeader, static_cast<size_t>(size));
    *dib = block;
    return 0;
}

long ReadBMPFile(const char* path, void** dib) {
    if (dib == nullptr) return kInvalidValue;
    *dib = nullptr;
    if (path == nullptr) return kInvalidValue;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kReadError;
    struct stat st;
    unsigned char headers[kFileHeader + DIB_HEADER_SIZE];
    long code = 0;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        code = kReadError;
    } else if (static_cast<uint64_t>(st.st_size) < sizeof headers) {
        // Too short for the two headers: not a BMP file this reader takes.
        code = ReadAll(fd, headers, static_cast<uint64_t>(st.st_size)) ? kBMPError : kReadError;
    } else if (!ReadAll(fd, headers, sizeof headers)) {
        code = kReadError;
    } else {
        tagBITMAPINFOHEADER info;
        std::memcpy(&info, headers + kFileHeader, sizeof info);
        code = CheckBMPHeaders(headers, info, static_cast<uint64_t>(st.st_size) - kFileHeader);
        if (code == 0) {
            int64_t size = DibSize(info);
            void* block = GlobalAlloc(0, static_cast<unsigned long>(size));
            if (block == nullptr) {
                code = kNoMemory;
            } else {
                std::memcpy(block, &info, sizeof info);
                if (!ReadAll(fd, static_cast<unsigned char*>(block) + sizeof info, static_cast<uint64_t>(size) - sizeof info)) {
                    GlobalFree(block);
                    code = kReadError;
                } else {
                    *dib = block;
                }
            }
        }
    }
    ::close(fd);
    return code;
}

long ImageTypeOfPath(const char* path, short* type) {
    if (path == nullptr || type == nullptr) return kInvalidValue;
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) return kUnknownExtension;
    for (const SExtensionRow& row : kExtensions) {
        if (strcasecmp(dot, row.extension) == 0) {
            *type = row.type;
            return 0;
        }
    }
    *type = -1;
    return kUnknownExtension;
}

long MatchJPEGErrorCode(long result) { return MapCode(kJPEGCodes, result, 0); }
long MatchTIFFErrorCode(long result) { return MapCode(kTIFFCodes, result, 0); }
long MatchPNGErrorCode(long result) { return MapCode(kPNGCodes, result, 0); }
long MatchPDFErrorCode(long result) { return MapCode(kPDFCodes, result, -1200); }

long MatchImageEditorErrorCode(long result, long current) {
    constexpr SCodeRow kEditorCodes[] = {{1, -1032}, {3, -1033}, {5, -1034}};
    return MapCode(kEditorCodes, result, current);
}
