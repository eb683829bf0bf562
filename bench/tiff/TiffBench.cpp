// Strip coders of an A4 page at 300 dpi, ours beside libtiff's in the same run: LZW on an
// 8-bit grey and a 24-bit colour page, PackBits on the grey page, Group 4 on a 1-bit text
// page. Before timing, each coding is checked to give the same strip as libtiff's, so the speed
// is compared on equal output. Then the whole writer: a Group 4 TIFF file from a 1-bit DIB
// whose palette entry 0 is black, beside libtiff writing the same page, with the peak memory
// that one write adds. At the end every ours / libtiff ratio is printed from the fastest run
// of each (use --benchmark_repetitions to have several).
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "TIFFLib/TIFFFax.h"
#include "TIFFLib/TIFFLzw.h"
#include "TIFFLib/TIFFPackBits.h"
#include "TIFFLib/Tiff.h"
#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"
#include "common/PeakMemory.h"
#include "imagemodel/Ratios.h"

namespace {

// A4 at 300 dpi: 210 / 25.4 * 300 = 2480 and 297 / 25.4 * 300 = 3508. The width must stay a
// multiple of 8, because 1-bit rows are taken as kWidth / 8 = 310 bytes with no part byte.
constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

// A grey page like a scan: paper with a little noise, lines of dark "words", a photo block.
std::vector<uint8_t> const& GreyPage() {
    // Built on the first call and kept, so the references handed out stay valid for the whole run.
    static std::vector<uint8_t> page = [] {
        std::vector<uint8_t> p(static_cast<size_t>(kWidth) * kHeight);
        // A fixed seed gives the same page in every run, which keeps strip sizes and times
        // comparable.
        std::mt19937 rng(1);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                uint8_t v = static_cast<uint8_t>(rng() % 8 == 0 ? 250 + rng() % 6 : 255);
                // Words stand in the first 28 rows of each odd band of 40 rows, between columns
                // 201 and 2279.
                bool const textLine = (y / 40) % 2 == 1 && y % 40 < 28 && x > 200 && x < 2280;
                if (textLine && ((x / 9) * 7 + (y / 40) * 3) % 11 < 6 && (x % 9) < 6) v = static_cast<uint8_t>(20 + rng() % 30);
                // The cast keeps the low 8 bits. At the block's first corner (401 + 2001) / 8 =
                // 300 is stored as 44, plus up to 3 of noise, so the gradient starts again from 0
                // several times across the block.
                if (y > 2000 && y < 2800 && x > 400 && x < 2000) v = static_cast<uint8_t>((x + y) / 8 + rng() % 4);
                p[static_cast<size_t>(y) * kWidth + x] = v;
            }
        }
        return p;
    }();
    return page;
}

// A colour scan (red, green, blue bytes): the grey page's paper and words in a warm paper
// tone, and a photo block of smooth colour.
std::vector<uint8_t> const& ColourPage() {
    static std::vector<uint8_t> page = [] {
        // The grey page is built first if needed; its noise and words carry over, so no new random
        // numbers are drawn here.
        std::vector<uint8_t> const& grey = GreyPage();
        std::vector<uint8_t> p(static_cast<size_t>(kWidth) * kHeight * 3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                size_t const at = static_cast<size_t>(y) * kWidth + x;
                int const v = grey[at];
                uint8_t* px = &p[at * 3];
                if (y > 2000 && y < 2800 && x > 400 && x < 2000) {
                    // Red follows the grey gradient, green adds a slow slope across the page, and
                    // blue changes only every 5 rows: y = 2001 gives 400 & 0xFF = 144.
                    px[0] = static_cast<uint8_t>(v);
                    px[1] = static_cast<uint8_t>((x / 7 + v) & 0xFF);
                    px[2] = static_cast<uint8_t>((y / 5) & 0xFF);
                } else {
                    px[0] = static_cast<uint8_t>(v);
                    // White paper, 255, becomes 255, 250, 235. Dark ink of 20 becomes 20, 19, 18,
                    // since the division rounds down.
                    px[1] = static_cast<uint8_t>(v * 250 / 255);
                    px[2] = static_cast<uint8_t>(v * 235 / 255);
                }
            }
        }
        return p;
    }();
    return page;
}

