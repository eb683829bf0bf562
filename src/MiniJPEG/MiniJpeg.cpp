#include "MiniJPEG/MiniJpeg.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "MiniJPEG/JpegDct.h"
#include "MiniJPEG/JpegKernelsAvx2.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

using minijpeg::Float4;

namespace {

constexpr int kNoMemory = -1;
constexpr int kBadSize = -2;
constexpr int kBadDepth = -3;
constexpr int kFileFailed = -4;

constexpr long kMaxSide = 65535;
constexpr int kCategoryOffset = 32767;
constexpr unsigned kCategoryEntries = 2 * 32767 + 1;
// Most bytes one tile can add to the output: six blocks of at most 64 codes of 27 bits, every
// byte possibly stuffed, plus the word of bits still waiting.
constexpr uint32_t kTileRoom = 6 * 64 * 27 / 8 * 2 + 64;

void Put16(uint8_t* at, unsigned value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

int64_t RowStride(int64_t width, int bytesPerPixel)
{
    return (width * bytesPerPixel + 3) & ~int64_t{3};
}

// The rows of a locked DIB as the encoder reads them: from the top of the picture down.
struct SRows {
    const uint8_t* top;
    long step;
};

SRows TopDownRows(const uint8_t* pixels, int32_t height, int64_t stride)
{
    if (height < 0) {
        return {pixels, static_cast<long>(stride)};
    }
    int64_t rows = height;
    return {pixels + (rows > 0 ? (rows - 1) * stride : 0), -static_cast<long>(stride)};
}

// Palette entries of a DIB: colours-used, or the full table of its depth when that is 0.
int64_t PaletteEntries(const tagBITMAPINFOHEADER& header)
{
    if (header.biClrUsed != 0) {
        return header.biClrUsed;
    }
    return header.biBitCount <= 8 ? (int64_t{1} << header.biBitCount) : 0;
}

} // namespace

CMiniJpeg::CMiniJpeg()
    : m_nQuality(80), m_sSOF0{}, m_nSOF0Length(0), m_sDQT{}, m_nDQTLength(0), m_sDHT{}, m_nDHTLength(0),
      m_sSOS{}, m_nSOSLength(0), m_hOutput(nullptr), m_pOutput(nullptr), m_nUsed(0), m_nCapacity(0),
      m_bGrowFailed(false), m_nBitBuffer(0), m_nBitCount(0), m_sDcLuminance{}, m_sDcChrominance{},
      m_sAcLuminance{}, m_sAcChrominance{}, m_hCategory(nullptr), m_hBitcode(nullptr), m_pCategory(nullptr),
      m_pBitcode(nullptr), m_fLuminanceDivisors{}, m_fChrominanceDivisors{}, m_pPixels(nullptr), m_nStride(0),
      m_nWidth(0), m_nHeight(0), m_nXResolution(0), m_nYResolution(0), m_nDCY(0), m_nDCCb(0), m_nDCCr(0),
      m_bColour(1), m_nTile{}, m_eSimd(minijpeg::SimdLevel::Sse2)
{
}

CMiniJpeg::~CMiniJpeg()
{
    FreeOutput();
    if (m_hCategory) {
        GlobalUnlock(m_hCategory);
        GlobalFree(m_hCategory);
    }
    if (m_hBitcode) {
        GlobalUnlock(m_hBitcode);
        GlobalFree(m_hBitcode);
    }
}

void CMiniJpeg::FreeOutput()
{
    if (m_hOutput) {
        GlobalUnlock(m_hOutput);
        GlobalFree(m_hOutput);
    }
    m_hOutput = nullptr;
    m_pOutput = nullptr;
    m_nCapacity = 0;
}

std::pair<void*, uint32_t> CMiniJpeg::GetJpegMemory()
{
    void* block = m_hOutput;
    if (block) {
        GlobalUnlock(block);
    }
    m_hOutput = nullptr;
    m_pOutput = nullptr;
    m_nCapacity = 0;
    return {block, m_nUsed};
}

int CMiniJpeg::DIBHandleToJpegMemory(void* dib)
{
    FreeOutput();
    m_nUsed = 0;
    if (!dib || GlobalSize(dib) < sizeof(tagBITMAPINFOHEADER)) {
        return kBadSize;
    }
    void* prepared = nullptr;
    int result = RefOrCopyConvertDIB(dib, prepared);
    if (result != 0) {
        return result;
    }
    result = DIBHandleToJpegMemoryInner(prepared);
    if (prepared != dib) {
        GlobalFree(prepared);
    }
    GlobalUnlock(dib);
    return result;
}

int CMiniJpeg::DIBHandleToJpegFile(void* dib, char const* path)
{
    int result = DIBHandleToJpegMemory(dib);
    if (result != 0) {
        return result;
    }
    result = kFileFailed;
    FILE* file = path ? CreateFile(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) : nullptr;
    if (file) {
        unsigned written = 0;
        bool ok = WriteFile(file, m_pOutput, m_nUsed, &written, nullptr) && written == m_nUsed;
        // A failed close can mean the last bytes never reached the disk.
        ok = CloseHandle(file) && ok;
        if (ok) {
            result = 0;
        } else {
            // No half-written file is left behind.
            DeleteFile(path);
        }
    }
    FreeOutput();
    m_nUsed = 0;
    return result;
}

int CMiniJpeg::RefOrCopyConvertDIB(void* dib, void*& prepared)
{
    auto* base = static_cast<uint8_t*>(GlobalLock(dib));
    if (!base) {
        return kNoMemory;
    }
    auto fail = [dib](int code) {
        GlobalUnlock(dib);
        return code;
    };
    tagBITMAPINFOHEADER header;
    std::memcpy(&header, base, sizeof header);
    int64_t height = std::abs(static_cast<int64_t>(header.biHeight));
    if (header.biWidth > kMaxSide || height > kMaxSide) {
        return fail(kBadSize);
    }
    if (header.biBitCount == 24) {
        prepared = dib;
        return 0;
    }
    if (header.biBitCount != 8) {
        return fail(kBadDepth);
    }

    const int64_t size = static_cast<int64_t>(GlobalSize(dib));
    const int64_t entries = PaletteEntries(header);
    const int64_t paletteEnd = sizeof header + 4 * entries;
    if (paletteEnd > size) {
        return fail(kBadSize);
    }
    const auto* palette = reinterpret_cast<const tagRGBQUAD*>(base + sizeof header);
    bool grey = true;
    bool identity = true;
    bool inverted = entries == 256;
    for (int64_t i = 0; i < entries; ++i) {
        const tagRGBQUAD& entry = palette[i];
        if (entry.rgbRed != entry.rgbGreen || entry.rgbGreen != entry.rgbBlue) {
            grey = false;
            break;
        }
        identity = identity && entry.rgbRed == i;
        inverted = inverted && entry.rgbRed == 255 - i;
    }
    if (grey && identity) {
        prepared = dib;
        return 0;
    }

    // Every other palette needs a copy; the caller's DIB is never changed.
    const uint16_t width = static_cast<uint16_t>(header.biWidth);
    const int64_t stride8 = RowStride(width, 1);
    if (paletteEnd + stride8 * height > size) {
        return fail(kBadSize);
    }
    const uint8_t* pixels = base + paletteEnd;
    // What each pixel value stands for; values beyond a short palette show black.
    tagRGBQUAD colours[256] = {};
    std::memcpy(colours, palette, static_cast<size_t>(std::min<int64_t>(entries, 256)) * 4);

    if (!grey) {
        const int64_t stride24 = RowStride(width, 3);
        const int64_t newSize = sizeof header + stride24 * height;
        void* copy = GlobalAlloc(0, static_cast<unsigned long>(newSize));
        auto* out = copy ? static_cast<uint8_t*>(GlobalLock(copy)) : nullptr;
        if (!out) {
            GlobalFree(copy);
            return fail(kNoMemory);
        }
        tagBITMAPINFOHEADER converted = header;
        converted.biSize = sizeof header;
        converted.biBitCount = 24;
        converted.biCompression = 0;
        converted.biSizeImage = static_cast<uint32_t>(stride24 * height);
        converted.biClrUsed = 0;
        converted.biClrImportant = 0;
        std::memcpy(out, &converted, sizeof converted);
        for (int64_t row = 0; row < height; ++row) {
            const uint8_t* in = pixels + row * stride8;
            uint8_t* to = out + sizeof header + row * stride24;
            std::memset(to + width * 3, 0, static_cast<size_t>(stride24 - width * 3));
            for (unsigned x = 0; x < width; ++x) {
                const tagRGBQUAD& c = colours[in[x]];
                to[3 * x] = c.rgbBlue;
                to[3 * x + 1] = c.rgbGreen;
                to[3 * x + 2] = c.rgbRed;
            }
        }
        GlobalUnlock(copy);
        prepared = copy;
        return 0;
    }

    const int64_t copySize = inverted ? size : paletteEnd + stride8 * height;
    void* copy = GlobalAlloc(0, static_cast<unsigned long>(copySize));
    auto* out = copy ? static_cast<uint8_t*>(GlobalLock(copy)) : nullptr;
    if (!out) {
        GlobalFree(copy);
        return fail(kNoMemory);
    }
    std::memcpy(out, base, static_cast<size_t>(copySize));
    uint8_t level[256];
    for (int v = 0; v < 256; ++v) {
        level[v] = inverted ? static_cast<uint8_t>(255 - v) : colours[v].rgbRed;
    }
    if (!inverted) {
        auto* ramp = reinterpret_cast<tagRGBQUAD*>(out + sizeof header);
        for (int64_t i = 0; i < entries; ++i) {
            auto v = static_cast<uint8_t>(i);
            ramp[i] = tagRGBQUAD{v, v, v, 0};
        }
    }
    for (int64_t row = 0; row < height; ++row) {
        uint8_t* p = out + paletteEnd + row * stride8;
        for (unsigned x = 0; x < width; ++x) {
            p[x] = level[p[x]];
        }
    }
    GlobalUnlock(copy);
    prepared = copy;
    return 0;
}

int CMiniJpeg::DIBHandleToJpegMemoryInner(void* dib)
{
    int result = LoadInformationFromDIBMemory(dib);
    if (result == 0) {
        result = InitAll();
    }
    if (result == 0) {
        result = AllocJPGMemory();
    }
    if (result == 0) {
        result = DIBMemoryToJpegMemory();
    }
    if (result == 0) {
        // The result is handed over in a block of exactly its own length.
        void* exact = GlobalAlloc(0, m_nUsed);
        auto* bytes = exact ? static_cast<uint8_t*>(GlobalLock(exact)) : nullptr;
        if (!bytes) {
            GlobalFree(exact);
            result = kNoMemory;
        } else {
            std::memcpy(bytes, m_pOutput, m_nUsed);
            FreeOutput();
            m_hOutput = exact;
            m_pOutput = bytes;
            m_nCapacity = m_nUsed;
        }
    }
    GlobalUnlock(dib);
    m_pPixels = nullptr;
    return result;
}

int CMiniJpeg::LoadInformationFromDIBMemory(void* dib)
{
    auto* base = static_cast<const uint8_t*>(GlobalLock(dib));
    if (!base) {
        return kNoMemory;
    }
    tagBITMAPINFOHEADER header;
    std::memcpy(&header, base, sizeof header);
    int64_t height = std::abs(static_cast<int64_t>(header.biHeight));
    if (header.biWidth > kMaxSide || height > kMaxSide) {
        return kBadSize;
    }
    if (header.biBitCount != 8 && header.biBitCount != 24) {
        return kBadDepth;
    }
    m_bColour = header.biBitCount == 24 ? 1 : 0;
    // A palette stored before 24-bit rows (colours-used not 0) is stepped over like any other.
    const int64_t offset = sizeof header + 4 * PaletteEntries(header);
    m_nWidth = static_cast<uint16_t>(header.biWidth);
    m_nHeight = static_cast<uint16_t>(height);
    // The stride follows from the width that is actually encoded, so that the size check
    // covers every byte the tile loop reads.
    const int64_t stride = RowStride(m_nWidth, m_bColour ? 3 : 1);
    if (offset + stride * height > static_cast<int64_t>(GlobalSize(dib))) {
        return kBadSize;
    }
    SRows rows = TopDownRows(base + offset, header.biHeight, stride);
    m_pPixels = rows.top;
    m_nStride = rows.step;
    m_nXResolution = header.biXPelsPerMeter;
    m_nYResolution = header.biYPelsPerMeter;
    return 0;
}

int CMiniJpeg::InitAll()
{
    m_eSimd = minijpeg::ActiveSimdLevel();
    m_nDCY = m_nDCCb = m_nDCCr = 0;
    m_nBitBuffer = 0;
    m_nBitCount = 0;
    m_nUsed = 0;
    m_bGrowFailed = false;
    SetDQTInfo();
    SetDHTInfo();
    InitHuffmanTables();
    if (SetNumbersCategoryAndBitcode() != 0) {
        return kNoMemory;
    }
    PrepareQuantTables();
    return 0;
}

void CMiniJpeg::SetQuantTable(const uint8_t* base, uint8_t* zigzagOut, int scale)
{
    for (int i = 0; i < 64; ++i) {
        int value = (base[i] * scale + 50) / 100;
        value = std::clamp(value, 1, 255);
        zigzagOut[m_bZigzag[i]] = static_cast<uint8_t>(value);
    }
}

void CMiniJpeg::SetDQTInfo()
{
    const int quality = std::clamp<int>(m_nQuality, 1, 100);
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    const unsigned tables = m_bColour ? 2 : 1;
    const unsigned length = 2 + 65 * tables;
    m_sDQT[0] = 0xFF;
    m_sDQT[1] = 0xDB;
    Put16(m_sDQT + 2, length);
    m_sDQT[4] = 0x00;
    SetQuantTable(std_luminance_qt, m_sDQT + 5, scale);
    if (m_bColour) {
        m_sDQT[69] = 0x01;
        SetQuantTable(std_chrominance_qt, m_sDQT + 70, scale);
    }
    m_nDQTLength = 2 + length;
}

void CMiniJpeg::SetDHTInfo()
{
    unsigned at = 4;
    auto add = [this, &at](uint8_t id, const uint8_t* counts, const uint8_t* values, unsigned n) {
        m_sDHT[at++] = id;
        std::memcpy(m_sDHT + at, counts + 1, 16);
        at += 16;
        std::memcpy(m_sDHT + at, values, n);
        at += n;
    };
    add(0x00, std_dc_luminance_nrcodes, std_dc_luminance_values, 12);
    add(0x10, std_ac_luminance_nrcodes, std_ac_luminance_values, 162);
    if (m_bColour) {
        add(0x01, std_dc_chrominance_nrcodes, std_dc_chrominance_values, 12);
        add(0x11, std_ac_chrominance_nrcodes, std_ac_chrominance_values, 162);
    }
    m_sDHT[0] = 0xFF;
    m_sDHT[1] = 0xC4;
    Put16(m_sDHT + 2, at - 2);
    m_nDHTLength = at;
}

void CMiniJpeg::ComputeHuffmanTable(const uint8_t* counts, const uint8_t* values, SHuffmanCode* table)
{
    unsigned code = 0;
    unsigned k = 0;
    for (unsigned length = 1; length <= 16; ++length) {
        for (unsigned i = 0; i < counts[length]; ++i) {
            table[values[k++]] = SHuffmanCode{static_cast<uint8_t>(length), static_cast<uint16_t>(code++)};
        }
        code <<= 1;
    }
}

void CMiniJpeg::InitHuffmanTables()
{
    ComputeHuffmanTable(std_dc_luminance_nrcodes, std_dc_luminance_values, m_sDcLuminance);
    ComputeHuffmanTable(std_dc_chrominance_nrcodes, std_dc_chrominance_values, m_sDcChrominance);
    ComputeHuffmanTable(std_ac_luminance_nrcodes, std_ac_luminance_values, m_sAcLuminance);
    ComputeHuffmanTable(std_ac_chrominance_nrcodes, std_ac_chrominance_values, m_sAcChrominance);
}

int CMiniJpeg::SetNumbersCategoryAndBitcode()
{
    if (m_pCategory && m_pBitcode) {
        return 0;
    }
    if (!m_hCategory) {
        m_hCategory = GlobalAlloc(0, kCategoryEntries);
        m_pCategory = m_hCategory ? static_cast<uint8_t*>(GlobalLock(m_hCategory)) : nullptr;
    }
    if (!m_hBitcode) {
        m_hBitcode = GlobalAlloc(0, kCategoryEntries * sizeof(uint16_t));
        m_pBitcode = m_hBitcode ? static_cast<uint16_t*>(GlobalLock(m_hBitcode)) : nullptr;
    }
    if (!m_pCategory || !m_pBitcode) {
        return kNoMemory;
    }
    for (int value = -32767; value <= 32767; ++value) {
        unsigned magnitude = static_cast<unsigned>(std::abs(value));
        unsigned category = 0;
        while (magnitude >> category) {
            ++category;
        }
        m_pCategory[value + kCategoryOffset] = static_cast<uint8_t>(category);
        int bits = value >= 0 ? value : value + (1 << category) - 1;
        m_pBitcode[value + kCategoryOffset] = static_cast<uint16_t>(bits);
    }
    return 0;
}

void CMiniJpeg::PrepareQuantTables()
{
    static constexpr double kScale[8] = {1.0, 1.387039845, 1.306562965, 1.175875602,
                                         1.0, 0.785694958, 0.5411961, 0.275899379};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const int i = r * 8 + c;
            const double lum = m_sDQT[5 + m_bZigzag[i]];
            m_fLuminanceDivisors[i] = static_cast<float>(1.0 / (lum * kScale[r] * kScale[c] * 8.0));
            const double chrom = m_bColour ? m_sDQT[70 + m_bZigzag[i]] : lum;
            m_fChrominanceDivisors[i] = static_cast<float>(1.0 / (chrom * kScale[r] * kScale[c] * 8.0));
        }
    }
}

