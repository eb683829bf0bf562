#include "MiniJPEG/MiniJpegDecoder.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "MiniJPEG/JpegDct.h"
#include "MiniJPEG/JpegKernelsAvx2.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

using minijpeg::Float4;

namespace {

constexpr int kOk = 0;
constexpr int kNoMemory = 1;
constexpr int kUnreadable = 2;
// Inside the header reader only: the data or the image ended before another scan.
constexpr int kNoScan = 3;
constexpr uint64_t kFrameFloor = 64ull << 20;
constexpr uint64_t kExpansion = 4096;

constexpr unsigned kFastBits = 9;
constexpr unsigned kValueBits = 10;
// Marks of the look-up of a code and its value: the end of the block, and sixteen zeros.
constexpr uint32_t kEndOfBlock = 1u << 12;
constexpr uint32_t kSixteenZeros = 1u << 13;

// The colour factors of the conversion to blue, green and red.
constexpr float kCbToBlue = 1.772f;
constexpr float kCrToRed = 1.402f;
constexpr float kCrToGreen = -0.71414f;
constexpr float kCbToGreen = -0.34414f;

// Scale factors of the inverse transform, folded into the quantisation tables.
constexpr float kIdctScale[8] = {1.0f, 1.3870399f, 1.306563f, 1.1758755f, 1.0f, 0.78569496f, 0.5411961f, 0.27589938f};

// 1 - 2^k: added to a received bit string of k bits whose first bit is 0.
constexpr int kExtendOffset[16] = {0,      -1,     -3,     -7,      -15,     -31,     -63,    -127,
                                   -255,   -511,   -1023,  -2047,   -4095,   -8191,   -16383, -32767};

unsigned Read16(const uint8_t* at)
{
    return (unsigned{at[0]} << 8) | at[1];
}

} // namespace

CMiniJpegDecoder::CMiniJpegDecoder()
    : m_pData(nullptr), m_nLength(0), m_nPosition(0), m_nWidth(0), m_nHeight(0), m_nXResolution(0),
      m_nYResolution(0), m_nPaddedWidth(0), m_nPaddedHeight(0), m_hDIB(nullptr), m_pDIBHeader(nullptr),
      m_pDIBPixels(nullptr), m_nRowStride(0), m_nRowStep(0), m_bSampling{}, m_nMcuH(1), m_nMcuV(1), m_fQuant{},
      m_hDcTables(nullptr), m_hAcTables(nullptr), m_pDcTables(nullptr), m_pAcTables(nullptr), m_bQuantOf{},
      m_bDcOf{}, m_bAcOf{}, m_nScanCount(0), m_bScanComp{}, m_bRestart(0), m_nRestartInterval(0), m_nDC{}, m_nCrToR{}, m_nCbToB{}, m_nCrToG{},
      m_nCbToG{}, m_nBits(0), m_nBitCount(0), m_bGrey(0), m_nComponents(0), m_eSimd(minijpeg::SimdLevel::Sse2)
{
    PrecalculateCrCbTables();
    const unsigned long size = 4 * sizeof(SHuffmanTable);
    m_hDcTables = GlobalAlloc(GMEM_ZEROINIT_FLAG, size);
    m_hAcTables = GlobalAlloc(GMEM_ZEROINIT_FLAG, size);
    m_pDcTables = m_hDcTables ? static_cast<SHuffmanTable*>(GlobalLock(m_hDcTables)) : nullptr;
    m_pAcTables = m_hAcTables ? static_cast<SHuffmanTable*>(GlobalLock(m_hAcTables)) : nullptr;
    // A table that a file never defines has no codes: nothing matches it.
    for (SHuffmanTable* tables : {m_pDcTables, m_pAcTables}) {
        for (int t = 0; tables && t < 4; ++t) {
            for (int len = 0; len <= 16; ++len) {
                tables[t].minCode[len] = 0xFFFF;
                tables[t].maxCode[len] = 0;
            }
        }
    }
}

CMiniJpegDecoder::~CMiniJpegDecoder()
{
    for (void* block : {m_hDcTables, m_hAcTables}) {
        if (block) {
            GlobalUnlock(block);
            GlobalFree(block);
        }
    }
    // A result that was not taken is freed with the object rather than lost.
    FreeResult();
}

void CMiniJpegDecoder::FreeResult()
{
    if (m_hDIB) {
        GlobalFree(m_hDIB);
        m_hDIB = nullptr;
    }
}

void* CMiniJpegDecoder::GetDIBHandle()
{
    void* dib = m_hDIB;
    m_hDIB = nullptr;
    return dib;
}

void CMiniJpegDecoder::PrecalculateCrCbTables()
{
    for (int v = 0; v < 256; ++v) {
        const double centred = v - 128;
        m_nCrToR[v] = static_cast<int16_t>(1.402 * centred);
        m_nCbToB[v] = static_cast<int16_t>(1.772 * centred);
        m_nCrToG[v] = static_cast<int16_t>(-0.71414 * centred);
        m_nCbToG[v] = static_cast<int16_t>(-0.34414 * centred);
    }
}

void CMiniJpegDecoder::ChromaTables(int16_t* toBlue, int16_t* toGreen, int16_t* toRed)
{
    CMiniJpegDecoder decoder;
    for (int v = 0; v < 256; ++v) {
        toBlue[v] = decoder.m_nCbToB[v];
        toRed[v] = decoder.m_nCrToR[v];
        // Green as one chroma pair of equal samples: both terms of the sum are exercised.
        toGreen[v] = static_cast<int16_t>(decoder.m_nCrToG[v] + decoder.m_nCbToG[v]);
    }
}

