// The TIFF reader: the pages of a file, of bytes or of a block become bottom-up DIBs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "ImageEditor/Dib.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "TIFFLib/TIFFFax.h"
#include "TIFFLib/TIFFLzw.h"
#include "TIFFLib/TIFFPackBits.h"
#include "TIFFLib/Tiff.h"
#include "TIFFLib/TiffFormat.h"

namespace {

using namespace tiffformat;

// A decoded page may not grow beyond this plus a generous multiple of its coded bytes, so a
// small hostile file cannot make the reader ask for gigabytes.
constexpr uint64_t kPageFloor = 64ull << 20;
constexpr uint64_t kExpansion = 4096;

}  // namespace

struct CTiff::SPageInfo {
    uint32_t width = 0;
    uint32_t length = 0;
    uint32_t bitsPerSample = 1;
    uint32_t compression = 1;
    uint32_t photometric = 0;
    uint32_t fillOrder = 1;
    uint32_t samplesPerPixel = 1;
    uint32_t rowsPerStrip = 0;
    uint32_t planar = 1;
    uint32_t resolutionUnit = 2;
    uint32_t predictor = 1;
    uint32_t t4Options = 0;
    int outDepth = 8;
    uint32_t paletteEntries = 0;
    uint64_t fileRowBytes = 0;
    void* dib = nullptr;
    uint8_t* pixels = nullptr;
    uint64_t stride = 0;
};

// ---------------------------------------------------------------------------------------------
// Bytes

uint16_t CTiff::Swap16(uint16_t v) const { return m_swap ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v; }
uint32_t CTiff::Swap32(uint32_t v) const { return m_swap ? __builtin_bswap32(v) : v; }