int CMiniJpeg::AllocJPGMemory()
{
    const uint64_t pixels = uint64_t{m_nWidth} * m_nHeight;
    const uint64_t size = m_bColour ? pixels + 1024 : static_cast<uint64_t>(pixels / 1.5) + 1024;
    m_hOutput = GlobalAlloc(0, static_cast<unsigned long>(size));
    m_pOutput = m_hOutput ? static_cast<uint8_t*>(GlobalLock(m_hOutput)) : nullptr;
    if (!m_pOutput) {
        FreeOutput();
        return kNoMemory;
    }
    m_nCapacity = static_cast<uint32_t>(size);
    m_nUsed = 0;
    return 0;
}

bool CMiniJpeg::EnsureRoom(uint32_t bytes)
{
    if (m_nCapacity - m_nUsed >= bytes) {
        return true;
    }
    uint64_t capacity = m_nCapacity;
    while (capacity - m_nUsed < bytes) {
        capacity = std::max<uint64_t>(static_cast<uint64_t>(capacity * 1.3), capacity + 1);
    }
    if (capacity > 0xFFFFFFFFull) {
        m_bGrowFailed = true;
        return false;
    }
    void* grown = GlobalAlloc(0, static_cast<unsigned long>(capacity));
    auto* bytesOut = grown ? static_cast<uint8_t*>(GlobalLock(grown)) : nullptr;
    if (!bytesOut) {
        GlobalFree(grown);
        m_bGrowFailed = true;
        return false;
    }
    std::memcpy(bytesOut, m_pOutput, m_nUsed);
    FreeOutput();
    m_hOutput = grown;
    m_pOutput = bytesOut;
    m_nCapacity = static_cast<uint32_t>(capacity);
    return true;
}

