// The writer side of CPDF: one pass from the first byte to the last, every object's offset
// taken from the running byte count as its first line goes out, so that the cross-reference
// table needs no second look at the document. Only the page tree's run of references is
// revisited, in place, once each page's object number is known.
#include "PDFLib/PDF.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <new>

#include "BrevantaService/KSLog.h"
#include "ImageEditor/Dib.h"
#include "MiniJPEG/MiniJpeg.h"
#include "Pub/AtomicFile.h"
#include "Pub/FileCalls.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"

namespace {

// Builds a PDF in which each page is one bitmap scaled to fill it. Both save entry points reset
// the state, choose a target and run SaveBMPAsPDFInner, which writes objects 1 to 3 and then, page
// by page, borrows a bitmap, encodes it and writes its six or eight objects, with the
// cross-reference table last. New bytes go through WriteMemory, which sends them to m_hFile when
// that is set and otherwise to a growing buffer. A step returns 0 or a negative code, and the
// first failure ends the document.
constexpr unsigned kOutputGrowStep = 524288;
// EncodePage stores this mark in the page header and WritePDFXObject chooses the filter from it.
// As an unsigned value, -1 becomes 4294967295, well away from the small codes below.
constexpr uint32_t kJpegCode = static_cast<uint32_t>(-1);
constexpr uint32_t kJpeg2000Code = static_cast<uint32_t>(-3);
constexpr uint32_t kGroup4Code = 4;
constexpr uint32_t kLzwCode = 5;

// A version is written into the header line as it stands, so only the form "digits.digits"
// is taken; anything else could add lines or objects to the document.
bool IsVersionText(char const* text) {
    size_t const length = strnlen(text, 256);
    // Eight characters at most, so "1.7" passes while an empty or unterminated field is refused,
    // and the caller falls back to its default.
    if (length == 0 || length > 8) return false;
    size_t dots = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '.') {
            ++dots;
        } else if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    // Exactly one dot with a digit on both sides: "17", "1." and ".7" all fail here.
    return dots == 1 && text[0] != '.' && text[length - 1] != '.';
}

// UTF-8 to UTF-16 code units; a byte that starts no valid sequence stands for U+FFFD.
std::u16string Utf16FromUtf8(char const* text, size_t maxCharacters) {
    std::u16string out;
    auto const* s = reinterpret_cast<uint8_t const*>(text);
    // The scan stops after 256 bytes even if the text has no terminator.
    size_t const length = strnlen(text, 256);
    size_t i = 0;
    size_t characters = 0;
    while (i < length && characters < maxCharacters) {
        uint32_t c = s[i];
        size_t extra = 0;
        // The smallest value that needs a sequence of this length. Anything below it is an
        // overlong form: C0 80 decodes to 0, which is less than 0x80, so it is replaced.
        uint32_t minimum = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, c &= 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, c &= 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, c &= 0x07, minimum = 0x10000;
        } else {
            c = 0xFFFD, extra = 0, minimum = 0;
            out.push_back(static_cast<char16_t>(c));
            ++i, ++characters;
            continue;
        }
        // The last continuation byte must lie inside the text, so a sequence cut off at the end is
        // refused before its missing bytes are read.
        bool valid = i + extra < length || extra == 0;
        for (size_t k = 1; valid && k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            else c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (!valid || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            // Only the lead byte is skipped after a bad sequence. The bytes behind it are tried
            // again as leads, so a valid character that follows a broken one is kept.
            ++i;
        } else {
            if (c >= 0x10000) {
                // Splits the value into a surrogate pair. U+1F600 becomes 0xF600 after the
                // subtraction, which gives D83D and DE00.
                c -= 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(c));
            }
            i += extra + 1;
        }
        // Counts characters, not code units, so the result can hold up to twice maxCharacters
        // units when every character needs a pair.
        ++characters;
    }
    return out;
}

// Appends one byte of a literal string. Besides the delimiters, CR and LF are escaped: a
// reader folds a bare CR or CR LF inside a string into LF, and a line-based reader stops at
// them, so neither would come back as written.
void AppendLiteralByte(std::string& out, uint8_t byte) {
    switch (byte) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '\\':
        out.push_back('\\');
        out.push_back(static_cast<char>(byte));
        break;
    case '\r':
        out += "\\r";
        break;
    case '\n':
        out += "\\n";
        break;
    default:
        out.push_back(static_cast<char>(byte));
        break;
    }
}

}  // namespace

