// Conversions between DIBs, BMP file bytes and image objects, and the checks on pointers the
// operator is handed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "ImageOperator/ImageOperator.h"
#include "Pub/CocoaCalls.h"
#include "Pub/MemoryBlocks.h"
#include "platform/image/ImageObject.h"

using kv::image::BitmapRepresentation;
using kv::image::ColourSpace;
using kv::image::ImageObject;

namespace {

// Turns DIB blocks into image objects by way of BMP file bytes, and image objects back into DIBs
// or whole BMP files. The way back counts the colours of a bitmap, picks the smallest of 1, 4, 8
// or 24 bits that holds them, builds the palette and writes the rows bottom up. Both counting and
// writing use the same packed colour form, which is what lets each pixel find its palette entry.
// Blocks come from GlobalAlloc and pass to the caller; the inputs are left with their owner.
constexpr long kNoMemory = 2;
constexpr long kInvalidValue = -1034;
constexpr long kBMPError = -1090;
constexpr unsigned kHeaderSize = 40;
constexpr unsigned kFileHeaderSize = 14;

// Palette bytes a header implies: its colours-used count, or the full table at 8 bits or less.
unsigned PaletteBytes(const tagBITMAPINFOHEADER& h) {
    // An entry takes four bytes: a count of 2 gives 8, and with no count 4 bits give 64, 8 bits
    // 1024 and 24 bits none.
    if (h.biClrUsed != 0) return 4u * h.biClrUsed;
    if (h.biBitCount <= 8) return 4u << h.biBitCount;
    return 0;
}

// Needs 14 writable bytes. The fields are copied bytewise because offsets 2 and 10 are not aligned
// for 32-bit writes; they go out in the host's byte order, which must be little-endian for a BMP.
void PutFileHeader(uint8_t* at, uint32_t fileSize, uint32_t dataOffset) {
    at[0] = 'B';
    at[1] = 'M';
    std::memcpy(at + 2, &fileSize, 4);
    std::memset(at + 6, 0, 4);
    std::memcpy(at + 10, &dataOffset, 4);
}

// Pixels per metre of a representation: a size in points that is zero or not finite counts
// as 72 dpi rather than dividing by it.
int32_t PixelsPerMetre(int pixels, double points) {
    // A page 2550 pixels wide and 612 points across is 300 dpi, which rounds to 11811 pixels per
    // metre.
    double dpi = std::isfinite(points) && points > 0 ? pixels * 72.0 / points : 72.0;
    double ppm = std::trunc(dpi * 10000.0 / 254.0 + 0.5);
    // A result that does not fit the signed 32-bit field falls back to 72 dpi, which is 2835, so
    // the cast below is defined.
    if (!std::isfinite(ppm) || ppm < 0 || ppm > 2147483647.0) ppm = std::trunc(72.0 * 10000.0 / 254.0 + 0.5);
    return static_cast<int32_t>(ppm);
}

// The colours of one row as they are stored: grey of a min-is-white bitmap turned round,
// colours with alpha put over white. Packed as red | green << 8 | blue << 16.
void RowColours(const BitmapRepresentation& b, int y, uint32_t* out) {
    // The caller's buffer must hold at least one entry for each pixel of the width.
    const int width = b.PixelsWide(), samples = b.SamplesPerPixel();
    const uint8_t* row = b.Row(y);
    const bool invert = b.Space() == ColourSpace::GreyMinIsWhite;
    auto grey = [invert](uint32_t g) {
        if (invert) g = 255 - g;
        return g | g << 8 | g << 16;
    };
    if (b.BitsPerSample() == 1) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1 with mask 0x20.
        for (int x = 0; x < width; ++x) out[x] = grey((row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0);
    } else if (samples == 1 || samples == 2) {
        // The second sample of a two-sample pixel is skipped, not blended.
        for (int x = 0; x < width; ++x) out[x] = grey(row[size_t(x) * size_t(samples)]);
    } else if (samples == 3) {
        for (int x = 0; x < width; ++x, row += 3) out[x] = row[0] | uint32_t(row[1]) << 8 | uint32_t(row[2]) << 16;
    } else if (samples == 4) {
        for (int x = 0; x < width; ++x, row += 4) {
            uint32_t a = row[3], c[3];
            // Sample 200 at alpha 128 gives (200 * 128 + 127 * 255) / 255 = 227; at alpha 0 the
            // result is white whatever the sample.
            for (int k = 0; k < 3; ++k) c[k] = (row[k] * a + (255 - a) * 255) / 255;
            out[x] = c[0] | c[1] << 8 | c[2] << 16;
        }
    } else {
        // Other sample counts come out black, so the buffer is filled in every case.
        std::fill(out, out + width, 0u);
    }
}

// Orders by blue, then green, then red, as blue is the high byte of the packed form. Red (255)
// therefore comes before white (16777215).
uint32_t SortKey(uint32_t c) { return (c >> 16 & 0xFF) * 65536 + (c >> 8 & 0xFF) * 256 + (c & 0xFF); }

}  // namespace