void CMiniJpeg::WriteByte(uint8_t byte)
{
    if (EnsureRoom(1)) {
        m_pOutput[m_nUsed++] = byte;
    }
}

void CMiniJpeg::WriteSegment(const uint8_t* bytes, unsigned count)
{
    if (EnsureRoom(count)) {
        std::memcpy(m_pOutput + m_nUsed, bytes, count);
        m_nUsed += count;
    }
}

void CMiniJpeg::Write16(unsigned value)
{
    WriteByte(static_cast<uint8_t>(value >> 8));
    WriteByte(static_cast<uint8_t>(value));
}

void CMiniJpeg::WriteAPP0Info()
{
    static constexpr uint8_t kHead[] = {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x01};
    WriteSegment(kHead, sizeof kHead);
    // JFIF has no density 0: a DIB without a resolution is written as 96 dpi, as the DIB
    // rules read it. The field is 16 bits wide.
    Write16(static_cast<unsigned>(std::min(minijpeg::PpmToDpi(m_nXResolution), 65535)));
    Write16(static_cast<unsigned>(std::min(minijpeg::PpmToDpi(m_nYResolution), 65535)));
    WriteByte(0);
    WriteByte(0);
}

void CMiniJpeg::WriteDQTInfo()
{
    WriteSegment(m_sDQT, m_nDQTLength);
}