int CMiniJpegDecoder::JpgMemoryToDibHandle(unsigned char* data, long length)
{
    if (!m_pDcTables || !m_pAcTables) {
        return kNoMemory;
    }
    FreeResult();
    if (!data || length <= 0) {
        return kUnreadable;
    }
    m_eSimd = minijpeg::ActiveSimdLevel();
    m_pData = data;
    // Longer inputs are read as far as a 32-bit offset reaches (with room for the reader's
    // look-ahead arithmetic); no JPEG this decoder makes sense of comes near that.
    m_nLength = static_cast<uint32_t>(std::min<long>(length, 0xFFFFFFF0L));
    int result = AnalyseJPEGHeader();
    if (result != kOk) {
        m_pData = nullptr;
        return result;
    }

    // The frame padded to whole MCUs must stay within 32 bits, as the DIB must.
    const uint64_t paddedSize = uint64_t{m_nPaddedWidth} * m_nPaddedHeight * static_cast<unsigned>(m_nComponents);
    m_nRowStride = static_cast<uint32_t>((uint64_t{m_nWidth} * m_nComponents + 3) & ~uint64_t{3});
    const uint64_t dibSize = 40 + (m_bGrey ? 1024 : 0) + uint64_t{m_nHeight} * m_nRowStride;
    if (paddedSize > 0xFFFFFFFFull || dibSize > 0xFFFFFFFFull) {
        m_pData = nullptr;
        return kNoMemory;
    }
    // Even the most compressible baseline scan spends a bit or two on every block, so a few
    // bytes cannot describe gigabytes of pixels: a frame that its data could not begin to fill
    // is refused before its DIB is allocated. Large pictures keep a generous floor.
    if (dibSize > kFrameFloor + kExpansion * uint64_t{m_nLength}) {
        m_pData = nullptr;
        return kUnreadable;
    }
    // The MCUs are decoded straight into the DIB rows; only those at the right and bottom
    // edges go through a small buffer, to be cut to the picture's size.
    result = CreateDIB();
    if (result == kOk) {
        result = DecodeJPEGImage();
        ClearRowPadding();
        GlobalUnlock(m_hDIB);
        m_pDIBHeader = nullptr;
        m_pDIBPixels = nullptr;
        if (result != kOk) {
            FreeResult();
        }
    }
    m_pData = nullptr;
    return result;
}

int CMiniJpegDecoder::AnalyseJPEGHeader()
{
    const uint8_t* d = m_pData;
    const uint32_t n = m_nLength;
    if (n < 2 || d[0] != 0xFF || d[1] != 0xD8) {
        return kUnreadable;
    }
    m_nXResolution = m_nYResolution = 0;
    m_nRestartInterval = 0;
    m_bRestart = 0;
    std::memset(m_bSampling, 0, sizeof m_bSampling);
    std::memset(m_bQuantOf, 0, sizeof m_bQuantOf);
    std::memset(m_bDcOf, 0, sizeof m_bDcOf);
    std::memset(m_bAcOf, 0, sizeof m_bAcOf);
    m_nScanCount = 0;

    uint32_t pos = 2;
    // The JFIF header is the first FF E0 pair anywhere after the start marker.
    for (uint32_t p = 2; p + 1 < n; ++p) {
        if (d[p] != 0xFF || d[p + 1] != 0xE0) {
            continue;
        }
        if (n - p > 18 && std::memcmp(d + p + 4, "JFIF\0", 5) == 0) {
            if (d[p + 9] != 1) {
                return kUnreadable;
            }
            const unsigned unit = d[p + 11];
            const unsigned xDensity = Read16(d + p + 12);
            const unsigned yDensity = Read16(d + p + 14);
            if (unit == 1) {
                m_nXResolution = static_cast<int32_t>(xDensity * 10000.0 / 254.0 + 0.5);
                m_nYResolution = static_cast<int32_t>(yDensity * 10000.0 / 254.0 + 0.5);
            } else if (unit == 2) {
                m_nXResolution = static_cast<int32_t>(xDensity * 100);
                m_nYResolution = static_cast<int32_t>(yDensity * 100);
            }
            if (d[p + 16] != 0 || d[p + 17] != 0) {
                return kUnreadable;
            }
            pos = p + 18;
        }
        break;
    }

    bool haveFrame = false;
    const int found = ReadSegments(pos, false, &haveFrame);
    if (found == kUnreadable) {
        return kUnreadable;
    }
    if (!haveFrame || found != kOk) {
        return kUnreadable;
    }

    auto factorOk = [](unsigned f) { return f == 1 || f == 2; };
    if (!factorOk(m_bSampling[0][0]) || !factorOk(m_bSampling[0][1])) {
        return kUnreadable;
    }
    if (!m_bGrey) {
        for (int c = 1; c < 3; ++c) {
            if (m_bSampling[c][0] > 1 || m_bSampling[c][1] > 1) {
                return kUnreadable;
            }
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (m_bQuantOf[c] > 3) {
            return kUnreadable;
        }
    }
    m_nMcuH = m_bGrey ? 1 : m_bSampling[0][0];
    m_nMcuV = m_bGrey ? 1 : m_bSampling[0][1];
    const uint32_t mcuWidth = 8u * m_nMcuH;
    const uint32_t mcuHeight = 8u * m_nMcuV;
    m_nPaddedWidth = (m_nWidth + mcuWidth - 1) / mcuWidth * mcuWidth;
    m_nPaddedHeight = (m_nHeight + mcuHeight - 1) / mcuHeight * mcuHeight;
    return kOk;
}

int CMiniJpegDecoder::ReadSegments(uint32_t pos, bool betweenScans, bool* haveFrame)
{
    const uint8_t* d = m_pData;
    const uint32_t n = m_nLength;
    while (pos < n) {
        if (d[pos] != 0xFF) {
            ++pos;
            continue;
        }
        if (pos + 1 >= n) {
            break;
        }
        const unsigned code = d[pos + 1];
        if (code == 0xFF) {
            pos += 2;
            continue;
        }
        if (betweenScans) {
            // After a scan: stuffed bytes and restart markers of its data carry no length, and
            // the end of the image or a second frame ends what is decoded.
            if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
                pos += 2;
                continue;
            }
            if (code == 0xD9 || code == 0xC0) {
                return kNoScan;
            }
        }
        // Every other marker here heads a segment with a length; one that runs past the data
        // ends the search.
        if (pos + 4 > n) {
            break;
        }
        const unsigned length = Read16(d + pos + 2);
        const uint32_t body = pos + 4;
        const uint64_t end = uint64_t{pos} + 2 + length;
        if (length < 2 || end > n) {
            break;
        }
        switch (code) {
        case 0xC0: {
            if (length < 8 || d[body] != 8) {
                return kUnreadable;
            }
            m_nHeight = Read16(d + body + 1);
            m_nWidth = Read16(d + body + 3);
            const unsigned count = d[body + 5];
            if (count != 1 && count != 3) {
                return kUnreadable;
            }
            // A frame of no rows or no columns has nothing to decode (and no DIB form).
            if (m_nWidth == 0 || m_nHeight == 0) {
                return kUnreadable;
            }
            m_nComponents = static_cast<short>(count);
            m_bGrey = count == 1 ? 1 : 0;
            for (unsigned i = 0; i < count && 8 + 3 * (i + 1) <= length; ++i) {
                const uint8_t* c = d + body + 6 + 3 * i;
                if (c[0] < 1 || c[0] > 3) {
                    return kUnreadable;
                }
                m_bSampling[c[0] - 1][0] = static_cast<uint8_t>(c[1] >> 4);
                m_bSampling[c[0] - 1][1] = static_cast<uint8_t>(c[1] & 15);
                m_bQuantOf[c[0] - 1] = c[2];
            }
            *haveFrame = true;
            break;
        }
        case 0xC4:
            if (LoadHuffmanTable(body, static_cast<uint32_t>(end)) != kOk) {
                return kUnreadable;
            }
            break;
        case 0xDB:
            if (LoadQuantTable(body, static_cast<uint32_t>(end)) != kOk) {
                return kUnreadable;
            }
            break;
        case 0xDD:
            if (length >= 4) {
                m_nRestartInterval = static_cast<uint16_t>(Read16(d + body));
                m_bRestart = m_nRestartInterval != 0;
            }
            break;
        case 0xDA:
            return ReadScanHeader(body, static_cast<uint32_t>(end));
        default:
            break;
        }
        pos = static_cast<uint32_t>(end);
    }
    return kNoScan;
}