bool CTiff::CusSetFilePointer(uint64_t offset) const {
    if (m_file) {
        if (offset > 0x7FFFFFFF) return false;
        return SetFilePointer(m_file, static_cast<int>(offset), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
    }
    if (offset > m_srcTotal) return false;
    m_srcPos = m_srcBase + offset;
    m_srcRemaining = m_srcTotal - offset;
    return true;
}

// A file may end early (the rest of the target stays zero); bytes in memory must all be there.
bool CTiff::CusReadFile(void* buffer, unsigned count) const {
    if (m_file) {
        unsigned got = 0;
        return ReadFile(m_file, buffer, count, &got, nullptr) != 0;
    }
    if (count > m_srcRemaining) return false;
    std::memcpy(buffer, m_srcPos, count);
    m_srcPos += count;
    m_srcRemaining -= count;
    return true;
}

bool CTiff::ReadAt(uint64_t offset, void* buffer, unsigned count) const {
    return CusSetFilePointer(offset) && CusReadFile(buffer, count);
}

// ---------------------------------------------------------------------------------------------
// Calls

void CTiff::ReleaseDibList() {
    m_dibs.clear();  // the DIBs themselves belong to whoever took them
    m_dibCount = 0;
}

void CTiff::ReleaseSMemBlockStruct() {
    std::free(m_stripOffsets);
    std::free(m_stripCounts);
    m_stripOffsets = m_stripCounts = nullptr;
    m_stripCount = 0;
}

void* CTiff::GetBMPMemoryHandle(unsigned* size, int index) const {
    if (!size || index < 0 || index >= static_cast<int>(m_dibs.size())) return nullptr;
    *size = m_dibs[static_cast<size_t>(index)].size;
    return m_dibs[static_cast<size_t>(index)].block;
}

void CTiff::AddBMP(void* block) {
    m_dibs.push_back(SDib{block, static_cast<unsigned>(GlobalSize(block)), m_dibCount++});
}

int CTiff::DecodeTIFF(char const* path, int page) {
    if (!path) return -1;
    ReleaseDibList();
    m_srcBase = m_srcPos = nullptr;
    m_srcTotal = m_srcRemaining = 0;
    m_file = CreateFile(path, GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0x80, nullptr);
    if (!m_file) return -3;
    unsigned high = 0;
    unsigned const low = GetFileSize(m_file, &high);
    m_fileSize = low == INVALID_FILE_SIZE && high == 0 ? 0 : (uint64_t{high} << 32) | low;
    int const rc = DecodeTIFF(page);
    CloseHandle(m_file);
    m_file = nullptr;
    return rc;
}

int CTiff::DecodeTIFF(unsigned size, unsigned char const* data, int page) {
    if (!data) return -1;
    ReleaseDibList();
    m_file = nullptr;
    m_srcBase = m_srcPos = data;
    m_srcTotal = m_srcRemaining = size;
    m_fileSize = size;
    int const rc = DecodeTIFF(page);
    m_srcBase = m_srcPos = nullptr;
    return rc;
}

int CTiff::DecodeTIFF(void* block, int page) {
    if (!block) return -1;
    if (GlobalFlags(block) == 0x8000) return -7;
    unsigned long const size = GlobalSize(block);
    auto* bytes = static_cast<unsigned char const*>(GlobalLock(block));
    if (!bytes) return -7;
    int const rc = DecodeTIFF(static_cast<unsigned>(std::min<unsigned long>(size, 0xFFFFFFFFul)), bytes, page);
    GlobalUnlock(block);
    return rc;
}

int CTiff::IsValidPage(std::vector<uint32_t>& offsets) {
    uint8_t head[8] = {};
    if (!ReadAt(0, head, 8)) return -13;
    if (!((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) return -13;
    m_swap = head[0] == 'M' ? 1 : 0;
    uint32_t first;
    std::memcpy(&first, head + 4, 4);
    uint32_t offset = Swap32(first);
    std::unordered_set<uint32_t> visited;
    while (offset != 0 && visited.insert(offset).second) {
        uint16_t count = 0;
        if (!ReadAt(offset, &count, 2)) return -8;
        count = Swap16(count);
        uint32_t next = 0;
        if (!ReadAt(offset + 2 + 12 * uint64_t{count}, &next, 4)) return -8;
        offsets.push_back(offset);
        offset = Swap32(next);
        // each directory takes at least six bytes, so a longer chain cannot be real
        if (offsets.size() > m_fileSize / 6 + 1) break;
    }
    return 0;
}

int CTiff::DecodeTIFF(int page) {
    std::vector<uint32_t> offsets;
    int rc = IsValidPage(offsets);
    if (rc) return rc;
    int const total = static_cast<int>(offsets.size());
    if (page >= 0) {
        if (page >= total) return -8;
        m_directoryOffset = offsets[static_cast<size_t>(page)];
        rc = DecodeTIFF();
        SPageProgress progress{total, 0, rc, {}};
        m_PageEvent(&progress, 0u);
        if (rc != 0) {
            for (SDib const& d : m_dibs) GlobalFree(d.block);
            ReleaseDibList();
        }
        ReleaseSMemBlockStruct();
        return rc;
    }
    int first = 0;
    for (int i = 0; i < total; ++i) {
        m_directoryOffset = offsets[static_cast<size_t>(i)];
        int const pageRc = DecodeTIFF();
        for (SDib const& d : m_dibs) m_PageEvent(d.block, d.size);
        ReleaseDibList();
        SPageProgress progress{total, i, pageRc, {}};
        m_PageEvent(&progress, 0u);
        if (pageRc != 0 && first == 0) first = pageRc;
    }
    ReleaseSMemBlockStruct();
    return first;
}

// ---------------------------------------------------------------------------------------------
// Directory

void CTiff::SwapDirectoryForRead(uint8_t const* raw) {
    for (int i = 0; i < m_entryCount; ++i) {
        uint8_t const* p = raw + 12 * i;
        STIFFDirEntry& e = m_directory[i];
        uint16_t v16;
        uint32_t v32;
        std::memcpy(&v16, p, 2);
        e.tag = Swap16(v16);
        std::memcpy(&v16, p + 2, 2);
        e.type = Swap16(v16);
        std::memcpy(&v32, p + 4, 4);
        e.count = Swap32(v32);
        std::memcpy(m_dirRaw[i], p + 8, 4);
        unsigned const size = TypeSize(e.type);
        bool const inline_ = size != 0 && uint64_t{size} * e.count <= 4;
        // A value that fits stands in the first bytes of the field; read its first element.
        if (inline_ && size == 1) {
            e.value = p[8];
        } else if (inline_ && size == 2) {
            std::memcpy(&v16, p + 8, 2);
            e.value = Swap16(v16);
        } else {
            std::memcpy(&v32, p + 8, 4);
            e.value = Swap32(v32);
        }
    }
}

CTiff::STIFFDirEntry const* CTiff::FindEntry(uint16_t tag) const {
    for (int i = 0; i < m_entryCount; ++i) {
        if (m_directory[i].tag == tag) return &m_directory[i];
    }
    return nullptr;
}

uint32_t CTiff::EntryValue(uint16_t tag, uint32_t absent) const {
    STIFFDirEntry const* e = FindEntry(tag);
    return e && e->count > 0 ? e->value : absent;
}

bool CTiff::TiffIsTiled() const {
    return EntryValue(kTagTileWidth, 0) != 0 && EntryValue(kTagTileLength, 0) != 0;
}

int CTiff::ReadDirEntry(uint32_t offset) {
    std::memset(m_directory, 0, sizeof(m_directory));
    std::memset(m_dirRaw, 0, sizeof(m_dirRaw));
    m_entryCount = 0;
    if (offset == 0) return 0;
    uint16_t count = 0;
    if (!ReadAt(offset, &count, 2)) return -8;
    count = Swap16(count);
    if (count < 1 || count > kMaxEntries) return -8;
    uint8_t raw[12 * kMaxEntries] = {};
    if (!CusReadFile(raw, 12u * count)) return -8;
    m_entryCount = count;
    SwapDirectoryForRead(raw);
    if (TiffIsTiled()) return -8;
    // BitsPerSample with values beyond the entry: the first of them, at the offset.
    for (int i = 0; i < m_entryCount; ++i) {
        STIFFDirEntry& e = m_directory[i];
        if (e.tag != kTagBitsPerSample || e.type != kShort || e.count <= 2) continue;
        uint16_t first = 0;
        if (!ReadAt(e.value, &first, 2)) return -8;
        e.value = Swap16(first);
    }
    return 0;
}

void CTiff::UpdatePhotoInter() {
    for (int i = 0; i < m_entryCount; ++i) {
        if (m_directory[i].tag == kTagPhotometric) m_directory[i].value = 1;
    }
}

// Reads count elements of a SHORT or LONG array, from the entry itself when they fit there.
int CTiff::ReadArray(STIFFDirEntry const& entry, uint32_t count, uint32_t* out) {
    unsigned const size = entry.type == kShort ? 2 : entry.type == kLong ? 4 : 0;
    if (size == 0 || entry.count < count) return -8;
    uint64_t const bytes = uint64_t{size} * count;
    int index = static_cast<int>(&entry - m_directory);
    uint8_t const* src;
    std::vector<uint8_t> table;
    if (uint64_t{size} * entry.count <= 4) {
        src = m_dirRaw[index];
    } else {
        if (bytes > m_fileSize || entry.value + bytes > m_fileSize) return -8;
        table.resize(static_cast<size_t>(bytes));
        if (!ReadAt(entry.value, table.data(), static_cast<unsigned>(bytes))) return -8;
        src = table.data();
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (size == 2) {
            uint16_t v;
            std::memcpy(&v, src + 2 * i, 2);
            out[i] = Swap16(v);
        } else {
            uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            out[i] = Swap32(v);
        }
    }
    return 0;
}

int CTiff::ReadStripInfo(SPageInfo& info) {
    ReleaseSMemBlockStruct();
    uint64_t const strips = (uint64_t{info.length} + info.rowsPerStrip - 1) / info.rowsPerStrip;
    STIFFDirEntry const* offsets = FindEntry(kTagStripOffsets);
    STIFFDirEntry const* counts = FindEntry(kTagStripByteCounts);
    if (!offsets || !counts || strips == 0) return -8;
    // Both tables must hold every strip and lie inside the source.
    if (strips > offsets->count || strips > counts->count || strips * 4 > m_fileSize + 8) return -8;
    m_stripOffsets = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(strips) * 4));
    m_stripCounts = static_cast<uint32_t*>(std::malloc(static_cast<size_t>(strips) * 4));
    if (!m_stripOffsets || !m_stripCounts) {
        ReleaseSMemBlockStruct();
        return -7;
    }
    m_stripCount = static_cast<uint32_t>(strips);
    int rc = ReadArray(*offsets, m_stripCount, m_stripOffsets);
    if (rc == 0) rc = ReadArray(*counts, m_stripCount, m_stripCounts);
    if (rc) ReleaseSMemBlockStruct();
    return rc;
}

double CTiff::ReadResolution(uint16_t tag, SPageInfo const& info) const {
    STIFFDirEntry const* e = FindEntry(tag);
    double dpi = 0;
    if (e && e->type == kRational && e->count >= 1) {
        uint32_t pair[2] = {};
        if (ReadAt(e->value, pair, 8)) {
            uint32_t const num = Swap32(pair[0]);
            uint32_t const den = Swap32(pair[1]);
            dpi = den == 0 ? num : num / den;
        }
    } else if (e && e->count >= 1 && (e->type == kShort || e->type == kLong)) {
        dpi = e->value;
    }
    if (info.resolutionUnit == 1) return 0;  // no absolute unit: no resolution
    if (info.resolutionUnit == 3) dpi *= 2.54;
    if (dpi < 1 || (m_dpiFloor && dpi < 11)) dpi = 96;
    return dpi;
}

double CTiff::GetXResolution(SPageInfo const& info) const { return ReadResolution(kTagXResolution, info); }
double CTiff::GetYResolution(SPageInfo const& info) const { return ReadResolution(kTagYResolution, info); }

void CTiff::SetPalette(SPageInfo const& info, tagRGBQUAD* palette) {
    uint32_t const n = info.paletteEntries;
    std::memset(palette, 0, 4 * static_cast<size_t>(n));
    if (info.photometric <= 1 && info.outDepth == 1) {
        uint8_t const first = info.photometric == 0 ? 255 : 0;
        palette[0] = tagRGBQUAD{first, first, first, 0};
        palette[1] = tagRGBQUAD{static_cast<uint8_t>(255 - first), static_cast<uint8_t>(255 - first),
                                static_cast<uint8_t>(255 - first), 0};
        return;
    }
    if (info.photometric <= 1) {
        unsigned const step = 255 / (n - 1);
        for (uint32_t i = 0; i < n; ++i) {
            unsigned const v = info.photometric == 1 ? i * step : 255 - i * step;
            palette[i] = tagRGBQUAD{static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), 0};
        }
        return;
    }
    if (info.photometric != 3) return;
    STIFFDirEntry const* map = FindEntry(kTagColorMap);
    uint64_t const entries = uint64_t{1} << info.bitsPerSample;
    if (!map || map->type != kShort || map->count < 3 * entries) return;
    uint64_t const bytes = 6 * entries;
    if (map->value + bytes > m_fileSize) return;
    std::vector<uint16_t> values(static_cast<size_t>(3 * entries));
    if (!ReadAt(map->value, values.data(), static_cast<unsigned>(bytes))) return;
    bool wide = false;
    for (uint16_t& v : values) {
        v = Swap16(v);
        if (v > 255) wide = true;
    }
    auto component = [wide](uint16_t v) { return static_cast<uint8_t>(wide ? v / 257 : v); };
    for (uint64_t i = 0; i < entries && i < n; ++i) {
        palette[i].rgbRed = component(values[i]);
        palette[i].rgbGreen = component(values[entries + i]);
        palette[i].rgbBlue = component(values[2 * entries + i]);
        palette[i].rgbReserved = 0;
    }
}

