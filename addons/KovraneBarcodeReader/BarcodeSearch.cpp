// Barcode reading over zxing-cpp. The DIB is looked at in place where zxing can take its
// pixels as they are (24 and 32 bits, 8-bit grey); other depths are turned into one grey byte
// per pixel of the searched area only, so a small area of a large page stays cheap.
#define ZX_USE_UTF8 1

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <ZXing/ReadBarcode.h>

#include "Imaging/AddOnApi.h"

namespace {

using SDibHeader = AddOnDibHeader;

struct SFormatName {
    int32_t ours;
    ZXing::BarcodeFormat theirs;
};

constexpr SFormatName kFormats[] = {
    {BARCODE_CODE39, ZXing::BarcodeFormat::Code39},
    {BARCODE_CODE93, ZXing::BarcodeFormat::Code93},
    {BARCODE_CODE128, ZXing::BarcodeFormat::Code128},
    {BARCODE_CODABAR, ZXing::BarcodeFormat::Codabar},
    {BARCODE_ITF, ZXing::BarcodeFormat::ITF},
    {BARCODE_EAN13, ZXing::BarcodeFormat::EAN13},
    {BARCODE_EAN8, ZXing::BarcodeFormat::EAN8},
    {BARCODE_UPCA, ZXing::BarcodeFormat::UPCA},
    {BARCODE_UPCE, ZXing::BarcodeFormat::UPCE},
    {BARCODE_DATABAR, ZXing::BarcodeFormat::DataBar},
    {BARCODE_DATABAR_EXPANDED, ZXing::BarcodeFormat::DataBarExpanded},
    {BARCODE_QRCODE, ZXing::BarcodeFormat::QRCode},
    {BARCODE_MICROQRCODE, ZXing::BarcodeFormat::MicroQRCode},
    {BARCODE_DATAMATRIX, ZXing::BarcodeFormat::DataMatrix},
    {BARCODE_PDF417, ZXing::BarcodeFormat::PDF417},
    {BARCODE_AZTEC, ZXing::BarcodeFormat::Aztec},
    {BARCODE_MAXICODE, ZXing::BarcodeFormat::MaxiCode},
};

ZXing::BarcodeFormats ToZXing(int32_t mask)
{
    ZXing::BarcodeFormats formats;
    for (const auto& f : kFormats)
        if (mask & f.ours)
            formats |= f.theirs;
    return formats;
}

int32_t FromZXing(ZXing::BarcodeFormat format)
{
    for (const auto& f : kFormats)
        if (f.theirs == format)
            return f.ours;
    return 0;
}

// A message answered in place of a result; null when even that cannot be allocated.
void* Message(int32_t* length, const char* text)
{
    *length = 0;
    size_t n = std::strlen(text) + 1;
    void* block = std::malloc(n);
    if (block)
        std::memcpy(block, text, n);
    return block;
}

// What the DIB holds, checked against the block before any pixel is touched.
struct SDib {
    int width = 0;
    int height = 0;
    int bits = 0;
    const uint8_t* top = nullptr;  // the image's top row
    ptrdiff_t rowStep = 0;         // from one row to the one below it
    const uint8_t* palette = nullptr;
    uint32_t paletteCount = 0;
};

const char* ParseDib(const void* image, uint32_t size, SDib& dib)
{
    if (!image || size < sizeof(SDibHeader))
        return "The image is not a DIB.";
    SDibHeader header;
    std::memcpy(&header, image, sizeof header);
    if (header.size < sizeof(SDibHeader) || header.size > size)
        return "The image is not a DIB.";
    if (header.compression != 0)
        return "Compressed DIBs are not supported.";
    const int bits = header.bitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return "The DIB's depth is not supported.";
    if (header.width <= 0 || header.height == 0 || header.height == INT32_MIN)
        return "The DIB has no pixels.";
    const uint64_t rows = header.height < 0 ? uint64_t(-int64_t(header.height)) : uint64_t(header.height);
    uint64_t colours = 0;
    if (bits <= 8)
        colours = header.clrUsed ? header.clrUsed : (1u << bits);
    if (colours > 256)
        return "The DIB's palette is too large.";
    const uint64_t stride = (uint64_t(header.width) * uint64_t(bits) + 31) / 32 * 4;
    const uint64_t needed = uint64_t(header.size) + colours * 4 + stride * rows;
    if (needed > size)
        return "The DIB is shorter than its header says.";
    const auto* bytes = static_cast<const uint8_t*>(image);
    dib.width = header.width;
    dib.height = int(rows);
    dib.bits = bits;
    dib.palette = bytes + header.size;
    dib.paletteCount = uint32_t(colours);
    const uint8_t* pixels = dib.palette + colours * 4;
    if (header.height > 0) {
        dib.top = pixels + stride * (rows - 1);
        dib.rowStep = -ptrdiff_t(stride);
    } else {
        dib.top = pixels;
        dib.rowStep = ptrdiff_t(stride);
    }
    return nullptr;
}

uint8_t Grey(unsigned blue, unsigned green, unsigned red)
{
    return uint8_t((299 * red + 587 * green + 114 * blue + 500) / 1000);
}

bool IsGreyRamp(const SDib& dib)
{
    if (dib.paletteCount != 256)
        return false;
    for (unsigned i = 0; i < 256; ++i) {
        const uint8_t* entry = dib.palette + i * 4;
        if (entry[0] != i || entry[1] != i || entry[2] != i)
            return false;
    }
    return true;
}

// The grey bytes of the area of a palette image. An index past the palette reads as white.
void PaletteToGrey(const SDib& dib, int left, int top, int width, int height, std::vector<uint8_t>& grey)
{
    uint8_t table[256];
    std::memset(table, 255, sizeof table);
    for (uint32_t i = 0; i < dib.paletteCount; ++i) {
        const uint8_t* entry = dib.palette + i * 4;
        table[i] = Grey(entry[0], entry[1], entry[2]);
    }
    grey.resize(size_t(width) * size_t(height));
    const int perByte = 8 / dib.bits;
    const unsigned mask = (1u << dib.bits) - 1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = dib.top + ptrdiff_t(top + y) * dib.rowStep;
        uint8_t* out = grey.data() + size_t(y) * size_t(width);
        for (int x = 0; x < width; ++x) {
            const int column = left + x;
            const unsigned byte = row[column / perByte];
            const int shift = 8 - dib.bits * (column % perByte + 1);
            out[x] = table[(byte >> shift) & mask];
        }
    }
}