int CMiniJpegDecoder::ReadScanHeader(uint32_t body, uint32_t end)
{
    const uint8_t* d = m_pData;
    if (body >= end) {
        return kUnreadable;
    }
    const unsigned count = d[body];
    // A colour frame may code its components in separate scans, singly or two together.
    if (count != 1 && count != 3 && !(count == 2 && m_nComponents == 3)) {
        return kUnreadable;
    }
    uint32_t at = body + 1;
    if (uint64_t{at} + 2 * count + 3 > m_nLength) {
        return kUnreadable;
    }
    bool named[3] = {};
    for (unsigned i = 0; i < count; ++i, at += 2) {
        const unsigned id = d[at];
        const unsigned dc = d[at + 1] >> 4;
        const unsigned ac = d[at + 1] & 15;
        if (id < 1 || id > 3 || dc > 3 || ac > 3 || named[id - 1]) {
            return kUnreadable;
        }
        named[id - 1] = true;
        m_bDcOf[id - 1] = static_cast<uint8_t>(dc);
        m_bAcOf[id - 1] = static_cast<uint8_t>(ac);
        m_bScanComp[i] = static_cast<uint8_t>(id - 1);
    }
    m_nScanCount = static_cast<uint8_t>(count);
    m_nPosition = at + 3;
    return kOk;
}

int CMiniJpegDecoder::LoadQuantTable(unsigned at, unsigned end)
{
    while (at < end) {
        if (at + 65 > end) {
            return kUnreadable;
        }
        const unsigned precision = m_pData[at] >> 4;
        const unsigned number = m_pData[at] & 15;
        if (precision != 0 || number > 3) {
            return kUnreadable;
        }
        ScaleQuantTable(m_pData + at + 1, m_fQuant[number]);
        at += 65;
    }
    return kOk;
}

void CMiniJpegDecoder::ScaleQuantTable(const uint8_t* zigzagEntries, float* out)
{
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            const int i = r * 8 + c;
            out[i] = static_cast<float>(zigzagEntries[m_bZigzag[i]]) * kIdctScale[r] * kIdctScale[c];
        }
    }
}

int CMiniJpegDecoder::LoadHuffmanTable(unsigned at, unsigned end)
{
    while (at < end) {
        if (at + 17 > end) {
            return kUnreadable;
        }
        const unsigned kind = m_pData[at];
        const bool isAc = (kind & 0x10) != 0;
        const unsigned number = kind & 15;
        if (number > 3) {
            return kUnreadable;
        }
        SHuffmanTable& table = isAc ? m_pAcTables[number] : m_pDcTables[number];
        unsigned total = 0;
        table.counts[0] = 0;
        for (unsigned len = 1; len <= 16; ++len) {
            table.counts[len] = m_pData[at + len];
            total += table.counts[len];
        }
        // The symbols must be in the segment, and no table holds more than 256 of them.
        if (total > 256 || at + 17 + total > end) {
            return kUnreadable;
        }
        std::memcpy(table.symbols, m_pData + at + 17, total);
        if (!isAc) {
            // A DC symbol is a bit count of a difference: above 15 it means nothing.
            for (unsigned i = 0; i < total; ++i) {
                if (table.symbols[i] > 15) {
                    return kUnreadable;
                }
            }
        }
        int32_t code = 0;
        unsigned index = 0;
        for (unsigned len = 1; len <= 16; ++len) {
            const unsigned count = table.counts[len];
            table.firstIndex[len] = static_cast<uint16_t>(index);
            if (count == 0) {
                table.minCode[len] = 0xFFFF;
                table.maxCode[len] = 0;
            } else {
                table.minCode[len] = code;
                table.maxCode[len] = code + static_cast<int32_t>(count) - 1;
            }
            code = (code + static_cast<int32_t>(count)) << 1;
            index += count;
        }
        // The shortest matching length wins, as a search from length 1 up would find.
        auto match = [&table](unsigned prefix, unsigned prefixBits, unsigned& length) {
            for (unsigned len = 1; len <= prefixBits; ++len) {
                const int32_t bits = static_cast<int32_t>(prefix >> (prefixBits - len));
                if (bits >= table.minCode[len] && bits <= table.maxCode[len]) {
                    length = len;
                    return static_cast<int>(table.symbols[table.firstIndex[len] + bits - table.minCode[len]]);
                }
            }
            return -1;
        };
        for (unsigned prefix = 0; prefix < (1u << kFastBits); ++prefix) {
            unsigned len = 0;
            const int symbol = match(prefix, kFastBits, len);
            table.fast[prefix] = symbol < 0 ? 0 : static_cast<uint16_t>((len << 8) | static_cast<unsigned>(symbol));
        }
        for (unsigned prefix = 0; prefix < (1u << kValueBits); ++prefix) {
            unsigned len = 0;
            const int symbol = match(prefix, kValueBits, len);
            // A DC symbol is the bit count of its value (checked above to be at most 15).
            const unsigned size = symbol < 0 ? 0 : static_cast<unsigned>(symbol) & 15;
            table.fastValue[prefix] = 0;
            if (symbol < 0) {
                continue;
            }
            if (!isAc) {
                if (len + size <= kValueBits) {
                    int value = static_cast<int>((prefix >> (kValueBits - len - size)) & ((1u << size) - 1));
                    if (size > 0 && value < (1 << (size - 1))) {
                        value += kExtendOffset[size];
                    }
                    table.fastValue[prefix] = (static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16) | (len + size);
                }
            } else if (symbol == 0x00) {
                table.fastValue[prefix] = kEndOfBlock | len;
            } else if (symbol == 0xF0) {
                table.fastValue[prefix] = kSixteenZeros | len;
            } else if (size != 0 && len + size <= kValueBits) {
                int value = static_cast<int>((prefix >> (kValueBits - len - size)) & ((1u << size) - 1));
                if (value < (1 << (size - 1))) {
                    value += kExtendOffset[size];
                }
                table.fastValue[prefix] = (static_cast<uint32_t>(static_cast<uint16_t>(value)) << 16) |
                                          ((static_cast<unsigned>(symbol) >> 4) << 8) | (len + size);
            }
        }
        at += 17 + total;
    }
    return kOk;
}

