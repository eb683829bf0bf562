#include "TIFFLib/TIFFFax.h"

#include <array>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "TIFFLib/FaxCodes.h"
#include "TIFFLib/Tiff.h"

namespace {

constexpr unsigned kOutSize = 8192;

constexpr std::array<uint8_t, 256> MakeBitRev(bool reverse) {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
        t[i] = static_cast<uint8_t>(reverse ? r : i);
    }
    return t;
}

constexpr std::array<uint8_t, 256> MakeRuns(bool ones) {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned n = 0;
        while (n < 8 && (((i >> (7 - n)) & 1u) != 0) == ones) ++n;
        t[i] = static_cast<uint8_t>(n);
    }
    return t;
}

constexpr std::array<uint8_t, 256> TIFFBitRevTable = MakeBitRev(true);
constexpr std::array<uint8_t, 256> TIFFNoBitRevTable = MakeBitRev(false);
constexpr std::array<uint8_t, 256> zeroruns = MakeRuns(false);
constexpr std::array<uint8_t, 256> oneruns = MakeRuns(true);

inline uint64_t LoadBigEndian64(unsigned char const* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Length of the run of bits equal to `ones` that starts at bs, not reaching past be.
inline int FindSpan(unsigned char const* row, int bs, int be, bool ones) {
    if (bs >= be) return 0;
    unsigned const flip = ones ? 0xFFu : 0u;
    std::array<uint8_t, 256> const& runs = ones ? oneruns : zeroruns;
    int pos = bs;
    int const partial = pos & 7;
    if (partial) {
        unsigned const v = (static_cast<unsigned>(row[pos >> 3] ^ flip) << partial) & 0xFFu;
        int const n = v ? zeroruns[v] : 8 - partial;
        // zeroruns of the shifted value counts matching bits from the start position
        int const got = n > 8 - partial ? 8 - partial : n;
        pos += got;
        if (got < 8 - partial || pos >= be) return (pos < be ? pos : be) - bs;
    }
    uint64_t const flip64 = ones ? ~uint64_t{0} : 0;
    while (pos + 64 <= be) {
        uint64_t const w = LoadBigEndian64(row + (pos >> 3)) ^ flip64;
        if (w) {
            pos += __builtin_clzll(w);
            return (pos < be ? pos : be) - bs;
        }
        pos += 64;
    }
    while (pos < be) {
        unsigned const b = row[pos >> 3];
        int const n = runs[b];
        pos += n;
        if (n < 8) break;
    }
    return (pos < be ? pos : be) - bs;
}

inline int Find0Span(unsigned char const* row, int bs, int be) { return FindSpan(row, bs, be, false); }
inline int Find1Span(unsigned char const* row, int bs, int be) { return FindSpan(row, bs, be, true); }

inline int Pixel(unsigned char const* row, int x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// First position at or after start whose pixel is not `colour`.
inline int FindDiff(unsigned char const* row, int start, int width, int colour) {
    return start + (colour ? Find1Span(row, start, width) : Find0Span(row, start, width));
}

constexpr uint8_t _fillmasks[9] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

// Sets bits [from, to) of a row to 1.
inline void SetBits(unsigned char* row, int from, int to) {
    if (from >= to) return;
    int byte = from >> 3;
    int const lead = from & 7;
    if (lead) {
        int const n = 8 - lead;
        if (to - from < n) {
            row[byte] |= static_cast<uint8_t>(_fillmasks[to - from] >> lead);
            return;
        }
        row[byte++] |= static_cast<uint8_t>(0xFFu >> lead);
        from += n;
    }
    int const whole = (to - from) >> 3;
    if (whole > 16) {
        std::memset(row + byte, 0xFF, static_cast<size_t>(whole));
    } else {
        for (int i = 0; i < whole; ++i) row[byte + i] = 0xFF;  // short spans: no call
    }
    byte += whole;
    from += whole << 3;
    if (from < to) row[byte] |= _fillmasks[to - from];
}

}  // namespace

CTIFFFax::CTIFFFax(CTiff* owner) : m_owner(owner) {}

CTIFFFax::~CTIFFFax() { Destroy(); }

void CTIFFFax::Destroy() {
    std::free(m_reference);
    std::free(m_buffer);
    std::free(m_runs);
    m_reference = nullptr;
    m_buffer = m_pos = nullptr;
    m_runs = m_refRuns = m_curRuns = nullptr;
    m_in = m_inEnd = nullptr;
    m_held = 0;
}

// ---------------------------------------------------------------------------------------------
// Encoder

int CTIFFFax::Init(SImgHeader const& page, unsigned rowBytes) {
    Destroy();
    m_rowBytes = rowBytes;
    m_width = page.width > 0 ? static_cast<uint32_t>(page.width) : 0;
    if (static_cast<uint64_t>(m_width) > static_cast<uint64_t>(rowBytes) * 8) m_width = rowBytes * 8;
    m_reference = static_cast<uint8_t*>(std::calloc(rowBytes ? rowBytes : 1, 1));
    m_buffer = static_cast<uint8_t*>(std::calloc(kOutSize, 1));
    if (!m_reference || !m_buffer) {
        Destroy();
        return -7;
    }
    m_capacity = kOutSize;
    m_pos = m_buffer;
    m_held = 0;
    m_acc = 0;
    m_freeBits = 8;
    m_mode = 0;
    m_failed = false;
    return 0;
}

int CTIFFFax::InitRLE(SImgHeader const& page, unsigned rowBytes) {
    int const rc = Init(page, rowBytes);
    if (rc == 0) m_mode = 4;
    return rc;
}

int CTIFFFax::InitFax3(SImgHeader const& page, unsigned rowBytes) { return Init(page, rowBytes); }

int CTIFFFax::InitFax4(SImgHeader const& page, unsigned rowBytes) { return Init(page, rowBytes); }

bool CTIFFFax::TIFFFlushData() {
    if (m_held && (!m_owner || !m_owner->WriteMemory(m_buffer, m_held))) return false;
    m_held = 0;
    m_pos = m_buffer;
    return true;
}

void CTIFFFax::PutByte(uint8_t byte) {
    if (m_failed) return;
    if (m_held == m_capacity && !TIFFFlushData()) {
        m_failed = true;
        return;
    }
    m_buffer[m_held++] = byte;
}

void CTIFFFax::PutBits(unsigned bits, unsigned length) {
    while (static_cast<int>(length) > m_freeBits) {
        length -= static_cast<unsigned>(m_freeBits);
        m_acc |= (bits >> length) & ((1u << m_freeBits) - 1);
        PutByte(static_cast<uint8_t>(m_acc));
        m_acc = 0;
        m_freeBits = 8;
    }
    m_freeBits -= static_cast<int>(length);
    m_acc |= (bits & ((1u << length) - 1)) << m_freeBits;
    if (m_freeBits == 0) {
        PutByte(static_cast<uint8_t>(m_acc));
        m_acc = 0;
        m_freeBits = 8;
    }
}

void CTIFFFax::PutCode(FaxCode const& code) { PutBits(code.code, code.length); }

void CTIFFFax::PutSpan(int run, FaxCode const* table) {
    while (run >= 2624) {
        PutCode(table[FaxMakeUpIndex(2560)]);
        run -= 2560;
    }
    if (run >= 64) {
        int const makeUp = (run / 64) * 64;
        PutCode(table[FaxMakeUpIndex(makeUp)]);
        run -= makeUp;
    }
    PutCode(table[FaxTerminatingIndex(run)]);
}

void CTIFFFax::FlushBits() {
    if (m_freeBits != 8) {
        PutByte(static_cast<uint8_t>(m_acc));
        m_acc = 0;
        m_freeBits = 8;
    }
}

void CTIFFFax::Fax3Encode1DRow(unsigned char const* row) {
    int const width = static_cast<int>(m_width);
    int pos = 0;
    while (pos < width) {
        int span = Find0Span(row, pos, width);
        PutSpan(span, TIFFFaxWhiteCodes);
        pos += span;
        if (pos >= width) break;
        span = Find1Span(row, pos, width);
        PutSpan(span, TIFFFaxBlackCodes);
        pos += span;
    }
    if (m_mode == 4) FlushBits();
}

void CTIFFFax::Fax3Encode2DRow(unsigned char const* row, unsigned char const* ref) {
    int const width = static_cast<int>(m_width);
    if (width == 0) return;
    int a0 = 0;
    int colour = 0;
    int a1 = Pixel(row, 0) ? 0 : FindDiff(row, 0, width, 0);
    int b1 = Pixel(ref, 0) ? 0 : FindDiff(ref, 0, width, 0);
    for (;;) {
        int const b2 = b1 >= width ? width : FindDiff(ref, b1, width, Pixel(ref, b1));
        if (b2 >= a1) {
            int const d = b1 - a1;
            if (d >= -3 && d <= 3) {
                PutCode(vcodes[d + 3]);
                a0 = a1;
            } else {
                int const a2 = a1 >= width ? width : FindDiff(row, a1, width, Pixel(row, a1));
                PutCode(kFaxHorizontalCode);
                if (colour == 0) {
                    PutSpan(a1 - a0, TIFFFaxWhiteCodes);
                    PutSpan(a2 - a1, TIFFFaxBlackCodes);
                } else {
                    PutSpan(a1 - a0, TIFFFaxBlackCodes);
                    PutSpan(a2 - a1, TIFFFaxWhiteCodes);
                }
                a0 = a2;
            }
        } else {
            PutCode(kFaxPassCode);
            a0 = b2;
        }
        if (a0 >= width) break;
        colour = Pixel(row, a0);
        a1 = FindDiff(row, a0, width, colour);
        b1 = FindDiff(ref, a0, width, colour ^ 1);
        b1 = FindDiff(ref, b1, width, colour);
    }
}

int CTIFFFax::RLEEncode(unsigned char* row) {
    if (!row) return -6;
    if (!m_buffer) return -7;
    Fax3Encode1DRow(row);
    return m_failed ? -7 : 0;
}

int CTIFFFax::Fax3Encode(unsigned char* row) {
    if (!row) return -6;
    if (!m_buffer) return -7;
    PutCode(kFaxEndOfLine);
    Fax3Encode1DRow(row);
    return m_failed ? -7 : 0;
}

int CTIFFFax::Fax4Encode(unsigned char* row) {
    if (!row) return -6;
    if (!m_buffer) return -7;
    Fax3Encode2DRow(row, m_reference);
    std::memcpy(m_reference, row, m_rowBytes);
    return m_failed ? -7 : 0;
}

int CTIFFFax::Finish(bool endOfBlock) {
    if (!m_buffer) return -7;
    if (endOfBlock) {
        PutCode(kFaxEndOfLine);
        PutCode(kFaxEndOfLine);
    }
    FlushBits();
    if (m_failed || !TIFFFlushData()) return -7;
    return 0;
}

int CTIFFFax::RLEPostEncode() { return Finish(false); }
int CTIFFFax::Fax3PostEncode() { return Finish(false); }
int CTIFFFax::Fax4PostEncode() { return Finish(true); }

// ---------------------------------------------------------------------------------------------
// Decoder

int CTIFFFax::InitFax3Decode(SImgHeader const& page, unsigned char* data, unsigned length, unsigned rowBytes,
                             int fillOrder) {
    if (page.bitsPerPixel != 1) return -13;
    if (!data) return -6;
    Destroy();
    m_in = data;
    m_inEnd = data + length;
    m_decRowBytes = rowBytes;
    uint64_t width = page.width > 0 ? static_cast<uint64_t>(page.width) : 0;
    if (width > static_cast<uint64_t>(rowBytes) * 8) width = static_cast<uint64_t>(rowBytes) * 8;
    if (width > 0x3FFFFFFF) return -7;
    m_decWidth = static_cast<uint32_t>(width);
    m_bitRev = fillOrder == 2 ? TIFFNoBitRevTable.data() : TIFFBitRevTable.data();
    m_compression = static_cast<int32_t>(page.compression);
    m_decMode = 0;
    m_decAcc = 0;
    m_decBits = 0;
    m_eolCount = 0;
    // Room for every colour change of a row plus the sentinels at the width. Every code that
    // makes a change takes at least one bit, so a row never holds more changes than the strip
    // has bits: a wide page with little data gets a list its data can fill, not one its width
    // asks for (a row that would overflow it ends short, like any damaged row).
    uint64_t const byWidth = 2 * static_cast<uint64_t>(m_decWidth) + 3;
    uint64_t const byData = 8 * static_cast<uint64_t>(length) + 3;
    m_runCapacity = static_cast<uint32_t>(std::min(byWidth, byData));
    unsigned const lists = m_compression == 4 ? 2 : 1;
    // a few slots past the capacity hold the closing change and the sentinels
    size_t const stride = m_runCapacity + 4;
    m_runs = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * stride * lists));
    if (!m_runs) return -7;
    m_curRuns = m_runs;
    m_refRuns = lists == 2 ? m_runs + stride : nullptr;
    m_curCount = 0;
    if (m_refRuns) {
        m_refCount = 0;  // one white run across the whole width
        m_refRuns[0] = m_refRuns[1] = m_refRuns[2] = static_cast<int32_t>(m_decWidth);
    }
    return 0;
}