// Resolves -1 to the image's edge and cuts the area to the image; false when it is invalid.
bool ResolveArea(const SDib& dib, int32_t& left, int32_t& top, int32_t& right, int32_t& bottom)
{
    if (left < -1 || top < -1 || right < -1 || bottom < -1)
        return false;
    if (left == -1)
        left = 0;
    if (top == -1)
        top = 0;
    if (right == -1 || right > dib.width)
        right = dib.width;
    if (bottom == -1 || bottom > dib.height)
        bottom = dib.height;
    return left < right && top < bottom;
}

void Put(std::vector<uint8_t>& out, const void* data, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + count);
}

ZXing::DecodeHints Hints(int32_t formats, int32_t option)
{
    ZXing::DecodeHints hints;
    hints.setFormats(ToZXing(formats));
    hints.setBinarizer(static_cast<ZXing::Binarizer>(option & BARCODE_BINARIZE_MASK));
    hints.setIsPure((option & BARCODE_PURE) != 0);
    hints.setTryHarder((option & BARCODE_TRY_HARDER) != 0);
    hints.setTryRotate((option & BARCODE_TRY_ROTATED) != 0);
    hints.setTryDownscale((option & BARCODE_TRY_DOWNSCALED) != 0);
    hints.setMaxNumberOfSymbols((option & BARCODE_ALL_SYMBOLS) ? 255 : 1);
    return hints;
}

// The result block (count, then records) of the symbols found in the view, whose pixel (0, 0)
// is the image's (left, top).
std::vector<uint8_t> Read(const ZXing::ImageView& view, int32_t formats, int32_t option, int left, int top)
{
    // zxing merges what its passes over downscaled copies find with what the full-size pass
    // found, and for linear symbols that merge can fail an internal check and abort. Linear
    // formats are therefore read at full size only; matrix formats get the downscaled passes.
    ZXing::Results found;
    const int32_t linear = formats & BARCODE_ONED;
    const int32_t matrix = formats & BARCODE_TWOD;
    const bool allSymbols = (option & BARCODE_ALL_SYMBOLS) != 0;
    if (linear && matrix && (option & BARCODE_TRY_DOWNSCALED)) {
        found = ZXing::ReadBarcodes(view, Hints(linear, option & ~BARCODE_TRY_DOWNSCALED));
        if (allSymbols || found.empty()) {
            ZXing::Results more = ZXing::ReadBarcodes(view, Hints(matrix, option));
            found.insert(found.end(), more.begin(), more.end());
        }
    } else {
        const int32_t passOption = matrix ? option : option & ~BARCODE_TRY_DOWNSCALED;
        found = ZXing::ReadBarcodes(view, Hints(formats, passOption));
    }

    std::vector<uint8_t> out;
    int32_t count = 0;
    Put(out, &count, 4);
    for (const ZXing::Result& result : found) {
        const int32_t ours = FromZXing(result.format());
        if (!result.isValid() || ours == 0)
            continue;
        const std::string text = result.text();
        const int32_t contentLength = int32_t(text.size());
        const int32_t points = 4;
        Put(out, &ours, 4);
        Put(out, &contentLength, 4);
        Put(out, text.data(), text.size());
        Put(out, &points, 4);
        for (const auto& corner : result.position()) {
            const float xy[2] = {float(corner.x + left), float(corner.y + top)};
            Put(out, xy, sizeof xy);
        }
        if (++count == 1 && !allSymbols)
            break;
    }
    std::memcpy(out.data(), &count, 4);
    return out;
}

