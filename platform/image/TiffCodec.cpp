#include "platform/image/ImageCodecs.h"

#include "platform/image/CodecSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <tiffio.h>
#include <unistd.h>

namespace kv::image {

namespace {

// TIFF data in memory, for reading or for writing, or written straight to an open file.
struct MemoryFile {
    const std::uint8_t* data = nullptr; // reading
    std::vector<std::uint8_t>* out = nullptr; // writing
    int fd = -1; // writing to a file
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    std::string error;
    // Writing to a file: what is written in a row is gathered here and goes out in large
    // pieces. The writer hands over a strip (some kilobytes) at a time, and the kernel keeps a
    // file written in such small pieces in small pages of its cache, which costs the write and
    // the file's removal several times what large pieces do.
    std::vector<std::uint8_t> pending;
    std::uint64_t pendingAt = 0;
};

constexpr std::size_t kFileWriteBatch = std::size_t(1) << 18;

// The file's side of reading and writing: whole counts, interrupted calls carried on.
tmsize_t FileTransfer(MemoryFile* f, void* buffer, tmsize_t count, bool write) {
    if (count < 0) return -1;
    std::uint64_t done = 0;
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (done < std::uint64_t(count)) {
        ssize_t n = write ? pwrite(f->fd, bytes + done, std::size_t(count) - done, off_t(f->position + done))
                          : pread(f->fd, bytes + done, std::size_t(count) - done, off_t(f->position + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += std::uint64_t(n);
    }
    f->position += done;
    if (write) f->size = std::max(f->size, f->position);
    return tmsize_t(done);
}

// Writes out what was gathered; false (errno set) when the file does not take it all.
bool FlushPending(MemoryFile* f) {
    if (f->pending.empty()) return true;
    std::uint64_t position = f->position;
    f->position = f->pendingAt;
    tmsize_t count = tmsize_t(f->pending.size());
    errno = 0;
    tmsize_t done = FileTransfer(f, f->pending.data(), count, true);
    f->position = position;
    f->pending.clear();
    if (done == count) return true;
    if (errno == 0) errno = EIO;
    return false;
}

tmsize_t ReadProc(thandle_t h, void* buffer, tmsize_t count) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->fd >= 0) {
        if (!FlushPending(f)) return -1;
        return f->position >= f->size ? 0 : FileTransfer(f, buffer, count, false);
    }
    // A writer reads back what it wrote when it links a new page to the last one.
    const std::uint8_t* source = f->data ? f->data : f->out ? f->out->data() : nullptr;
    if (!source || count < 0 || f->position >= f->size) return 0;
    std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(count), f->size - f->position);
    std::memcpy(buffer, source + f->position, std::size_t(n));
    f->position += n;
    return tmsize_t(n);
}

tmsize_t WriteProc(thandle_t h, void* buffer, tmsize_t count) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->fd >= 0) {
        if (count < 0 || f->position + std::uint64_t(count) > kMaxBitmapBytes * 4) return -1;
        // Only a write that carries on where the gathered data ends joins it.
        if (!f->pending.empty() &&
            (f->position != f->pendingAt + f->pending.size() || f->pending.size() + std::size_t(count) > kFileWriteBatch) &&
            !FlushPending(f))
            return -1;
        if (std::size_t(count) >= kFileWriteBatch) return FileTransfer(f, buffer, count, true);
        if (f->pending.empty()) {
            f->pendingAt = f->position;
            f->pending.reserve(kFileWriteBatch);
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        f->pending.insert(f->pending.end(), bytes, bytes + count);
        f->position += std::uint64_t(count);
        f->size = std::max(f->size, f->position);
        return count;
    }
    if (!f->out || count < 0) return -1;
    std::uint64_t end = f->position + std::uint64_t(count);
    if (end > kMaxBitmapBytes * 4) return -1;
    try {
        if (end > f->out->size()) f->out->resize(std::size_t(end));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(f->out->data() + f->position, buffer, std::size_t(count));
    f->position = end;
    f->size = std::max<std::uint64_t>(f->size, end);
    return count;
}

toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    std::uint64_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? f->size : 0;
    std::uint64_t target = base + offset;
    if (target > kMaxBitmapBytes * 4) return toff_t(-1);
    f->position = target;
    return target;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
// Data being read is handed over as a mapped file: libtiff reads tiles of unmapped data wrongly
// in some versions, and it never writes to a mapping opened for reading.
int MapProc(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (!f->data) return 0;
    *base = const_cast<std::uint8_t*>(f->data);
    *size = f->size;
    return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char* module, const char* format, va_list args) {
    auto* f = static_cast<MemoryFile*>(user);
    if (f->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        f->error = std::string(module ? module : "TIFF") + ": " + text;
    }
    return 1; // handled: nothing goes to standard error
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* OpenMemory(MemoryFile& file, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &file);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(kMaxBitmapBytes));
    TIFF* tif = TIFFClientOpenExt("memory", mode, &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                  UnmapProc, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

struct TiffCloser {
    TIFF* tif;
    ~TiffCloser() {
        if (tif) TIFFClose(tif);
    }
};

std::string TiffWhy(const MemoryFile& file, const char* what) {
    return file.error.empty() ? std::string(what) : std::string(what) + " (" + file.error + ")";
}

void ReadResolution(TIFF* tif, ImageRepresentation& rep) {
    float xres = 0, yres = 0;
    std::uint16_t unit = RESUNIT_INCH;
    if (!TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres)) return;
    if (!TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres)) yres = xres;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_CENTIMETER) {
        ApplyResolution(rep, xres * 2.54, yres * 2.54);
    } else if (unit == RESUNIT_INCH) {
        ApplyResolution(rep, xres, yres);
    }
}