// Brings at least `need` bits into the cache when the strip still has them, loading whole
// bytes while there is room.
inline bool CTIFFFax::BitIn::Fill(unsigned need) {
    if (bits >= static_cast<int>(need)) return true;
    while (bits <= 56 && in < end) {
        acc |= static_cast<uint64_t>(rev[*in++]) << bits;
        bits += 8;
    }
    return bits >= static_cast<int>(need);
}

int CTIFFFax::Decode(unsigned char* out, unsigned length) {
    if (!out) return -6;
    if (m_compression != 2 && m_compression != 3 && m_compression != 4) return -13;
    if (!m_runs) return -7;
    unsigned const rows = m_decRowBytes ? length / m_decRowBytes : 0;
    BitIn bi{m_decAcc, m_decBits, m_in, m_inEnd, m_bitRev};
    int rc;
    if (m_compression == 4) {
        rc = Fax4Decode(bi, out, rows);
    } else if (m_compression == 3) {
        rc = Fax3Decode1D(bi, out, rows);
    } else {
        m_decMode = 7;
        rc = Fax3DecodeRLE(bi, out, rows);
    }
    m_decAcc = bi.acc;
    m_decBits = bi.bits;
    m_in = m_inEnd = nullptr;  // the strip stays the caller's
    return rc;
}