inline uint8_t CMiniJpegDecoder::NextByte()
{
    if (m_nPosition >= m_nLength) {
        return 0xFF;
    }
    const uint8_t byte = m_pData[m_nPosition];
    if (byte != 0xFF) {
        ++m_nPosition;
        return byte;
    }
    if (m_nPosition + 1 < m_nLength && m_pData[m_nPosition + 1] == 0x00) {
        m_nPosition += 2;
        return 0xFF;
    }
    // A marker (or the end of the data): the reader stays before it and supplies 1 bits.
    return 0xFF;
}

inline void CMiniJpegDecoder::FillBits()
{
    // Whole bytes at once while none of the next eight can be a marker or a stuffed byte.
    if (m_nPosition + 8 <= m_nLength) {
        uint64_t word;
        std::memcpy(&word, m_pData + m_nPosition, 8);
        const uint64_t inverse = ~word;
        if (((inverse - 0x0101010101010101ull) & ~inverse & 0x8080808080808080ull) == 0) {
            const unsigned bytes = (64 - m_nBitCount) >> 3;
            const unsigned kept = m_nBitCount + 8 * bytes;
            uint64_t added = __builtin_bswap64(word) >> m_nBitCount;
            if (kept < 64) {
                added &= ~(~uint64_t{0} >> kept);
            }
            m_nBits |= added;
            m_nBitCount = kept;
            m_nPosition += bytes;
            return;
        }
    }
    while (m_nBitCount <= 56) {
        m_nBits |= uint64_t{NextByte()} << (56 - m_nBitCount);
        m_nBitCount += 8;
    }
}

inline void CMiniJpegDecoder::SkipKBits(unsigned k)
{
    m_nBits <<= k;
    m_nBitCount -= k;
}

inline int CMiniJpegDecoder::GetKBits(unsigned k)
{
    if (k == 0) {
        return 0;
    }
    const auto bits = static_cast<int>(m_nBits >> (64 - k));
    SkipKBits(k);
    return bits;
}

inline int CMiniJpegDecoder::DecodeSymbol(const SHuffmanTable& table)
{
    const auto next = static_cast<uint32_t>(m_nBits >> 48);
    const unsigned entry = table.fast[next >> (16 - kFastBits)];
    if (entry != 0) {
        SkipKBits(entry >> 8);
        return static_cast<int>(entry & 0xFF);
    }
    for (unsigned len = kFastBits + 1; len <= 16; ++len) {
        const auto bits = static_cast<int32_t>(next >> (16 - len));
        if (bits >= table.minCode[len] && bits <= table.maxCode[len]) {
            SkipKBits(len);
            return table.symbols[table.firstIndex[len] + bits - table.minCode[len]];
        }
    }
    // No code matches: nothing is consumed.
    return -1;
}

bool CMiniJpegDecoder::ProcessHuffmanDataUnit(const SHuffmanTable& dc, const SHuffmanTable& ac, int16_t& predictor,
                                              int16_t* coefficients)
{
    bool anyAc = false;
    for (int i = 0; i < 64; i += 8) {
        _mm_store_si128(reinterpret_cast<__m128i*>(coefficients + i), _mm_setzero_si128());
    }
    // Each step below uses at most 16 code bits and 15 value bits.
    if (m_nBitCount < 32) {
        FillBits();
    }
    // The DC code and its difference, in one look-up where they fit.
    const uint32_t fastDc = dc.fastValue[m_nBits >> (64 - kValueBits)];
    if (fastDc != 0) {
        SkipKBits(fastDc & 0xFF);
        predictor = static_cast<int16_t>(predictor + static_cast<int16_t>(fastDc >> 16));
        coefficients[0] = predictor;
    } else if (const int dcSize = DecodeSymbol(dc); dcSize >= 0) {
        int value = GetKBits(static_cast<unsigned>(dcSize));
        if (dcSize > 0 && value < (1 << (dcSize - 1))) {
            value += kExtendOffset[dcSize];
        }
        predictor = static_cast<int16_t>(predictor + value);
        coefficients[0] = predictor;
    }
    // The bit reader lives in locals for the AC terms: the slower steps, which work on the
    // members, get them back around each call.
    uint64_t bits = m_nBits;
    unsigned count = m_nBitCount;
    for (unsigned k = 1; k <= 63;) {
        if (count < 32) {
            m_nBits = bits;
            m_nBitCount = count;
            FillBits();
            bits = m_nBits;
            count = m_nBitCount;
        }
        // Most codes and their values are short enough to be read in one look-up.
        const uint32_t fast = ac.fastValue[bits >> (64 - kValueBits)];
        if (fast != 0) {
            const unsigned used = fast & 0xFF;
            bits <<= used;
            count -= used;
            if (fast & kEndOfBlock) {
                break;
            }
            if (fast & kSixteenZeros) {
                k += 16;
                continue;
            }
            k += (fast >> 8) & 15;
            if (k > 63) {
                break;
            }
            coefficients[minijpeg::kNaturalOrder[k]] = static_cast<int16_t>(fast >> 16);
            anyAc = true;
            ++k;
            continue;
        }
        m_nBits = bits;
        m_nBitCount = count;
        const int rs = DecodeSymbol(ac);
        const unsigned size = rs < 0 ? 0 : static_cast<unsigned>(rs) & 15;
        const unsigned run = rs < 0 ? 0 : static_cast<unsigned>(rs) >> 4;
        int value = 0;
        if (size != 0) {
            value = GetKBits(size);
            if (value < (1 << (size - 1))) {
                value += kExtendOffset[size];
            }
        }
        bits = m_nBits;
        count = m_nBitCount;
        if (rs < 0) {
            ++k;
            continue;
        }
        if (size != 0) {
            k += run;
            if (k > 63) {
                break;
            }
            coefficients[minijpeg::kNaturalOrder[k]] = static_cast<int16_t>(value);
            anyAc = true;
            ++k;
        } else if (rs == 0x00) {
            break;
        } else if (rs == 0xF0) {
            k += 16;
        } else {
            // A run symbol without a value means nothing in a baseline scan; stepping on keeps
            // a hostile table from holding the decoder on one position for ever.
            ++k;
        }
    }
    m_nBits = bits;
    m_nBitCount = count;
    return anyAc;
}