// Grey and RGB strips of whole bytes or single bits are read row by row, keeping bilevel pages
// at one bit and min-is-white pages as they are; everything else goes through libtiff's RGBA
// reader, which knows palettes, YCbCr, CMYK, tiles and separate planes.
std::shared_ptr<BitmapRepresentation> ReadDirectRows(TIFF* tif, std::uint32_t w, std::uint32_t h, std::uint16_t photo,
                                                     std::uint16_t spp, std::uint16_t bps, bool alpha,
                                                     std::string* why) {
    bool rgb = photo == PHOTOMETRIC_RGB;
    ColourSpace space = rgb ? ColourSpace::Rgb : photo == PHOTOMETRIC_MINISWHITE ? ColourSpace::GreyMinIsWhite : ColourSpace::Grey;
    int outBits = bps == 1 ? 1 : 8;
    auto bitmap = BitmapRepresentation::Create(int(w), int(h), spp, outBits, space, alpha, why);
    if (!bitmap) return nullptr;
    std::uint64_t lineSize = TIFFScanlineSize64(tif);
    std::uint64_t needBits = std::uint64_t(w) * spp * bps;
    if (lineSize < (needBits + 7) / 8) {
        Fail(why, "TIFF row size does not fit the image");
        return nullptr;
    }
    // Rows of whole bytes or single bits that the bitmap keeps as the file does are decoded a
    // strip at a time straight into it.
    if ((bps == 8 || bps == 1) && lineSize == bitmap->BytesPerRow()) {
        std::uint32_t rowsPerStrip = h;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip == 0 || rowsPerStrip > h) rowsPerStrip = h;
        std::uint32_t strip = 0;
        for (std::uint32_t y = 0; y < h; y += rowsPerStrip, ++strip) {
            const std::uint32_t rows = std::min(rowsPerStrip, h - y);
            const tmsize_t want = tmsize_t(std::uint64_t(rows) * lineSize);
            if (strip >= TIFFNumberOfStrips(tif) || TIFFReadEncodedStrip(tif, strip, bitmap->Row(int(y)), want) != want) {
                Fail(why, "TIFF image data cannot be read");
                return nullptr;
            }
        }
        return bitmap;
    }
    std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
            Fail(why, "TIFF image data cannot be read");
            return nullptr;
        }
        std::uint8_t* d = bitmap->Row(int(y));
        if (bps == 1 || bps == 8) {
            std::memcpy(d, line.data(), bitmap->BytesPerRow());
            continue;
        }
        std::size_t samples = std::size_t(w) * spp;
        for (std::size_t i = 0; i < samples; ++i) {
            unsigned v;
            if (bps == 16) {
                std::uint16_t s;
                std::memcpy(&s, line.data() + i * 2, 2);
                v = (unsigned(s) + 128) / 257;
            } else { // 2 or 4 bits, most significant first
                std::size_t bit = i * bps;
                unsigned raw = (line[bit / 8] >> (8 - bps - bit % 8)) & ((1u << bps) - 1);
                v = raw * 255 / ((1u << bps) - 1);
            }
            d[i] = std::uint8_t(v);
        }
    }
    return bitmap;
}