// Writes the row's colour changes as bits; nothing reaches past the width.
void CTIFFFax::_TIFFFax3fillruns(unsigned char* row, RunList const& cur) const {
    std::memset(row, 0, m_decRowBytes);
    int const width = static_cast<int>(m_decWidth);
    for (uint32_t i = 0; i < cur.count; i += 2) {
        int const from = cur.runs[i];
        int const to = i + 1 < cur.count ? cur.runs[i + 1] : width;
        SetBits(row, from < width ? from : width, to < width ? to : width);
    }
}

namespace {
// Ends a row at position: the rest of it is white. A slot past the capacity is kept for this.
inline void FinishRow(int32_t* runs, uint32_t& count, int32_t position, bool black) {
    if (black) runs[count++] = position;
}
}  // namespace

// Reads one run of a colour: make-up codes add to it and a terminating code ends it.
inline bool CTIFFFax::DecodeRun(BitIn& bi, bool black, int32_t& run, RowEnd& end, bool& endOfLine) const {
    TIFFFaxTabEnt const* const table = black ? TIFFFaxBlackTable : TIFFFaxWhiteTable;
    unsigned const bits = black ? 13 : 12;
    unsigned const mask = (1u << bits) - 1;
    int32_t const cap = static_cast<int32_t>(m_decWidth) + 1;
    run = 0;
    for (;;) {
        bool const full = bi.Fill(bits);
        TIFFFaxTabEnt const& e = table[bi.acc & mask];
        if (e.Width > bi.bits || (e.State == S_Invalid && !full)) {
            end = RowEnd::OutOfData;
            return false;
        }
        switch (e.State) {
        case S_TermW:
        case S_TermB:
            bi.Drop(e.Width);
            run += static_cast<int32_t>(e.Param);
            if (run > cap) run = cap;
            return true;
        case S_MakeUpW:
        case S_MakeUpB:
        case S_MakeUp:
            bi.Drop(e.Width);
            run += static_cast<int32_t>(e.Param);
            if (run > cap) run = cap;
            break;
        case S_EOL:
            bi.Drop(e.Width);
            endOfLine = true;
            end = RowEnd::Short;
            return false;
        default:
            end = RowEnd::Short;
            return false;
        }
    }
}