int CTiff::CreateBMP(SPageInfo& info) {
    if (info.width == 0 || info.length == 0) return -7;
    if (info.width > 0x7FFFFFFF || info.length > 0x7FFFFFFF) return -7;
    tagBITMAPINFOHEADER probe{};
    probe.biWidth = static_cast<int32_t>(info.width);
    probe.biHeight = static_cast<int32_t>(info.length);
    probe.biBitCount = static_cast<uint16_t>(info.outDepth);
    probe.biClrUsed = info.paletteEntries;
    int64_t const size = DibSize(probe);
    uint64_t coded = 0;
    for (uint32_t i = 0; i < m_stripCount; ++i) coded += m_stripCounts[i];
    coded = std::min<uint64_t>(coded, m_fileSize);
    uint64_t const bound = kPageFloor + kExpansion * coded;
    if (size < 0 || size > DIB_MAX_SIZE || static_cast<uint64_t>(size) > bound) return -7;
    // the strips decode to the file's own rows first, which many samples a pixel make far
    // wider than the DIB's
    if (info.fileRowBytes > bound / info.length) return -7;
    double const xDpi = GetXResolution(info);
    double const yDpi = GetYResolution(info);
    // A resolution field holds up to 2^32 dots per inch, more than the DIB's 32-bit count of
    // pixels per metre: such a page keeps the largest count the header can hold.
    auto ppm = [](double dpi) {
        double const perMetre = dpi * 10000.0 / 254.0 + 0.5;
        return dpi <= 0 ? 0 : perMetre >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(perMetre);
    };
    void* dib = DibCreate(probe.biWidth, probe.biHeight, info.outDepth, ppm(xDpi), ppm(yDpi), info.paletteEntries);
    if (!dib) return -7;
    uint8_t* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    if (!bytes) {
        GlobalFree(dib);
        return -7;
    }
    SetPalette(info, DibPalette(bytes));
    info.dib = dib;
    info.pixels = DibPixels(bytes);
    info.stride = static_cast<uint64_t>(DibStride(info.width, info.outDepth));
    GlobalUnlock(dib);
    AddBMP(dib);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Strips

int CTiff::DecodeTIFF(SImgHeader& page, unsigned char* src, unsigned srcLength, unsigned char* dst, unsigned dstLength) {
    if (!src || !dst) return -6;
    unsigned const rowBytes = page.stride > 0 ? static_cast<unsigned>(page.stride) : 0;
    switch (page.compression) {
    case 1:
        if (srcLength != dstLength) return -13;
        std::memcpy(dst, src, dstLength);
        return 0;
    case 2:
    case 3:
    case 4: {
        CTIFFFax fax(nullptr);
        int rc = fax.InitFax3Decode(page, src, srcLength, rowBytes, static_cast<int>(m_fillOrder));
        if (rc == 0) rc = fax.Decode(dst, dstLength);
        return rc;
    }
    case 5: {
        CTIFFLzw lzw;
        int rc = lzw.InitLZWDecode(page, src, srcLength, rowBytes);
        if (rc == 0) rc = lzw.LZWDecode(dst, dstLength);
        return rc;
    }
    case 32773: {
        CTIFFPackBits packBits(nullptr);
        int rc = packBits.InitPackBitsDecode(page, src, srcLength, rowBytes);
        if (rc == 0) rc = packBits.PackBitsDecode(dst, dstLength);
        return rc;
    }
    default:
        return -10;
    }
}

namespace {

// Undoes horizontal differencing of one row.
void HorAcc8(uint8_t* row, uint64_t samples, unsigned stride) {
    for (uint64_t i = stride; i < samples; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - stride]);
}

void HorAcc16(uint8_t* row, uint64_t samples, unsigned stride, bool bigEndian) {
    auto get = [&](uint64_t i) -> unsigned {
        return bigEndian ? (row[2 * i] << 8) | row[2 * i + 1] : row[2 * i] | (row[2 * i + 1] << 8);
    };
    for (uint64_t i = stride; i < samples; ++i) {
        unsigned const v = (get(i) + get(i - stride)) & 0xFFFF;
        row[2 * i] = static_cast<uint8_t>(bigEndian ? v >> 8 : v);
        row[2 * i + 1] = static_cast<uint8_t>(bigEndian ? v : v >> 8);
    }
}

}  // namespace