// One page's encoded image: the block that holds it and the record that describes it.
struct CPDF::SPageImage {
    void* block = nullptr;
    SImgHeader header = {};

    SPageImage() = default;
    SPageImage(SPageImage const&) = delete;
    SPageImage& operator=(SPageImage const&) = delete;
    ~SPageImage() {
        if (block) GlobalFree(block);
    }
};

CPDF::CPDF()
    : m_pImageOperator(nullptr), m_sInfo{}, m_hFile(nullptr), m_hResult(nullptr), m_pOutput(nullptr),
      m_nKidsPosition(0), m_nKidsRoom(0), m_nWritten(0), m_pOffsets(nullptr), m_nOffsetCount(0),
      m_pReadPos(nullptr), m_pSource(nullptr), m_nSourceSize(0), m_nImageCount(0), m_nHighestObject(0),
      m_pReadBuffer(nullptr), m_nReadBufferSize(0), m_bZeroIsWhite(1) {}

CPDF::~CPDF() {
    ReleaseMemBlock();
    ReleaseReader();
    if (m_pReadBuffer) GlobalFree(m_pReadBuffer);
    m_PageEvent.Clear();
}

// Clears what the previous document left behind. m_nWritten has to start at 0, or every recorded
// offset would be shifted. The handle in m_hResult is only forgotten here, not freed.
void CPDF::Init() {
    ReleaseMemBlock();
    m_hResult = nullptr;
    m_nKidsPosition = 0;
    m_nKidsRoom = 0;
    m_nWritten = 0;
}

// Drops the output buffer and the offset table. The pointers are nulled and the count zeroed, so a
// second call does nothing and BeginObject refuses every number until a new table exists.
void CPDF::ReleaseMemBlock() {
    delete m_pOutput;
    m_pOutput = nullptr;
    delete[] m_pOffsets;
    m_pOffsets = nullptr;
    m_nOffsetCount = 0;
}

// Gives the owner write permission on an existing regular file. False means only that the
// permission change failed; a path that can't be examined, or one that isn't a regular file,
// counts as success.
bool CPDF::RemoveFileReadOnlyAttribute(char const* path) const {
    struct stat st {};
    if (stat(path, &st) != 0) return true;  // nothing there yet
    if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWUSR)) return true;
    return chmod(path, st.st_mode | S_IWUSR) == 0;
}

int CPDF::SaveBMPAsPDF(char const* path, void** images, int count, SPDFInfo const& info,
                       EnumPDFCompressionType compression, short quality) {
    if (count <= 0 || !path || !*path || !images) return -1;
    Init();
    if (!RemoveFileReadOnlyAttribute(path)) return -5;
    // The document is written beside the target and replaces it only once it is whole, so a
    // failed save leaves no partial file and an older file at the path stays as it was.
    CAtomicFile file;
    if (!file.Create(path, ".~pdf")) return -2;
    // From here WriteMemory and WriteAt work on the file instead of the memory buffer.
    m_hFile = file.Stream();
    int rc = SaveBMPAsPDFInner(images, count, info, compression, quality);
    // Init doesn't reset this stream, so it is cleared here. Otherwise a later in-memory save on
    // the same object would still write to it.
    m_hFile = nullptr;
    ReleaseMemBlock();
    // Commit runs only for a complete document; after any failure it is never reached and the
    // error code is passed on unchanged.
    if (rc == 0 && !file.Commit()) rc = -5;
    return rc;
}

// Same document as the file save, but the result stays in m_hResult. The size is stored only on
// success and is left untouched otherwise.
int CPDF::SaveBMPAsPDFInMemory(void** images, int count, SPDFInfo const& info, EnumPDFCompressionType compression,
                               short quality, unsigned* size) {
    if (count <= 0 || !images) return -1;
    if (!size) return -6;
    Init();
    int rc = SaveBMPAsPDFInner(images, count, info, compression, quality);
    if (rc == 0) {
        // The block must be detached before ReleaseMemBlock below, which deletes the buffer
        // object.
        m_hResult = m_pOutput ? m_pOutput->DetachEx() : nullptr;
        if (!m_hResult) {
            rc = -7;
        } else {
            *size = static_cast<unsigned>(GlobalSize(m_hResult));
        }
    }
    ReleaseMemBlock();
    return rc;
}