std::shared_ptr<BitmapRepresentation> ReadThroughRgba(TIFF* tif, std::uint32_t w, std::uint32_t h, std::uint16_t photo,
                                                      bool alpha, std::string* why) {
    char problem[1024] = {};
    if (!TIFFRGBAImageOK(tif, problem)) {
        Fail(why, std::string("TIFF image of a kind that cannot be read: ") + problem);
        return nullptr;
    }
    if (std::uint64_t(w) * h * 4 > kMaxBitmapBytes) {
        Fail(why, "bitmap too large");
        return nullptr;
    }
    bool grey = (photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE) && !alpha;
    auto bitmap = BitmapRepresentation::Create(int(w), int(h), grey ? 1 : alpha ? 4 : 3, 8,
                                               grey ? ColourSpace::Grey : ColourSpace::Rgb, alpha, why);
    if (!bitmap) return nullptr;
    std::vector<std::uint32_t> raster;
    try {
        raster.resize(std::size_t(w) * h);
    } catch (const std::bad_alloc&) {
        Fail(why, "not enough memory for the TIFF image");
        return nullptr;
    }
    if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
        Fail(why, "TIFF image data cannot be read");
        return nullptr;
    }
    int spp = bitmap->SamplesPerPixel();
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* d = bitmap->Row(int(y));
        const std::uint32_t* s = raster.data() + std::size_t(y) * w;
        for (std::uint32_t x = 0; x < w; ++x, d += spp) {
            std::uint32_t p = s[x];
            d[0] = std::uint8_t(TIFFGetR(p));
            if (grey) continue;
            d[1] = std::uint8_t(TIFFGetG(p));
            d[2] = std::uint8_t(TIFFGetB(p));
            if (alpha) d[3] = std::uint8_t(TIFFGetA(p));
        }
    }
    return bitmap;
}

std::shared_ptr<BitmapRepresentation> ReadPage(TIFF* tif, std::string* why) {
    std::uint32_t w = 0, h = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0) {
        Fail(why, "TIFF page without a size");
        return nullptr;
    }
    if (w > std::uint32_t(kMaxDimension) || h > std::uint32_t(kMaxDimension)) {
        Fail(why, "TIFF dimensions out of range");
        return nullptr;
    }
    std::uint16_t spp = 1, bps = 1, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT, compression = 1;
    std::uint16_t photo = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo)) {
        // Writers that leave it out mean fax-style white for bilevel pages.
        photo = spp >= 3 ? PHOTOMETRIC_RGB : bps == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photo);
    }
    std::uint16_t extraCount = 0;
    std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    bool alpha = extraCount > 0 && extra && (extra[0] == EXTRASAMPLE_UNASSALPHA || extra[0] == EXTRASAMPLE_ASSOCALPHA);
    bool grey = photo == PHOTOMETRIC_MINISBLACK || photo == PHOTOMETRIC_MINISWHITE;
    int colours = photo == PHOTOMETRIC_RGB ? 3 : 1;
    bool direct = !TIFFIsTiled(tif) && planar == PLANARCONFIG_CONTIG && format == SAMPLEFORMAT_UINT &&
                  compression != COMPRESSION_OJPEG && (grey || photo == PHOTOMETRIC_RGB) &&
                  spp == colours + (alpha ? 1 : 0) && extraCount == (alpha ? 1 : 0) &&
                  (!alpha || extra[0] == EXTRASAMPLE_UNASSALPHA) &&
                  (grey ? (bps == 1 || bps == 2 || bps == 4 || bps == 8 || bps == 16) && (spp == 1 || bps == 8 || bps == 16)
                        : (bps == 8 || bps == 16));
    if (bps == 1 && spp != 1) direct = false;
    auto page = direct ? ReadDirectRows(tif, w, h, photo, spp, bps, alpha, why) : ReadThroughRgba(tif, w, h, photo, alpha, why);
    if (page) ReadResolution(tif, *page);
    return page;
}

} // namespace

bool DecodeTiff(const std::uint8_t* data, std::size_t length, RepresentationList& out, std::string* why) {
    MemoryFile file;
    file.data = data;
    file.size = length;
    TIFF* tif = OpenMemory(file, "r");
    if (!tif) return Fail(why, TiffWhy(file, "not readable TIFF data"));
    TiffCloser closer{tif};
    RepresentationList pages;
    std::uint64_t total = 0;
    do {
        std::string reason;
        auto page = ReadPage(tif, &reason);
        if (!page) return Fail(why, TiffWhy(file, ("TIFF page " + std::to_string(pages.size() + 1) + ": " + reason).c_str()));
        total += page->DataSize();
        if (total > 2 * kMaxBitmapBytes) return Fail(why, "TIFF pages too large altogether");
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif));
    if (!file.error.empty()) return Fail(why, TiffWhy(file, "TIFF directory cannot be read"));
    for (auto& p : pages) out.push_back(std::move(p));
    return true;
}