int CTiff::DecodeStrips(SPageInfo& info) {
    bool const rgb = info.outDepth == 24;
    uint32_t const bps = info.bitsPerSample;
    uint64_t const samplesPerRow = uint64_t{info.width} * info.samplesPerPixel;
    uint64_t const fileRowBytes = info.fileRowBytes;
    uint64_t const maxStripRows = std::min<uint64_t>(info.rowsPerStrip, info.length);
    if (maxStripRows * fileRowBytes + 1024 > 0xFFFFFFFFull) return -7;
    std::vector<uint8_t> coded;
    std::vector<uint8_t> decoded;
    SImgHeader page{};
    page.width = static_cast<int32_t>(info.width);
    page.height = static_cast<int32_t>(info.length);
    page.bitsPerPixel = static_cast<uint16_t>(info.outDepth == 1 ? 1 : bps * info.samplesPerPixel);
    page.compression = info.compression;
    page.stride = static_cast<int32_t>(fileRowBytes);
    page.photometric = static_cast<int16_t>(info.photometric);
    m_fillOrder = info.fillOrder;

    int result = 0;
    uint32_t y = 0;
    for (uint32_t s = 0; s < m_stripCount && y < info.length; ++s) {
        uint32_t const rows = std::min<uint32_t>(info.rowsPerStrip, info.length - y);
        uint64_t const expected = uint64_t{rows} * fileRowBytes;
        uint32_t const count = m_stripCounts[s];
        if (count > m_fileSize) {
            result = -10;
            if (rgb) return result;
            y += rows;
            continue;
        }
        try {
            if (coded.size() < uint64_t{count} + 1024) coded.resize(uint64_t{count} + 1024);
            if (decoded.size() < expected + 1024) decoded.resize(static_cast<size_t>(expected + 1024));
        } catch (std::bad_alloc const&) {
            return -7;
        }
        std::fill(coded.begin(), coded.end(), 0);
        std::fill(decoded.begin(), decoded.end(), 0);
        if (!ReadAt(m_stripOffsets[s], coded.data(), count)) {
            return -10;
        }
        // The fax decoder reads either bit order itself; the other codings are defined on
        // bytes whose first bit is the highest, as libtiff turns them before decoding.
        bool const fax = info.compression >= 2 && info.compression <= 4;
        if (info.fillOrder == 2 && !fax) TIFFReverseBits(coded.data(), count);
        int rc = DecodeTIFF(page, coded.data(), count, decoded.data(), static_cast<unsigned>(expected));
        if (rgb ? rc != 0 : (rc != 0 && rc != -10)) return rc;
        result = rc;
        for (uint32_t r = 0; r < rows; ++r, ++y) {
            uint8_t* row = decoded.data() + r * fileRowBytes;
            if (info.predictor == 2 && bps == 8) HorAcc8(row, samplesPerRow, rgb && info.planar == 1 ? info.samplesPerPixel : 1);
            if (info.predictor == 2 && bps == 16) HorAcc16(row, samplesPerRow, rgb && info.planar == 1 ? info.samplesPerPixel : 1, m_swap != 0);
            uint8_t* out = info.pixels + (uint64_t{info.length} - 1 - y) * info.stride;
            unsigned const msb = m_swap ? 0 : 1;
            if (rgb) {
                unsigned const step = info.samplesPerPixel * (bps / 8);
                unsigned const sampleBytes = bps / 8;
                unsigned const high = sampleBytes == 2 ? msb : 0;
                for (uint32_t x = 0; x < info.width; ++x) {
                    uint8_t const* p = row + uint64_t{x} * step;
                    out[3 * x] = p[2 * sampleBytes + high];
                    out[3 * x + 1] = p[sampleBytes + high];
                    out[3 * x + 2] = p[high];
                }
            } else if (bps == 16) {
                for (uint32_t x = 0; x < info.width; ++x) out[x] = row[2 * uint64_t{x} + msb];
            } else if (info.outDepth == 4 && bps < 4) {
                // 1- and 2-bit samples widened to 4 bits; grey levels keep their place on the ramp
                unsigned const scale = info.photometric == 3 ? 1 : (bps == 2 ? 5 : 15);
                unsigned const perByte = 8 / bps;
                unsigned const mask = (1u << bps) - 1;
                std::memset(out, 0, static_cast<size_t>(info.stride));
                for (uint32_t x = 0; x < info.width; ++x) {
                    unsigned const shift = 8 - bps * (x % perByte + 1);
                    unsigned const v = ((row[x / perByte] >> shift) & mask) * scale;
                    out[x / 2] |= static_cast<uint8_t>(x % 2 ? v : v << 4);
                }
            } else {
                std::memcpy(out, row, static_cast<size_t>(std::min<uint64_t>(fileRowBytes, info.stride)));
            }
        }
    }
    return result;
}