// The single way to append bytes. It keeps m_nWritten equal to the document's length, which
// BeginObject relies on for offsets. Failures are -5 for a file and -7 for memory; an empty write
// succeeds without creating the buffer.
int CPDF::WriteMemory(void const* data, unsigned length) {
    if (length == 0) return 0;
    // The sum is made in 64 bits, since a 32-bit sum would wrap and let an oversized document
    // pass.
    if (uint64_t{m_nWritten} + length > 0xFFFFFFFFull) return m_hFile ? -5 : -7;  // offsets are 32-bit
    m_nWritten += length;
    if (m_hFile) {
        unsigned written = 0;
        if (!WriteFile(m_hFile, data, length, &written, nullptr) || written != length) return -5;
        return 0;
    }
    if (!m_pOutput) {
        m_pOutput = new (std::nothrow) CMemBuffer(kOutputGrowStep);
        if (!m_pOutput) return -7;
    }
    return m_pOutput->Write(data, length) == length ? 0 : -7;
}

int CPDF::WriteText(std::string const& text) { return WriteMemory(text.data(), static_cast<unsigned>(text.size())); }

// Lines are formatted to their own length: an info string escaped and widened to UTF-16 is
// far longer than any fixed line buffer would allow for.
int CPDF::WriteFormat(char const* format, ...) {
    va_list args;
    va_start(args, format);
    // The measuring pass uses up its argument list, so it gets a copy and the original stays fresh
    // for the real pass.
    va_list copy;
    va_copy(copy, args);
    int const length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length < 0) {
        va_end(args);
        return -5;
    }
    // One byte more than the text, for the terminator that vsnprintf writes. The resize below cuts
    // it off again, so no zero byte reaches the document.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(length));
    return WriteText(text);
}

// Overwrites bytes already written without counting them again, then returns to the end.
int CPDF::WriteAt(uint32_t position, std::string const& text) {
    auto const length = static_cast<unsigned>(text.size());
    if (m_hFile) {
        if (std::fseek(m_hFile, static_cast<long>(position), SEEK_SET) != 0) return -5;
        unsigned written = 0;
        int const ok = WriteFile(m_hFile, text.data(), length, &written, nullptr);
        // The seek to the end comes first in this condition so that it runs even when the write
        // failed; the next append depends on the stream standing at the end.
        if (std::fseek(m_hFile, 0, SEEK_END) != 0 || !ok || written != length) return -5;
        return 0;
    }
    if (!m_pOutput) return -5;
    m_pOutput->Seek(position, 0);
    unsigned const written = m_pOutput->Write(text.data(), length);
    m_pOutput->Seek(0, 2);
    return written == length ? 0 : -5;
}

// Notes where the object starts, so it must be called before any byte of that object is written. A
// number outside the table gives -7 and writes nothing.
int CPDF::BeginObject(uint32_t number) {
    if (number >= m_nOffsetCount) return -7;
    m_pOffsets[number] = m_nWritten;
    return WriteFormat("%lu 0 obj\n", static_cast<unsigned long>(number));
}

void CPDF::GetCurrentTime(_SYSTEMTIME* time) { GetSystemTime(time); }

// Writes a text value as big-endian UTF-16 after the marker bytes FE FF; "A" becomes 00 41. An
// empty text gives "()" without the marker.
int CPDF::WriteUnicodeString(char const* key, char const* text) {
    std::string line = key;
    line += " (";
    if (text[0] != '\0') {
        AppendLiteralByte(line, 0xFE);
        AppendLiteralByte(line, 0xFF);
        for (char16_t unit : Utf16FromUtf8(text, 255)) {
            AppendLiteralByte(line, static_cast<uint8_t>(unit >> 8));
            AppendLiteralByte(line, static_cast<uint8_t>(unit & 0xFF));
        }
    }
    line += ")\n";
    // Sent with its length and not through WriteFormat, because the UTF-16 bytes contain zeros
    // that would end a C string.
    return WriteText(line);
}

int CPDF::WriteLiteralString(char const* key, char const* text) {
    std::string line = key;
    line += " (";
    size_t const length = strnlen(text, 255);
    for (size_t i = 0; i < length; ++i) AppendLiteralByte(line, static_cast<uint8_t>(text[i]));
    line += ")\n";
    return WriteText(line);
}