void CMiniJpeg::SetSOF0Info()
{
    uint8_t* s = m_sSOF0;
    s[0] = 0xFF;
    s[1] = 0xC0;
    Put16(s + 2, m_bColour ? 17 : 11);
    s[4] = 8;
    Put16(s + 5, m_nHeight);
    Put16(s + 7, m_nWidth);
    if (m_bColour) {
        static constexpr uint8_t kComponents[] = {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
        std::memcpy(s + 9, kComponents, sizeof kComponents);
        m_nSOF0Length = 19;
    } else {
        static constexpr uint8_t kComponent[] = {1, 1, 0x11, 0};
        std::memcpy(s + 9, kComponent, sizeof kComponent);
        m_nSOF0Length = 13;
    }
}

void CMiniJpeg::WriteSOF0Info()
{
    WriteSegment(m_sSOF0, m_nSOF0Length);
}

void CMiniJpeg::WriteDHTInfo()
{
    WriteSegment(m_sDHT, m_nDHTLength);
}

void CMiniJpeg::SetSOSInfo()
{
    static constexpr uint8_t kColour[] = {0xFF, 0xDA, 0x00, 0x0C, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
    static constexpr uint8_t kGrey[] = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0x00, 0, 63, 0};
    if (m_bColour) {
        std::memcpy(m_sSOS, kColour, sizeof kColour);
        m_nSOSLength = sizeof kColour;
    } else {
        std::memcpy(m_sSOS, kGrey, sizeof kGrey);
        m_nSOSLength = sizeof kGrey;
    }
}

void CMiniJpeg::WriteSOSInfo()
{
    WriteSegment(m_sSOS, m_nSOSLength);
}

int CMiniJpeg::DIBMemoryToJpegMemory()
{
    WriteByte(0xFF);
    WriteByte(0xD8);
    WriteAPP0Info();
    WriteDQTInfo();
    SetSOF0Info();
    WriteSOF0Info();
    WriteDHTInfo();
    SetSOSInfo();
    WriteSOSInfo();
    int result = MainEncoder();
    if (result != 0) {
        return result;
    }
    FillLastByte();
    WriteByte(0xFF);
    WriteByte(0xD9);
    return m_bGrowFailed ? kNoMemory : 0;
}

int CMiniJpeg::MainEncoder()
{
    const unsigned tile = m_bColour ? 16 : 8;
    const unsigned tilesAcross = (m_nWidth + tile - 1) / tile;
    const unsigned tilesDown = (m_nHeight + tile - 1) / tile;
    for (unsigned ty = 0; ty < tilesDown; ++ty) {
        for (unsigned tx = 0; tx < tilesAcross; ++tx) {
            if (CompressOneTile(tx, ty) != 0) {
                return kNoMemory;
            }
        }
    }
    return 0;
}

int CMiniJpeg::CompressOneTile(unsigned tileX, unsigned tileY)
{
    if (!EnsureRoom(kTileRoom)) {
        return kNoMemory;
    }
    // The bit writer lives in locals while the tile is coded: stores through the output
    // pointer would otherwise make the compiler reload it from the object after every byte.
    SBitSink sink{m_nBitBuffer, m_nBitCount, m_pOutput + m_nUsed};
    if (!m_bColour) {
        LoadDataUnitsFromGreyBuffer(tileX, tileY);
        ProcessDataUnit(m_nTile[0], m_fLuminanceDivisors, m_nDCY, m_sDcLuminance, m_sAcLuminance, sink);
    } else {
        LoadDataUnitsFromRGBBuffer(tileX, tileY);
        for (int block = 0; block < 4; ++block) {
            ProcessDataUnit(m_nTile[block], m_fLuminanceDivisors, m_nDCY, m_sDcLuminance, m_sAcLuminance, sink);
        }
        ProcessDataUnit(m_nTile[4], m_fChrominanceDivisors, m_nDCCb, m_sDcChrominance, m_sAcChrominance, sink);
        ProcessDataUnit(m_nTile[5], m_fChrominanceDivisors, m_nDCCr, m_sDcChrominance, m_sAcChrominance, sink);
    }
    m_nBitBuffer = sink.word;
    m_nBitCount = sink.count;
    m_nUsed = static_cast<uint32_t>(sink.out - m_pOutput);
    return 0;
}

namespace {

// Four pixels (blue, green, red bytes) read as 32-bit words, one per lane: byte 0 blue, 1 green,
// 2 red, 3 whatever follows. Every word lies inside the row as the callers use it.
inline __m128i FourPixels(const uint8_t* p, unsigned step)
{
    // Built in registers: storing the words and loading them as one vector would stall.
    auto word = [p, step](int i) {
        int32_t w;
        std::memcpy(&w, p + 3 * step * i, 4);
        return _mm_cvtsi32_si128(w);
    };
    const __m128i low = _mm_unpacklo_epi32(word(0), word(1));
    const __m128i high = _mm_unpacklo_epi32(word(2), word(3));
    return _mm_unpacklo_epi64(low, high);
}

// Pairs of 16-bit coefficients for _mm_madd_epi16: low half times a, high half times b.
inline __m128i Pair(int a, int b)
{
    return _mm_set1_epi32(static_cast<int>((static_cast<uint32_t>(b) << 16) | static_cast<uint16_t>(a)));
}

} // namespace

// Tiles are stored row by row. The luminance and chrominance formulas below are computed in
// 32-bit integers exactly as written out in the scalar edge path.
void CMiniJpeg::LoadDataUnitsFromRGBBuffer(unsigned tileX, unsigned tileY)
{
    const unsigned x0 = tileX * 16;
    const unsigned y0 = tileY * 16;
    const unsigned lastY = m_nHeight - 1u;
    // The vector forms read one pixel past the tile, which is inside the row unless the tile
    // touches the right edge.
    if (x0 + 16 >= m_nWidth || m_eSimd == minijpeg::SimdLevel::Scalar) {
        LoadEdgeTileFromRGBBuffer(x0, y0);
        return;
    }
    if (m_eSimd == minijpeg::SimdLevel::Avx2) {
        const uint8_t* rows[16];
        for (unsigned yy = 0; yy < 16; ++yy) {
            rows[yy] = m_pPixels + static_cast<long>(std::min(y0 + yy, lastY)) * m_nStride + 3 * x0;
        }
        minijpeg::avx2::LoadColourTile(rows, m_nTile);
        return;
    }
    { // SSE2: four pixels to a vector.
        const __m128i byteMask = _mm_set1_epi32(0x00FF00FF);
        const __m128i lowByte = _mm_set1_epi32(0xFF);
        const __m128i yBlueRed = Pair(7471, 19595);
        const __m128i yGreen = Pair(19235, 0); // 38,470 = 2 x 19,235
        const __m128i cbRed = Pair(0, -11058);
        const __m128i cbGreen = Pair(-21708, 0);
        const __m128i crBlue = Pair(-5328, 0);
        const __m128i crGreen = Pair(-27438, 0);
        const __m128i centre = _mm_set1_epi16(128);
        for (unsigned yy = 0; yy < 16; ++yy) {
            const uint8_t* row = m_pPixels + static_cast<long>(std::min(y0 + yy, lastY)) * m_nStride + 3 * x0;
            // A tile steps across sixteen rows at once, more streams than the hardware
            // follows: the row's bytes a few tiles ahead are asked for (a prefetch never faults).
            _mm_prefetch(reinterpret_cast<const char*>(row + 4 * 48), _MM_HINT_T0);
            __m128i luma[4];
            for (int q = 0; q < 4; ++q) {
                const __m128i px = FourPixels(row + 12 * q, 1);
                const __m128i blueRed = _mm_and_si128(px, byteMask);
                const __m128i green = _mm_and_si128(_mm_srli_epi32(px, 8), lowByte);
                const __m128i sum = _mm_add_epi32(_mm_madd_epi16(blueRed, yBlueRed),
                                                  _mm_slli_epi32(_mm_madd_epi16(green, yGreen), 1));
                luma[q] = _mm_srai_epi32(sum, 16);
            }
            int16_t* luminance = m_nTile[(yy >> 3) * 2] + (yy & 7) * 8;
            _mm_store_si128(reinterpret_cast<__m128i*>(luminance), _mm_sub_epi16(_mm_packs_epi32(luma[0], luma[1]), centre));
            _mm_store_si128(reinterpret_cast<__m128i*>(luminance + 64), _mm_sub_epi16(_mm_packs_epi32(luma[2], luma[3]), centre));
            if (yy & 1) {
                continue;
            }
            // Chroma of each 2 x 2 group from its top-left pixel.
            __m128i cb[2];
            __m128i cr[2];
            for (int q = 0; q < 2; ++q) {
                const __m128i px = FourPixels(row + 24 * q, 2);
                const __m128i blueRed = _mm_and_si128(px, byteMask);
                const __m128i green = _mm_and_si128(_mm_srli_epi32(px, 8), lowByte);
                const __m128i blue = _mm_and_si128(px, lowByte);
                const __m128i red = _mm_and_si128(_mm_srli_epi32(px, 16), lowByte);
                cb[q] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(blueRed, cbRed), _mm_madd_epi16(green, cbGreen)),
                                                     _mm_slli_epi32(blue, 15)),
                                       16);
                cr[q] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(blueRed, crBlue), _mm_madd_epi16(green, crGreen)),
                                                     _mm_slli_epi32(red, 15)),
                                       16);
            }
            _mm_store_si128(reinterpret_cast<__m128i*>(m_nTile[4] + (yy >> 1) * 8), _mm_packs_epi32(cb[0], cb[1]));
            _mm_store_si128(reinterpret_cast<__m128i*>(m_nTile[5] + (yy >> 1) * 8), _mm_packs_epi32(cr[0], cr[1]));
        }
    }
}

