// The TIFF writer: one DIB becomes one single-strip little-endian page.
#include "TIFFLib/Tiff.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "Pub/AtomicFile.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "TIFFLib/TIFFFax.h"
#include "TIFFLib/TIFFLzw.h"
#include "TIFFLib/TIFFPackBits.h"
#include "TIFFLib/TiffFormat.h"

namespace {

using namespace tiffformat;

// The tags this writer lays down itself; a custom tag may not stand in for one of them.
constexpr uint16_t kStructuralTags[] = {
    kTagNewSubfileType, kTagImageWidth,      kTagImageLength,     kTagBitsPerSample,
    kTagCompression,    kTagPhotometric,     kTagStripOffsets,    kTagSamplesPerPixel,
    kTagRowsPerStrip,   kTagStripByteCounts, kTagXResolution,     kTagYResolution,
    kTagPlanarConfig,   kTagT4Options,       kTagResolutionUnit,  kTagColorMap,
};

inline void PutLE16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetLE32(uint8_t const* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t GetLE16(uint8_t const* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int Luminance(tagRGBQUAD const& c) { return (c.rgbBlue * 117 + c.rgbGreen * 601 + c.rgbRed * 306) >> 10; }

// Unlocks the caller's block on every way out.
class BlockLock {
public:
    explicit BlockLock(void* block) : m_block(block), m_bytes(static_cast<uint8_t*>(GlobalLock(block))) {}
    ~BlockLock() {
        if (m_bytes) GlobalUnlock(m_block);
    }
    BlockLock(BlockLock const&) = delete;
    BlockLock& operator=(BlockLock const&) = delete;
    uint8_t* bytes() const { return m_bytes; }

private:
    void* m_block;
    uint8_t* m_bytes;
};

bool ReadFileAt(FILE* file, uint64_t offset, void* buffer, unsigned count) {
    if (offset > 0x7FFFFFFF) return false;
    SetFilePointer(file, static_cast<int>(offset), nullptr, 0);
    unsigned got = 0;
    return ReadFile(file, buffer, count, &got, nullptr) && got == count;
}

}  // namespace

CTiff::CTiff() = default;

CTiff::~CTiff() {
    ReleaseMemBlock();
    ReleaseSMemBlockStruct();
}

void CTiff::ResetRowTransforms() {
    m_invertRows = 0;
    m_topDownRows = 0;
}

// ---------------------------------------------------------------------------------------------
// Chunk list

bool CTiff::WriteMemory(void const* bytes, unsigned length) {
    if (!bytes) return false;
    if (static_cast<uint64_t>(m_chunkBytes) + length > 0xFFFFFFFFull) return false;
    SChunk* node = static_cast<SChunk*>(std::calloc(1, sizeof(SChunk)));
    if (!node) return false;
    node->data = static_cast<uint8_t*>(std::calloc(length ? length : 1, 1));
    if (!node->data) {
        std::free(node);
        return false;
    }
    std::memcpy(node->data, bytes, length);
    node->length = length;
    node->index = m_chunkTail ? m_chunkTail->index + 1 : 0;
    if (m_chunkTail) {
        m_chunkTail->next = node;
    } else {
        m_chunkHead = node;
    }
    m_chunkTail = node;
    m_chunkBytes += length;
    return true;
}

bool CTiff::WriteChunks(FILE* file) const {
    for (SChunk const* c = m_chunkHead; c; c = c->next) {
        if (c->length && std::fwrite(c->data, 1, c->length, file) != c->length) return false;
    }
    return true;
}

void CTiff::CopyChunks(uint8_t* dst) const {
    for (SChunk const* c = m_chunkHead; c; c = c->next) {
        std::memcpy(dst, c->data, c->length);
        dst += c->length;
    }
}

void CTiff::ReleaseMemBlock() {
    SChunk* c = m_chunkHead;
    while (c) {
        SChunk* const next = c->next;
        std::free(c->data);
        std::free(c);
        c = next;
    }
    m_chunkHead = m_chunkTail = m_directoryChunk = nullptr;
    m_chunkBytes = 0;
}

// ---------------------------------------------------------------------------------------------
// Settings

bool CTiff::SetCustomTag(int tag, void* block) {
    if (tag <= 0 || tag > 0xFFFF || m_customTagCount >= kMaxCustomTags || !block) return false;
    for (uint16_t structural : kStructuralTags) {
        if (structural == tag) return false;
    }
    for (int i = 0; i < m_customTagCount; ++i) {
        if (m_customTags[i].tag == tag) return false;
    }
    unsigned long const size = GlobalSize(block);
    if (size == 0 || size > 0x7FFFFFFF) return false;
    BlockLock lock(block);
    if (!lock.bytes()) return false;
    uint8_t const* bytes = lock.bytes();
    bool ascii = bytes[size - 1] == 0 && std::memchr(bytes, 0, size - 1) == nullptr;
    SCustomTag& slot = m_customTags[m_customTagCount++];
    slot.tag = static_cast<uint16_t>(tag);
    slot.type = ascii ? kAscii : kByte;
    slot.count = static_cast<uint32_t>(size);
    slot.valueOffset = 0;
    slot.block = block;
    return true;
}

void CTiff::SetPDFFlag(signed char raw, signed char ignoreBlackWhite, signed char dpiFloor, unsigned t4Options) {
    m_raw = raw ? 1 : 0;
    m_ignoreBlackWhite = ignoreBlackWhite ? 1 : 0;
    m_dpiFloor = dpiFloor ? 1 : 0;
    m_t4Options = t4Options;
}

SImgHeader CTiff::GetImgHeaderInMemory() const {
    SImgHeader copy = m_lastPage;
    copy.data = nullptr;
    return copy;
}

// ---------------------------------------------------------------------------------------------
// Per-call state

void CTiff::Init() {
    InitForMultiPage();
    m_linkPosition = 0;
    m_directoryOffset = 0;
    m_base = 0;
    m_lastEntryCount = 0;
}

void CTiff::InitForMultiPage() {
    ReleaseMemBlock();
    ResetRowTransforms();
    std::memset(m_directory, 0, sizeof(m_directory));
    m_entryCount = 0;
    m_samplesPerPixel = 1;
    m_is24Bit = 0;
    m_photometric = 0;
    m_colorMapLength = 0;
    m_bitsPerSampleLength = 0;
    m_bitsPerSampleOffset = m_xResolutionOffset = m_yResolutionOffset = 0;
    m_customEndOffset = m_stripOffset = 0;
    m_leadingFill = 0;
    m_dibSize = 0;
    std::memset(&m_page, 0, sizeof(m_page));
}

// ---------------------------------------------------------------------------------------------
// One page

void CTiff::FixBitmapInfo(tagBITMAPINFOHEADER& header, uint64_t blockSize) const {
    uint64_t const stride = ((static_cast<uint64_t>(header.biWidth) * header.biBitCount + 31) / 32) * 4;
    uint64_t const rows = header.biHeight < 0 ? -static_cast<int64_t>(header.biHeight) : header.biHeight;
    if (!m_raw) {
        uint64_t const size = stride * rows;
        header.biSizeImage = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    }
    if (header.biClrUsed == 0) {
        header.biClrUsed = header.biBitCount <= 8 ? (1u << header.biBitCount) : 0;
        if (40 + static_cast<uint64_t>(header.biSizeImage) == blockSize) header.biClrUsed = 0;
    }
}

int CTiff::InitImgHeaderInfo(uint8_t const* dib, uint64_t blockSize, tagBITMAPINFOHEADER const& header) {
    SImgHeader& page = m_page;
    int const depth = header.biBitCount;
    page.bitsPerPixel = static_cast<uint16_t>(depth);
    page.width = header.biWidth;
    int64_t const height = header.biHeight < 0 ? -static_cast<int64_t>(header.biHeight) : header.biHeight;
    if (height > 0x7FFFFFFF) return -7;
    page.height = static_cast<int32_t>(height);
    page.dataLength = header.biSizeImage;
    uint64_t const stride = ((static_cast<uint64_t>(header.biWidth) * depth + 31) / 32) * 4;
    if (stride > 0x7FFFFFFF) return -7;
    page.stride = static_cast<int32_t>(stride);
    auto dpi = [this](int32_t ppm) {
        int v = static_cast<int>(ppm * 254.0 / 10000.0 + 0.5);
        if (v <= 0 || (m_dpiFloor && v < 11)) v = 96;
        return v;
    };
    page.xDpi = dpi(header.biXPelsPerMeter);
    page.yDpi = dpi(header.biYPelsPerMeter);
    page.colorsUsed = header.biClrUsed;
    std::memset(page.palette, 0, sizeof(page.palette));
    page.paletteLength = 0;
    if (depth == 1 || depth == 4 || depth == 8) {
        page.paletteLength = 1u << depth;
        uint32_t const n = std::min(page.colorsUsed, page.paletteLength);
        if (40 + 4 * static_cast<uint64_t>(n) > blockSize) return -6;
        std::memcpy(page.palette, dib + 40, 4 * static_cast<size_t>(n));
    }
    // Every byte the strip is made from must lie inside the caller's block.
    uint64_t const pixelOffset = 40 + 4 * static_cast<uint64_t>(header.biClrUsed);
    if (pixelOffset + page.dataLength > blockSize) return -6;
    if (!m_raw && stride * static_cast<uint64_t>(height) > page.dataLength) return -6;
    page.data = const_cast<uint8_t*>(dib + pixelOffset);
    // A top-down DIB's rows are taken in their own order (a raw page is written as it is).
    m_topDownRows = header.biHeight < 0 && !m_raw ? 1 : 0;
    return 0;
}

int CTiff::CompareColors(tagRGBQUAD const& a, tagRGBQUAD const& b) { return Luminance(a) - Luminance(b); }

int CTiff::PrepareDirEntry() {
    SImgHeader& page = m_page;
    m_samplesPerPixel = 1;
    m_is24Bit = 0;
    m_colorMapLength = 0;
    m_bitsPerSampleLength = 0;
    switch (page.bitsPerPixel) {
    case 1: {
        bool const firstDarker = CompareColors(page.palette[0], page.palette[1]) < 0;
        bool swap;
        if (m_ignoreBlackWhite) {
            m_photometric = 1;
            swap = !firstDarker;
            m_ignoreBlackWhite = 0;  // serves one bi-level page only
        } else {
            m_photometric = 0;
            swap = firstDarker;
        }
        if (swap) {
            std::swap(page.palette[0], page.palette[1]);
            // Each row is inverted as it is coded: a copy of the whole page would double the
            // memory a page takes (a raw page is written as it is).
            if (!m_raw) m_invertRows = 1;
        }
        break;
    }
    case 4:
    case 8: {
        bool grey = true;
        for (uint32_t i = 0; i < page.colorsUsed && i < page.paletteLength; ++i) {
            tagRGBQUAD const& c = page.palette[i];
            if (c.rgbRed != i || c.rgbGreen != i || c.rgbBlue != i) {
                grey = false;
                break;
            }
        }
        m_photometric = grey ? 1 : 3;
        if (!grey) m_colorMapLength = static_cast<uint16_t>(6 * page.paletteLength);
        break;
    }
    default:
        m_photometric = 2;
        m_samplesPerPixel = 3;
        m_is24Bit = 1;
        m_bitsPerSampleLength = 6;
        break;
    }
    page.photometric = m_photometric;
    page.directColor = (page.bitsPerPixel / m_samplesPerPixel >= 8 && m_photometric == 2) ? 1 : 0;
    return 0;
}

bool CTiff::SetTIFFTag(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    if (m_entryCount >= kMaxEntries) return false;
    m_directory[m_entryCount++] = STIFFDirEntry{tag, type, count, value};
    return true;
}

// Makes the entries in ascending tag order; run once to count them and once with the offsets.
void CTiff::BuildEntries(uint32_t compression) {
    SImgHeader const& page = m_page;
    m_entryCount = 0;
    SetTIFFTag(kTagNewSubfileType, kLong, 1, 0);
    SetTIFFTag(kTagImageWidth, kLong, 1, static_cast<uint32_t>(page.width));
    SetTIFFTag(kTagImageLength, kLong, 1, static_cast<uint32_t>(page.height));
    SetTIFFTag(kTagBitsPerSample, kShort, m_samplesPerPixel, m_is24Bit ? m_bitsPerSampleOffset : page.bitsPerPixel);
    SetTIFFTag(kTagCompression, kShort, 1, compression);
    SetTIFFTag(kTagPhotometric, kShort, 1, static_cast<uint16_t>(m_photometric));
    SetTIFFTag(kTagStripOffsets, kLong, 1, m_stripOffset);
    SetTIFFTag(kTagSamplesPerPixel, kShort, 1, m_samplesPerPixel);
    SetTIFFTag(kTagRowsPerStrip, kLong, 1, static_cast<uint32_t>(page.height));
    SetTIFFTag(kTagStripByteCounts, kLong, 1, 0);
    SetTIFFTag(kTagXResolution, kRational, 1, m_xResolutionOffset);
    SetTIFFTag(kTagYResolution, kRational, 1, m_yResolutionOffset);
    SetTIFFTag(kTagPlanarConfig, kShort, 1, 1);
    if (m_t4Options) SetTIFFTag(kTagT4Options, kLong, 1, m_t4Options);
    SetTIFFTag(kTagResolutionUnit, kShort, 1, 2);
    if (m_photometric == 3) SetTIFFTag(kTagColorMap, kShort, 3 * page.paletteLength, m_customEndOffset);
    for (int i = 0; i < m_customTagCount; ++i) {
        SCustomTag const& t = m_customTags[i];
        uint32_t value = t.valueOffset;
        if (t.count <= 4) {
            value = 0;
            BlockLock lock(t.block);
            if (lock.bytes()) {
                for (uint32_t b = 0; b < t.count; ++b) value |= static_cast<uint32_t>(lock.bytes()[b]) << (8 * b);
            }
        }
        SetTIFFTag(t.tag, t.type, t.count, value);
    }
    std::stable_sort(m_directory, m_directory + m_entryCount,
                     [](STIFFDirEntry const& a, STIFFDirEntry const& b) { return a.tag < b.tag; });
}

void CTiff::CalEntryOffset() {
    uint32_t offset = m_base + 2 + 12 * m_entryCount + 4;
    if (m_is24Bit) {
        m_bitsPerSampleOffset = offset;
        offset += 6;
    }
    m_xResolutionOffset = offset;
    offset += 8;
    m_yResolutionOffset = offset;
    offset += 8;
    for (int i = 0; i < m_customTagCount; ++i) {
        SCustomTag& t = m_customTags[i];
        if (t.count > 4) {
            t.valueOffset = offset;
            offset += t.count;
        } else {
            t.valueOffset = 0;
        }
    }
    m_customEndOffset = offset;
}

int CTiff::WriteTiffDirEntry() {
    size_t const size = 2 + 12 * static_cast<size_t>(m_entryCount) + 4;
    uint8_t bytes[2 + 12 * kMaxEntries + 4] = {};
    PutLE16(bytes, m_entryCount);
    for (int i = 0; i < m_entryCount; ++i) {
        STIFFDirEntry const& e = m_directory[i];
        uint8_t* p = bytes + 2 + 12 * i;
        PutLE16(p, e.tag);
        PutLE16(p + 2, e.type);
        PutLE32(p + 4, e.count);
        if (e.type == kShort && e.count == 1) {
            PutLE16(p + 8, e.value);
        } else {
            PutLE32(p + 8, e.value);
        }
    }
    if (!WriteMemory(bytes, static_cast<unsigned>(size))) return -9;
    m_directoryChunk = m_chunkTail;
    return 0;
}

int CTiff::WriteEntryOffset() {
    if (m_is24Bit) {
        uint8_t bps[6];
        PutLE16(bps, 8);
        PutLE16(bps + 2, 8);
        PutLE16(bps + 4, 8);
        if (!WriteMemory(bps, 6)) return -9;
    }
    uint8_t res[16];
    PutLE32(res, static_cast<uint32_t>(m_page.xDpi));
    PutLE32(res + 4, 1);
    PutLE32(res + 8, static_cast<uint32_t>(m_page.yDpi));
    PutLE32(res + 12, 1);
    if (!WriteMemory(res, 16)) return -9;
    for (int i = 0; i < m_customTagCount; ++i) {
        SCustomTag const& t = m_customTags[i];
        if (t.count <= 4) continue;
        BlockLock lock(t.block);
        if (!lock.bytes() || GlobalSize(t.block) < t.count || !WriteMemory(lock.bytes(), t.count)) return -9;
    }
    if (m_photometric == 3) {
        uint32_t const n = m_page.paletteLength;
        uint8_t map[6 * 256];
        for (uint32_t i = 0; i < n; ++i) {
            tagRGBQUAD const& c = m_page.palette[i];
            PutLE16(map + 2 * i, c.rgbRed * 257u);
            PutLE16(map + 2 * (n + i), c.rgbGreen * 257u);
            PutLE16(map + 2 * (2 * n + i), c.rgbBlue * 257u);
        }
        if (!WriteMemory(map, 6 * n)) return -9;
    }
    return 0;
}

template <class Coder>
int CTiff::EncodeRows(Coder& coder, int (Coder::*encode)(unsigned char*), int (Coder::*finish)(), unsigned rowBytes,
                      bool swapRgb) {
    size_t const stride = static_cast<size_t>(m_page.stride);
    int const rows = m_page.height;
    bool const invert = m_invertRows != 0;
    // A row that must change on its way (inverted or with red and blue swapped) goes through a
    // scratch row; the caller's block is never changed.
    uint8_t* scratch = nullptr;
    if (swapRgb || invert) {
        scratch = static_cast<uint8_t*>(std::malloc(stride ? stride : 1));
        if (!scratch) return -7;
    }
    int rc = 0;
    for (int y = 0; y < rows && rc == 0; ++y) {
        // The strip runs from the top of the picture: the last stored row of a bottom-up DIB.
        size_t const stored = m_topDownRows ? static_cast<size_t>(y) : static_cast<size_t>(rows - 1 - y);
        uint8_t* row = m_page.data + stored * stride;
        if (invert) {
            for (size_t i = 0; i < stride; ++i) scratch[i] = static_cast<uint8_t>(~row[i]);
            row = scratch;
        }
        if (swapRgb) {
            std::memcpy(scratch, row, stride);
            for (size_t x = 0; x + 2 < rowBytes; x += 3) std::swap(scratch[x], scratch[x + 2]);
            row = scratch;
        }
        if (encode) {
            rc = (coder.*encode)(row);
        } else if (!WriteMemory(row, rowBytes)) {
            rc = -7;
        }
    }
    if (rc == 0 && finish) rc = (coder.*finish)();
    std::free(scratch);
    return rc;
}

namespace {
// Stands in for a coder when rows are written as they are.
struct PlainRows {};
}  // namespace

int CTiff::WriteTIFF1BitData(unsigned rowBytes) {
    switch (m_page.compression) {
    case 1: {
        PlainRows plain;
        return EncodeRows<PlainRows>(plain, nullptr, nullptr, rowBytes, false);
    }
    case 2:
    case 3:
    case 4: {
        CTIFFFax fax(this);
        int rc = m_page.compression == 2   ? fax.InitRLE(m_page, rowBytes)
                 : m_page.compression == 3 ? fax.InitFax3(m_page, rowBytes)
                                           : fax.InitFax4(m_page, rowBytes);
        if (rc) return rc;
        if (m_page.compression == 2) return EncodeRows(fax, &CTIFFFax::RLEEncode, &CTIFFFax::RLEPostEncode, rowBytes, false);
        if (m_page.compression == 3) return EncodeRows(fax, &CTIFFFax::Fax3Encode, &CTIFFFax::Fax3PostEncode, rowBytes, false);
        return EncodeRows(fax, &CTIFFFax::Fax4Encode, &CTIFFFax::Fax4PostEncode, rowBytes, false);
    }
    default:
        return WriteTIFF4And8BitData(rowBytes);
    }
}

int CTiff::WriteTIFF4And8BitData(unsigned rowBytes) {
    bool const swap = m_page.bitsPerPixel == 24;
    switch (m_page.compression) {
    case 1: {
        PlainRows plain;
        return EncodeRows<PlainRows>(plain, nullptr, nullptr, rowBytes, swap);
    }
    case 5: {
        CTIFFLzw lzw;
        int const rc = lzw.InitLZWEncode(m_page, rowBytes, this);
        if (rc) return rc;
        return EncodeRows(lzw, &CTIFFLzw::LZWEncode, &CTIFFLzw::LZWPostEncode, rowBytes, swap);
    }
    case 32773: {
        CTIFFPackBits packBits(this);
        int const rc = packBits.InitPackBits(m_page, rowBytes);
        if (rc) return rc;
        return EncodeRows(packBits, &CTIFFPackBits::PackBitsEncode, &CTIFFPackBits::PackBitsPostEncode, rowBytes, swap);
    }
    default:
        return -13;
    }
}

int CTiff::WriteTIFF24BitData(unsigned rowBytes) { return WriteTIFF4And8BitData(rowBytes); }

int CTiff::WriteData() {
    unsigned const rowBytes = static_cast<unsigned>((static_cast<uint64_t>(m_page.width) * m_page.bitsPerPixel + 7) / 8);
    switch (m_page.bitsPerPixel) {
    case 1:
        return WriteTIFF1BitData(rowBytes);
    case 4:
    case 8:
        return WriteTIFF4And8BitData(rowBytes);
    case 24:
        return WriteTIFF24BitData(rowBytes);
    default:
        return -13;
    }
}

int CTiff::SaveTiffMemory(void* dib, signed char newFile, int compression) {
    // raw mode serves one page, whether it is written or not
    struct RawForOnePage {
        uint8_t& flag;
        ~RawForOnePage() { flag = 0; }
    } const rawForOnePage{m_raw};
    ResetRowTransforms();  // nothing of a page that failed half way carries over
    if (!dib) return -6;
    if (GlobalFlags(dib) == 0x8000) return -7;
    unsigned long const blockSize = GlobalSize(dib);
    if (blockSize < 40) return -6;
    BlockLock lock(dib);
    uint8_t const* bytes = lock.bytes();
    if (!bytes) return -6;

    // The header is fixed up on a copy, so the caller's block is never changed.
    tagBITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof(header));
    int const depth = header.biBitCount;
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24) return -13;
    if (header.biWidth <= 0 || header.biHeight == 0) return -7;
    uint32_t code = static_cast<uint32_t>(compression);
    if (compression == 0) code = depth == 1 ? 4 : 5;
    bool const general = code == 1 || code == 5 || code == 32773;
    bool const fax = code == 2 || code == 3 || code == 4;
    if (!(general || (fax && depth == 1))) return -13;