CTIFFFax::RowEnd CTIFFFax::DecodeRow1D(BitIn& bi, RunList& cur, bool& endOfLine) const {
    int32_t const width = static_cast<int32_t>(m_decWidth);
    int32_t* const runs = cur.runs;
    uint32_t count = 0;
    int32_t pos = 0;
    bool black = false;
    RowEnd result = RowEnd::Complete;
    while (pos < width) {
        int32_t run;
        RowEnd end = RowEnd::Complete;
        if (!DecodeRun(bi, black, run, end, endOfLine)) {
            FinishRow(runs, count, pos, black);
            result = end;
            break;
        }
        pos = run >= width - pos ? width : pos + run;
        if (count >= m_runCapacity) {
            FinishRow(runs, count, pos, black);
            result = RowEnd::Short;
            break;
        }
        runs[count++] = pos;
        black = !black;
    }
    cur.count = count;
    return result;
}

// Skips bits up to and including the next 1 bit that follows at least `zeros` 0 bits: with 11,
// an end-of-line code (fill bits included); with 0, the rest of one whose first eleven 0 bits
// were taken as a code inside a row.
bool CTIFFFax::FindEndOfLine(BitIn& bi, int zeros) {
    int seen = 0;
    for (;;) {
        if (!bi.Fill(1)) return false;
        unsigned const bit = static_cast<unsigned>(bi.acc & 1u);
        bi.Drop(1);
        if (!bit) {
            ++seen;
        } else if (seen >= zeros) {
            return true;
        } else {
            seen = 0;
        }
    }
}