namespace {

// The plain statement of the inverse transform, which the vector forms follow operation by
// operation: a pass over the columns of the dequantised coefficients, one over the rows, and
// each result scaled down by 8 (rounded), wrapped into -512..511, centred and limited to 0..255.
void InverseTransformScalar(const int16_t* coefficients, const float* quant, uint8_t* out)
{
    float block[64];
    for (int i = 0; i < 64; ++i) {
        block[i] = static_cast<float>(coefficients[i]) * quant[i];
    }
    for (int col = 0; col < 8; ++col) {
        float line[8];
        for (int k = 0; k < 8; ++k) {
            line[k] = block[k * 8 + col];
        }
        minijpeg::InverseButterfly<float>(line);
        for (int k = 0; k < 8; ++k) {
            block[k * 8 + col] = line[k];
        }
    }
    for (int row = 0; row < 8; ++row) {
        minijpeg::InverseButterfly<float>(block + row * 8);
        for (int x = 0; x < 8; ++x) {
            const int w = (static_cast<int>(block[row * 8 + x]) + 4) >> 3;
            const int wrapped = ((w + 512) & 1023) - 512;
            out[row * 8 + x] = static_cast<uint8_t>(std::clamp(wrapped + 128, 0, 255));
        }
    }
}

void InverseTransformSse2(const int16_t* coefficients, const float* quant, uint8_t* out)
{
    // Column pass, four columns per vector: lane c of v[k] is coefficient (row k, column c).
    Float4 left[8];
    Float4 right[8];
    for (int k = 0; k < 8; ++k) {
        minijpeg::LoadEight(coefficients + k * 8, left[k], right[k]);
        left[k] *= *reinterpret_cast<const Float4*>(quant + k * 8);
        right[k] *= *reinterpret_cast<const Float4*>(quant + k * 8 + 4);
    }
    // A column without AC terms is its DC in all eight places; the butterflies give exactly
    // that as well, so whole halves without AC terms are only a shortcut.
    auto columnPass = [](Float4* v) {
        __m128i any = _mm_setzero_si128();
        for (int k = 1; k < 8; ++k) {
            any = _mm_or_si128(any, reinterpret_cast<__m128i>(v[k]));
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xFFFF) {
            for (int k = 1; k < 8; ++k) {
                v[k] = v[0];
            }
        } else {
            minijpeg::InverseButterfly<Float4>(v);
        }
    };
    columnPass(left);
    columnPass(right);

    // Row pass, four rows per vector: lane r of w[c] is (row r, column frequency c).
    Float4 top[8];
    Float4 bottom[8];
    minijpeg::Transpose4(left, top);
    minijpeg::Transpose4(right, top + 4);
    minijpeg::Transpose4(left + 4, bottom);
    minijpeg::Transpose4(right + 4, bottom + 4);
    minijpeg::InverseButterfly<Float4>(top);
    minijpeg::InverseButterfly<Float4>(bottom);

    // Back to rows: lane x of the results is pixel column x.
    Float4 rows[8];
    minijpeg::Transpose4(top, rows);
    minijpeg::Transpose4(top + 4, rows + 4);
    Float4 rowsLow[8];
    minijpeg::Transpose4(bottom, rowsLow);
    minijpeg::Transpose4(bottom + 4, rowsLow + 4);
    // rows[0..3] hold columns 0-3 of rows 0-3 and rows[4..7] columns 4-7 of rows 0-3; the
    // same for rows 4-7 in rowsLow.
    const __m128i four = _mm_set1_epi32(4);
    const __m128i wrap = _mm_set1_epi32(512);
    const __m128i mask = _mm_set1_epi32(1023);
    const __m128i shift = _mm_set1_epi32(512 - 128);
    auto toSamples = [&](Float4 value) {
        // (v + 4) >> 3, wrapped into -512..511 and shifted by 128; the packs limit to 0..255.
        __m128i w = _mm_srai_epi32(_mm_add_epi32(_mm_cvttps_epi32(reinterpret_cast<__m128>(value)), four), 3);
        return _mm_sub_epi32(_mm_and_si128(_mm_add_epi32(w, wrap), mask), shift);
    };
    for (int r = 0; r < 4; ++r) {
        __m128i a = _mm_packs_epi32(toSamples(rows[r]), toSamples(rows[r + 4]));
        __m128i b = _mm_packs_epi32(toSamples(rowsLow[r]), toSamples(rowsLow[r + 4]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * 8), _mm_packus_epi16(a, a));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 4) * 8), _mm_packus_epi16(b, b));
    }
}

void InverseTransform(minijpeg::SimdLevel level, const int16_t* coefficients, const float* quant, uint8_t* out)
{
    switch (level) {
    case minijpeg::SimdLevel::Avx2:
        minijpeg::avx2::InverseDct(coefficients, quant, out);
        break;
    case minijpeg::SimdLevel::Sse2:
        InverseTransformSse2(coefficients, quant, out);
        break;
    case minijpeg::SimdLevel::Scalar:
        InverseTransformScalar(coefficients, quant, out);
        break;
    }
}

} // namespace

void CMiniJpegDecoder::IDCTTransform(const int16_t* coefficients, const float* quant, uint8_t* out)
{
    InverseTransform(minijpeg::ActiveSimdLevel(), coefficients, quant, out);
}

void CMiniJpegDecoder::DCOnlyBlock(int16_t dc, const float* quant, uint8_t* out)
{
    // What the two passes make of a block without AC terms: the dequantised DC everywhere.
    const int v = static_cast<int>(static_cast<float>(dc) * quant[0]);
    const int w = (v + 4) >> 3;
    const int wrapped = ((w + 512) & 1023) - 512;
    std::memset(out, std::clamp(wrapped + 128, 0, 255), 64);
}

namespace {

// The colour terms of eight chroma samples in single precision, truncated toward zero: for
// every sample value exactly the terms of the decoder's tables (computed in double precision),
// which a test holds them to.
inline __m128i ChromaTerm(__m128 low, __m128 high, float factor)
{
    const __m128 k = _mm_set1_ps(factor);
    return _mm_packs_epi32(_mm_cvttps_epi32(_mm_mul_ps(low, k)), _mm_cvttps_epi32(_mm_mul_ps(high, k)));
}

inline void CentredSamples(const uint8_t* at, __m128& low, __m128& high)
{
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
    const __m128i centred = _mm_sub_epi16(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()), _mm_set1_epi16(128));
    low = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(centred, centred), 16));
    high = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(centred, centred), 16));
}

} // namespace