int CTiff::DecodeTIFF() {
    int rc = ReadDirEntry(m_directoryOffset);
    if (rc) return rc;
    SPageInfo info;
    info.width = EntryValue(kTagImageWidth, 0);
    info.length = EntryValue(kTagImageLength, 0);
    info.bitsPerSample = EntryValue(kTagBitsPerSample, 1);
    info.compression = EntryValue(kTagCompression, 1);
    info.photometric = EntryValue(kTagPhotometric, 0);
    info.fillOrder = EntryValue(kTagFillOrder, 1);
    info.samplesPerPixel = EntryValue(kTagSamplesPerPixel, 1);
    info.rowsPerStrip = EntryValue(kTagRowsPerStrip, info.length);
    if (info.rowsPerStrip == 0 || info.rowsPerStrip > info.length) info.rowsPerStrip = info.length;
    info.planar = EntryValue(kTagPlanarConfig, 1);
    info.resolutionUnit = EntryValue(kTagResolutionUnit, 2);
    info.predictor = EntryValue(kTagPredictor, 1);
    info.t4Options = EntryValue(kTagT4Options, 0);
    if (info.width == 0 || info.length == 0) return -7;

    uint32_t const p = info.photometric;
    uint32_t const b = info.bitsPerSample;
    if (p == 2 && b >= 8) {
        info.outDepth = 24;
    } else if (p <= 1 && b == 1) {
        info.outDepth = 1;
    } else if (b == 4) {
        info.outDepth = 4;
    } else {
        info.outDepth = 8;
    }
    // Layouts that this reader cannot turn into a sound picture are refused.
    if (p > 3) return -13;
    if (info.outDepth == 24 && (info.samplesPerPixel < 3 || info.planar != 1 || (b != 8 && b != 16))) return -13;
    if (info.outDepth != 24 && b != 1 && b != 2 && b != 4 && b != 8 && !(b == 16 && p <= 1)) return -13;
    if (p == 2 && info.outDepth != 24) return -13;
    if (info.outDepth != 1 && b < 4) info.outDepth = 4;  // palette of 1 or 2 bits, grey of 2 bits
    if (info.compression == 3 && (info.t4Options & 1)) return -13;
    info.paletteEntries = info.outDepth == 24 ? 0 : 1u << info.outDepth;

    if (m_ignoreBlackWhite && info.outDepth == 1) {
        m_ignoreBlackWhite = 0;
        UpdatePhotoInter();
        info.photometric = 1;
    }
    uint64_t const rowBits = uint64_t{b} * info.width * info.samplesPerPixel;
    info.fileRowBytes = (rowBits + 7) / 8;

    rc = ReadStripInfo(info);
    if (rc) return rc;
    rc = CreateBMP(info);
    if (rc) return rc;
    // refused after the DIB is made: a decode of every page still hands the blank page on
    if (info.outDepth != 24 && info.samplesPerPixel != 1) return -13;
    if ((info.compression == 2 || info.compression == 3 || info.compression == 4) && info.outDepth != 1) return -13;
    rc = DecodeStrips(info);
    if (rc != 0 && info.outDepth == 24) {
        // an RGB page that stops early is handed on blank
        std::memset(info.pixels, 0, static_cast<size_t>(info.stride * info.length));
    }
    return rc;
}