int CTIFFFax::Fax3DecodeRLE(BitIn& bi, unsigned char* out, unsigned rows) {
    RunList cur{m_curRuns, 0};
    for (unsigned r = 0; r < rows; ++r) {
        bool eol = false;
        RowEnd const end = DecodeRow1D(bi, cur, eol);
        _TIFFFax3fillruns(out + static_cast<size_t>(r) * m_decRowBytes, cur);
        if (end == RowEnd::OutOfData) return -10;
        bi.Drop(static_cast<unsigned>(bi.bits & 7));  // rows start on a byte boundary
    }
    return 0;
}

int CTIFFFax::Fax3Decode1D(BitIn& bi, unsigned char* out, unsigned rows) {
    RunList cur{m_curRuns, 0};
    bool previousEndedAtEol = false;
    for (unsigned r = 0; r < rows; ++r) {
        unsigned char* const row = out + static_cast<size_t>(r) * m_decRowBytes;
        if (!previousEndedAtEol && !FindEndOfLine(bi, 11)) {
            cur.count = 0;
            _TIFFFax3fillruns(row, cur);
            return -10;
        }
        ++m_eolCount;
        bool eol = false;
        RowEnd const end = DecodeRow1D(bi, cur, eol);
        if (eol) FindEndOfLine(bi, 0);
        previousEndedAtEol = eol;
        _TIFFFax3fillruns(row, cur);
        if (end == RowEnd::OutOfData) return -10;
    }
    return 0;
}