bool CImageOperator::IsDIB(const void* pointer) { return kv::image::IsDibBlock(pointer); }

// Only a registered, live image object counts: its address is looked up, never read.
bool CImageOperator::IsNSImage(const void* pointer) {
    // The DIB test comes first, so a pointer that counts as a DIB is not also taken for an image
    // object.
    return !IsDIB(pointer) && kv::image::IsLiveImageObject(pointer);
}

void CImageOperator::InvertGray(void* image) {
    // Works on the image's own samples in place, so a caller that must keep them passes a copy.
    // Other pointers are ignored.
    if (IsNSImage(image)) kv::image::InvertGrey(*static_cast<ImageObject*>(image));
}

bool CImageOperator::GetBitmapInfoHeaderOnMac(short index, tagBITMAPINFOHEADER* out) {
    // On failure the output is left unwritten, so callers must look at the result before reading
    // the header.
    if (out == nullptr) return false;
    CCachedImage* image = GetCachedImage(index);
    if (image == nullptr) return false;
    *out = image->GetInfo();
    return true;
}

// Returns a new block that the caller frees with GlobalFree; the source bytes are left as they
// are.
void* CImageOperator::ConvertDIBToBitmap(const void* bytes, unsigned length) {
    // The header is copied out below, so fewer than 40 bytes would mean reading past the end.
    if (bytes == nullptr || length < kHeaderSize) {
        SetErrorCode(kBMPError);
        return nullptr;
    }
    tagBITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    // Added in 64 bits so that it cannot wrap: a length of 0xFFFFFFF2 plus 14 is one more than the
    // 32-bit size field can hold and is refused.
    uint64_t total = uint64_t(length) + kFileHeaderSize;
    if (total > 0xFFFFFFFFu) {
        SetErrorCode(kBMPError);
        return nullptr;
    }
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(total)));
    if (block == nullptr) {
        SetErrorCode(kNoMemory);
        return nullptr;
    }
    // Pixels start after both headers and the palette: at 54 for 24 bits without a colour count,
    // at 1078 for 8 bits with the full table.
    PutFileHeader(block, static_cast<uint32_t>(total), kFileHeaderSize + kHeaderSize + PaletteBytes(header));
    std::memcpy(block + kFileHeaderSize, bytes, length);
    return block;
}

// Wrapping the DIB as a BMP file lets the ordinary image decoder read it. The caller receives a
// reference it must release or adopt.
void* CImageOperator::ConvertDIBToNSImage(void* dib) {
    if (!IsDIB(dib)) {
        SetErrorCode(kInvalidValue);
        return nullptr;
    }
    unsigned long size = GlobalSize(dib);
    const void* bytes = GlobalLock(dib);
    void* file = ConvertDIBToBitmap(bytes, static_cast<unsigned>(size));
    // Unlocked before the result is tested, so the failure path leaves no lock behind. The error
    // code was already set by ConvertDIBToBitmap.
    GlobalUnlock(dib);
    if (file == nullptr) return nullptr;
    ImageObject* image = ImageObject::FromBytes(file, GlobalSize(file));
    GlobalFree(file);
    if (image == nullptr) {
        SetErrorCode(kNoMemory);
        return nullptr;
    }
    image->SetCacheMode(kv::image::CacheMode::Never);
    return image;
}

void* CImageOperator::ConvertNSImageToDIB(void* image) { return ConvertNSImageToDIBInner(image, 0, nullptr); }