// A bi-level text page: lines of small glyph blocks on white, 1 for black.
std::vector<uint8_t> const& TextPage() {
    static std::vector<uint8_t> page = [] {
        int const rowBytes = kWidth / 8;
        // The vector starts as zeros, which is white here, so only ink has to be drawn.
        std::vector<uint8_t> p(static_cast<size_t>(rowBytes) * kHeight);
        std::mt19937 rng(2);
        for (int line = 0; line < kHeight / 50; ++line) {
            int const top = 150 + line * 50;
            if (top + 30 >= kHeight - 150) break;
            for (int x = 240; x < kWidth - 240;) {
                int const w = 12 + static_cast<int>(rng() % 14);
                if (rng() % 7 == 0) {  // a space
                    x += 20;
                    continue;
                }
                int const h = 18 + static_cast<int>(rng() % 12);
                uint32_t const shape = rng();
                for (int dy = 0; dy < h; ++dy) {
                    for (int dx = 0; dx < w - 3; ++dx) {
                        // The left and top edges, 3 pixels thick, are always inked. Inside,
                        // diagonals where dx + dy is constant are inked for two of every five
                        // sums, if the matching bit of the random shape is set.
                        bool const stroke = dx < 3 || dy < 3 || ((shape >> ((dx + dy) % 32)) & 1 && (dx + dy) % 5 < 2);
                        if (!stroke) continue;
                        // Glyphs of 18 to 29 rows share a baseline: the last row is always top +
                        // 29, and a height of 18 starts at top + 12.
                        int const px = x + dx, py = top + dy + 30 - h;
                        // The leftmost pixel is the highest bit: px = 242 sets mask 0x20 in byte
                        // 30 of the row.
                        p[static_cast<size_t>(py) * rowBytes + px / 8] |= static_cast<uint8_t>(0x80 >> (px & 7));
                    }
                }
                x += w;
            }
        }
        return p;
    }();
    return page;
}

// A TIFF held in memory for libtiff's client I/O.
struct MemFile {
    std::vector<uint8_t> bytes;
    // Where the next read or write starts. The callbacks move it and Open sets it back to 0.
    toff_t pos = 0;
};
tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    tsize_t const left = static_cast<tsize_t>(f->bytes.size() - f->pos);
    // Near the end the read is shortened, and the smaller return value tells libtiff how much it
    // got.
    if (n > left) n = left;
    std::memcpy(buf, f->bytes.data() + f->pos, static_cast<size_t>(n));
    f->pos += static_cast<toff_t>(n);
    return n;
}
tsize_t MemWrite(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    // Grows the file only when the write passes its end. libtiff goes back to fill in offsets
    // written earlier, and such a write must keep the bytes after it.
    if (f->pos + n > f->bytes.size()) f->bytes.resize(static_cast<size_t>(f->pos + n));
    std::memcpy(f->bytes.data() + f->pos, buf, static_cast<size_t>(n));
    f->pos += static_cast<toff_t>(n);
    return n;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    // Any origin other than SEEK_SET and SEEK_CUR counts from the end. Seeking past the end does
    // not grow the file; a later write does.
    f->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->pos + off : f->bytes.size() + off;
    return f->pos;
}
// Nothing is released on close, since the caller still needs the bytes after TIFFClose.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<MemFile*>(h)->bytes.size(); }
// Zero tells libtiff that the file cannot be mapped, so it reads through MemRead instead.
int MemMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void MemUnmap(thandle_t, tdata_t, toff_t) {}

