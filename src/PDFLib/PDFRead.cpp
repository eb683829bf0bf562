// The reader side of CPDF. It never trusts the cross-reference table: the source is scanned
// line by line in bounded chunks, every "n g obj" line starts an index entry, and every object
// whose dictionary names an image with a bit depth becomes a page, in file order. Everything
// the file claims (object numbers, sizes, references, compressed lengths) is checked against
// the source and against what a page can need before anything is allocated for it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ImageEditor/Dib.h"
#include "MiniJPEG/MiniJpegDecoder.h"
#include "PDFLib/PDF.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"

namespace {

// Deflate cannot expand its input by more than about 1032 to 1, so a stream claiming more
// output than this is short of data whatever it holds.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;
// Referenced objects (colour spaces, lookups, lengths) are small dictionaries.
constexpr uint32_t kMaxReferencedText = 1u << 20;
constexpr int kMaxReferenceDepth = 4;
// Object streams hold dictionaries: each is unpacked up to this size, all of them together
// up to four times it.
constexpr uint64_t kMaxPackedStream = 16u << 20;
constexpr uint64_t kMaxPackedTotal = 64u << 20;
constexpr uint32_t kMaxPackedCount = 1u << 20;
// A compressed palette lookup holds at most 768 bytes.
constexpr uint32_t kMaxLookupStream = 1u << 20;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of key in text[0, length) regardless of the case of ASCII letters, or -1.
int64_t GetStringPos(char const* text, size_t length, char const* key) {
    size_t const n = std::strlen(key);
    if (n == 0 || n > length) return -1;
    char const first = Lower(key[0]);
    for (size_t i = 0; i + n <= length; ++i) {
        if (Lower(text[i]) != first) continue;
        size_t k = 1;
        while (k < n && Lower(text[i + k]) == Lower(key[k])) ++k;
        if (k == n) return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t Find(std::string const& text, char const* key, size_t from = 0) {
    if (from >= text.size()) return -1;
    int64_t const at = GetStringPos(text.data() + from, text.size() - from, key);
    return at < 0 ? -1 : at + static_cast<int64_t>(from);
}

// The first run of decimal digits in text[0, length) as an unsigned number (a sign and any
// fraction are ignored); saturates instead of wrapping. *end receives the position after it.
bool ReadNumber(char const* text, size_t length, uint64_t* value, size_t* end = nullptr) {
    size_t i = 0;
    while (i < length && (text[i] < '0' || text[i] > '9')) ++i;
    if (i == length) return false;
    uint64_t v = 0;
    while (i < length && text[i] >= '0' && text[i] <= '9') {
        v = v > 0xFFFFFFFFull ? v : v * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
    }
    *value = v;
    if (end) *end = i;
    return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "n g obj" at the start of a line.
bool IsObjectStart(char const* text, size_t length) {
    size_t i = 0;
    for (int field = 0; field < 2; ++field) {
        size_t const start = i;
        while (i < length && IsDigit(text[i])) ++i;
        if (i == start) return false;
        size_t const gap = i;
        while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i == gap) return false;
    }
    if (length - i < 3 || GetStringPos(text + i, 3, "obj") != 0) return false;
    return i + 3 == length || !((text[i + 3] >= 'A' && text[i + 3] <= 'Z') || (text[i + 3] >= 'a' && text[i + 3] <= 'z'));
}

// Where a later line of text begins an object ("n g obj"), or -1.
int64_t NextObjectStart(std::string const& text) {
    for (size_t at = text.find_first_of("\r\n"); at != std::string::npos; at = text.find_first_of("\r\n", at + 1)) {
        size_t const line = at + 1;
        size_t const stop = text.find_first_of("\r\n", line);
        size_t const length = (stop == std::string::npos ? text.size() : stop) - line;
        if (length > 0 && IsObjectStart(text.data() + line, length)) return static_cast<int64_t>(line);
    }
    return -1;
}

size_t SkipSpace(std::string const& text, size_t at) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    return at;
}

// A name ends at white space or a delimiter.
bool EndsName(std::string const& text, size_t at) {
    return at >= text.size() || IsSpace(text[at]) || std::strchr("()<>[]{}/%", text[at]) != nullptr;
}

// The first occurrence of a name key from `from` that is not the start of a longer name
// ("/N" is not "/Name"), or -1.
int64_t FindKey(std::string const& text, char const* key, size_t from = 0) {
    size_t const n = std::strlen(key);
    for (int64_t at = Find(text, key, from); at >= 0; at = Find(text, key, static_cast<size_t>(at) + 1)) {
        if (EndsName(text, static_cast<size_t>(at) + n)) return at;
    }
    return -1;
}

// A number that stands right at `at` (after blanks), with an optional sign; *end after it.
bool NumberAt(std::string const& text, size_t at, int64_t* value, size_t* end) {
    at = SkipSpace(text, at);
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    int64_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (v < 0x7FFFFFFF) v = v * 10 + (text[at] - '0');
        ++at;
    }
    while (at < text.size() && (text[at] == '.' || (text[at] >= '0' && text[at] <= '9'))) ++at;
    *value = negative ? -v : v;
    *end = at;
    return true;
}

// "n g R" at `at`: the object number of an indirect reference.
bool ReferenceAt(std::string const& text, size_t at, uint32_t* number, size_t* end = nullptr) {
    int64_t n = 0, g = 0;
    size_t p = 0, q = 0;
    if (!NumberAt(text, at, &n, &p) || n < 0) return false;
    if (!NumberAt(text, p, &g, &q) || g < 0) return false;
    q = SkipSpace(text, q);
    if (q >= text.size() || (text[q] != 'R' && text[q] != 'r')) return false;
    if (q + 1 < text.size() && ((text[q + 1] >= 'A' && text[q + 1] <= 'Z') || (text[q + 1] >= 'a' && text[q + 1] <= 'z')))
        return false;
    *number = static_cast<uint32_t>(std::min<int64_t>(n, 0xFFFFFFFF));
    if (end) *end = q + 1;
    return true;
}

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-16 big-endian bytes (after the byte-order mark) as UTF-8; an odd last byte is dropped.
std::string Utf8FromUtf16(std::string const& bytes) {
    std::string out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t unit = (static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
            uint32_t const low = (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        AppendUtf8(out, unit);
    }
    return out;
}

// The bytes of a literal string starting at its "(" within one line, with the escapes
// decoded and balanced parentheses kept; false when the string does not close on the line.
bool DecodeLiteral(char const* text, size_t length, size_t open, std::string& out) {
    int depth = 1;
    for (size_t i = open + 1; i < length; ++i) {
        char const c = text[i];
        if (c == '\\') {
            if (++i >= length) return false;
            char const e = text[i];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            default:
                if (e >= '0' && e <= '7') {
                    unsigned v = 0;
                    size_t k = 0;
                    while (k < 3 && i < length && text[i] >= '0' && text[i] <= '7') v = v * 8 + (text[i++] - '0'), ++k;
                    --i;
                    out.push_back(static_cast<char>(v & 0xFF));
                } else {
                    out.push_back(e);  // \( \) \\ and unknown escapes keep the byte itself
                }
                break;
            }
        } else if (c == '(') {
            ++depth;
            out.push_back(c);
        } else if (c == ')') {
            if (--depth == 0) return true;
            out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// Copies text into a 256-byte field, cut at a character boundary when it is UTF-8.
void StoreField(char* field, std::string const& text) {
    size_t n = std::min<size_t>(text.size(), 255);
    if (n < text.size()) {
        while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

void SetGreyRamp(tagRGBQUAD* palette) {
    for (int i = 0; i < 256; ++i) {
        auto const g = static_cast<uint8_t>(i);
        palette[i] = tagRGBQUAD{g, g, g, 0};
    }
}

// Undoes one row's PNG filter against the row above (zeros for the first row).
bool png_read_filter_row(uint8_t type, uint8_t* row, uint8_t const* prev, size_t length, size_t bpp) {
    switch (type) {
    case 0:
        return true;
    case 1:
        for (size_t i = bpp; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
        return true;
    case 3:
        for (size_t i = 0; i < length; ++i) {
            unsigned const left = i >= bpp ? row[i - bpp] : 0;
            row[i] = static_cast<uint8_t>(row[i] + ((left + prev[i]) >> 1));
        }
        return true;
    case 4:
        for (size_t i = 0; i < length; ++i) {
            int const a = i >= bpp ? row[i - bpp] : 0;
            int const b = prev[i];
            int const c = i >= bpp ? prev[i - bpp] : 0;
            int const p = a + b - c;
            int const pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            int const pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            row[i] = static_cast<uint8_t>(row[i] + pred);
        }
        return true;
    default:
        return false;
    }
}

}  // namespace

// What the image description found out about one image object.
struct CPDF::SImageDesc {
    int code = 0;  // 5 LZW, 4 Group 4, 3 Group 3, 2 RunLength, -1 DCT, -2 Flate, -3 JPX
    uint32_t t4Options = 0;
    bool inverted = false;
    int64_t predictor = 1;
    uint32_t rowLength = 0;
    int depth = 0;
    // 16-bit samples (of an 8-bit grey or 24-bit page), read by their high byte.
    bool wide = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t paletteCount = 0;
    tagRGBQUAD palette[256] = {};
    int32_t xPpm = 0;
    int32_t yPpm = 0;
    uint32_t dataOffset = 0;
    uint32_t dataLength = 0;
};

// The scan's view of the object it is inside.
struct CPDF::SScanState {
    bool inObject = false;
    SPDFObjectInfo current = {};
    bool hasBits = false;
    bool hasImage = false;
    int64_t streamKeyword = -1;
    int64_t dataStart = -1;
    int64_t endstream = -1;
    int64_t dataLength = 0;
    uint32_t previousEol = 0;
    bool catalog = false;
    bool objectStream = false;
    int failed = 0;
};

// ---------------------------------------------------------------------------------------------
// Source access: a file or bytes in memory, read alike.

bool CPDF::CusSetFilePointer(uint64_t offset) {
    if (offset > m_nSourceSize) return false;
    if (m_hFile) return fseeko(m_hFile, static_cast<off_t>(offset), SEEK_SET) == 0;
    m_pReadPos = m_pSource + offset;
    return true;
}

bool CPDF::CusReadFile(uint64_t offset, void* buffer, uint32_t count) {
    if (offset > m_nSourceSize || count > m_nSourceSize - offset) return false;
    if (count == 0) return true;
    if (!CusSetFilePointer(offset)) return false;
    if (m_hFile) return std::fread(buffer, 1, count, m_hFile) == count;
    std::memcpy(buffer, m_pReadPos, count);
    m_pReadPos += count;
    return true;
}

void CPDF::ReleaseReader() {
    if (m_hFile) {
        CloseHandle(m_hFile);
        m_hFile = nullptr;
    }
    m_pSource = m_pReadPos = nullptr;
    m_nSourceSize = 0;
    m_aryImages.SetSize(0);
    m_nImageCount = 0;
    m_aryObjectOffsets.SetSize(0);
    m_nHighestObject = 0;
    m_aryObjects.SetSize(0);
    m_aryObjectIndex.SetSize(0);
    m_nCatalog = -1;
    m_aryObjectStreams.SetSize(0);
    m_mapPackedObjects.clear();
}

void CPDF::GetPDFInfo(SPDFInfo* info) const {
    if (info) *info = m_sInfo;
}

// ---------------------------------------------------------------------------------------------
// Parse

int CPDF::ParsePDF(char const* path, int page) {
    if (!path || !*path) return -1;
    ReleaseReader();
    m_sInfo = SPDFInfo{};
    m_hFile = CreateFile(path, GENERIC_READ, 1, nullptr, OPEN_EXISTING, 0x80, nullptr);
    if (!m_hFile) return -3;
    unsigned high = 0;
    unsigned const low = GetFileSize(m_hFile, &high);
    int rc;
    if (low == INVALID_FILE_SIZE && high == 0) {
        rc = -3;
    } else if (high != 0) {
        rc = -8;  // offsets of this reader are 32-bit
    } else {
        m_nSourceSize = low;
        rc = ParsePDFInner(page);
    }
    ReleaseReader();
    return rc;
}

int CPDF::ParsePDF(unsigned size, unsigned char const* data, int page) {
    if (!data) return -1;
    ReleaseReader();
    m_sInfo = SPDFInfo{};
    m_pSource = m_pReadPos = data;
    m_nSourceSize = size;
    int const rc = ParsePDFInner(page);
    ReleaseReader();
    return rc;
}

bool CPDF::MakeSureIsPDF(uint8_t const* data, unsigned length) {
    return length >= 5 && GetStringPos(reinterpret_cast<char const*>(data), 5, "%PDF-") == 0;
}

int CPDF::ReadPDFHeader() {
    if (m_nSourceSize == 0) return -8;
    // Only a file goes through the read buffer; bytes in memory are scanned where they lie.
    if (m_hFile) {
        uint32_t const wanted = std::min(kReadChunk, m_nSourceSize);
        if (m_pReadBuffer && m_nReadBufferSize < wanted) {
            GlobalFree(m_pReadBuffer);
            m_pReadBuffer = nullptr;
        }
        if (!m_pReadBuffer) {
            m_pReadBuffer = static_cast<uint8_t*>(GlobalAlloc(0, wanted));
            if (!m_pReadBuffer) return -7;
            m_nReadBufferSize = wanted;
        }
    }
    uint8_t head[5] = {};
    uint32_t const n = std::min<uint32_t>(5, m_nSourceSize);
    if (!CusReadFile(0, head, n)) return -8;
    return MakeSureIsPDF(head, n) ? 0 : -8;
}

int CPDF::ParsePDFInner(int page) {
    int rc = ReadPDFHeader();
    if (rc) return rc;
    rc = ReadPDFObjects();
    if (rc) return rc;

    int first = 0;
    int last = m_nImageCount - 1;
    int total = m_nImageCount;
    if (page != -1) {
        if (page < 0 || page >= m_nImageCount) return -1;
        first = last = page;
        total = page + 1;
    }
    bool anyDecoded = false;
    int lastFailure = 0;
    for (int i = first; i <= last; ++i) {
        int const result = DecodePDFPage(static_cast<int>(m_aryImages[i]));
        RaiseProgress(total, i, result);
        if (result == 0) anyDecoded = true;
        else lastFailure = result;
    }
    if (!anyDecoded) return -1200;
    return lastFailure;
}

// ---------------------------------------------------------------------------------------------
// Object scan

int CPDF::ReadPDFObjects() {
    SScanState state;
    uint64_t position = 0;
    bool skipping = false;  // inside a line longer than a whole chunk
    uint32_t const chunkSize = m_hFile ? m_nReadBufferSize : kReadChunk;
    while (position < m_nSourceSize && !state.failed) {
        uint32_t const n = static_cast<uint32_t>(std::min<uint64_t>(chunkSize, m_nSourceSize - position));
        uint8_t const* chunk;
        if (m_hFile) {
            if (!CusReadFile(position, m_pReadBuffer, n)) break;
            chunk = m_pReadBuffer;
        } else {
            chunk = m_pSource + position;
        }
        bool const lastChunk = position + n >= m_nSourceSize;
        uint32_t i = 0;
        while (i < n && !state.failed) {
            uint32_t j = i;
            while (j < n && chunk[j] != '\n' && chunk[j] != '\r') ++j;
            uint32_t eol = 0;
            if (j < n) {
                eol = 1;
                if (chunk[j] == '\r') {
                    if (j + 1 < n) {
                        if (chunk[j + 1] == '\n') eol = 2;
                    } else if (!lastChunk && i > 0) {
                        break;  // the LF may open the next chunk: read the line again there
                    }
                }
            } else if (!lastChunk) {
                if (i == 0) {
                    skipping = true;  // passed over, up to its end in a later chunk
                    i = n;
                }
                break;
            }
            uint32_t const length = j - i + eol;
            if (skipping) {
                skipping = false;
            } else {
                ScanLine(state, chunk + i, length, eol, static_cast<uint32_t>(position + i));
            }
            i += length;
        }
        if (i == 0) break;  // no progress can be made
        position += i;
    }
    if (state.failed) return state.failed;
    if (state.inObject) EndObject(state);
    if (state.failed) return state.failed;
    ReadObjectStreams();

    for (int k = 0; k < m_aryObjects.m_nSize; ++k) {
        if (m_aryObjects[k].image && m_aryImages.Add(static_cast<uint32_t>(k)) < 0) return -7;
    }
    m_nImageCount = m_aryImages.m_nSize;
    OrderImagesByPageTree();
    return 0;
}

// Objects packed in object streams (PDF 1.5, which qpdf and most current tools write) are
// unpacked once after the scan, so that references to them read like those to any other
// object. A number that a plain object defines keeps that object. Streams are bounded one by
// one and together.
void CPDF::ReadObjectStreams() {
    std::unordered_set<uint32_t> done;
    uint64_t total = 0;
    for (int k = 0; k < m_aryObjectStreams.m_nSize; ++k) {
        uint32_t const number = m_aryObjectStreams[k];
        if (!done.insert(number).second) continue;
        std::string dict;
        uint32_t dataStart = 0;
        if (!ReadObjectText(number, dict, &dataStart) || dataStart == 0 || FindKey(dict, "/ObjStm") < 0) continue;
        int64_t count = 0, first = 0;
        size_t end = 0;
        int64_t const n = FindKey(dict, "/N");
        int64_t const f = FindKey(dict, "/First");
        if (n < 0 || f < 0 || !NumberAt(dict, static_cast<size_t>(n) + 2, &count, &end) ||
            !NumberAt(dict, static_cast<size_t>(f) + 6, &first, &end) || count <= 0 || first < 0 ||
            static_cast<uint64_t>(count) > kMaxPackedCount)
            continue;
        uint32_t length = 0;
        if (!GetDataSize2(dict, "/Length", &length) || length == 0 || length > m_nSourceSize - dataStart) continue;
        length = static_cast<uint32_t>(std::min<uint64_t>(length, kMaxPackedStream));
        std::vector<uint8_t> packed(length);
        if (!CusReadFile(dataStart, packed.data(), length)) continue;
        std::string body;
        int64_t const filter = FindKey(dict, "/Filter");
        if (filter < 0) {
            body.assign(packed.begin(), packed.end());
        } else if (Find(dict.substr(static_cast<size_t>(filter), 40), "/FlateDecode") < 0 || FindKey(dict, "/Predictor") >= 0 ||
                   !InflateStream(packed.data(), length, std::min(kMaxPackedStream, kMaxPackedTotal - total), body)) {
            continue;
        }
        total += body.size();
        if (static_cast<uint64_t>(first) > body.size()) continue;
        // The header: pairs of object number and offset from First.
        std::vector<std::pair<int64_t, int64_t>> entries;
        size_t at = 0;
        std::string const header = body.substr(0, static_cast<size_t>(first));
        for (int64_t i = 0; i < count; ++i) {
            int64_t object = 0, offset = 0;
            if (!NumberAt(header, at, &object, &at) || !NumberAt(header, at, &offset, &at)) break;
            entries.emplace_back(object, offset);
        }
        uint64_t const size = body.size() - static_cast<uint64_t>(first);
        for (size_t i = 0; i < entries.size(); ++i) {
            auto const [object, offset] = entries[i];
            int64_t const next = i + 1 < entries.size() ? entries[i + 1].second : static_cast<int64_t>(size);
            if (object < 0 || object > static_cast<int64_t>(kMaxObjectNumber) || offset < 0 || next < offset ||
                static_cast<uint64_t>(next) > size)
                continue;
            auto const id = static_cast<uint32_t>(object);
            bool const plain = static_cast<int64_t>(id) < m_aryObjectOffsets.m_nSize && m_aryObjectOffsets[static_cast<int>(id)] != 0;
            if (plain || m_mapPackedObjects.count(id)) continue;
            std::string text = body.substr(static_cast<size_t>(first + offset), static_cast<size_t>(next - offset));
            ReadPDFInfo(text.data(), static_cast<uint32_t>(text.size()));
            if (m_nCatalog < 0 && FindKey(text, "/Catalog") >= 0) m_nCatalog = static_cast<int32_t>(id);
            m_mapPackedObjects.emplace(id, std::move(text));
        }
        if (total >= kMaxPackedTotal) break;
    }
}

void CPDF::ScanLine(SScanState& state, uint8_t const* line, uint32_t length, uint32_t eol, uint32_t offset) {
    auto const* text = reinterpret_cast<char const*>(line);
    uint32_t const content = length - eol;
    uint32_t from = 0;

    if (!state.inObject) {
        int64_t const at = GetStringPos(text, content, " obj");
        if (at < 0) return;
        // The object keyword must end there ("obj" followed by a delimiter or the line end).
        size_t const after = static_cast<size_t>(at) + 4;
        if (after < content && !IsSpace(text[after]) && text[after] != '<' && text[after] != '[' &&
            text[after] != '/' && text[after] != '(')
            return;
        uint64_t number = 0;
        size_t end = 0;
        if (!ReadNumber(text, static_cast<size_t>(at), &number, &end)) return;
        if (number > kMaxObjectNumber) {
            state.failed = -7;
            return;
        }
        state = SScanState{};
        state.inObject = true;
        state.current.number = static_cast<int32_t>(number);
        state.current.offset = static_cast<int32_t>(offset);
        from = static_cast<uint32_t>(after);
    }

    // Inside stream data only the end keyword is looked for.
    if (state.dataStart >= 0 && state.endstream < 0) {
        if (offset + length <= state.dataStart) {
            state.previousEol = eol;
            return;
        }
        uint32_t const dataFrom =
            static_cast<uint32_t>(std::max<int64_t>(from, state.dataStart - static_cast<int64_t>(offset)));
        int64_t const at = GetStringPos(text + dataFrom, content - dataFrom, "endstream");
        if (at < 0) {
            state.previousEol = eol;
            return;
        }
        uint32_t const keyword = dataFrom + static_cast<uint32_t>(at);
        state.endstream = offset + keyword;
        // The line end before the keyword belongs to the syntax, not to the data.
        uint32_t const before = (keyword == 0 && offset > state.dataStart) ? state.previousEol : 0;
        state.dataLength = state.endstream - before - state.dataStart;
        from = keyword + 9;
        if (GetStringPos(text + from, content - from, "endobj") >= 0) {
            EndObject(state);
        }
        return;
    }

    // A line that begins with the end keyword closes the object.
    if (from == 0 && content >= 6 && GetStringPos(text, 6, "endobj") == 0) {
        EndObject(state);
        return;
    }
    // An object whose end keyword is missing ends where the next one begins.
    if (from == 0 && IsObjectStart(text, content)) {
        EndObject(state);
        if (!state.failed) ScanLine(state, line, length, eol, offset);
        return;
    }

    char const* rest = text + from;
    uint32_t const restLength = content - from;
    ReadPDFInfo(rest, restLength);
    if (!state.hasBits && GetStringPos(rest, restLength, "/BitsPerComponent") >= 0) state.hasBits = true;
    if (!state.hasImage && GetStringPos(rest, restLength, "/Image") >= 0) state.hasImage = true;
    if (!state.catalog && GetStringPos(rest, restLength, "/Catalog") >= 0 && GetStringPos(rest, restLength, "/Type") >= 0)
        state.catalog = true;
    if (!state.objectStream && GetStringPos(rest, restLength, "/ObjStm") >= 0) state.objectStream = true;
    if (state.hasBits && state.hasImage && state.streamKeyword < 0) {
        int64_t at = GetStringPos(rest, restLength, "stream");
        while (at >= 3 && GetStringPos(rest + at - 3, 3, "end") == 0) {
            int64_t const next = GetStringPos(rest + at + 6, restLength - static_cast<uint32_t>(at) - 6, "stream");
            at = next < 0 ? -1 : at + 6 + next;
        }
        if (at >= 0) {
            uint32_t p = from + static_cast<uint32_t>(at) + 6;
            state.streamKeyword = offset + from + at;
            while (p < content && (text[p] == '\0' || text[p] == '\t' || text[p] == '\f' || text[p] == ' ')) ++p;
            state.dataStart = p >= content ? offset + length : offset + p;
            state.previousEol = eol;
            if (p < content) {
                // Data that starts on the keyword's own line may also end there.
                ScanLine(state, line, length, eol, offset);
            }
        }
    }
    // The end keyword after other text ("... >> endobj", or a whole object on one line).
    if (state.inObject && state.dataStart < 0 && GetStringPos(rest, restLength, "endobj") >= 0) EndObject(state);
}

void CPDF::EndObject(SScanState& state) {
    state.inObject = false;
    uint32_t const number = static_cast<uint32_t>(state.current.number);
    if (static_cast<int64_t>(number) >= m_aryObjectOffsets.m_nSize) {
        // Grow geometrically: numbers usually arrive in rising order.
        int const wanted = static_cast<int>(number) + 1;
        for (CArray<uint32_t, uint32_t>* table : {&m_aryObjectOffsets, &m_aryObjectIndex}) {
            if (table->m_nMaxSize < wanted) table->m_nGrowBy = std::max(1024, std::min(wanted, 1 << 20));
            if (!table->SetSize(wanted)) {
                state.failed = -7;
                return;
            }
        }
    }
    // An object that stands again later (an incremental update) is replaced by its last
    // version, as every viewer shows it; it keeps its place in the file order.
    uint32_t const known = m_aryObjectIndex[static_cast<int>(number)];
    SPDFObjectInfo entry = state.current;
    entry.image = 0;
    if (state.hasBits && state.hasImage && state.dataStart > 0 && state.dataLength > 0 && state.endstream > 0 &&
        state.current.offset < state.streamKeyword && state.streamKeyword < state.endstream &&
        state.dataStart + state.dataLength <= static_cast<int64_t>(m_nSourceSize)) {
        entry.image = 1;
        entry.dataOffset = static_cast<int32_t>(state.dataStart);
        entry.dataLength = static_cast<int32_t>(state.dataLength);
    }
    if (known != 0) {
        m_aryObjects[static_cast<int>(known - 1)] = entry;
    } else {
        if (m_aryObjects.m_nSize == m_aryObjects.m_nMaxSize)
            m_aryObjects.m_nGrowBy = std::max(1024, std::min(m_aryObjects.m_nSize, 1 << 20));
        int const at = m_aryObjects.Add(entry);
        if (at < 0) {
            state.failed = -7;
            return;
        }
        m_aryObjectIndex[static_cast<int>(number)] = static_cast<uint32_t>(at) + 1;
    }
    // (No object starts at offset 0, where the header stands, so 0 marks a free number.)
    m_aryObjectOffsets[static_cast<int>(number)] = static_cast<uint32_t>(state.current.offset);
    if (state.catalog) m_nCatalog = static_cast<int32_t>(number);
    if (state.objectStream && m_aryObjectStreams.Add(number) < 0) {
        state.failed = -7;
        return;
    }
    if (static_cast<int32_t>(number) > m_nHighestObject) m_nHighestObject = static_cast<int32_t>(number);
}

// The dictionary that stands at `at` (after blanks): an inline "<< ... >>" with the
// dictionaries nested in it, or that of the object a reference there names; "" otherwise.
std::string CPDF::DictionaryAt(std::string const& text, size_t at, int depth) {
    at = SkipSpace(text, at);
    uint32_t number = 0;
    if (ReferenceAt(text, at, &number)) {
        std::string target;
        if (depth >= kMaxReferenceDepth || !ReadObjectText(number, target, nullptr)) return {};
        int64_t const obj = Find(target, "obj");
        return obj < 0 ? std::string() : DictionaryAt(target, static_cast<size_t>(obj) + 3, depth + 1);
    }
    if (text.compare(at, 2, "<<") != 0) return {};
    int level = 0;
    for (size_t i = at; i + 1 < text.size(); ++i) {
        if (text[i] == '(') {
            // A literal string may hold brackets of its own.
            int open = 1;
            for (++i; i < text.size() && open > 0; ++i) {
                if (text[i] == '\\') ++i;
                else if (text[i] == '(') ++open;
                else if (text[i] == ')') --open;
            }
            --i;
        } else if (text[i] == '<' && text[i + 1] == '<') {
            ++level;
            ++i;
        } else if (text[i] == '>' && text[i + 1] == '>') {
            if (--level == 0) return text.substr(at, i + 2 - at);
            ++i;
        }
    }
    return text.substr(at);
}

namespace {

// The object numbers of the references in text, in order.
std::vector<uint32_t> References(std::string const& text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        size_t end = 0;
        uint32_t number = 0;
        bool const starts = IsDigit(text[i]) && (i == 0 || !IsDigit(text[i - 1]));
        if (starts && ReferenceAt(text, i, &number, &end)) {
            out.push_back(number);
            i = end;
        } else {
            ++i;
        }
    }
    return out;
}

}  // namespace

// Pages come in the order of the document's page tree, as viewers show them, and each page's
// images in the order its resources name them (an image's masks right after it). Images that
// the tree does not reach follow in file order; without a tree the file order stands.
void CPDF::OrderImagesByPageTree() {
    if (m_nCatalog < 0 || m_nImageCount < 2) return;
    std::string const catalog = DictionaryAt(std::to_string(m_nCatalog) + " 0 R", 0, 0);
    uint32_t root = 0;
    int64_t const pages = FindKey(catalog, "/Pages");
    if (pages < 0 || !ReferenceAt(catalog, static_cast<size_t>(pages) + 6, &root)) return;

    std::unordered_map<uint32_t, uint32_t> rank;
    std::unordered_set<uint32_t> visited;
    auto isImage = [&](uint32_t number) {
        if (static_cast<int64_t>(number) >= m_aryObjectIndex.m_nSize) return false;
        uint32_t const at = m_aryObjectIndex[static_cast<int>(number)];
        return at != 0 && m_aryObjects[static_cast<int>(at - 1)].image != 0;
    };
    // The images that a resource dictionary names, also through the forms it names.
    auto placeImages = [&](auto& self, std::string const& resources, int depth) -> void {
        int64_t const x = FindKey(resources, "/XObject");
        if (x < 0 || depth > kMaxReferenceDepth) return;
        for (uint32_t number : References(DictionaryAt(resources, static_cast<size_t>(x) + 8, 0))) {
            if (!visited.insert(number).second) continue;
            std::string const dict = DictionaryAt(std::to_string(number) + " 0 R", 0, 0);
            if (!isImage(number)) {
                int64_t const r = FindKey(dict, "/Resources");
                if (r >= 0) self(self, DictionaryAt(dict, static_cast<size_t>(r) + 10, 0), depth + 1);
                continue;
            }
            rank.emplace(number, static_cast<uint32_t>(rank.size()));
            for (char const* key : {"/SMask", "/Mask"}) {
                uint32_t mask = 0;
                int64_t const m = FindKey(dict, key);
                if (m >= 0 && ReferenceAt(dict, static_cast<size_t>(m) + std::strlen(key), &mask) && isImage(mask) &&
                    visited.insert(mask).second)
                    rank.emplace(mask, static_cast<uint32_t>(rank.size()));
            }
        }
    };
    // Depth first, kids in their order; every node is read once, so a looping tree ends. The
    // kids of a node share its resources rather than each holding a copy.
    using Resources = std::shared_ptr<std::string const>;
    std::vector<std::pair<uint32_t, Resources>> stack{{root, std::make_shared<std::string const>()}};
    while (!stack.empty()) {
        auto [node, resources] = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(node).second) continue;
        std::string const dict = DictionaryAt(std::to_string(node) + " 0 R", 0, 0);
        int64_t const r = FindKey(dict, "/Resources");
        if (r >= 0) {
            std::string own = DictionaryAt(dict, static_cast<size_t>(r) + 10, 0);
            if (!own.empty()) resources = std::make_shared<std::string const>(std::move(own));
        }
        int64_t const kids = FindKey(dict, "/Kids");
        if (kids < 0) {
            placeImages(placeImages, *resources, 0);
            continue;
        }
        size_t const open = dict.find('[', static_cast<size_t>(kids));
        size_t const close = open == std::string::npos ? open : dict.find(']', open);
        if (close == std::string::npos) continue;
        std::vector<uint32_t> const children = References(dict.substr(open + 1, close - open - 1));
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            if (!visited.count(*child)) stack.emplace_back(*child, resources);
        }
    }
    if (rank.empty()) return;

    std::vector<uint32_t> order(m_aryImages.m_pData, m_aryImages.m_pData + m_aryImages.m_nSize);
    auto placeOf = [&](uint32_t index) {
        auto const found = rank.find(static_cast<uint32_t>(m_aryObjects[static_cast<int>(index)].number));
        return found == rank.end() ? UINT32_MAX : found->second;
    };
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return placeOf(a) < placeOf(b); });
    for (size_t k = 0; k < order.size(); ++k) m_aryImages[static_cast<int>(k)] = order[k];
}

// ---------------------------------------------------------------------------------------------
// Document information

void CPDF::ReadPDFInfo(char const* line, uint32_t length) {
    struct SKey {
        char const* key;
        char* field;
    };
    SKey const keys[] = {
        {"/Creator", m_sInfo.creator}, {"/CreationDate", m_sInfo.creationDate}, {"/ModDate", m_sInfo.modDate},
        {"/Author", m_sInfo.author},   {"/Producer", m_sInfo.producer},         {"/Title", m_sInfo.title},
        {"/Subject", m_sInfo.subject}, {"/Keywords", m_sInfo.keywords},
    };
    if (!std::memchr(line, '/', length)) return;
    for (SKey const& k : keys) {
        int64_t const at = GetStringPos(line, length, k.key);
        if (at < 0) continue;
        size_t p = static_cast<size_t>(at) + std::strlen(k.key);
        // The key must end there: "/Title" is not "/Titles".
        if (p < length && ((line[p] >= 'A' && line[p] <= 'Z') || (line[p] >= 'a' && line[p] <= 'z'))) continue;
        while (p < length && IsSpace(line[p])) ++p;
        if (p >= length) continue;
        std::string value;
        if (line[p] == '(') {
            if (!DecodeLiteral(line, length, p, value)) continue;
            if (value.size() >= 2 && static_cast<uint8_t>(value[0]) == 0xFE && static_cast<uint8_t>(value[1]) == 0xFF) {
                value = Utf8FromUtf16(value.substr(2));
            }
        } else if (line[p] == '<' && p + 1 < length && line[p + 1] != '<') {
            void const* close = std::memchr(line + p + 1, '>', length - p - 1);
            if (!close) continue;
            value.assign(line + p + 1, static_cast<char const*>(close));  // kept as its digits
        } else {
            continue;
        }
        StoreField(k.field, value);
    }
}

// ---------------------------------------------------------------------------------------------
// Image description

// The text of object `number` from its first line up to its stream data (or its end), read
// from the source; false for a number without an object.
bool CPDF::ReadObjectText(uint32_t number, std::string& text, uint32_t* dataStart) {
    uint32_t const offset =
        static_cast<int64_t>(number) < m_aryObjectOffsets.m_nSize ? m_aryObjectOffsets[static_cast<int>(number)] : 0;
    if (offset == 0) {
        // An object packed in an object stream has no stream data of its own.
        auto const packed = m_mapPackedObjects.find(number);
        if (packed == m_mapPackedObjects.end()) return false;
        text = std::to_string(number) + " 0 obj\n" + packed->second.substr(0, kMaxReferencedText);
        if (dataStart) *dataStart = 0;
        return true;
    }
    uint32_t const available = m_nSourceSize - offset;
    uint32_t const limit = std::min(available, kMaxReferencedText);
    uint32_t got = 0;
    text.clear();
    uint32_t step = 4096;
    while (got < limit) {
        uint32_t const n = std::min(step, limit - got);
        text.resize(got + n);
        if (!CusReadFile(uint64_t{offset} + got, text.data() + got, n)) return false;
        got += n;
        step *= 2;
        // An object whose end keyword is missing ends where the next one begins, as in the
        // scan; so no read runs on through the objects after it.
        int64_t end = Find(text, "endobj");
        int64_t const next = NextObjectStart(text);
        if (next >= 0 && (end < 0 || next < end)) end = next;
        int64_t stream = Find(text, "stream");
        while (stream >= 3 && GetStringPos(text.data() + stream - 3, 3, "end") == 0) stream = Find(text, "stream", stream + 6);
        if (stream >= 0 && (end < 0 || stream < end)) {
            size_t p = static_cast<size_t>(stream) + 6;
            while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\0' || text[p] == '\f')) ++p;
            if (p < text.size() && text[p] == '\r') ++p;
            if (p < text.size() && text[p] == '\n') ++p;
            if (p >= text.size() && got < limit) continue;  // the line end may follow
            if (dataStart) *dataStart = offset + static_cast<uint32_t>(p);
            text.resize(static_cast<size_t>(stream));
            return true;
        }
        if (end >= 0) {
            if (dataStart) *dataStart = 0;
            text.resize(static_cast<size_t>(end));
            return true;
        }
    }
    if (dataStart) *dataStart = 0;
    return true;
}

// A whole number that a key gives directly or through a reference to an object that holds it.
bool CPDF::GetDataSize2(std::string const& text, char const* key, uint32_t* value) {
    int64_t const at = Find(text, key);
    if (at < 0) return false;
    size_t const p = static_cast<size_t>(at) + std::strlen(key);
    uint32_t number = 0;
    if (ReferenceAt(text, p, &number)) {
        std::string target;
        if (!ReadObjectText(number, target, nullptr)) return false;
        int64_t const obj = Find(target, "obj");
        if (obj < 0) return false;
        int64_t v = 0;
        size_t end = 0;
        if (!NumberAt(target, static_cast<size_t>(obj) + 3, &v, &end) || v < 0) return false;
        *value = static_cast<uint32_t>(std::min<int64_t>(v, 0xFFFFFFFF));
        return true;
    }
    int64_t v = 0;
    size_t end = 0;
    if (!NumberAt(text, p, &v, &end) || v < 0) return false;
    *value = static_cast<uint32_t>(std::min<int64_t>(v, 0xFFFFFFFF));
    return true;
}

bool CPDF::GetIndexColors(std::string const& rest, SImageDesc& desc, uint32_t entries) {
    uint32_t const bytes = 3 * entries;
    std::vector<uint8_t> table(bytes);
    size_t const p = SkipSpace(rest, 0);
    uint32_t number = 0;
    if (ReferenceAt(rest, p, &number)) {
        std::string target;
        uint32_t dataStart = 0;
        if (!ReadObjectText(number, target, &dataStart) || dataStart == 0) return false;
        int64_t const filter = FindKey(target, "/Filter");
        if (filter < 0) {
            if (!CusReadFile(dataStart, table.data(), bytes)) return false;
        } else {
            // A compressed lookup (qpdf and other tools compress it): only Flate is read.
            if (Find(target.substr(static_cast<size_t>(filter), 40), "/FlateDecode") < 0) return false;
            uint32_t length = 0;
            if (!GetDataSize2(target, "/Length", &length) || length == 0 || length > kMaxLookupStream ||
                length > m_nSourceSize - dataStart)
                return false;
            std::vector<uint8_t> packed(length);
            std::string lookup;
            if (!CusReadFile(dataStart, packed.data(), length) || !InflateStream(packed.data(), length, bytes, lookup) ||
                lookup.size() < bytes)
                return false;
            std::memcpy(table.data(), lookup.data(), bytes);
        }
    } else if (p < rest.size() && rest[p] == '(') {
        if (rest.size() - p - 1 < bytes) return false;
        std::memcpy(table.data(), rest.data() + p + 1, bytes);
    } else if (p < rest.size() && rest[p] == '<') {
        // A hex string, as img2pdf writes the palettes of indexed PNG files: white space may
        // stand between the digits, and a last digit alone counts as followed by 0.
        uint32_t got = 0;
        int high = -1;
        size_t i = p + 1;
        for (; i < rest.size() && rest[i] != '>' && got < bytes; ++i) {
            char const c = rest[i];
            if (IsSpace(c)) continue;
            int const digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            if (high < 0) {
                high = digit;
                continue;
            }
            table[got++] = static_cast<uint8_t>(high * 16 + digit);
            high = -1;
        }
        if (high >= 0 && got < bytes) table[got++] = static_cast<uint8_t>(high * 16);
        if (got < bytes) return false;
    } else {
        return false;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        desc.palette[i] = tagRGBQUAD{table[3 * i + 2], table[3 * i + 1], table[3 * i], 0};
    }
    desc.paletteCount = entries;
    return true;
}

// The /N of the profile stream that an ICC-based space names at `at`; 0 when it cannot be
// told. Only the stream's dictionary is read, never the profile.
int CPDF::IccComponents(std::string const& value, size_t at) {
    uint32_t number = 0;
    std::string target;
    if (!ReferenceAt(value, at, &number) || !ReadObjectText(number, target, nullptr)) return 0;
    int64_t const obj = Find(target, "obj");
    if (obj < 0) return 0;
    // the text ends where the stream's data begins: what is left is the dictionary
    std::string const dict = target.substr(static_cast<size_t>(obj) + 3);
    for (size_t from = 0;;) {
        size_t const key = dict.find("/N", from);
        if (key == std::string::npos) return 0;
        int64_t n = 0;
        size_t end = 0;
        // "/N" also begins longer names such as "/Name": only a number right after it counts
        if (key + 2 < dict.size() && (IsSpace(dict[key + 2]) || (dict[key + 2] >= '0' && dict[key + 2] <= '9')) &&
            NumberAt(dict, key + 2, &n, &end)) {
            uint32_t ignored = 0;
            if (ReferenceAt(dict, key + 2, &ignored)) return 0;  // a count kept elsewhere: not followed
            return n > 0 && n <= 4 ? static_cast<int>(n) : 0;
        }
        from = key + 2;
    }
}

// Classifies a colour-space value (the text right after the key); 0, or -8 when it cannot be
// described. bits is the image's BitsPerComponent.
int CPDF::GetColorSpaceType(std::string const& value, SImageDesc& desc, int bits) {
    static tagRGBQUAD const kBlackWhite[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    size_t const p = SkipSpace(value, 0);
    auto startsWith = [&](char const* name) {
        size_t const n = std::strlen(name);
        return value.size() - p >= n && GetStringPos(value.data() + p, n, name) == 0;
    };
    auto blackWhite = [&](bool keep) {
        desc.depth = 1;
        desc.paletteCount = keep ? 2 : 0;
        if (keep) std::memcpy(desc.palette, kBlackWhite, sizeof kBlackWhite);
    };
    auto grey = [&] {
        if (bits == 8 || bits == 16) {
            desc.depth = 8;
            desc.paletteCount = 256;
            SetGreyRamp(desc.palette);
        } else {
            blackWhite(desc.code == -2);
        }
        return 0;
    };
    auto rgb = [&] {
        desc.depth = 24;
        desc.paletteCount = 0;
        return 0;
    };
    if (startsWith("/DeviceGray")) return grey();
    if (startsWith("/DeviceRGB")) return rgb();
    if (startsWith("[")) {
        // Calibrated and profiled spaces read as the device space with as many components:
        // the samples are the same, only their exact colours would differ.
        size_t const first = SkipSpace(value, p + 1);
        auto family = [&](char const* name) {
            size_t const n = std::strlen(name);
            if (value.size() - first < n || value.compare(first, n, name) != 0) return false;
            return first + n == value.size() || IsSpace(value[first + n]) || std::strchr("()<>[]{}/%", value[first + n]);
        };
        if (family("/CalGray")) return grey();
        if (family("/CalRGB")) return rgb();
        if (family("/ICCBased")) {
            int const components = IccComponents(value, first + 9);
            if (components == 1) return grey();
            if (components == 3) return rgb();
        }
        size_t const close = value.find(']', p);
        std::string const array = value.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
        int64_t const indexed = Find(array, "/Indexed");
        if (indexed >= 0) {
            int64_t const base = Find(array, "/DeviceRGB", static_cast<size_t>(indexed));
            if (base < 0) {
                blackWhite(desc.code != 4 && desc.code != 3);
                return 0;
            }
            int64_t highest = 0;
            size_t end = 0;
            if (bits == 16) return -8;  // an index of 16 bits reaches no palette
            if (!NumberAt(value, p + 1 + static_cast<size_t>(base) + 10, &highest, &end) || highest < 0) return -8;
            uint64_t const entries = static_cast<uint64_t>(highest) + 1;
            if (entries > 256) return -8;
            // The samples' own depth where a DIB can hold it: a short palette of 8-bit samples
            // read as 4-bit ones would scramble every row.
            if ((bits == 1 || bits == 4 || bits == 8) && entries <= (1u << bits)) desc.depth = bits;
            else desc.depth = entries <= 16 ? 4 : 8;
            if (!GetIndexColors(value.substr(end), desc, static_cast<uint32_t>(entries))) return -8;
            return 0;
        }
    }
    blackWhite(desc.code != 4 && desc.code != 3);
    return 0;
}

void CPDF::GetResolution(SPDFObjectInfo const& object, SImageDesc& desc) {
    uint32_t const start = object.offset > 1024 ? static_cast<uint32_t>(object.offset) - 1024 : 0;
    std::string before(static_cast<size_t>(object.offset) - start, '\0');
    if (!CusReadFile(start, before.data(), static_cast<uint32_t>(before.size()))) return;
    int64_t last = -1;
    for (int64_t at = Find(before, "/MediaBox"); at >= 0; at = Find(before, "/MediaBox", static_cast<size_t>(at) + 9)) last = at;
    if (last < 0) return;
    size_t const open = before.find('[', static_cast<size_t>(last));
    if (open == std::string::npos) return;
    size_t const close = before.find(']', open);
    if (close == std::string::npos) return;
    std::vector<int64_t> numbers;
    size_t p = open + 1;
    int64_t v = 0;
    size_t end = 0;
    while (p < close && NumberAt(before.substr(0, close), p, &v, &end)) {
        numbers.push_back(v < 0 ? -v : v);
        p = end;
    }
    if (numbers.size() < 4 || numbers[2] == 0 || numbers[3] == 0) return;
    // A box of a point or two around millions of pixels claims a resolution beyond what a
    // header can hold: it saturates there instead of wrapping into a small or negative one.
    auto ppm = [](uint32_t pixels, int64_t points) {
        auto dpi = static_cast<int64_t>(static_cast<double>(pixels) * 72.0 / static_cast<double>(points) + 0.5);
        dpi -= dpi % 25;
        float const perMetre = static_cast<float>(dpi) * 10000.0f / 254.0f + 0.5f;
        return perMetre >= 2147483648.0f ? INT32_MAX : static_cast<int32_t>(perMetre);
    };
    desc.xPpm = ppm(desc.width, numbers[2]);
    desc.yPpm = ppm(desc.height, numbers[3]);
}

int CPDF::GetImage2(SPDFObjectInfo const& object, SImageDesc& desc) {
    uint32_t const textLength =
        std::min<uint32_t>(static_cast<uint32_t>(object.dataOffset - object.offset), kReadChunk);
    std::string text(textLength, '\0');
    if (!CusReadFile(static_cast<uint32_t>(object.offset), text.data(), textLength)) return -8;

    int64_t const filter = Find(text, "/Filter");
    if (filter < 0) return -8;
    std::string const names = text.substr(static_cast<size_t>(filter), 100);
    struct SFilter {
        char const* name;
        int code;
    };
    static SFilter const kFilters[] = {{"/LZWDecode", 5},       {"/CCITTFaxDecode", 4}, {"/CCF", 4},
                                       {"/RunLengthDecode", 2}, {"/DCTDecode", -1},     {"/FlateDecode", -2},
                                       {"/JPXDecode", -3}};
    desc.code = 0;
    for (SFilter const& f : kFilters) {
        if (Find(names, f.name) >= 0) {
            desc.code = f.code;
            break;
        }
    }
    if (desc.code == 0) return -8;

    uint32_t bits = 0;
    GetDataSize2(text, "/BitsPerComponent", &bits);

    // Decode parameters.
    std::string parms;
    int64_t const dp = Find(text, "/DecodeParms");
    if (dp >= 0) {
        int64_t const open = Find(text, "<<", static_cast<size_t>(dp));
        int64_t const close = Find(text, ">>", static_cast<size_t>(dp));
        if (open >= 0 && close > open) parms = text.substr(static_cast<size_t>(open) + 2, static_cast<size_t>(close - open - 2));
    }
    if (desc.code == 4) {
        int64_t k = 0;
        int64_t const kAt = Find(parms, "/K");
        size_t end = 0;
        if (kAt < 0 || !NumberAt(parms, static_cast<size_t>(kAt) + 2, &k, &end)) k = 0;
        if (k >= 0) {
            desc.code = 3;
            if (k > 0) desc.t4Options |= 1;
            int64_t const align = Find(parms, "/EncodedByteAlign");
            if (align >= 0 && Find(parms.substr(static_cast<size_t>(align) + 17, 8), "true") >= 0) desc.t4Options |= 4;
        }
        int64_t const black = Find(parms, "/Blackis1");
        if (black >= 0 && Find(parms.substr(static_cast<size_t>(black) + 9, 8), "true") >= 0) desc.inverted = true;
    } else if (desc.code == -2) {
        int64_t value = 1;
        size_t end = 0;
        int64_t const at = Find(parms, "/Predictor");
        if (at < 0 || !NumberAt(parms, static_cast<size_t>(at) + 10, &value, &end)) value = 1;
        desc.predictor = value;
        if (value != 1) {
            auto param = [&](char const* key, int64_t absent) {
                int64_t v = absent;
                size_t e = 0;
                int64_t const a = Find(parms, key);
                if (a < 0 || !NumberAt(parms, static_cast<size_t>(a) + std::strlen(key), &v, &e) || v <= 0) v = absent;
                return std::min<int64_t>(v, 0xFFFFFF);
            };
            uint64_t const rowBits = static_cast<uint64_t>(param("/Columns", 1)) *
                                     static_cast<uint64_t>(param("/BitsPerComponent", 8)) *
                                     static_cast<uint64_t>(param("/Colors", 1));
            if (rowBits > 0x7FFFFFF8ull) return -7;
            desc.rowLength = static_cast<uint32_t>((rowBits + 7) / 8);
        }
    }
    for (char const* decode : {"/Decode[1", "/Decode [1", "/Decode [ 1"}) {
        if (Find(text, decode) >= 0) desc.inverted = true;
    }

    // Colour space.
    int64_t const cs = Find(text, "/ColorSpace");
    if (cs < 0) {
        desc.depth = 1;
        desc.paletteCount = 0;
    } else {
        std::string value = text.substr(static_cast<size_t>(cs) + 11);
        for (int level = 0;; ++level) {
            uint32_t number = 0;
            if (!ReferenceAt(value, 0, &number)) break;
            // A colour space kept in an object of its own: classified by its content.
            std::string target;
            if (level >= kMaxReferenceDepth || !ReadObjectText(number, target, nullptr)) return -8;
            int64_t const obj = Find(target, "obj");
            if (obj < 0) return -8;
            value = target.substr(static_cast<size_t>(obj) + 3);
        }
        int const rc = GetColorSpaceType(value, desc, static_cast<int>(bits));
        if (rc) return rc;
    }
    if (desc.depth == 0) return -8;
    // Samples that the TIFF codec or the Flate path take as they stand must have the page's
    // own depth: 16-bit grey and RGB samples through Flate are read by their high byte;
    // other depths that do not match the page (2- or 4-bit grey, 4-bit RGB, 16-bit samples
    // of another filter) would give a picture of other samples, and are refused.
    bool const raw = desc.code == -2 || desc.code == 2 || desc.code == 5;
    int const pageBits = desc.depth == 24 ? 8 : desc.depth;
    if (raw && bits != 0 && static_cast<int>(bits) != pageBits) {
        if (bits != 16 || desc.code != -2 || pageBits != 8) return -8;
        desc.wide = true;
    }

    if (!GetDataSize2(text, "/Width", &desc.width) || !GetDataSize2(text, "/Height", &desc.height)) return -8;
    if (desc.width == 0 || desc.height == 0) return -8;
    tagBITMAPINFOHEADER probe{};
    probe.biWidth = static_cast<int32_t>(std::min<uint32_t>(desc.width, 0x7FFFFFFF));
    probe.biHeight = static_cast<int32_t>(std::min<uint32_t>(desc.height, 0x7FFFFFFF));
    probe.biBitCount = static_cast<uint16_t>(desc.depth);
    probe.biClrUsed = desc.paletteCount;
    if (desc.width > 0x7FFFFFFF || desc.height > 0x7FFFFFFF || DibSize(probe) < 0 || DibSize(probe) > DIB_MAX_SIZE)
        return -7;

    if (desc.code >= 2 && desc.code <= 5) GetResolution(object, desc);

    desc.dataOffset = static_cast<uint32_t>(object.dataOffset);
    desc.dataLength = static_cast<uint32_t>(object.dataLength);
    // The scan's end is bounded by the end keyword; a stated length that also fits before it
    // is exact where a data byte looks like a line end.
    uint32_t stated = 0;
    if (GetDataSize2(text, "/Length", &stated) && stated > desc.dataLength && stated <= desc.dataLength + 2) {
        // Only line-end bytes that the scan took for the keyword's own line end.
        uint8_t tail[2] = {};
        uint32_t const extra = stated - desc.dataLength;
        if (CusReadFile(uint64_t{desc.dataOffset} + desc.dataLength, tail, extra) &&
            std::all_of(tail, tail + extra, [](uint8_t b) { return b == '\r' || b == '\n'; })) {
            desc.dataLength = stated;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding

void CPDF::RaisePage(void* dib) {
    if (m_PageEvent.m_aryDelegates.m_nSize == 0) {
        GlobalFree(dib);  // nobody to take it
        return;
    }
    m_PageEvent(dib, static_cast<unsigned int>(GlobalSize(dib)));
}

int CPDF::DecodePDFPage(int indexEntry) {
    if (indexEntry < 0 || indexEntry >= m_aryObjects.m_nSize) return -8;
    SPDFObjectInfo const object = m_aryObjects[indexEntry];
    SImageDesc desc;
    int rc = GetImage2(object, desc);
    if (rc) return rc;
    if (desc.code == -3) return 0;  // JPEG 2000 is not decoded here

    std::vector<uint8_t> data;
    try {
        data.resize(desc.dataLength);
    } catch (std::bad_alloc const&) {
        return -7;
    }
    if (!CusReadFile(desc.dataOffset, data.data(), desc.dataLength)) return -8;

    if (desc.code == -1) {
        if (m_pImageOperator) {
            if (m_pImageOperator->OpenImage(data.data(), desc.dataLength, 0)) return 0;
            int const code = m_pImageOperator->GetErrorCode();
            return code ? code : -5;
        }
        CMiniJpegDecoder decoder;
        if (decoder.JpgMemoryToDibHandle(data.data(), static_cast<long>(desc.dataLength)) != 0) return -5;
        void* dib = decoder.GetDIBHandle();
        if (!dib) return -5;
        RaisePage(dib);
        return 0;
    }
    if (desc.code == -2) {
        void* dib = nullptr;
        rc = (desc.predictor != 1 && desc.rowLength != 0) ? FlateDecode2(desc, data.data(), desc.dataLength, &dib)
                                                          : FlateDecode1(desc, data.data(), desc.dataLength, &dib);
        if (rc) return rc;
        RaisePage(dib);
        return 0;
    }
    return DecodeWrapped(desc, data.data(), desc.dataLength);
}

namespace {

// A bottom-up DIB of the description's size, depth and palette; rows are filled by the caller.
void* NewPageDib(uint32_t width, uint32_t height, int depth, uint32_t paletteCount, tagRGBQUAD const* palette,
                 uint8_t** pixels) {
    void* dib = DibCreate(static_cast<int32_t>(width), static_cast<int32_t>(height), depth, 0, 0,
                          depth <= 8 ? paletteCount : 0);
    if (!dib) return nullptr;
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    if (depth <= 8 && paletteCount) std::memcpy(DibPalette(bytes), palette, 4 * std::min<uint32_t>(paletteCount, 256));
    *pixels = DibPixels(bytes);
    return dib;
}

void SwapRedBlue(uint8_t* row, uint32_t width) {
    for (uint32_t x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
}

}  // namespace

bool CPDF::BeginInflate(z_stream& stream, uint8_t const* data, uint32_t length) {
    stream = z_stream{};
    if (m_zlib.inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = length;
    return true;
}

// Inflates a whole stream into out, up to limit bytes. False only for data that is not a
// deflate stream; a stream cut short gives what it holds.
bool CPDF::InflateStream(uint8_t const* data, uint32_t length, uint64_t limit, std::string& out) {
    out.clear();
    z_stream stream{};
    if (!BeginInflate(stream, data, length)) return false;
    int zrc = Z_OK;
    char buffer[16384];
    while (out.size() < limit) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        zrc = m_zlib.inflate(&stream, Z_NO_FLUSH);
        size_t const got = sizeof buffer - stream.avail_out;
        out.append(buffer, static_cast<size_t>(std::min<uint64_t>(got, limit - out.size())));
        if (zrc != Z_OK || got == 0) break;
    }
    m_zlib.inflateEnd(&stream);
    return zrc == Z_OK || zrc == Z_STREAM_END || zrc == Z_BUF_ERROR;
}

// Inflates the whole stream straight into the DIB's pixel rows, never past what they hold:
// a stream that would inflate further is cut there, so its ratio cannot grow memory.
int CPDF::FlateDecode1(SImageDesc const& desc, uint8_t const* data, uint32_t length, void** out) {
    uint64_t const stride = static_cast<uint64_t>(DibStride(desc.width, desc.depth));
    uint64_t const rowBytes = (uint64_t{desc.width} * static_cast<uint64_t>(desc.depth) + 7) / 8;
    if (desc.wide) {
        // Rows of 16-bit samples, twice the page's bytes: inflated whole, then each sample's
        // high (first) byte taken.
        uint64_t const need = 2 * rowBytes * desc.height;
        if (need > uint64_t{length} * kMaxInflateRatio + kInflateSlack) return -7;
        std::string samples;
        if (!InflateStream(data, length, need, samples) || samples.size() < need) return -7;
        uint8_t* pixels = nullptr;
        void* dib = NewPageDib(desc.width, desc.height, desc.depth, desc.paletteCount, desc.palette, &pixels);
        if (!dib) return -7;
        for (uint64_t y = 0; y < desc.height; ++y) {
            uint8_t* target = pixels + (desc.height - 1 - y) * stride;
            auto const* source = reinterpret_cast<uint8_t const*>(samples.data()) + 2 * rowBytes * y;
            for (uint64_t i = 0; i < rowBytes; ++i) target[i] = source[2 * i];
            if (desc.depth == 24) SwapRedBlue(target, desc.width);
        }
        GlobalUnlock(dib);
        *out = dib;
        return 0;
    }
    uint64_t const padded = stride * desc.height;
    uint64_t const unpadded = rowBytes * desc.height;
    if (unpadded > uint64_t{length} * kMaxInflateRatio + kInflateSlack) return -7;

    uint8_t* pixels = nullptr;
    void* dib = NewPageDib(desc.width, desc.height, desc.depth, desc.paletteCount, desc.palette, &pixels);
    if (!dib) return -7;
    z_stream stream{};
    if (!BeginInflate(stream, data, length)) {
        GlobalFree(dib);
        return -8;
    }
    uint64_t produced = 0;
    int zrc = Z_OK;
    while (produced < padded) {
        uint64_t const room = std::min<uint64_t>(padded - produced, 0x40000000);
        stream.next_out = pixels + produced;
        stream.avail_out = static_cast<uInt>(room);
        zrc = m_zlib.inflate(&stream, Z_NO_FLUSH);
        produced += room - stream.avail_out;
        if (zrc == Z_STREAM_END) break;
        if (zrc != Z_OK) break;  // Z_BUF_ERROR: input exhausted
    }
    m_zlib.inflateEnd(&stream);
    bool const corrupt = produced < padded && zrc != Z_STREAM_END && zrc != Z_BUF_ERROR;
    if (corrupt || produced < unpadded) {
        GlobalFree(dib);
        return -7;
    }
    if (produced < padded) {
        // Unpadded rows: spread them out to the padded stride, the last row first.
        for (uint64_t y = desc.height; y-- > 1;) std::memmove(pixels + y * stride, pixels + y * rowBytes, rowBytes);
        for (uint64_t y = 0; y < desc.height; ++y) std::memset(pixels + y * stride + rowBytes, 0, stride - rowBytes);
    }
    // Top-down rows to the bottom-up order of the DIB.
    std::vector<uint8_t> swap(stride);
    for (uint64_t top = 0, bottom = desc.height - 1; top < bottom; ++top, --bottom) {
        std::memcpy(swap.data(), pixels + top * stride, stride);
        std::memcpy(pixels + top * stride, pixels + bottom * stride, stride);
        std::memcpy(pixels + bottom * stride, swap.data(), stride);
    }
    if (desc.depth == 24) {
        for (uint64_t y = 0; y < desc.height; ++y) SwapRedBlue(pixels + y * stride, desc.width);
    }
    GlobalUnlock(dib);
    *out = dib;
    return 0;
}

// Inflates one predicted row at a time (its filter byte and its bytes) and undoes the PNG
// filter against the row above; rows go into the DIB from the bottom up.
int CPDF::FlateDecode2(SImageDesc const& desc, uint8_t const* data, uint32_t length, void** out) {
    uint64_t const stride = static_cast<uint64_t>(DibStride(desc.width, desc.depth));
    uint64_t const rowBytes = (uint64_t{desc.width} * static_cast<uint64_t>(desc.depth) + 7) / 8;
    uint64_t const need = (uint64_t{desc.rowLength} + 1) * desc.height;
    if (need > uint64_t{length} * kMaxInflateRatio + kInflateSlack) return -7;
    // The predictor works on the stream's own pixels: 16-bit samples take twice the bytes.
    size_t const bpp = static_cast<size_t>((desc.depth + 7) / 8) * (desc.wide ? 2 : 1);

    uint8_t* pixels = nullptr;
    void* dib = NewPageDib(desc.width, desc.height, desc.depth, desc.paletteCount, desc.palette, &pixels);
    if (!dib) return -7;
    std::vector<uint8_t> row, prev;
    try {
        row.resize(desc.rowLength + 1);
        prev.assign(desc.rowLength, 0);
    } catch (std::bad_alloc const&) {
        GlobalFree(dib);
        return -7;
    }
    z_stream stream{};
    if (!BeginInflate(stream, data, length)) {
        GlobalFree(dib);
        return -8;
    }
    int rc = 0;
    bool ended = false;
    for (uint32_t y = 0; y < desc.height && rc == 0; ++y) {
        stream.next_out = row.data();
        stream.avail_out = static_cast<uInt>(row.size());
        while (stream.avail_out > 0) {
            if (ended) {
                rc = -7;  // the stream ended before the last row
                break;
            }
            int const zrc = m_zlib.inflate(&stream, Z_SYNC_FLUSH);
            if (zrc == Z_STREAM_END) {
                ended = true;
            } else if (zrc != Z_OK) {
                rc = -7;
                break;
            }
        }
        if (rc) break;
        if (!png_read_filter_row(row[0], row.data() + 1, prev.data(), desc.rowLength, bpp)) {
            rc = -7;
            break;
        }
        uint8_t* target = pixels + (desc.height - 1 - y) * stride;
        uint64_t const sampleBytes = desc.wide ? desc.rowLength / 2 : desc.rowLength;
        if (desc.wide) {
            for (uint64_t i = 0; i < std::min<uint64_t>(rowBytes, sampleBytes); ++i) target[i] = row[1 + 2 * i];
        } else {
            std::memcpy(target, row.data() + 1, std::min<uint64_t>(rowBytes, desc.rowLength));
        }
        if (desc.depth == 24) SwapRedBlue(target, static_cast<uint32_t>(std::min<uint64_t>(desc.width, sampleBytes / 3)));
        std::memcpy(prev.data(), row.data() + 1, desc.rowLength);
    }
    m_zlib.inflateEnd(&stream);
    GlobalUnlock(dib);
    if (rc) {
        GlobalFree(dib);
        return rc;
    }
    *out = dib;
    return 0;
}

// RunLength, CCITT and LZW streams are handed to the TIFF codec as a one-page TIFF whose
// strip is the stream as it stands.
int CPDF::DecodeWrapped(SImageDesc const& desc, uint8_t const* data, uint32_t length) {
    uint64_t const paletteBytes = 4ull * desc.paletteCount;
    uint64_t const blockSize = DIB_HEADER_SIZE + paletteBytes + length;
    if (blockSize > 0xFFFFFFFFull) return -7;
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(blockSize));
    auto* bytes = block ? static_cast<uint8_t*>(GlobalLock(block)) : nullptr;
    if (!bytes) {
        if (block) GlobalFree(block);
        return -7;
    }
    tagBITMAPINFOHEADER& header = *DibHeader(bytes);
    header.biSize = DIB_HEADER_SIZE;
    header.biWidth = static_cast<int32_t>(desc.width);
    header.biHeight = static_cast<int32_t>(desc.height);
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(desc.depth);
    header.biCompression = 0;
    header.biSizeImage = length;
    header.biXPelsPerMeter = desc.xPpm;
    header.biYPelsPerMeter = desc.yPpm;
    header.biClrUsed = desc.paletteCount;
    std::memcpy(bytes + DIB_HEADER_SIZE, desc.palette, static_cast<size_t>(paletteBytes));
    std::memcpy(bytes + DIB_HEADER_SIZE + paletteBytes, data, length);
    GlobalUnlock(block);

    int const tiffCode = desc.code == 2 ? 32773 : desc.code;
    CTiff wrapper;
    wrapper.SetPDFFlag(1, 0, 0, desc.t4Options);
    unsigned tiffSize = 0;
    int rc = wrapper.SaveBMPAsTIFFInMemory(block, &tiffSize, tiffCode);
    GlobalFree(block);
    if (rc) return -5;
    void* tiff = wrapper.GetTIFFMemoryHandle();
    if (!tiff) return -5;

    bool invert = desc.inverted;
    if (!m_bZeroIsWhite) invert = !invert;
    // A 1-bit LZW strip from a PDF holds BlackIsZero samples while the wrapper says
    // WhiteIsZero; deeper LZW samples mean what they say and stay as they are.
    if (desc.code == 5 && desc.depth == 1) invert = true;

    auto* tiffBytes = static_cast<unsigned char*>(GlobalLock(tiff));
    if (m_pImageOperator) {
        m_pImageOperator->m_bInvertGrey = invert ? 1 : 0;
        bool const ok = m_pImageOperator->OpenImage(tiffBytes, tiffSize, 0);
        m_pImageOperator->m_bInvertGrey = 0;
        rc = ok ? 0 : (m_pImageOperator->GetErrorCode() ? m_pImageOperator->GetErrorCode() : -5);
    } else {
        CTiff decoder;
        decoder.SetPDFFlag(0, invert ? 1 : 0, 0, 0);
        rc = decoder.DecodeTIFF(tiffSize, tiffBytes, 0) == 0 ? 0 : -5;
        unsigned dibSize = 0;
        void* dib = rc == 0 ? decoder.GetBMPMemoryHandle(&dibSize, 0) : nullptr;
        if (rc == 0 && !dib) rc = -5;
        if (dib) RaisePage(dib);
    }
    GlobalUnlock(tiff);
    GlobalFree(tiff);
    return rc;
}