void* CImageOperator::ConvertNSImageToBmpFile(void* image) {
    unsigned offset = 0;
    // Asking for 14 spare bytes in front lets the file header be written in place, without a
    // second copy of the pixels.
    auto* block = static_cast<uint8_t*>(ConvertNSImageToDIBInner(image, kFileHeaderSize, &offset));
    if (block == nullptr) return nullptr;
    PutFileHeader(block, static_cast<uint32_t>(GlobalSize(block)), offset);
    return block;
}

// Takes either kind of image: a DIB is copied as it stands, an image object is encoded. The first
// prefix bytes are left zero for the caller, and dataOffset, when given, counts from the start of
// the block, prefix included.
void* CImageOperator::ConvertNSImageToDIBInner(void* image, unsigned prefix, unsigned* dataOffset) {
    if (IsDIB(image)) {
        unsigned long size = GlobalSize(image);
        auto* block = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, prefix + size));
        if (block == nullptr) {
            SetErrorCode(kNoMemory);
            return nullptr;
        }
        const void* bytes = GlobalLock(image);
        std::memcpy(block + prefix, bytes, size);
        tagBITMAPINFOHEADER header;
        std::memcpy(&header, bytes, sizeof header);
        GlobalUnlock(image);
        if (dataOffset) *dataOffset = prefix + kHeaderSize + PaletteBytes(header);
        return block;
    }
    if (!IsNSImage(image)) {
        SetErrorCode(kInvalidValue);
        return nullptr;
    }
    // The first representation's samples, as a re-read of the image's TIFF would give them. A
    // bitmap is read where it is: drawing it would only copy its samples.
    auto* object = static_cast<ImageObject*>(image);
    // Keeps drawn pixels alive until the conversion below is done; the plain pointer beside it
    // owns nothing.
    std::shared_ptr<BitmapRepresentation> drawn;
    const BitmapRepresentation* bitmap = nullptr;
    const kv::image::ImageRepresentation* first = object->FirstRepresentation();
    if (first != nullptr && first->Kind() == kv::image::RepresentationKind::Bitmap) {
        bitmap = static_cast<const BitmapRepresentation*>(first);
    } else {
        drawn = kv::image::FirstRepresentationPixels(*object);
        bitmap = drawn.get();
    }
    if (!bitmap) {
        SetErrorCode(kNoMemory);
        return nullptr;
    }
    long error = 0;
    void* block = ConvertBitmapToDIB(*bitmap, prefix, dataOffset, &error);
    if (block == nullptr) SetErrorCode(error);
    return block;
}