// The plain form of the conversion, for the tiles at the right edge (whose last pixel is
// repeated) and for the scalar level.
void CMiniJpeg::LoadEdgeTileFromRGBBuffer(unsigned x0, unsigned y0)
{
    const unsigned lastX = m_nWidth - 1u;
    const unsigned lastY = m_nHeight - 1u;
    for (unsigned yy = 0; yy < 16; ++yy) {
        const uint8_t* row = m_pPixels + static_cast<long>(std::min(y0 + yy, lastY)) * m_nStride;
        int16_t* luminance = m_nTile[(yy >> 3) * 2] + (yy & 7) * 8;
        for (unsigned xx = 0; xx < 16; ++xx) {
            const unsigned x = std::min(x0 + xx, lastX);
            const int32_t b = row[3 * x];
            const int32_t g = row[3 * x + 1];
            const int32_t r = row[3 * x + 2];
            luminance[(xx >> 3) * 64 + (xx & 7)] = static_cast<int16_t>(((19595 * r + 38470 * g + 7471 * b) >> 16) - 128);
            if ((yy & 1) == 0 && (xx & 1) == 0) {
                const unsigned at = (yy >> 1) * 8 + (xx >> 1);
                m_nTile[4][at] = static_cast<int16_t>((-11058 * r - 21708 * g + 32768 * b) >> 16);
                m_nTile[5][at] = static_cast<int16_t>((32768 * r - 27438 * g - 5328 * b) >> 16);
            }
        }
    }
}