void CMiniJpegDecoder::ChromaTerms(const uint8_t* cb, const uint8_t* cr, int16_t* toBlue, int16_t* toGreen, int16_t* toRed)
{
    for (int i = 0; i < 64; i += 8) {
        __m128 cbLow, cbHigh, crLow, crHigh;
        CentredSamples(cb + i, cbLow, cbHigh);
        CentredSamples(cr + i, crLow, crHigh);
        _mm_store_si128(reinterpret_cast<__m128i*>(toBlue + i), ChromaTerm(cbLow, cbHigh, kCbToBlue));
        _mm_store_si128(reinterpret_cast<__m128i*>(toRed + i), ChromaTerm(crLow, crHigh, kCrToRed));
        _mm_store_si128(reinterpret_cast<__m128i*>(toGreen + i),
                        _mm_add_epi16(ChromaTerm(crLow, crHigh, kCrToGreen), ChromaTerm(cbLow, cbHigh, kCbToGreen)));
    }
}

// The plain per-pixel form, with the tables: each chroma sample covers the luminance samples
// of its MCU's sampling, repeated rather than interpolated.
void CMiniJpegDecoder::ConvertScalar(const uint8_t* blocks, uint8_t* out, long stride) const
{
    const unsigned lumaBlocks = m_nMcuH * m_nMcuV;
    const uint8_t* cb = blocks + lumaBlocks * 64;
    const uint8_t* cr = cb + 64;
    for (unsigned block = 0; block < lumaBlocks; ++block) {
        const uint8_t* luma = blocks + block * 64;
        const unsigned blockX = (block % m_nMcuH) * 8;
        const unsigned blockY = (block / m_nMcuH) * 8;
        for (unsigned y = 0; y < 8; ++y) {
            uint8_t* to = out + static_cast<long>(blockY + y) * stride + blockX * 3;
            for (unsigned x = 0; x < 8; ++x) {
                const unsigned at = ((blockY + y) / m_nMcuV) * 8 + (blockX + x) / m_nMcuH;
                const int lum = luma[y * 8 + x];
                to[3 * x] = static_cast<uint8_t>(std::clamp(lum + m_nCbToB[cb[at]], 0, 255));
                to[3 * x + 1] = static_cast<uint8_t>(std::clamp(lum + m_nCrToG[cr[at]] + m_nCbToG[cb[at]], 0, 255));
                to[3 * x + 2] = static_cast<uint8_t>(std::clamp(lum + m_nCrToR[cr[at]], 0, 255));
            }
        }
    }
}

void CMiniJpegDecoder::Convert8x8YCbCrToRGBTab(const uint8_t* blocks, uint8_t* out, long stride) const
{
    if (m_eSimd == minijpeg::SimdLevel::Scalar) {
        ConvertScalar(blocks, out, stride);
        return;
    }
    const unsigned lumaBlocks = m_nMcuH * m_nMcuV;
    const uint8_t* cb = blocks + lumaBlocks * 64;
    const uint8_t* cr = cb + 64;
    // The colour terms of the MCU's 64 chroma samples.
    alignas(16) int16_t toBlue[64];
    alignas(16) int16_t toGreen[64];
    alignas(16) int16_t toRed[64];
    ChromaTerms(cb, cr, toBlue, toGreen, toRed);
    if (m_eSimd == minijpeg::SimdLevel::Avx2) {
        minijpeg::avx2::ConvertMcu(blocks, m_nMcuH, m_nMcuV, toBlue, toGreen, toRed, out, stride);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    for (unsigned block = 0; block < lumaBlocks; ++block) {
        const uint8_t* luma = blocks + block * 64;
        const unsigned blockX = (block % m_nMcuH) * 8;
        const unsigned blockY = (block / m_nMcuH) * 8;
        uint8_t* origin = out + static_cast<long>(blockY) * stride + blockX * 3;
        for (unsigned y = 0; y < 8; ++y) {
            // Chroma is repeated over the pixels it covers, not interpolated.
            const unsigned at = ((blockY + y) / m_nMcuV) * 8 + blockX / m_nMcuH;
            __m128i blue, green, red;
            if (m_nMcuH == 2) {
                blue = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(toBlue + at));
                green = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(toGreen + at));
                red = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(toRed + at));
                blue = _mm_unpacklo_epi16(blue, blue);
                green = _mm_unpacklo_epi16(green, green);
                red = _mm_unpacklo_epi16(red, red);
            } else {
                blue = _mm_loadu_si128(reinterpret_cast<const __m128i*>(toBlue + at));
                green = _mm_loadu_si128(reinterpret_cast<const __m128i*>(toGreen + at));
                red = _mm_loadu_si128(reinterpret_cast<const __m128i*>(toRed + at));
            }
            const __m128i lum = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma + y * 8)), zero);
            // The unsigned packs limit each sum to 0..255.
            const __m128i b = _mm_packus_epi16(_mm_add_epi16(lum, blue), zero);
            const __m128i g = _mm_packus_epi16(_mm_add_epi16(lum, green), zero);
            const __m128i r = _mm_packus_epi16(_mm_add_epi16(lum, red), zero);
            const __m128i bg = _mm_unpacklo_epi8(b, g);
            const __m128i r0 = _mm_unpacklo_epi8(r, zero);
            const __m128i low = _mm_unpacklo_epi16(bg, r0);
            const __m128i high = _mm_unpackhi_epi16(bg, r0);
            // Two pixels (blue, green, red, 0 each) per 64-bit word, squeezed to six bytes,
            // then the eight pixels as three words.
            auto squeeze = [](__m128i pair) {
                const auto q = static_cast<uint64_t>(_mm_cvtsi128_si64(pair));
                return (q & 0xFFFFFFull) | ((q >> 8) & 0xFFFFFF000000ull);
            };
            const uint64_t p01 = squeeze(low);
            const uint64_t p23 = squeeze(_mm_unpackhi_epi64(low, low));
            const uint64_t p45 = squeeze(high);
            const uint64_t p67 = squeeze(_mm_unpackhi_epi64(high, high));
            const uint64_t words[3] = {p01 | (p23 << 48), (p23 >> 16) | (p45 << 32), (p45 >> 32) | (p67 << 16)};
            uint8_t* const to = origin + static_cast<long>(y) * stride;
            // The MCUs step across sixteen rows at once, more streams than the hardware
            // follows: the row's bytes a few MCUs ahead are asked for (a prefetch never faults).
            _mm_prefetch(reinterpret_cast<const char*>(to + 4 * 48), _MM_HINT_T0);
            std::memcpy(to, words, 24);
        }
    }
}