// Works in passes: collect the colours, fix depth and palette, then write the rows. It writes the
// error code through its pointer on failure, so that must not be null, while dataOffset may be.
void* CImageOperator::ConvertBitmapToDIB(const BitmapRepresentation& page, unsigned prefix, unsigned* dataOffset,
                                         long* error) {
    const BitmapRepresentation* bitmap = &page;
    const int width = bitmap->PixelsWide(), height = bitmap->PixelsHigh();
    const int samples = bitmap->SamplesPerPixel();
    // Eight-bit grey (a scanner's usual page) is counted and stored straight from its samples.
    const bool grey8 = bitmap->BitsPerSample() == 8 && (samples == 1 || samples == 2);
    const bool invertGrey = bitmap->Space() == ColourSpace::GreyMinIsWhite;

    // The colours as they will be stored, in the order first met; the 257th ends the count.
    // Counting the stored form (not the raw samples) keeps every pixel's colour in the palette.
    std::vector<uint32_t> colours;
    // One row of packed colours, reused for each row in both the counting and the writing pass.
    std::vector<uint32_t> line(static_cast<size_t>(width));
    bool many = false;
    if (grey8) {
        // Grey levels end up sorted or replaced by the ramp, so the order they are met in does
        // not matter.
        bool seenGrey[256] = {};
        unsigned levels = 0;
        // Once every level has been met the rest of the page can add none.
        for (int y = 0; y < height && levels < 256; ++y) {
            const uint8_t* row = bitmap->Row(y);
            for (int x = 0; x < width; ++x) seenGrey[row[size_t(x) * size_t(samples)]] = true;
            levels = 0;
            for (bool seen : seenGrey) levels += seen ? 1 : 0;
        }
        for (unsigned v = 0; v < 256; ++v) {
            if (!seenGrey[v]) continue;
            // Inverted here just as RowColours does it, so the palette matches what is stored.
            const uint32_t g = invertGrey ? 255 - v : v;
            colours.push_back(g | g << 8 | g << 16);
        }
    } else if (samples <= 2) {
        // Grey: at most 256 levels, found through a table.
        bool seenGrey[256] = {};
        for (int y = 0; y < height; ++y) {
            RowColours(*bitmap, y, line.data());
            for (uint32_t c : line)
                if (!seenGrey[c & 0xFF]) {
                    // The three bytes of a packed grey are equal, so the low one identifies the
                    // colour.
                    seenGrey[c & 0xFF] = true;
                    colours.push_back(c);
                }
        }
    } else {
        std::unordered_map<uint32_t, int> seen;
        seen.reserve(512);
        for (int y = 0; y < height && !many; ++y) {
            RowColours(*bitmap, y, line.data());
            // Packed colours leave the top byte zero, so this value matches none and the first
            // pixel of a row is looked up. Runs of one colour then skip the map.
            uint32_t last = 0xFFFFFFFFu;
            for (uint32_t c : line) {
                if (c == last) continue;
                last = c;
                if (seen.emplace(c, int(colours.size())).second) {
                    colours.push_back(c);
                    // Past 256 no palette can hold the colours; the flag also stops the outer
                    // loop, so the remaining rows are not read.
                    if (colours.size() > 256) {
                        many = true;
                        break;
                    }
                }
            }
        }
    }
    // Two colours give 1 bit, 3 to 16 give 4, 17 to 256 give 8, and 257 give 24.
    int depth = many ? 24 : colours.size() <= 2 ? 1 : colours.size() <= 16 ? 4 : 8;
    // The table is stored at full length even when partly used: three colours still take 16
    // entries, the spare ones zero.
    unsigned coloursUsed = depth == 24 ? 0 : 1u << depth;

    // The palette. At depth 1 a black-and-white page keeps black, white; any other pair (red on
    // white) keeps its own colours, so that it is not stored as all white.
    std::vector<uint32_t> palette(coloursUsed, 0);
    bool ramp = false;
    if (depth == 1 || depth == 4) {
        std::vector<uint32_t> sorted = colours;
        bool blackWhite = true;
        for (uint32_t c : sorted) blackWhite = blackWhite && (c == 0 || c == 0xFFFFFF);
        // An all-white page has met just one colour; setting both keeps index 0 black and index 1
        // white on each such page.
        if (depth == 1 && blackWhite) sorted = {0, 0xFFFFFF};
        std::stable_sort(sorted.begin(), sorted.end(), [](uint32_t a, uint32_t b) { return SortKey(a) < SortKey(b); });
        std::copy(sorted.begin(), sorted.end(), palette.begin());
    } else if (depth == 8) {
        ramp = true;
        // One colour that is not grey turns the ramp off, and the palette then keeps the colours
        // in the order they were met.
        for (uint32_t c : colours) ramp = ramp && (c & 0xFF) == (c >> 8 & 0xFF) && (c & 0xFF) == (c >> 16 & 0xFF);
        for (unsigned i = 0; i < 256; ++i)
            palette[i] = ramp ? (i | i << 8 | i << 16) : i < colours.size() ? colours[i] : 0;
    }
    std::unordered_map<uint32_t, uint8_t> indexOf;
    // Counting down lets the lowest index overwrite later duplicates. With black, red and white at
    // 4 bits, the zero padding in entries 3 to 15 also reads as black, yet black ends up at 0.
    for (unsigned i = coloursUsed; i-- > 0;) indexOf[palette[i]] = uint8_t(i); // first entry wins

    // Rows are padded to four bytes: 5 pixels at 24 bits need 15 and take 16, 10 pixels at 1 bit
    // take 4.
    const uint64_t stride = ((uint64_t(depth) * uint64_t(width) + 31) / 32) * 4;
    const uint64_t imageSize = stride * uint64_t(height);
    const uint64_t total = uint64_t(prefix) + kHeaderSize + 4ull * coloursUsed + imageSize;
    // Summed in 64 bits and checked before the narrowing casts below, which would otherwise cut
    // the size short.
    if (total > 0xFFFFFFFFu) {
        *error = kNoMemory;
        return nullptr;
    }
    // Zeroed memory matters: row padding and the fourth byte of palette entries are not written
    // later, and indices below 8 bits are put in with OR.
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(total)));
    if (block == nullptr) {
        *error = kNoMemory;
        return nullptr;
    }
    tagBITMAPINFOHEADER header{};
    header.biSize = kHeaderSize;
    header.biWidth = width;
    // A positive height declares the rows bottom up, which the row order below must match.
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(depth);
    header.biCompression = 0;
    header.biSizeImage = static_cast<uint32_t>(imageSize);
    header.biXPelsPerMeter = PixelsPerMetre(width, bitmap->Size().width);
    header.biYPelsPerMeter = PixelsPerMetre(height, bitmap->Size().height);
    header.biClrUsed = coloursUsed;
    std::memcpy(block + prefix, &header, sizeof header);
    uint8_t* entries = block + prefix + kHeaderSize;
    for (unsigned i = 0; i < coloursUsed; ++i) {
        uint32_t c = palette[i];
        // Entries are stored blue, green, red, while the packed form has red lowest, hence the
        // shifts in falling order.
        entries[i * 4] = uint8_t(c >> 16);
        entries[i * 4 + 1] = uint8_t(c >> 8);
        entries[i * 4 + 2] = uint8_t(c);
    }
    const unsigned offset = prefix + kHeaderSize + 4 * coloursUsed;
    uint8_t* pixels = block + offset;
    // The last index of the table, 1, 15 or 255, stands in for a colour the palette does not hold.
    const uint8_t missing = uint8_t(255 & ((1u << (depth == 24 ? 8 : depth)) - 1));
    for (int y = 0; y < height; ++y) {
        // The top source row goes last: with height 3, row 0 is written at position 2.
        uint8_t* row = pixels + uint64_t(height - 1 - y) * stride;
        const uint8_t* source = bitmap->Row(y);
        if (grey8 && ramp) {
            // The ramp's index of a grey is the grey itself.
            if (samples == 1 && !invertGrey) {
                // Copies just the width, not the stride, so the padding stays zero.
                std::memcpy(row, source, size_t(width));
                continue;
            }
            for (int x = 0; x < width; ++x) {
                const uint8_t g = source[size_t(x) * size_t(samples)];
                row[x] = invertGrey ? uint8_t(255 - g) : g;
            }
            continue;
        }
        if (depth == 24 && samples == 3) {
            // Three-sample pixels need nothing but red and blue swapped, so the packed form is
            // passed over.
            for (int x = 0; x < width; ++x, source += 3) {
                row[x * 3] = source[2];
                row[x * 3 + 1] = source[1];
                row[x * 3 + 2] = source[0];
            }
            continue;
        }
        RowColours(*bitmap, y, line.data());
        if (depth == 24) {
            for (int x = 0; x < width; ++x) {
                uint32_t c = line[size_t(x)];
                row[x * 3] = uint8_t(c >> 16);
                row[x * 3 + 1] = uint8_t(c >> 8);
                row[x * 3 + 2] = uint8_t(c);
            }
            continue;
        }
        uint32_t last = 0xFFFFFFFFu;
        uint8_t index = 0;
        for (int x = 0; x < width; ++x) {
            uint32_t c = line[size_t(x)];
            // The index is kept while the colour repeats, which spares a lookup for each pixel of
            // a run.
            if (c != last) {
                last = c;
                if (ramp) {
                    index = uint8_t(c);
                } else {
                    auto found = indexOf.find(c);
                    index = found == indexOf.end() ? missing : found->second;
                }
            }
            // At 4 bits the left pixel takes the high half: indices 3 and 5 make 0x35. At 1 bit
            // the left pixel takes the top bit: 1, 0, 1 make 0xA0.
            if (depth == 8) row[x] = index;
            else if (depth == 4) row[x / 2] |= uint8_t(x % 2 == 0 ? index << 4 : index);
            else row[x / 8] |= uint8_t(index << (7 - x % 8));
        }
    }
    if (dataOffset) *dataOffset = offset;
    return block;
}