bool WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads in a child process, so that an abort inside zxing (whose Debian build keeps its
// internal checks) ends only the child and never the process that loaded us. The child sees
// the pixels through the copy-on-write fork and sends back the result block. False when the
// child did not finish cleanly.
bool ReadIsolated(const ZXing::ImageView& view, int32_t formats, int32_t option, int left, int top,
                  std::vector<uint8_t>& out)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return false;
    const pid_t child = fork();
    if (child < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return false;
    }
    if (child == 0) {
        close(pipeEnds[0]);
        bool sent = false;
        try {
            const std::vector<uint8_t> block = Read(view, formats, option, left, top);
            sent = WriteAll(pipeEnds[1], block.data(), block.size());
        } catch (...) {
        }
        _exit(sent ? 0 : 1);
    }
    close(pipeEnds[1]);
    // The block is small (a few records); one far larger than any answer is refused.
    constexpr size_t kMaxAnswer = size_t(64) << 20;
    bool fits = true;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (out.size() + size_t(n) > kMaxAnswer) {
            fits = false;
            kill(child, SIGKILL);
            break;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return fits && WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.size() >= 4;
}

void* SearchImage(const void* image, uint32_t size, int32_t kind, int32_t left, int32_t top, int32_t right,
                  int32_t bottom, int32_t formats, int32_t* length, int32_t option)
{
    char text[128];
    if (kind != BARCODE_INPUT_DIB) {
        std::snprintf(text, sizeof text, "Input kind %d is not supported.", int(kind));
        return Message(length, text);
    }
    if (formats == -1)
        formats = 0;
    if (formats & ~int32_t(BARCODE_ALL)) {
        std::snprintf(text, sizeof text, "Barcode formats 0x%X are not supported.",
                      unsigned(formats & ~int32_t(BARCODE_ALL)));
        return Message(length, text);
    }
    if (option & ~int32_t(BARCODE_OPTION_MASK)) {
        std::snprintf(text, sizeof text, "Option 0x%X is not supported.", unsigned(option));
        return Message(length, text);
    }
    SDib dib;
    if (const char* fault = ParseDib(image, size, dib))
        return Message(length, fault);
    if (!ResolveArea(dib, left, top, right, bottom))
        return Message(length, "The search area holds no pixels of the image.");
    const int width = right - left;
    const int height = bottom - top;

    std::vector<uint8_t> grey;
    const uint8_t* origin = nullptr;
    ZXing::ImageFormat format = ZXing::ImageFormat::Lum;
    int pixelStep = 1;
    ptrdiff_t rowStep = dib.rowStep;
    if (dib.bits == 24 || dib.bits == 32) {
        pixelStep = dib.bits / 8;
        format = dib.bits == 24 ? ZXing::ImageFormat::BGR : ZXing::ImageFormat::BGRX;
        origin = dib.top + ptrdiff_t(top) * dib.rowStep + ptrdiff_t(left) * pixelStep;
    } else if (dib.bits == 8 && IsGreyRamp(dib)) {
        origin = dib.top + ptrdiff_t(top) * dib.rowStep + left;
    } else {
        PaletteToGrey(dib, left, top, width, height, grey);
        origin = grey.data();
        rowStep = width;
    }
    if (rowStep > INT32_MAX || rowStep < -INT32_MAX)
        return Message(length, "The image is too large.");

    const int32_t wanted = formats == 0 ? int32_t(BARCODE_ALL) : formats;
    ZXing::ImageView view(origin, width, height, format, int(rowStep), pixelStep);
    std::vector<uint8_t> out;
    if (!ReadIsolated(view, wanted, option, left, top, out))
        return Message(length, "The barcode reader stopped on this image.");
    if (out.size() <= 4) {
        *length = 0;
        return nullptr;
    }
    if (out.size() > size_t(INT32_MAX))
        return Message(length, "The barcode result is too large.");
    void* block = std::malloc(out.size());
    if (!block)
        return Message(length, "Not enough memory for the barcode result.");
    std::memcpy(block, out.data(), out.size());
    *length = int32_t(out.size());
    return block;
}

}  // namespace

extern "C" KV_ADDON_EXPORT void* Search(const void* image, uint32_t size, int32_t kind, int32_t left, int32_t top,
                                        int32_t right, int32_t bottom, int32_t formats, int32_t* length,
                                        int32_t option)
{
    // Without the length the caller could not tell a result from a message.
    if (!length)
        return nullptr;
    *length = 0;
    // Nothing may unwind into the module: the boundary is C.
    try {
        return SearchImage(image, size, kind, left, top, right, bottom, formats, length, option);
    } catch (const std::bad_alloc&) {
        return Message(length, "Not enough memory to read barcodes.");
    } catch (const std::exception&) {
        return Message(length, "Barcode reading failed.");
    }
}