// The TIFF keeps a pointer to f, so f must stay in place until TIFFClose. The rewind lets a file
// just written be opened again for reading.
TIFF* Open(MemFile& f, char const* mode) {
    f.pos = 0;
    return TIFFClientOpen("bench", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

// One coding of one page: the TIFF compression and the page it runs on.
enum class Kind { Grey, Colour, Text };
struct Case {
    // The value of the TIFF Compression tag. It goes to libtiff as it is and also picks our coder:
    // 5 is LZW, 32773 PackBits, and anything else goes to the fax coder.
    int compression;
    Kind kind;
};
constexpr Case kLzwGrey{5, Kind::Grey};
constexpr Case kLzwColour{5, Kind::Colour};
constexpr Case kPackBitsGrey{32773, Kind::Grey};
constexpr Case kG4Text{4, Kind::Text};

std::vector<uint8_t> const& Rows(Case c) {
    return c.kind == Kind::Text ? TextPage() : c.kind == Kind::Colour ? ColourPage() : GreyPage();
}
// Must agree with Rows: this many bytes times kHeight is the size of the page. The widths are 310
// bytes for text, 7440 for colour and 2480 for grey.
unsigned RowBytes(Case c) { return c.kind == Kind::Text ? kWidth / 8 : c.kind == Kind::Colour ? 3 * kWidth : kWidth; }

void SetPageFields(TIFF* t, Case c) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.kind == Kind::Text ? 1 : 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.kind == Kind::Colour ? 3 : 1);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
    // Text rows use 1 for black, so zero has to be declared as white.
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.kind == Kind::Text     ? PHOTOMETRIC_MINISWHITE
                                         : c.kind == Kind::Colour ? PHOTOMETRIC_RGB
                                                                  : PHOTOMETRIC_MINISBLACK);
    // As many rows per strip as the page has, so strip 0 is the whole page and can be compared
    // with our single strip.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kHeight);
}

// libtiff codes the page as one strip; the file is kept for decoding.
MemFile LibtiffEncode(Case c) {
    std::vector<uint8_t> const& rows = Rows(c);
    MemFile f;
    TIFF* t = Open(f, "w");
    SetPageFields(t, c);
    TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(rows.data()), static_cast<tmsize_t>(rows.size()));
    // Closing writes the directory, so the bytes form a complete file only after this call.
    TIFFClose(t);
    return f;
}

// Fetches the coded bytes without decoding them, for the comparison in CheckSame.
std::vector<uint8_t> LibtiffRawStrip(MemFile& f) {
    TIFF* t = Open(f, "r");
    uint64_t* counts = nullptr;
    // The array belongs to the open TIFF, so its first entry must be used before TIFFClose.
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    std::vector<uint8_t> raw(static_cast<size_t>(counts[0]));
    TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
    TIFFClose(t);
    return raw;
}

// Our coder over the page's rows; the strip comes back from the owner's chunk list.
SImgHeader PageOf(Case c) {
    // Fields not set below stay zero. Depth is per pixel here, so colour is 24, while
    // SetPageFields gives libtiff 8 bits times 3 samples.
    SImgHeader page{};
    page.width = kWidth;
    page.height = kHeight;
    page.bitsPerPixel = static_cast<uint16_t>(c.kind == Kind::Text ? 1 : c.kind == Kind::Colour ? 24 : 8);
    page.compression = static_cast<uint32_t>(c.compression);
    return page;
}

std::vector<uint8_t> OurEncode(Case c) {
    std::vector<uint8_t> const& rows = Rows(c);
    // The coders hand their output to this object. It is declared outside the branches, so it
    // outlives the coder and still holds the strip when it is collected.
    CTiff owner;
    SImgHeader const page = PageOf(c);
    unsigned const rowBytes = RowBytes(c);
    auto* p = const_cast<uint8_t*>(rows.data());
    if (c.compression == 5) {
        CTIFFLzw lzw;
        lzw.InitLZWEncode(page, rowBytes, &owner);
        for (int y = 0; y < kHeight; ++y) lzw.LZWEncode(p + static_cast<size_t>(y) * rowBytes);
        // The call after the last row completes the strip, so in each branch it must come before
        // the chunks are counted and copied.
        lzw.LZWPostEncode();
    } else if (c.compression == 32773) {
        CTIFFPackBits pb(&owner);
        pb.InitPackBits(page, rowBytes);
        for (int y = 0; y < kHeight; ++y) pb.PackBitsEncode(p + static_cast<size_t>(y) * rowBytes);
        pb.PackBitsPostEncode();
    } else {
        CTIFFFax fax(&owner);
        fax.InitFax4(page, rowBytes);
        for (int y = 0; y < kHeight; ++y) fax.Fax4Encode(p + static_cast<size_t>(y) * rowBytes);
        fax.Fax4PostEncode();
    }
    // The vector is sized from the chunk total first, because CopyChunks is given no length of its
    // own.
    std::vector<uint8_t> out(owner.ChunkBytes());
    owner.CopyChunks(out.data());
    return out;
}