void CMiniJpeg::LoadDataUnitsFromGreyBuffer(unsigned tileX, unsigned tileY)
{
    const unsigned x0 = tileX * 8;
    const unsigned y0 = tileY * 8;
    const unsigned lastX = m_nWidth - 1u;
    const unsigned lastY = m_nHeight - 1u;
    const bool inside = x0 + 8 <= m_nWidth && m_eSimd != minijpeg::SimdLevel::Scalar;
    const __m128i zero = _mm_setzero_si128();
    const __m128i centre = _mm_set1_epi16(128);
    for (unsigned yy = 0; yy < 8; ++yy) {
        const uint8_t* row = m_pPixels + static_cast<long>(std::min(y0 + yy, lastY)) * m_nStride;
        int16_t* out = m_nTile[0] + yy * 8;
        if (inside) {
            // As for colour tiles: the row a few tiles ahead.
            _mm_prefetch(reinterpret_cast<const char*>(row + x0 + 128), _MM_HINT_T0);
            const __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x0));
            _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_sub_epi16(_mm_unpacklo_epi8(px, zero), centre));
        } else {
            for (unsigned xx = 0; xx < 8; ++xx) {
                out[xx] = static_cast<int16_t>(row[std::min(x0 + xx, lastX)] - 128);
            }
        }
    }
}