void CMiniJpegDecoder::ReSync()
{
    m_nBits = 0;
    m_nBitCount = 0;
    // The reader stops at the restart marker; in damaged data the next marker is looked for.
    while (m_nPosition + 1 < m_nLength) {
        if (m_pData[m_nPosition] == 0xFF && m_pData[m_nPosition + 1] != 0x00 && m_pData[m_nPosition + 1] != 0xFF) {
            m_nPosition += 2;
            break;
        }
        ++m_nPosition;
    }
    if (m_nPosition + 1 >= m_nLength) {
        m_nPosition = m_nLength;
    }
    m_nDC[0] = m_nDC[1] = m_nDC[2] = 0;
}

void CMiniJpegDecoder::DecodeBlock(int component, uint8_t* out, int16_t* coefficients)
{
    const float* quant = m_fQuant[m_bQuantOf[component]];
    if (ProcessHuffmanDataUnit(m_pDcTables[m_bDcOf[component]], m_pAcTables[m_bAcOf[component]], m_nDC[component],
                               coefficients)) {
        InverseTransform(m_eSimd, coefficients, quant, out);
    } else {
        DCOnlyBlock(coefficients[0], quant, out);
    }
}

template <typename Fill>
void CMiniJpegDecoder::StoreMcus(Fill&& fill)
{
    const unsigned mcuWidth = 8u * m_nMcuH;
    const unsigned mcuHeight = 8u * m_nMcuV;
    const unsigned across = m_nPaddedWidth / mcuWidth;
    const unsigned down = m_nPaddedHeight / mcuHeight;
    const unsigned bytesPerPixel = static_cast<unsigned>(m_nComponents);
    // One MCU's blocks: up to four of luminance, then Cb and Cr.
    alignas(16) uint8_t samples[6 * 64];
    // An MCU at the right or bottom edge, before it is cut to the picture.
    alignas(16) uint8_t edge[16 * 16 * 3];
    const long edgeStride = static_cast<long>(mcuWidth * bytesPerPixel);

    for (unsigned my = 0; my < down; ++my) {
        const unsigned y0 = my * mcuHeight;
        const unsigned rows = std::min(mcuHeight, m_nHeight - y0);
        // Image row y0 of the bottom-up DIB.
        uint8_t* rowOrigin = m_pDIBPixels + static_cast<long>(m_nHeight - 1 - y0) * static_cast<long>(m_nRowStride);
        for (unsigned mx = 0; mx < across; ++mx) {
            const unsigned x0 = mx * mcuWidth;
            const unsigned columns = std::min(mcuWidth, m_nWidth - x0);
            const bool whole = rows == mcuHeight && columns == mcuWidth;
            uint8_t* target = rowOrigin + x0 * bytesPerPixel;
            uint8_t* out = whole ? target : edge;
            const long stride = whole ? m_nRowStep : edgeStride;
            fill(mx, my, samples);
            if (m_bGrey) {
                for (int y = 0; y < 8; ++y) {
                    // As for colour MCUs: the row a few blocks ahead is asked for.
                    _mm_prefetch(reinterpret_cast<const char*>(out + y * stride + 128), _MM_HINT_T0);
                    std::memcpy(out + y * stride, samples + y * 8, 8);
                }
            } else {
                Convert8x8YCbCrToRGBTab(samples, out, stride);
            }
            if (!whole) {
                for (unsigned y = 0; y < rows; ++y) {
                    std::memcpy(target + static_cast<long>(y) * m_nRowStep, edge + y * edgeStride, columns * bytesPerPixel);
                }
            }
        }
    }
}

int CMiniJpegDecoder::DecodeJPEGImage()
{
    // A colour frame whose first scan is not Y, Cb and Cr interleaved in that order codes
    // its components in scans of their own: those are decoded into planes first.
    if (!m_bGrey && !(m_nScanCount == 3 && m_bScanComp[0] == 0 && m_bScanComp[1] == 1 && m_bScanComp[2] == 2)) {
        return DecodeScansIntoPlanes();
    }
    m_nBits = 0;
    m_nBitCount = 0;
    m_nDC[0] = m_nDC[1] = m_nDC[2] = 0;
    const uint64_t total =
        uint64_t{m_nPaddedWidth / (8u * m_nMcuH)} * (m_nPaddedHeight / (8u * m_nMcuV));
    uint64_t done = 0;
    const unsigned lumaBlocks = m_nMcuH * m_nMcuV;
    alignas(16) int16_t coefficients[64];
    StoreMcus([&](unsigned, unsigned, uint8_t* samples) {
        if (m_bGrey) {
            DecodeBlock(0, samples, coefficients);
        } else {
            for (unsigned b = 0; b < lumaBlocks; ++b) {
                DecodeBlock(0, samples + b * 64, coefficients);
            }
            DecodeBlock(1, samples + lumaBlocks * 64, coefficients);
            DecodeBlock(2, samples + (lumaBlocks + 1) * 64, coefficients);
        }
        ++done;
        if (m_bRestart && done % m_nRestartInterval == 0 && done < total) {
            ReSync();
        }
    });
    return kOk;
}