inline CTIFFFax::RowEnd CTIFFFax::DecodeRow2D(BitIn& bi, RunList& cur, int32_t const* ref) const {
    int32_t const width = static_cast<int32_t>(m_decWidth);
    int32_t* const runs = cur.runs;
    uint32_t const capacity = m_runCapacity;
    uint32_t count = 0;
    int32_t a0 = 0;
    bool start = true;
    bool black = false;
    uint32_t j = 0;
    RowEnd result = RowEnd::Complete;
    while (a0 < width) {
        // b1: the first change of the reference row right of a0 towards the other colour
        int32_t const limit = start ? -1 : a0;
        while (j > 0 && ref[j - 1] > limit) --j;
        if ((j & 1u) != (black ? 1u : 0u)) ++j;
        while (ref[j] <= limit) j += 2;
        int32_t const b1 = ref[j];
        bool const full = bi.Fill(7);
        TIFFFaxTabEnt const& e = TIFFFaxMainTable[bi.acc & 0x7F];
        if (e.Width > bi.bits || (e.State == S_Invalid && !full)) {
            FinishRow(runs, count, a0, black);
            result = RowEnd::OutOfData;
            break;
        }
        if (e.State == S_V0 || e.State == S_VR || e.State == S_VL) {
            int32_t const d = e.State == S_V0 ? 0 : e.State == S_VR ? static_cast<int32_t>(e.Param)
                                                                    : -static_cast<int32_t>(e.Param);
            int32_t a1 = b1 + d;
            if (a1 < (start ? 0 : a0)) {  // would run backwards
                FinishRow(runs, count, a0, black);
                result = RowEnd::Short;
                break;
            }
            bi.Drop(e.Width);
            if (a1 > width) a1 = width;
            if (count >= capacity) {
                FinishRow(runs, count, a1, black);
                result = RowEnd::Short;
                break;
            }
            runs[count++] = a1;
            a0 = a1;
            black = !black;
            start = false;
        } else if (e.State == S_Pass) {
            bi.Drop(e.Width);
            int32_t const b2 = ref[j + 1];
            a0 = b2 > a0 ? b2 : a0;
            start = false;
        } else if (e.State == S_Horiz) {
            bi.Drop(e.Width);
            int32_t run1, run2;
            RowEnd end = RowEnd::Short;
            bool eol = false;
            if (!DecodeRun(bi, black, run1, end, eol)) {
                FinishRow(runs, count, a0, black);
                result = end;
                break;
            }
            int32_t const a1 = run1 >= width - a0 ? width : a0 + run1;
            if (count >= capacity) {
                FinishRow(runs, count, a1, black);
                result = RowEnd::Short;
                break;
            }
            runs[count++] = a1;
            if (!DecodeRun(bi, !black, run2, end, eol)) {
                FinishRow(runs, count, a1, !black);
                result = end;
                break;
            }
            int32_t const a2 = run2 >= width - a1 ? width : a1 + run2;
            if (count >= capacity) {
                FinishRow(runs, count, a2, !black);
                result = RowEnd::Short;
                break;
            }
            runs[count++] = a2;
            a0 = a2;
            start = false;
        } else {
            FinishRow(runs, count, a0, black);
            result = e.State == S_EOL ? RowEnd::EndOfBlock : RowEnd::Short;
            break;
        }
    }
    cur.count = count;
    return result;
}

int CTIFFFax::Fax4Decode(BitIn& bi, unsigned char* out, unsigned rows) {
    int32_t const width = static_cast<int32_t>(m_decWidth);
    RunList cur{m_curRuns, 0};
    RunList ref{m_refRuns, m_refCount};
    for (unsigned r = 0; r < rows; ++r) {
        RowEnd const end = DecodeRow2D(bi, cur, ref.runs);
        _TIFFFax3fillruns(out + static_cast<size_t>(r) * m_decRowBytes, cur);
        if (end == RowEnd::OutOfData || end == RowEnd::EndOfBlock) return -10;
        // this row is the reference of the next one
        std::swap(cur, ref);
        ref.runs[ref.count] = ref.runs[ref.count + 1] = ref.runs[ref.count + 2] = width;
    }
    m_curRuns = cur.runs;
    m_refRuns = ref.runs;
    m_refCount = ref.count;
    return 0;
}

void TIFFReverseBits(unsigned char* bytes, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) bytes[i] = TIFFBitRevTable[bytes[i]];
}