namespace {

// Rounds to the nearest integer, a value exactly halfway away from zero, for both signs, as
// std::lround: adding one half and truncating toward zero would move every negative
// coefficient a step toward zero and cost a visible share of the quality the tables name.
// The value gets the largest float below one half with its own sign before truncation: one
// half itself would carry 0.49999997 up to 1, and below one half no sum rounds up to the
// next integer.
inline __m128i RoundToNearest(Float4 value)
{
    const __m128 v = reinterpret_cast<__m128>(value);
    const __m128 half = _mm_or_ps(_mm_and_ps(v, _mm_set1_ps(-0.0f)), _mm_set1_ps(0.49999997f));
    return _mm_cvttps_epi32(_mm_add_ps(v, half));
}

// Level-shifted samples in, quantised coefficients out, both in natural order: the plain
// statement of the transform, which the vector forms follow operation by operation.
void ForwardTransformScalar(const int16_t* samples, const float* divisors, int16_t* out)
{
    float block[64];
    for (int i = 0; i < 64; ++i) {
        block[i] = samples[i];
    }
    for (int row = 0; row < 8; ++row) {
        minijpeg::ForwardButterfly<float, false>(block + row * 8);
    }
    for (int col = 0; col < 8; ++col) {
        float line[8];
        for (int k = 0; k < 8; ++k) {
            line[k] = block[k * 8 + col];
        }
        minijpeg::ForwardButterfly<float, true>(line);
        for (int k = 0; k < 8; ++k) {
            block[k * 8 + col] = line[k];
        }
    }
    for (int i = 0; i < 64; ++i) {
        out[i] = static_cast<int16_t>(std::lround(block[i] * divisors[i]));
    }
}

// The same four rows at a time; samples, divisors and coefficients 16-byte aligned.
void ForwardTransformSse2(const int16_t* samples, const float* divisors, int16_t* out)
{
    // Row pass, four rows at a time: lane r of rowsLow[j] is sample (row r, column j).
    Float4 natural[16];
    for (int r = 0; r < 8; ++r) {
        minijpeg::LoadEight(samples + r * 8, natural[r], natural[8 + r]);
    }
    Float4 rowsLow[8];
    Float4 rowsHigh[8];
    minijpeg::Transpose4(natural, rowsLow);
    minijpeg::Transpose4(natural + 8, rowsLow + 4);
    minijpeg::Transpose4(natural + 4, rowsHigh);
    minijpeg::Transpose4(natural + 12, rowsHigh + 4);
    minijpeg::ForwardButterfly<Float4, false>(rowsLow);
    minijpeg::ForwardButterfly<Float4, false>(rowsHigh);

    // Back to rows of frequencies: left[r] holds frequencies 0-3 of row r, right[r] 4-7.
    Float4 left[8];
    Float4 right[8];
    minijpeg::Transpose4(rowsLow, left);
    minijpeg::Transpose4(rowsLow + 4, right);
    minijpeg::Transpose4(rowsHigh, left + 4);
    minijpeg::Transpose4(rowsHigh + 4, right + 4);

    minijpeg::ForwardButterfly<Float4, true>(left);
    minijpeg::ForwardButterfly<Float4, true>(right);

    for (int k = 0; k < 8; ++k) {
        const __m128i li = RoundToNearest(left[k] * *reinterpret_cast<const Float4*>(divisors + k * 8));
        const __m128i ri = RoundToNearest(right[k] * *reinterpret_cast<const Float4*>(divisors + k * 8 + 4));
        _mm_store_si128(reinterpret_cast<__m128i*>(out + k * 8), _mm_packs_epi32(li, ri));
    }
}

void ForwardTransform(minijpeg::SimdLevel level, const int16_t* samples, const float* divisors, int16_t* out)
{
    switch (level) {
    case minijpeg::SimdLevel::Avx2:
        minijpeg::avx2::ForwardDct(samples, divisors, out);
        break;
    case minijpeg::SimdLevel::Sse2:
        ForwardTransformSse2(samples, divisors, out);
        break;
    case minijpeg::SimdLevel::Scalar:
        ForwardTransformScalar(samples, divisors, out);
        break;
    }
}

// Bit i set where coefficient i of the block is not 0.
uint64_t NonZeroMask(minijpeg::SimdLevel level, const int16_t* zz)
{
    uint64_t nonZero = 0;
    if (level == minijpeg::SimdLevel::Scalar) {
        for (int i = 0; i < 64; ++i) {
            nonZero |= uint64_t{zz[i] != 0} << i;
        }
        return nonZero;
    }
    const __m128i zero = _mm_setzero_si128();
    for (int part = 0; part < 4; ++part) {
        __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + part * 16));
        __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(zz + part * 16 + 8));
        __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        nonZero |= uint64_t{static_cast<uint16_t>(~_mm_movemask_epi8(isZero))} << (part * 16);
    }
    return nonZero;
}

} // namespace