int CMiniJpegDecoder::DecodeScansIntoPlanes()
{
    // Each plane holds whole MCUs of its component: Y at the frame's factors, Cb and Cr one
    // block per MCU (their factors are at most 1).
    const unsigned across = m_nPaddedWidth / (8u * m_nMcuH);
    const unsigned down = m_nPaddedHeight / (8u * m_nMcuV);
    uint32_t stride[3];
    uint64_t offset[4] = {0};
    for (int c = 0; c < 3; ++c) {
        const unsigned h = c == 0 ? m_nMcuH : 1;
        const unsigned v = c == 0 ? m_nMcuV : 1;
        stride[c] = across * h * 8;
        offset[c + 1] = offset[c] + uint64_t{stride[c]} * down * v * 8;
    }
    // The planes are no larger than the padded frame the caller has bounded.
    void* block = GlobalAlloc(0, static_cast<unsigned long>(offset[3]));
    auto* base = block ? static_cast<uint8_t*>(GlobalLock(block)) : nullptr;
    if (!base) {
        if (block) {
            GlobalFree(block);
        }
        return kNoMemory;
    }
    // A component whose scan never comes (the data ends first) stays neutral.
    std::memset(base, 128, static_cast<size_t>(offset[3]));
    uint8_t* planes[3] = {base, base + offset[1], base + offset[2]};

    // Sequential coding sends each component once; a scan naming one again ends the image,
    // so hostile data cannot make the decoder go over the frame more than once a component.
    bool coded[3] = {};
    int result = kOk;
    for (;;) {
        bool again = false;
        for (unsigned i = 0; i < m_nScanCount; ++i) {
            again |= coded[m_bScanComp[i]];
        }
        if (again) {
            break;
        }
        for (unsigned i = 0; i < m_nScanCount; ++i) {
            coded[m_bScanComp[i]] = true;
        }
        DecodeScan(planes, stride);
        bool frame = true;
        const int next = ReadSegments(m_nPosition, true, &frame);
        if (next != kOk) {
            result = next == kNoScan ? kOk : next;
            break;
        }
    }

    if (result == kOk) {
        const unsigned lumaBlocks = m_nMcuH * m_nMcuV;
        StoreMcus([&](unsigned mx, unsigned my, uint8_t* samples) {
            for (unsigned b = 0; b < lumaBlocks; ++b) {
                const unsigned bx = mx * m_nMcuH + b % m_nMcuH;
                const unsigned by = my * m_nMcuV + b / m_nMcuH;
                const uint8_t* from = planes[0] + size_t{by} * 8 * stride[0] + bx * 8;
                for (int y = 0; y < 8; ++y) {
                    std::memcpy(samples + b * 64 + y * 8, from + size_t(y) * stride[0], 8);
                }
            }
            for (int c = 1; c < 3; ++c) {
                const uint8_t* from = planes[c] + size_t{my} * 8 * stride[c] + mx * 8;
                for (int y = 0; y < 8; ++y) {
                    std::memcpy(samples + (lumaBlocks + c - 1) * 64 + y * 8, from + size_t(y) * stride[c], 8);
                }
            }
        });
    }
    GlobalUnlock(block);
    GlobalFree(block);
    return result;
}

void CMiniJpegDecoder::DecodeScan(uint8_t* const* planes, const uint32_t* planeStride)
{
    m_nBits = 0;
    m_nBitCount = 0;
    m_nDC[0] = m_nDC[1] = m_nDC[2] = 0;
    alignas(16) int16_t coefficients[64];
    alignas(16) uint8_t samples[64];
    auto decodeInto = [&](int c, unsigned bx, unsigned by) {
        DecodeBlock(c, samples, coefficients);
        uint8_t* to = planes[c] + size_t{by} * 8 * planeStride[c] + bx * 8;
        for (int y = 0; y < 8; ++y) {
            std::memcpy(to + size_t(y) * planeStride[c], samples + y * 8, 8);
        }
    };
    // Blocks per MCU of each component, in a scan of several (the factors the planes use).
    auto factorH = [&](int c) { return c == 0 ? unsigned{m_nMcuH} : 1u; };
    auto factorV = [&](int c) { return c == 0 ? unsigned{m_nMcuV} : 1u; };

    uint64_t across;
    uint64_t down;
    if (m_nScanCount == 1) {
        // A scan of one component codes its own blocks in raster order, as many as its
        // samples need, not whole MCUs.
        const int c = m_bScanComp[0];
        const uint64_t width = (uint64_t{m_nWidth} * factorH(c) + m_nMcuH - 1) / m_nMcuH;
        const uint64_t height = (uint64_t{m_nHeight} * factorV(c) + m_nMcuV - 1) / m_nMcuV;
        across = (width + 7) / 8;
        down = (height + 7) / 8;
    } else {
        across = m_nPaddedWidth / (8u * m_nMcuH);
        down = m_nPaddedHeight / (8u * m_nMcuV);
    }
    const uint64_t total = across * down;
    uint64_t done = 0;
    for (unsigned my = 0; my < down; ++my) {
        for (unsigned mx = 0; mx < across; ++mx) {
            if (m_nScanCount == 1) {
                decodeInto(m_bScanComp[0], mx, my);
            } else {
                for (unsigned i = 0; i < m_nScanCount; ++i) {
                    const int c = m_bScanComp[i];
                    for (unsigned v = 0; v < factorV(c); ++v) {
                        for (unsigned h = 0; h < factorH(c); ++h) {
                            decodeInto(c, mx * factorH(c) + h, my * factorV(c) + v);
                        }
                    }
                }
            }
            ++done;
            if (m_bRestart && done % m_nRestartInterval == 0 && done < total) {
                ReSync();
            }
        }
    }
}

int CMiniJpegDecoder::CreateDIB()
{
    const uint32_t palette = m_bGrey ? 1024 : 0;
    const uint64_t size = 40 + palette + uint64_t{m_nHeight} * m_nRowStride;
    m_hDIB = GlobalAlloc(0, static_cast<unsigned long>(size));
    m_pDIBHeader = m_hDIB ? static_cast<uint8_t*>(GlobalLock(m_hDIB)) : nullptr;
    if (!m_pDIBHeader) {
        FreeResult();
        return kNoMemory;
    }
    tagBITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = static_cast<int32_t>(m_nWidth);
    header.biHeight = static_cast<int32_t>(m_nHeight);
    header.biPlanes = 1;
    header.biBitCount = m_bGrey ? 8 : 24;
    header.biCompression = 0;
    header.biSizeImage = 0;
    header.biXPelsPerMeter = m_nXResolution;
    header.biYPelsPerMeter = m_nYResolution;
    header.biClrUsed = m_bGrey ? 256 : 0;
    header.biClrImportant = 0;
    std::memcpy(m_pDIBHeader, &header, sizeof header);
    if (m_bGrey) {
        auto* entries = reinterpret_cast<tagRGBQUAD*>(m_pDIBHeader + 40);
        for (int i = 0; i < 256; ++i) {
            const auto v = static_cast<uint8_t>(i);
            entries[i] = tagRGBQUAD{v, v, v, 0};
        }
    }
    m_pDIBPixels = m_pDIBHeader + 40 + palette;
    m_nRowStep = -static_cast<long>(m_nRowStride);
    return kOk;
}

void CMiniJpegDecoder::ClearRowPadding()
{
    const size_t rowBytes = size_t{m_nWidth} * m_nComponents;
    for (uint32_t y = 0; y < m_nHeight; ++y) {
        std::memset(m_pDIBPixels + size_t{y} * m_nRowStride + rowBytes, 0, m_nRowStride - rowBytes);
    }
}