// Returns the decoder's result, where CheckSame takes 0 as success. The caller must size the
// output to the full page, as its size is the length the decoder gets.
int OurDecode(std::vector<uint8_t>& strip, std::vector<uint8_t>& out, Case c) {
    SImgHeader const page = PageOf(c);
    unsigned const rowBytes = RowBytes(c);
    auto const n = static_cast<unsigned>(strip.size());
    if (c.compression == 5) {
        CTIFFLzw lzw;
        lzw.InitLZWDecode(page, strip.data(), n, rowBytes);
        return lzw.LZWDecode(out.data(), static_cast<unsigned>(out.size()));
    }
    if (c.compression == 32773) {
        // Decoding writes straight to the output buffer, so no owner is passed.
        CTIFFPackBits pb(nullptr);
        pb.InitPackBitsDecode(page, strip.data(), n, rowBytes);
        return pb.PackBitsDecode(out.data(), static_cast<unsigned>(out.size()));
    }
    CTIFFFax fax(nullptr);
    fax.InitFax3Decode(page, strip.data(), n, rowBytes, 1);
    return fax.Decode(out.data(), static_cast<unsigned>(out.size()));
}

// Stops the run when the two coders disagree: a speed on different output means nothing.
bool CheckSame(benchmark::State& state, Case c) {
    std::vector<uint8_t> const& rows = Rows(c);
    MemFile f = LibtiffEncode(c);
    std::vector<uint8_t> ours = OurEncode(c);
    std::vector<uint8_t> back(rows.size());
    // Three tests in order: the strips are equal byte for byte, ours decodes without error, and
    // the decoded rows equal the source. The first one that fails ends the test.
    if (ours != LibtiffRawStrip(f) || OurDecode(ours, back, c) != 0 || back != rows) {
        state.SkipWithError("our strip differs from libtiff's");
        return false;
    }
    return true;
}

void BM_Ours_Encode(benchmark::State& state, Case c) {
    // The check runs before the timed loop, so it costs no measured time. On a mismatch the case
    // returns without entering the loop.
    if (!CheckSame(state, c)) return;
    size_t strip = 0;
    for (auto _ : state) benchmark::DoNotOptimize(strip = OurEncode(c).size());
    // The rate counts uncompressed page bytes, as in the other coding cases, so it does not depend
    // on how well a page compresses.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Rows(c).size()));
    state.counters["strip_kB"] = static_cast<double>(strip) / 1024.0;
}

void BM_Ref_Encode(benchmark::State& state, Case c) {
    // Each pass writes a whole file in memory, so opening, the tags and the directory are timed
    // together with the coding.
    for (auto _ : state) benchmark::DoNotOptimize(LibtiffEncode(c));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Rows(c).size()));
}

void BM_Ours_Decode(benchmark::State& state, Case c) {
    if (!CheckSame(state, c)) return;
    // Coded once before the loop; every pass decodes the same strip into the same buffer.
    std::vector<uint8_t> strip = OurEncode(c);
    std::vector<uint8_t> out(Rows(c).size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(OurDecode(strip, out, c));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_Ref_Decode(benchmark::State& state, Case c) {
    std::vector<uint8_t> const& rows = Rows(c);
    MemFile f = LibtiffEncode(c);
    std::vector<uint8_t> out(rows.size());
    // Opened once outside the loop, so only reading and decoding the strip is timed.
    TIFF* t = Open(f, "r");
    for (auto _ : state) {
        benchmark::DoNotOptimize(TIFFReadEncodedStrip(t, 0, out.data(), static_cast<tmsize_t>(out.size())));
        benchmark::ClobberMemory();
    }
    TIFFClose(t);
    // Compares what the last pass left in the buffer, after the timing has ended.
    if (out != rows) state.SkipWithError("libtiff decoded something else");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows.size()));
}