void CMiniJpeg::FdctAndQuantization(const int16_t* samples, const float* divisors, int16_t* out)
{
    alignas(16) int16_t aligned[64];
    alignas(16) float alignedDivisors[64];
    std::memcpy(aligned, samples, sizeof aligned);
    std::memcpy(alignedDivisors, divisors, sizeof alignedDivisors);
    alignas(16) int16_t natural[64];
    ForwardTransform(minijpeg::ActiveSimdLevel(), aligned, alignedDivisors, natural);
    for (int i = 0; i < 64; ++i) {
        out[minijpeg::kZigzag[i]] = natural[i];
    }
}

namespace {

// Writes a full word of scan bits, most significant byte first; each byte 0xFF is followed by a
// stuffed 0x00. A word without such a byte (most of them) goes out in one store.
inline void StoreWord(uint8_t*& out, uint64_t word)
{
    // A byte 0xFF of the word is a zero byte of its complement.
    const uint64_t inverse = ~word;
    if (((inverse - 0x0101010101010101ull) & ~inverse & 0x8080808080808080ull) == 0) {
        const uint64_t bigEndian = __builtin_bswap64(word);
        std::memcpy(out, &bigEndian, 8);
        out += 8;
        return;
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = static_cast<uint8_t>(word >> shift);
        *out++ = byte;
        if (byte == 0xFF) {
            *out++ = 0x00;
        }
    }
}

} // namespace

// Appends count (1 to 32) bits, most significant first; a word is written once 64 are waiting.
inline void CMiniJpeg::WriteBits(SBitSink& sink, uint32_t bits, unsigned count)
{
    const unsigned total = sink.count + count;
    if (total < 64) {
        sink.word = (sink.word << count) | bits;
        sink.count = total;
        return;
    }
    // The word is completed with the code's first bits; the rest start the next word (the
    // stale bits above them are shifted out before that word is written).
    const unsigned rest = total - 64;
    StoreWord(sink.out, (sink.word << (count - rest)) | (uint64_t{bits} >> rest));
    sink.word = bits;
    sink.count = rest;
}

void CMiniJpeg::ProcessDataUnit(const int16_t* samples, const float* divisors, int16_t& predictor,
                                const SHuffmanCode* dcTable, const SHuffmanCode* acTable, SBitSink& caller)
{
    alignas(16) int16_t block[64];
    ForwardTransform(m_eSimd, samples, divisors, block);
    // Locals, as in the tile: the output bytes may alias anything reached through a pointer.
    SBitSink sink = caller;
    const uint8_t* const categoryOf = m_pCategory + kCategoryOffset;
    const uint16_t* const bitcodeOf = m_pBitcode + kCategoryOffset;

    const int diff = block[0] - predictor;
    predictor = block[0];
    {
        const unsigned category = categoryOf[diff];
        const SHuffmanCode code = dcTable[category];
        WriteBits(sink, (uint32_t{code.code} << category) | bitcodeOf[diff], code.length + category);
    }

    // Bit i set where the coefficient at zigzag position i is not 0; built from the block's
    // own order one coefficient at a time, which costs little as most are 0.
    uint64_t nonZero = 0;
    if (m_eSimd == minijpeg::SimdLevel::Avx2) {
        nonZero = minijpeg::avx2::ZigzagNonZero(block) & ~uint64_t{1};
    } else {
        uint64_t natural = NonZeroMask(m_eSimd, block) & ~uint64_t{1};
        while (natural) {
            nonZero |= uint64_t{1} << minijpeg::kZigzag[__builtin_ctzll(natural)];
            natural &= natural - 1;
        }
    }

    int last = 0;
    while (nonZero) {
        const int position = __builtin_ctzll(nonZero);
        nonZero &= nonZero - 1;
        int run = position - last - 1;
        while (run >= 16) {
            WriteBits(sink, acTable[0xF0].code, acTable[0xF0].length);
            run -= 16;
        }
        const int value = block[minijpeg::kNaturalOrder[position]];
        const unsigned category = categoryOf[value];
        const SHuffmanCode code = acTable[(run << 4) + category];
        WriteBits(sink, (uint32_t{code.code} << category) | bitcodeOf[value], code.length + category);
        last = position;
    }
    if (last != 63) {
        WriteBits(sink, acTable[0x00].code, acTable[0x00].length);
    }
    caller = sink;
}

void CMiniJpeg::FlushBits()
{
    while (m_nBitCount >= 8) {
        m_nBitCount -= 8;
        const auto byte = static_cast<uint8_t>(m_nBitBuffer >> m_nBitCount);
        WriteByte(byte);
        if (byte == 0xFF) {
            WriteByte(0x00);
        }
    }
}

void CMiniJpeg::FillLastByte()
{
    FlushBits();
    // Only a partial byte is padded with ones; a scan that ends on a byte boundary needs no
    // fill (a whole fill byte would be a stray 0xFF 0x00 before the end marker).
    if (m_nBitCount > 0) {
        const unsigned fill = 8 - m_nBitCount;
        m_nBitBuffer = (m_nBitBuffer << fill) | ((1u << fill) - 1);
        m_nBitCount = 8;
        FlushBits();
    }
    m_nBitBuffer = 0;
}