// Object 1. Each step runs only while rc is 0, so the first failure skips the rest and is the code
// returned.
int CPDF::WritePDFInfoObject(SPDFInfo const& info) {
    _SYSTEMTIME now{};
    GetCurrentTime(&now);
    char stamp[64];
    // Every field after the year is padded to two digits, so month 3 appears as 03 and the stamp
    // keeps its fixed layout. It is used only where the caller gave no date text.
    std::snprintf(stamp, sizeof stamp, "%hu%.2hu%.2hu%.2hu%.2hu%.2hu", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    int rc = BeginObject(1);
    if (!rc) rc = WriteText("<<\n");
    if (!rc) rc = WriteUnicodeString("/Creator", info.creator);
    if (!rc) rc = WriteLiteralString("/CreationDate", info.creationDate[0] ? info.creationDate : stamp);
    if (!rc) rc = WriteLiteralString("/ModDate", info.modDate[0] ? info.modDate : stamp);
    if (!rc) rc = WriteUnicodeString("/Author", info.author);
    if (!rc) rc = WriteUnicodeString("/Producer", info.producer);
    if (!rc) rc = WriteUnicodeString("/Title", info.title);
    if (!rc) rc = WriteUnicodeString("/Subject", info.subject);
    if (!rc) rc = WriteUnicodeString("/Keywords", info.keywords);
    if (!rc) rc = WriteText(">>\nendobj\n");
    return rc;
}

int CPDF::WritePDFCatalogObject() {
    int rc = BeginObject(2);
    if (!rc) rc = WriteText("<<\n/Type /Catalog\n/Pages 3 0 R\n>>\nendobj\n");
    return rc;
}

// Object 3. The first page is always object 4, so its reference is final here. Later numbers
// depend on how many objects the earlier pages use, so only room is reserved for them.
int CPDF::WritePDFPagesObject(int count) {
    int rc = BeginObject(3);
    if (!rc) rc = WriteText("<<\n/Type /Pages\n/Kids [4 0 R ");
    if (rc) return rc;
    // Room for every later page's reference, sized as if each page used the most objects.
    std::string placeholders;
    for (int k = 1; k < count; ++k) {
        char ref[32];
        // Page k starts at 8k + 4 at the latest, so its real reference is never longer than this
        // one. For k = 12 the room is for "100 0 R ", while pages of six objects give "76 0 R ".
        std::snprintf(ref, sizeof ref, "%ld 0 R ", 8L * k + 4);
        placeholders += ref;
    }
    // Must be taken before the placeholders are written: SaveBMPAsPDFInner starts overwriting from
    // this position.
    m_nKidsPosition = m_nWritten;
    m_nKidsRoom = static_cast<uint32_t>(placeholders.size());
    rc = WriteText(placeholders);
    // The empty MediaBox is only a default to inherit; every page object writes its own.
    if (!rc) rc = WriteFormat("]\n/Count %lu\n/MediaBox [0 0 0 0]\n>>\nendobj\n", static_cast<unsigned long>(count));
    return rc;
}

void CPDF::InitImageHeader(void* dib, SImgHeader& header) const {
    header = SImgHeader{};
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    if (!bytes) return;
    tagBITMAPINFOHEADER const& h = *DibHeader(bytes);
    header.width = h.biWidth;
    // A negative height marks a bitmap stored from the top down; only its magnitude is the image's
    // size.
    header.height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    header.bitsPerPixel = h.biBitCount;
    auto dpi = [](int32_t ppm) {
        // Pixels per metre to pixels per inch, rounded: 3780 gives 96.01 and so 96, 11811 gives
        // 300. A result of 0 or less becomes 96, because the page size is later divided by it.
        auto const value = static_cast<int32_t>(ppm * 254.0 / 10000.0 + 0.5);
        return value <= 0 ? 96 : value;
    };
    header.xDpi = dpi(h.biXPelsPerMeter);
    header.yDpi = dpi(h.biYPelsPerMeter);
    if (h.biBitCount <= 8) {
        header.paletteLength = 1u << h.biBitCount;
        // The effective count: a header count of 0 stands for the full palette.
        uint32_t entries = DibPaletteCount(h);
        // Keeps the copy below to at most 256 entries. Entries past the count stay zero from the
        // reset at the top.
        if (entries > 256) entries = 256;
        header.colorsUsed = entries;
        std::memcpy(header.palette, DibPalette(bytes), 4 * entries);
    }
    int64_t const stride = DibStride(h.biWidth, h.biBitCount);
    header.stride = static_cast<int32_t>(stride);
    header.dataLength = static_cast<uint32_t>(stride * header.height);
    GlobalUnlock(dib);
}

// Encodes one bitmap and hands the block to page, whose destructor frees it. The header filled in
// first survives only on the JPEG path; the TIFF path replaces it with the encoder's own.
int CPDF::EncodePage(void* dib, EnumPDFCompressionType compression, short quality, SPageImage& page) {
    if (DibCheckBlock(dib) != DIB_OK) return -5;
    InitImageHeader(dib, page.header);
    bool jpeg = false;
    int tiffCode = -1;
    switch (compression) {
    case PDF_COMPRESSION_AUTO:
        // Eight bits and more go to JPEG; shallower images go to the TIFF encoder with code 0.
        if (page.header.bitsPerPixel >= 8) jpeg = true;
        else tiffCode = 0;
        break;
    case PDF_COMPRESSION_CCITT4:
    case PDF_COMPRESSION_CCITT4_ALT:
        tiffCode = static_cast<int>(kGroup4Code);
        break;
    case PDF_COMPRESSION_LZW:
    case PDF_COMPRESSION_LZW_ALT:
        tiffCode = static_cast<int>(kLzwCode);
        break;
    case PDF_COMPRESSION_JPEG:
        jpeg = true;
        break;
    case PDF_COMPRESSION_JPEG2000:
        return -5;  // no JPEG 2000 encoder on this platform
    default:
        tiffCode = 0;
        break;
    }

    if (jpeg) {
        CMiniJpeg encoder;
        encoder.m_nQuality = quality;
        int const rc = encoder.DIBHandleToJpegMemory(dib);
        if (rc == 0) {
            auto const [block, length] = encoder.GetJpegMemory();
            page.block = block;
            page.header.dataOffset = 0;
            page.header.dataLength = length;
            page.header.compression = kJpegCode;
            // Decoded JPEG samples are not palette indexes, so this mark makes WritePDFColorSpace
            // name a device colour space and write no lookup table.
            page.header.directColor = 1;
            return block ? 0 : -5;
        }
        if (g_enumLogLevel) Log(3, "SaveAsPDF jpeg encode failed:%d\r\n", rc);
        // Only an explicit request for JPEG fails here. The automatic choice goes on to the TIFF
        // encoder with code 0.
        if (compression == PDF_COMPRESSION_JPEG) return -9;
        tiffCode = 0;
    }

    CTiff tiff;
    tiff.SetPDFFlag(0, tiffCode == static_cast<int>(kLzwCode) ? 1 : 0, 1, 0);
    unsigned size = 0;
    if (tiff.SaveBMPAsTIFFInMemory(dib, &size, tiffCode) != 0) return -5;
    page.block = tiff.GetTIFFMemoryHandle();
    page.header = tiff.GetImgHeaderInMemory();
    // The negative test comes before the cast, and the offset may not exceed the size, so the
    // subtraction below can't wrap. With size 5000 and offset 8, the data length is 4992.
    if (!page.block || page.header.dataOffset < 0 || static_cast<uint32_t>(page.header.dataOffset) > size) return -5;
    page.header.dataLength = size - static_cast<uint32_t>(page.header.dataOffset);
    return 0;
}

// Here e is the page's first object number. Contents, procedure set and image are named as e + 1,
// e + 2 and e + 3 before they exist, so the caller must write them under exactly these numbers.
int CPDF::WritePDFPageObject(uint32_t e, int index, long width, long height) {
    int rc = BeginObject(e);
    if (!rc) rc = WriteText("<<\n/Type /Page\n/Parent 3 0 R\n");
    if (!rc) rc = WriteFormat("/MediaBox [0 0 %ld %ld]\n", width, height);
    if (!rc) rc = WriteText("/Resources\n<<\n");
    if (!rc) rc = WriteFormat("/XObject << /Im%lu %lu 0 R >>\n", static_cast<unsigned long>(index),
                              static_cast<unsigned long>(e + 3));
    if (!rc) rc = WriteFormat("/ProcSet %lu 0 R \n>>\n", static_cast<unsigned long>(e + 2));
    if (!rc) rc = WriteFormat("/Contents [%lu 0 R]\n>>\nendobj\n", static_cast<unsigned long>(e + 1));
    return rc;
}

// An image occupies a unit square in PDF, so the matrix stretches it to the page's width and
// height. The /Im name must match the one in the page's resources, hence the same index.
int CPDF::WritePDFContentsObject(uint32_t e, int index, long width, long height) {
    char content[128];
    int const length = std::snprintf(content, sizeof content, "q\n%ld 0 0 %ld 0 0 cm\n/Im%lu Do\nQ\n", width, height,
                                     static_cast<unsigned long>(index));
    int rc = BeginObject(e);
    // The last line feed ends the data before the keyword and is not counted.
    if (!rc) rc = WriteFormat("<<\n/Length %i\n>>\nstream\n", length - 1);
    if (!rc) rc = WriteMemory(content, static_cast<unsigned>(length));
    if (!rc) rc = WriteText("endstream\nendobj\n");
    return rc;
}

int CPDF::WritePDFProcsetObject(uint32_t e, SImgHeader const& header) {
    int rc = BeginObject(e);
    if (rc) return rc;
    if (!header.directColor) return WriteText("[ /PDF /ImageI ]\nendobj\n");
    return WriteText(header.bitsPerPixel < 24 ? "[ /PDF /ImageB ]\nendobj\n" : "[ /PDF /ImageC ]\nendobj\n");
}

// Takes the page's first number and adds 3 itself, unlike the page, contents and procedure set
// writers, which are given their own number.
int CPDF::WritePDFXObject(uint32_t e, int index, SPageImage const& page) {
    SImgHeader const& h = page.header;
    // Bits per component, not per pixel: a 24-bit image has 8, a 4-bit palette image 4.
    int const depth = h.bitsPerPixel > 8 ? 8 : h.bitsPerPixel;
    std::string filter;
    int bits = 8;
    char parms[128];
    switch (h.compression) {
    case kJpegCode:
        filter = "/Filter /DCTDecode\n";
        break;
    case kJpeg2000Code:
        filter = "/Filter /JPXDecode\n";
        bits = depth;
        break;
    case kGroup4Code:
        // A negative K selects Group 4. Columns must be stated because the filter otherwise
        // assumes 1728.
        std::snprintf(parms, sizeof parms, "/DecodeParms << /K %i /Columns %ld /Rows %ld>>\n", -1,
                      static_cast<long>(h.width), static_cast<long>(h.height));
        filter = std::string("/Filter /CCITTFaxDecode\n") + parms;
        bits = 1;
        break;
    case kLzwCode:
        filter = "/Filter /LZWDecode\n";
        bits = depth;
        break;
    case 0:
        break;
    default:
        // Returned before BeginObject, so nothing of an image with an unknown code is written.
        return -5;  // no filter of this writer describes it
    }
    int rc = BeginObject(e + 3);
    if (!rc) rc = WriteFormat("<<\n/Type /XObject\n/Subtype /Image\n/Name /Im%lu\n", static_cast<unsigned long>(index));
    if (!rc) rc = WriteText(filter);
    if (!rc) rc = WriteFormat("/ColorSpace %lu 0 R\n/Width %lu\n/Height %lu\n/BitsPerComponent %d\n",
                              static_cast<unsigned long>(e + 5), static_cast<unsigned long>(h.width),
                              static_cast<unsigned long>(h.height), bits);
    // The length is a reference to object e + 4, which follows the data. The line feed before
    // endstream is not part of it.
    if (!rc) rc = WriteFormat("/Length %lu 0 R\n>>\nstream\n", static_cast<unsigned long>(e + 4));
    if (rc) return rc;
    auto* bytes = static_cast<uint8_t*>(GlobalLock(page.block));
    if (!bytes) return -5;
    // Checks in 64 bits that the range lies inside the block. A negative offset turns into a huge
    // unsigned one and fails here too.
    if (uint64_t{static_cast<uint32_t>(h.dataOffset)} + h.dataLength > GlobalSize(page.block)) {
        GlobalUnlock(page.block);
        return -5;
    }
    rc = WriteMemory(bytes + h.dataOffset, h.dataLength);
    GlobalUnlock(page.block);
    if (!rc) rc = WriteText("\nendstream\nendobj\n");
    return rc;
}

int CPDF::WritePDFXObjectLength(uint32_t e, uint32_t length) {
    int rc = BeginObject(e);
    if (!rc) rc = WriteFormat("%lu\nendobj\n", static_cast<unsigned long>(length));
    return rc;
}

// True when every palette entry has equal red, green and blue. A colour count of 0 stands for the
// full palette of the depth. Above 8 bits with no count there is nothing to compare and the answer
// is true, so the caller asks only about 8-bit images.
bool CPDF::IsGrayScale(SImgHeader const& header) {
    uint32_t entries = header.colorsUsed;
    if (entries == 0) entries = header.bitsPerPixel <= 8 ? 1u << header.bitsPerPixel : 0;
    if (entries > 256) entries = 256;
    for (uint32_t i = 0; i < entries; ++i) {
        tagRGBQUAD const& c = header.palette[i];
        if (c.rgbRed != c.rgbGreen || c.rgbGreen != c.rgbBlue) return false;
    }
    return true;
}

// Writes object e + 5 and, for palette images, the lookup table in e + 6 and its length in e + 7.
// Through used it reports 6 or 8, by which the caller must advance e so that the next page neither
// overlaps this one nor leaves a gap.
int CPDF::WritePDFColorSpace(uint32_t e, SImgHeader const& header, uint32_t* used) {
    uint64_t const n = header.bitsPerPixel < 32 ? uint64_t{1} << header.bitsPerPixel : 0;
    bool const jpx = header.compression == kJpeg2000Code;
    *used = 6;
    int rc = BeginObject(e + 5);
    if (rc) return rc;
    // A lookup table exists only for palette depths; a deeper image without the direct-colour
    // mark has no palette to index.
    if (n > 2 && !header.directColor && header.bitsPerPixel <= 8) {
        // The first number is the highest index, not the count: a 4-bit image has n = 16, so 15 is
        // written and the table holds 16 times 3 = 48 bytes.
        rc = WriteFormat("[ /Indexed /DeviceRGB %lu %lu 0 R ]\nendobj\n", static_cast<unsigned long>(n - 1),
                         static_cast<unsigned long>(e + 6));
        std::string lookup;
        for (uint64_t i = 0; i < n; ++i) {
            lookup.push_back(static_cast<char>(header.palette[i].rgbRed));
            lookup.push_back(static_cast<char>(header.palette[i].rgbGreen));
            lookup.push_back(static_cast<char>(header.palette[i].rgbBlue));
        }
        if (!rc) rc = BeginObject(e + 6);
        if (!rc) rc = WriteFormat("<<\n/Length %lu 0 R\n>>\nstream\n", static_cast<unsigned long>(e + 7));
        if (!rc) rc = WriteText(lookup);
        if (!rc) rc = WriteText("\nendstream\nendobj\n");
        if (!rc) rc = WritePDFXObjectLength(e + 7, static_cast<uint32_t>(lookup.size()));
        *used = 8;
        return rc;
    }
    // An 8-bit direct-colour image is RGB unless its palette is all grey, and a 1-bit image has n
    // = 2 and is always grey.
    bool const rgb = n > 2 && (header.directColor || header.bitsPerPixel > 7 || jpx) &&
                     !(header.bitsPerPixel == 8 && IsGrayScale(header));
    return WriteText(rgb ? "/DeviceRGB\nendobj\n" : "/DeviceGray\nendobj\n");
}

// The argument is the next free number, which equals the object count with the free entry 0
// included. One page of six objects gives 10 and entries 1 to 9.
int CPDF::WriteXrefAndTrailer(uint32_t objects) {
    // Taken before the keyword is written, since startxref must point at it.
    uint32_t const xref = m_nWritten;
    int rc = WriteFormat("xref\n0 %lu\n0000000000 65535 f \n", static_cast<unsigned long>(objects));
    std::string table;
    table.reserve(20u * objects);
    for (uint32_t i = 1; i < objects && !rc; ++i) {
        char entry[32];
        // Readers find entries by position, so each must be exactly 20 bytes: 10 digits, a space,
        // 5 digits, a space, the letter, a space and a line feed.
        std::snprintf(entry, sizeof entry, "%010lu 00000 n \n", static_cast<unsigned long>(m_pOffsets[i]));
        table += entry;
    }
    if (!rc) rc = WriteText(table);
    if (!rc) rc = WriteFormat("trailer\n<<\n/Size %lu\n/Root 2 0 R\n/Info 1 0 R\n>>\nstartxref\n%lu\n%%%%EOF\n",
                              static_cast<unsigned long>(objects), static_cast<unsigned long>(xref));
    return rc;
}

// Expects Init to have run and the target to be chosen. Early returns leave the offset table in
// place; both callers release it.
int CPDF::SaveBMPAsPDFInner(void** images, int count, SPDFInfo const& info, EnumPDFCompressionType compression,
                            short quality) {
    // Objects 0 to 3 plus at most eight for each page: one page gives 12 slots, enough for numbers
    // 4 to 11.
    m_nOffsetCount = 4 + 8u * static_cast<uint32_t>(count);
    m_pOffsets = new (std::nothrow) uint32_t[m_nOffsetCount]();
    if (!m_pOffsets) return -7;

    int rc = WriteFormat("%%PDF-%s\n", IsVersionText(info.version) ? info.version : "1.5");
    if (!rc) rc = WritePDFInfoObject(info);
    if (!rc) rc = WritePDFCatalogObject();
    if (!rc) rc = WritePDFPagesObject(count);
    if (rc) return rc;

    uint32_t e = 4;
    for (int j = 0; j < count; ++j) {
        RaiseProgress(count, j, 0);
        // Each entry must be a pointer that was made void from ICachedImageRead; the cast can't
        // check it. The borrower lives to the end of the iteration, so it outlasts the encoding
        // that reads the bitmap.
        CCachedImageforRead borrowed(static_cast<ICachedImageRead*>(images[j]), 1);
        void* dib = borrowed.GetDIB();
        if (!dib) return -5;
        // Declared inside the loop, so only one encoded image is held at a time.
        SPageImage page;
        rc = EncodePage(dib, compression, quality, page);
        if (rc) return rc;

        // Page 0 is skipped because its reference was written with the page tree. Each later one
        // overwrites the next part of the reserved room, which shrinks by the same amount.
        if (j > 0) {
            char ref[32];
            int const length = std::snprintf(ref, sizeof ref, "%lu 0 R ", static_cast<unsigned long>(e));
            if (static_cast<uint32_t>(length) > m_nKidsRoom) return -5;
            if (WriteAt(m_nKidsPosition, ref) != 0) return -5;
            m_nKidsPosition += static_cast<uint32_t>(length);
            m_nKidsRoom -= static_cast<uint32_t>(length);
        }
        // Whatever room remains after the last reference still holds placeholder text, which could
        // leave broken references in the Kids array. Spaces are harmless there.
        if (j == count - 1 && m_nKidsRoom > 0) {
            if (WriteAt(m_nKidsPosition, std::string(m_nKidsRoom, ' ')) != 0) return -5;
            m_nKidsPosition += m_nKidsRoom;
            m_nKidsRoom = 0;
        }

        SImgHeader const& h = page.header;
        // A side that truncates to 0 pt (an image a pixel or two across) makes a page that
        // viewers drop: every side is at least 1 pt.
        long const width = std::max<long>(1, static_cast<long>(int64_t{h.width} * 72 / h.xDpi));
        // Pixels to points at 72 to the inch, with the product in 64 bits: 960 rows at 96 dpi give
        // 720 points, while one row gives 0 and is raised to 1.
        long const height = std::max<long>(1, static_cast<long>(int64_t{h.height} * 72 / h.yDpi));
        uint32_t used = 6;
        rc = WritePDFPageObject(e, j, width, height);
        if (!rc) rc = WritePDFContentsObject(e + 1, j, width, height);
        if (!rc) rc = WritePDFProcsetObject(e + 2, h);
        if (!rc) rc = WritePDFXObject(e, j, page);
        if (!rc) rc = WritePDFXObjectLength(e + 4, h.dataLength);
        if (!rc) rc = WritePDFColorSpace(e, h, &used);
        if (rc) return rc;
        // The next page starts right after this one's last object, so the numbers stay without
        // gaps and every table entry has a recorded offset.
        e += used;
    }
    return WriteXrefAndTrailer(e);
}

// Called before each page is encoded, with a zero-based index. The record lives on the stack, so a
// handler must not keep the pointer after it returns.
void CPDF::RaiseProgress(int total, int index, int result) {
    SPageProgress progress{};
    progress.total = total;
    progress.index = index;
    progress.result = result;
    m_PageEvent(&progress, 0);
}