    FixBitmapInfo(header, blockSize);
    m_dibSize = static_cast<uint32_t>(blockSize);
    int rc = InitImgHeaderInfo(bytes, blockSize, header);
    if (rc) return rc;
    m_page.compression = code;

    bool const newTiff = newFile || (m_base == 0 && m_linkPosition == 0);
    if (newTiff) {
        uint8_t head[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        m_base = 8;
        if (!WriteMemory(head, 8)) return -9;
    } else if (m_leadingFill) {
        uint8_t const zeros[4] = {};
        if (!WriteMemory(zeros, m_leadingFill)) return -7;
    }

    if ((rc = PrepareDirEntry()) != 0) return rc;
    BuildEntries(code);
    CalEntryOffset();
    m_stripOffset = 0;
    BuildEntries(code);
    m_directoryOffset = m_base;
    if ((rc = WriteTiffDirEntry()) != 0) return rc;
    if ((rc = WriteEntryOffset()) != 0) return rc;

    // The fill is counted from the page's directory, so that the strip starts at an even offset
    // also behind the zero bytes that line up a directory appended to a file.
    uint32_t const valuesEnd = m_customEndOffset + (m_photometric == 3 ? 6 * m_page.paletteLength : 0);
    unsigned const fill = (valuesEnd - m_base) & 3;
    if (fill) {
        uint8_t const zeros[4] = {};
        if (!WriteMemory(zeros, fill)) return -7;
    }
    m_stripOffset = valuesEnd + fill;
    unsigned const before = m_chunkBytes;
    if (m_raw) {
        if (!WriteMemory(m_page.data, m_page.dataLength)) return -7;
    } else if ((rc = WriteData()) != 0) {
        return rc;
    }
    unsigned const stripBytes = m_chunkBytes - before;

    // Both strip values go into the directory already in the list.
    for (int i = 0; i < m_entryCount; ++i) {
        uint8_t* p = m_directoryChunk->data + 2 + 12 * i;
        if (m_directory[i].tag == kTagStripOffsets) PutLE32(p + 8, m_stripOffset);
        if (m_directory[i].tag == kTagStripByteCounts) PutLE32(p + 8, stripBytes);
    }
    m_lastPage = m_page;
    m_lastPage.dataOffset = static_cast<int32_t>(m_stripOffset);
    m_lastPage.data = nullptr;
    ResetRowTransforms();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Files

bool CTiff::RemoveFileReadOnlyAttribute(char const* path) const {
    if (GetFileAttributes(path) == INVALID_FILE_ATTRIBUTES) return true;
    return SetFileAttributes(path, 0x80) != 0;
}

int CTiff::GetLastIFDOffsetPos(FILE* file, uint32_t& fileSize) {
    uint8_t head[8];
    if (!ReadFileAt(file, 0, head, 8)) return -8;
    // Only a classic little-endian TIFF is walked; "MM", BigTIFF (43) and others stay as they are.
    if (head[0] != 'I' || head[1] != 'I' || GetLE16(head + 2) != 42) return -8;
    uint64_t const size = fileSize;
    uint32_t offset = GetLE32(head + 4);
    uint32_t link = 4;
    std::unordered_set<uint32_t> visited;
    while (offset != 0) {
        if (!visited.insert(offset).second) return -8;
        uint8_t countBytes[2];
        if (offset + uint64_t{2} > size || !ReadFileAt(file, offset, countBytes, 2)) return -8;
        uint64_t const nextPos = offset + 2 + 12 * uint64_t{GetLE16(countBytes)};
        uint8_t next[4];
        if (nextPos + 4 > size || !ReadFileAt(file, nextPos, next, 4)) return -8;
        link = static_cast<uint32_t>(nextPos);
        offset = GetLE32(next);
    }
    m_linkPosition = link;
    m_leadingFill = fileSize & 3;
    if (static_cast<uint64_t>(fileSize) + m_leadingFill > 0xFFFFFFF0ull) return -8;
    m_base = fileSize + m_leadingFill;
    return 0;
}

namespace {

// Writes the bytes to a new file beside path and renames it over path, so that what was at
// path stays whole until the new page is.
int ReplaceFile(char const* path, CTiff const& tiff) {
    CAtomicFile file;
    if (!file.Create(path, ".tmp")) return -2;
    // Chunk by chunk: a copy of the whole file in one block would double what the page takes.
    bool const ok = tiff.WriteChunks(file.Stream());
    return ok && file.Commit() ? 0 : -5;
}

}  // namespace

int CTiff::SaveBMPAsTIFF(char const* path, void* dib, signed char newFile, int compression) {
    if (!path) return -1;
    if (!RemoveFileReadOnlyAttribute(path)) return -5;
    if (newFile) {
        Init();
    } else {
        InitForMultiPage();
    }

    FILE* file = nullptr;
    uint32_t fileSize = 0;
    if (!newFile && GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES) {
        file = CreateFile(path, GENERIC_READ | GENERIC_WRITE, 1, nullptr, OPEN_EXISTING, 0x80, nullptr);
        if (!file) return -2;
        unsigned high = 0;
        fileSize = GetFileSize(file, &high);
        // a size that cannot be had, or one past what 32-bit offsets reach, cannot take a page
        if (fileSize == INVALID_FILE_SIZE || high != 0) {
            CloseHandle(file);
            return -8;
        }
        if (fileSize == 0) {
            CloseHandle(file);
            file = nullptr;
        }
    }

    if (!file) {
        // A new file: the page is made whole first, then it replaces whatever was there.
        m_base = 0;
        m_linkPosition = 0;
        int rc = SaveTiffMemory(dib, 1, compression);
        if (rc == 0) rc = ReplaceFile(path, *this);
        ReleaseMemBlock();
        return rc;
    }

    int rc = GetLastIFDOffsetPos(file, fileSize);
    if (rc == 0) rc = SaveTiffMemory(dib, 0, compression);
    if (rc == 0) {
        SetFilePointer(file, 0, nullptr, FILE_END);
        for (SChunk const* c = m_chunkHead; c && rc == 0; c = c->next) {
            if (c->length && !WriteFile(file, c->data, c->length, nullptr, nullptr)) rc = -5;
        }
        if (rc == 0) {
            uint8_t link[4];
            PutLE32(link, m_base);
            SetFilePointer(file, static_cast<int>(m_linkPosition), nullptr, 0);
            if (!WriteFile(file, link, 4, nullptr, nullptr)) rc = -9;
        }
        if (std::fflush(file) != 0 && rc == 0) rc = -5;
        // A failed append leaves the file as long as it was.
        if (rc != 0 && ::ftruncate(::fileno(file), static_cast<off_t>(fileSize)) != 0) rc = -5;
    }
    ReleaseMemBlock();
    CloseHandle(file);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Memory

int CTiff::SaveBMPAsTIFFInMemory(void* dib, unsigned* size, int compression) {
    if (!size) return -6;
    Init();
    m_base = 0;
    m_linkPosition = 0;
    int rc = SaveTiffMemory(dib, 1, compression);
    if (rc) {
        ReleaseMemBlock();
        return rc;
    }
    uint64_t const total = static_cast<uint64_t>(m_chunkBytes) + (m_chunkBytes & 3);
    void* block = total <= 0xFFFFFFFFull ? GlobalAlloc(GMEM_ZEROINIT_FLAG, total) : nullptr;
    uint8_t* dst = block ? static_cast<uint8_t*>(GlobalLock(block)) : nullptr;
    if (!dst) {
        if (block) GlobalFree(block);
        ReleaseMemBlock();
        return -7;
    }
    CopyChunks(dst);
    GlobalUnlock(block);
    m_tiffBlock = block;
    m_tiffLength = static_cast<uint32_t>(total);
    m_directoryOffset = 8;
    m_lastEntryCount = m_entryCount;
    *size = m_tiffLength;
    ReleaseMemBlock();
    return 0;
}

int CTiff::AddBMPToMultiTIFFInMemory(void* dib, unsigned* size, int compression) {
    if (!size) return -6;
    if (!m_tiffBlock) return -12;
    uint32_t const oldLength = m_tiffLength;
    uint32_t const savedDirectory = m_directoryOffset;
    uint16_t const savedCount = m_lastEntryCount;
    uint64_t const link = savedDirectory + 2 + 12 * uint64_t{savedCount};
    if (link + 4 > oldLength) return -12;
    InitForMultiPage();
    m_linkPosition = static_cast<uint32_t>(link);
    m_base = oldLength;
    m_leadingFill = 0;
    int rc = SaveTiffMemory(dib, 0, compression);
    if (rc) {
        ReleaseMemBlock();
        m_directoryOffset = savedDirectory;
        m_lastEntryCount = savedCount;
        return rc;
    }
    uint64_t const total = oldLength + static_cast<uint64_t>(m_chunkBytes) + (m_chunkBytes & 3);
    void* block = total <= 0xFFFFFFFFull ? GlobalAlloc(GMEM_ZEROINIT_FLAG, total) : nullptr;
    uint8_t* dst = block ? static_cast<uint8_t*>(GlobalLock(block)) : nullptr;
    uint8_t* src = static_cast<uint8_t*>(GlobalLock(m_tiffBlock));
    if (!dst || !src) {
        if (src) GlobalUnlock(m_tiffBlock);
        if (block) GlobalFree(block);
        ReleaseMemBlock();
        m_directoryOffset = savedDirectory;
        m_lastEntryCount = savedCount;
        return -7;
    }
    std::memcpy(dst, src, oldLength);
    GlobalUnlock(m_tiffBlock);
    CopyChunks(dst + oldLength);
    PutLE32(dst + link, oldLength);
    GlobalUnlock(block);
    GlobalFree(m_tiffBlock);
    m_tiffBlock = block;
    m_tiffLength = static_cast<uint32_t>(total);
    m_directoryOffset = oldLength;
    m_lastEntryCount = m_entryCount;
    *size = m_tiffLength;
    ReleaseMemBlock();
    return 0;
}