namespace {

// Writes the pages through the file, which is set up for memory or for an open file.
bool WritePages(MemoryFile& file, const std::vector<const BitmapRepresentation*>& pages, TiffCompression compression,
                std::string* why) {
    TIFF* tif = OpenMemory(file, "w");
    if (!tif) return Fail(why, TiffWhy(file, "TIFF writer cannot be made"));
    TiffCloser closer{tif};
    for (const BitmapRepresentation* page : pages) {
        if (!page) return Fail(why, "no page to write");
        std::uint16_t photo = page->Space() == ColourSpace::Rgb              ? PHOTOMETRIC_RGB
                              : page->Space() == ColourSpace::GreyMinIsWhite ? PHOTOMETRIC_MINISWHITE
                                                                             : PHOTOMETRIC_MINISBLACK;
        std::uint16_t method = compression == TiffCompression::Lzw        ? COMPRESSION_LZW
                               : compression == TiffCompression::PackBits ? COMPRESSION_PACKBITS
                                                                          : COMPRESSION_NONE;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(page->PixelsWide()));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(page->PixelsHigh()));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, std::uint16_t(page->SamplesPerPixel()));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, std::uint16_t(page->BitsPerSample()));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photo);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, method);
        if (page->HasAlpha()) {
            std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
        }
        PointSize size = page->Size();
        if (size.width > 0 && size.height > 0) {
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(page->PixelsWide() * 72.0 / size.width));
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(page->PixelsHigh() * 72.0 / size.height));
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
        const std::uint32_t rowsPerStrip = std::max<std::uint32_t>(1, TIFFDefaultStripSize(tif, 0));
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        // A strip at a time: the rows are kept as the file keeps them.
        const std::uint32_t height = std::uint32_t(page->PixelsHigh());
        const std::size_t rowBytes = page->BytesPerRow();
        std::vector<std::uint8_t> strip(rowBytes * std::min(rowsPerStrip, height));
        for (std::uint32_t y = 0, n = 0; y < height; y += rowsPerStrip, ++n) {
            const std::size_t bytes = rowBytes * std::min(rowsPerStrip, height - y);
            // The writer may change the buffer it is given; hand it a copy.
            std::memcpy(strip.data(), page->Row(int(y)), bytes);
            if (TIFFWriteEncodedStrip(tif, n, strip.data(), tmsize_t(bytes)) < 0)
                return Fail(why, TiffWhy(file, "TIFF page cannot be written"));
        }
        if (!TIFFWriteDirectory(tif)) return Fail(why, TiffWhy(file, "TIFF page cannot be written"));
    }
    closer.tif = nullptr;
    TIFFClose(tif);
    if (!file.error.empty()) return Fail(why, TiffWhy(file, "TIFF data cannot be written"));
    return true;
}

} // namespace

bool EncodeTiff(const std::vector<const BitmapRepresentation*>& pages, TiffCompression compression,
                std::vector<std::uint8_t>& out, std::string* why) {
    if (pages.empty()) return Fail(why, "no page to write");
    std::vector<std::uint8_t> bytes;
    // Room for the samples of uncompressed pages and their directories, so that the data is
    // not moved again and again as it is written.
    std::uint64_t expected = 0;
    for (const BitmapRepresentation* page : pages)
        if (page) expected += page->DataSize() + 4096;
    if (compression == TiffCompression::None && expected <= kMaxBitmapBytes * 2) {
        try {
            bytes.reserve(std::size_t(expected));
        } catch (const std::bad_alloc&) {
            // It then grows as it goes.
        }
    }
    MemoryFile file;
    file.out = &bytes;
    if (!WritePages(file, pages, compression, why)) return false;
    out.swap(bytes);
    return true;
}

bool EncodeTiffToFile(int fd, const std::vector<const BitmapRepresentation*>& pages, TiffCompression compression,
                      std::string* why) {
    if (pages.empty()) return Fail(why, "no page to write");
    if (fd < 0) return Fail(why, "no file to write");
    MemoryFile file;
    file.fd = fd;
    if (!WritePages(file, pages, compression, why)) return false;
    if (!FlushPending(&file)) return Fail(why, std::string("TIFF data cannot be written: ") + std::strerror(errno));
    return true;
}

} // namespace kv::image