// The text page as a bottom-up 1-bit DIB whose palette entry 0 is black (bit 1 white).
void* TextDib() {
    static void* dib = [] {
        int32_t const ppm = DibPpmFromDpi(300);
        void* block = DibCreate(kWidth, kHeight, 1, ppm, ppm, 2);
        auto* bytes = static_cast<uint8_t*>(GlobalLock(block));
        DibPalette(bytes)[0] = tagRGBQUAD{0, 0, 0, 0};
        DibPalette(bytes)[1] = tagRGBQUAD{255, 255, 255, 0};
        int64_t const stride = DibStride(kWidth, 1);
        std::vector<uint8_t> const& rows = TextPage();
        for (int y = 0; y < kHeight; ++y) {
            // The page's top row goes to the last stored row of the DIB.
            uint8_t* to = DibPixels(bytes) + (kHeight - 1 - y) * stride;
            // The page has 1 for black and this palette has 0 for black, so every bit is inverted.
            // Only the 310 bytes with pixels are written; a DIB row is padded to 312.
            for (int i = 0; i < kWidth / 8; ++i) to[i] = static_cast<uint8_t>(~rows[static_cast<size_t>(y) * (kWidth / 8) + i]);
        }
        GlobalUnlock(block);
        // The block stays allocated for the whole run and is shared by every write, so users must
        // not free it.
        return block;
    }();
    return dib;
}

// Both writers put the file on disk, so that neither counts an output buffer of the harness.
std::string ScratchPath(char const* name) { return "/tmp/kv-tiffbench-" + std::to_string(getpid()) + "-" + name; }

bool OurG4File(std::string const& path) {
    CTiff tiff;
    // Our writer starts from the bottom-up DIB with black as 0, while LibtiffG4File gets rows
    // already top-down with black as 1.
    return tiff.SaveBMPAsTIFF(path.c_str(), TextDib(), 1, 4) == 0;
}

bool LibtiffG4File(std::string const& path) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    SetPageFields(t, kG4Text);
    std::vector<uint8_t> const& rows = TextPage();
    bool ok = true;
    for (int y = 0; y < kHeight && ok; ++y) {
        // libtiff returns 1 for a row written. The first failure ends the loop, and the file is
        // still closed below.
        ok = TIFFWriteScanline(t, const_cast<uint8_t*>(rows.data()) + static_cast<size_t>(y) * (kWidth / 8), static_cast<uint32_t>(y), 0) == 1;
    }
    TIFFClose(t);
    return ok;
}

void BM_Ours_G4File(benchmark::State& state) {
    // The process id in the path keeps two runs at the same time from writing the same file.
    std::string const path = ScratchPath("ours.tif");
    bool ok = true;
    // The write stands before the && so that it runs on every pass, even after an earlier failure,
    // and one failure is enough to clear the flag.
    for (auto _ : state) ok = OurG4File(path) && ok;
    if (!ok) state.SkipWithError("write failed");
    // Memory is measured on one extra write after the loop, so it does not disturb the timing. The
    // shared DIB already exists by then.
    state.counters["peak_kB"] = benchmemory::PeakKb([&path] { OurG4File(path); });
    std::remove(path.c_str());
}

void BM_Ref_G4File(benchmark::State& state) {
    std::string const path = ScratchPath("libtiff.tif");
    bool ok = true;
    for (auto _ : state) ok = LibtiffG4File(path) && ok;
    if (!ok) state.SkipWithError("write failed");
    // As for our writer, one more write outside the timing; the text page has been built by the
    // passes before it.
    state.counters["peak_kB"] = benchmemory::PeakKb([&path] { LibtiffG4File(path); });
    std::remove(path.c_str());
}

}  // namespace

// The second argument becomes the end of the case name, as in BM_Ours_Encode/lzw_grey. The Ref
// case beside it uses the same tag and the same Case value, so both work on one page.
BENCHMARK_CAPTURE(BM_Ours_Encode, lzw_grey, kLzwGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ref_Encode, lzw_grey, kLzwGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_Decode, lzw_grey, kLzwGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ref_Decode, lzw_grey, kLzwGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_Encode, lzw_colour, kLzwColour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ref_Encode, lzw_colour, kLzwColour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_Decode, lzw_colour, kLzwColour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ref_Decode, lzw_colour, kLzwColour)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_Encode, packbits_grey, kPackBitsGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ref_Encode, packbits_grey, kPackBitsGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_Decode, packbits_grey, kPackBitsGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ref_Decode, packbits_grey, kPackBitsGrey)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_Encode, g4_text, kG4Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ref_Encode, g4_text, kG4Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours_Decode, g4_text, kG4Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ref_Decode, g4_text, kG4Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_G4File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ref_G4File)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return benchratio::RunWithRatios(argc, argv, benchratio::OursAgainstRef); }
