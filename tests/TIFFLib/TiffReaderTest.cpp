// The TIFF reader: our own pages read back, libtiff's and ImageMagick's files read equal to
// libtiff's decoding, the page event, and damaged files that never take it outside its blocks.
#include <gtest/gtest.h>

#include <random>

#include "TiffTestSupport.h"

using namespace tifftest;

namespace {

// A third argument of 1 starts a new file holding this page alone, so a name used before is
// overwritten. The check is an EXPECT because ASSERT cannot be used in a function that returns a
// value; a failed save shows up again when the caller reads the path.
std::string SaveFile(std::string const& name, void* dib, int compression) {
    std::string const path = TempPath(name);
    CTiff tiff;
    EXPECT_EQ(0, tiff.SaveBMPAsTIFF(path.c_str(), dib, 1, compression));
    return path;
}

// DIB bytes of a 1-bit page whose palette may come back swapped: compared as black/white.
std::vector<uint8_t> BlackBits(void* dib) {
    std::vector<uint8_t> rows = PixelRows(dib);
    std::vector<tagRGBQUAD> const pal = Palette(dib);
    // If palette entry 0 is black, a 0 bit means black, so every byte is flipped. Pages that store
    // the two colours in opposite order then compare equal as long as they show the same picture.
    if (pal[0].rgbRed == 0) {
        for (uint8_t& v : rows) v = static_cast<uint8_t>(~v);  // make 1 mean black
    }
    int const width = static_cast<tagBITMAPINFOHEADER*>(GlobalLock(dib))->biWidth;
    // Bits past the width carry no pixels, and the flip above may have turned them to ones, so the
    // last byte of each row is masked. A width of 300 takes 38 bytes with 4 spare bits, giving a
    // mask of 0xF0; a width of 1728 fills its 216 bytes and needs none.
    int const spare = ((width + 7) / 8) * 8 - width;
    if (spare) {
        size_t const rowBytes = static_cast<size_t>((width + 7) / 8);
        for (size_t i = rowBytes - 1; i < rows.size(); i += rowBytes) rows[i] = static_cast<uint8_t>(rows[i] & (0xFF << spare));
    }
    return rows;
}

}  // namespace

TEST(TiffReader, OwnPagesReadBackInEveryCoding) {
    struct Kind {
        char const* name;
        void* dib;
        std::vector<int> codes;
    };
    SamplePages const p;
    // Only the 1-bit page goes through codes 2, 3 and 4, since the fax codings are defined for
    // bi-level rows. The table holds bare handles, so the sample pages in p must outlive it.
    Kind const kinds[] = {{"one", p.one.dib, {1, 2, 3, 4, 5, 32773}},
                          {"four", p.four.dib, {1, 5, 32773}},
                          {"grey", p.grey.dib, {1, 5, 32773}},
                          {"pal", p.pal.dib, {1, 5, 32773}},
                          {"rgb", p.rgb.dib, {1, 5, 32773}}};
    for (Kind const& k : kinds) {
        for (int code : k.codes) {
            SCOPED_TRACE(testing::Message() << k.name << " code " << code);
            std::string const path = SaveFile(std::string("rt_") + k.name + std::to_string(code) + ".tif", k.dib, code);
            int rc = 0;
            DibGuard back(DecodePage(path, 0, &rc));
            ASSERT_EQ(0, rc);
            ASSERT_NE(nullptr, back.dib);
            EXPECT_EQ(PixelRows(k.dib), PixelRows(back.dib));
            EXPECT_TRUE(SamePalette(Palette(k.dib), Palette(back.dib)));
            // 300 dpi is 300 / 0.0254 = 11811.02 pixels per metre, so the resolution has to
            // survive the round trip to the exact integer.
            EXPECT_EQ(11811, back.header().biXPelsPerMeter);
        }
    }
}

// libtiff's own codings of the same pages (fax, predictor, strips, byte orders) read equal.
TEST(TiffReader, LibtiffVariantsReadEqual) {
    // Several heights do not divide evenly by the strip heights in the options: 90 rows at -r 16
    // leave a last strip of 10 rows, and 45 rows at -r 8 leave one of 5. The reader has to size
    // the last strip by the rows that remain.
    DibGuard one(MakeDib(1728, 90, 1, {kWhite, kBlack}));
    DibGuard grey(MakeDib(300, 70, 8, GreyRamp(256)));
    DibGuard pal(MakeDib(64, 40, 8, ColourPalette(256)));
    DibGuard rgb(MakeDib(120, 45, 24));
    struct Case {
        void* dib;
        char const* name;
        std::vector<std::string> options;
    } const cases[] = {
        // FillOrder 2 reverses the bits of every byte of the strips, whatever their coding.
        {one.dib, "one", {"-c g3", "-c g3:fill", "-c g4", "-c g4 -r 16", "-c g3 -B", "-c packbits -r 7", "-c lzw -L",
                          "-c none -f lsb2msb", "-c lzw -f lsb2msb", "-c packbits -f lsb2msb -r 5"}},
        {grey.dib, "grey", {"-c lzw:2", "-c lzw:2 -B", "-r 16", "-B -r 9 -c packbits", "-c none -B", "-c none -f lsb2msb",
                            "-c lzw -f lsb2msb -r 9", "-c lzw:2 -f lsb2msb -B", "-c packbits -f lsb2msb"}},
        {pal.dib, "pal", {"-c lzw", "-B -c lzw:2", "-r 3", "-c none -f lsb2msb", "-c lzw -f lsb2msb"}},
        {rgb.dib, "rgb", {"-c lzw:2", "-c lzw:2 -B -r 8", "-c packbits", "-r 5", "-c none -f lsb2msb", "-c lzw:2 -f lsb2msb"}},
    };
    for (Case const& c : cases) {
        // The source is saved uncompressed, so the coding under test comes from tiffcp alone, and
        // the result is compared with the DIB in memory rather than with a second file.
        std::string const source = SaveFile(std::string("var_") + c.name + ".tif", c.dib, 1);
        for (std::string const& opt : c.options) {
            SCOPED_TRACE(testing::Message() << c.name << " " << opt);
            std::string const out = TempPath(std::string("var_") + c.name + "_out.tif");
            // The output name is shared by all options of a page. A failed tiffcp must stop the
            // test here, or the file left by the option before could be read and pass for this
            // one.
            ASSERT_EQ(0, Shell("tiffcp " + opt + " " + source + " " + out).status);
            int rc = 0;
            DibGuard back(DecodePage(out, 0, &rc));
            ASSERT_EQ(0, rc);
            EXPECT_EQ(PixelRows(c.dib), PixelRows(back.dib));
            EXPECT_TRUE(SamePalette(Palette(c.dib), Palette(back.dib)));
        }
    }
}

// fax2tiff re-codes a raw Group 3 stream with libtiff's own coder, in both fill orders.
TEST(TiffReader, Fax2TiffFilesReadPixelForPixel) {
    DibGuard one(MakeDib(1728, 80, 1, {kWhite, kBlack}));
    std::string const g3 = SaveFile("fax_src.tif", one.dib, 3);
    std::vector<uint8_t> const file = ReadBytes(g3);
    // The strip is dug out of the file by hand, counting on the writer putting its directory at
    // byte 8. Two bytes of entry count come first, then 12 bytes per entry with the value at byte
    // 8 of each, so entry 0 starts at 10 and its value at 18.
    uint32_t const dir = 8;
    uint32_t offset = 0, count = 0;
    for (uint16_t i = 0; i < LE16(file, dir); ++i) {
        size_t const p = dir + 2 + 12 * i;
        // Tag 273 is StripOffsets and 279 is StripByteCounts. Taking the value straight from the
        // entry works only while the page is a single strip; with more strips the field would hold
        // the position of a table instead.
        if (LE16(file, p) == 273) offset = LE32(file, p + 8);
        if (LE16(file, p) == 279) count = LE32(file, p + 8);
    }
    std::string const raw = TempPath("fax.raw");
    WriteBytes(raw, std::vector<uint8_t>(file.begin() + offset, file.begin() + offset + count));
    std::vector<uint8_t> const want = BlackBits(one.dib);
    for (char const* opt : {"-5 -l", "-5 -m", "-8 -l", "-8 -m", "-5 -p -m"}) {
        SCOPED_TRACE(opt);
        std::string const out = TempPath("fax_out.tif");
        // A raw stream has no header, so its width and bit order must be given: -X 1728 for the
        // width and -M for most significant bit first. The -l and -m in the options set the fill
        // order of the output only.
        ShellRun const r = Shell("fax2tiff -M -X 1728 " + std::string(opt) + " -o " + out + " " + raw);
        ASSERT_EQ(0, r.status) << r.out;
        int rc = 0;
        DibGuard back(DecodePage(out, 0, &rc));
        ASSERT_EQ(0, rc);
        // Both sides go through BlackBits because the recoded file may come back with its two
        // palette entries swapped, which would make equal pictures differ in their bytes.
        EXPECT_EQ(want, BlackBits(back.dib));
    }
}

TEST(TiffReader, ImageMagickSixteenBitGreyAndRgba) {
    std::string const g16 = TempPath("g16.tif");
    ASSERT_EQ(0, Shell("convert -size 70x30 gradient:black-white -depth 16 -compress none " + g16).status);
    std::string const rgba = TempPath("rgba.tif");
    ASSERT_EQ(0, Shell("convert -size 50x20 gradient:red-blue -alpha set -channel A -evaluate set 40% +channel -depth 8 "
                       "-compress lzw " + rgba).status);
    std::string const white = TempPath("miniswhite.tif");
    ASSERT_EQ(0, Shell("convert -size 33x17 gradient:black-white -depth 8 -define quantum:polarity=min-is-white " + white).status);

    DibGuard grey(DecodePage(g16, 0));
    ASSERT_NE(nullptr, grey.dib);
    EXPECT_EQ(8, grey.header().biBitCount);
    std::vector<uint8_t> const lines = LibtiffScanlines(g16);
    std::vector<uint8_t> msb;
    // The 8-bit page must hold the high byte as it is, without rounding: a sample of 0x12FF gives
    // 0x12. Taking the second byte of each pair assumes a little-endian host, as libtiff hands out
    // 16-bit samples in host order.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) msb.push_back(lines[i + 1]);  // host order: high byte second
    EXPECT_EQ(msb, PixelRows(grey.dib));
    EXPECT_TRUE(SamePalette(GreyRamp(256), Palette(grey.dib)));

    DibGuard colour(DecodePage(rgba, 0));
    ASSERT_NE(nullptr, colour.dib);
    EXPECT_EQ(24, colour.header().biBitCount);
    std::vector<uint8_t> const rgbaLines = LibtiffScanlines(rgba);
    std::vector<uint8_t> bgr;
    for (size_t i = 0; i + 3 < rgbaLines.size(); i += 4) {
        // Alpha is dropped without blending it into the colours, and the remaining three samples
        // are turned round, since a 24-bit DIB stores blue first.
        bgr.insert(bgr.end(), {rgbaLines[i + 2], rgbaLines[i + 1], rgbaLines[i]});
    }
    EXPECT_EQ(bgr, PixelRows(colour.dib));

    DibGuard inverse(DecodePage(white, 0));
    ASSERT_NE(nullptr, inverse.dib);
    // In a min-is-white page the pixel bytes stay as the file has them and the palette carries the
    // inversion: entry 0 is white and entry 255 is black. Inverting the pixels as well would turn
    // the picture negative.
    EXPECT_EQ(LibtiffScanlines(white), PixelRows(inverse.dib));
    std::vector<tagRGBQUAD> const ramp = Palette(inverse.dib);
    EXPECT_EQ(255, ramp[0].rgbRed);
    EXPECT_EQ(0, ramp[255].rgbRed);
}

// 16-bit RGB keeps each sample's high byte; a 1-bit palette page is widened to 4 bits.
TEST(TiffReader, ImageMagickSixteenBitRgbAndBiLevelPalette) {
    std::string const rgb16 = TempPath("rgb16.tif");
    ASSERT_EQ(0, Shell("convert -size 40x10 gradient:red-blue -depth 16 -compress none " + rgb16).status);
    std::string const pal1 = TempPath("pal1.tif");
    ASSERT_EQ(0, Shell("convert -size 40x10 gradient:red-blue -colors 2 -type palette -depth 1 " + pal1).status);

    DibGuard colour(DecodePage(rgb16, 0));
    ASSERT_NE(nullptr, colour.dib);
    std::vector<uint8_t> const lines = LibtiffScanlines(rgb16);
    std::vector<uint8_t> bgr;
    // Each pixel takes six bytes, red, green and blue with the low byte first, so offsets 5, 3 and
    // 1 are the high bytes of blue, green and red.
    for (size_t i = 0; i + 5 < lines.size(); i += 6) bgr.insert(bgr.end(), {lines[i + 5], lines[i + 3], lines[i + 1]});
    EXPECT_EQ(bgr, PixelRows(colour.dib));

    DibGuard wide(DecodePage(pal1, 0));
    ASSERT_NE(nullptr, wide.dib);
    EXPECT_EQ(4, wide.header().biBitCount);
    std::vector<uint8_t> const bits = LibtiffScanlines(pal1);
    std::vector<uint8_t> nibbles;
    // A row of 40 pixels is 5 bytes at 1 bit and 20 bytes at 4 bits. Each output byte takes two
    // pixels with the left one in the high nibble, so bits 1 and 0 give 0x10. The indices are
    // kept, not scaled, because they still have to point at palette entries 0 and 1.
    for (size_t row = 0; row < 10; ++row) {
        for (int x = 0; x < 40; x += 2) {
            auto bit = [&](int px) { return (bits[row * 5 + px / 8] >> (7 - px % 8)) & 1; };
            nibbles.push_back(static_cast<uint8_t>((bit(x) << 4) | bit(x + 1)));
        }
    }
    EXPECT_EQ(nibbles, PixelRows(wide.dib));
    TIFF* t = TIFFOpen(pal1.c_str(), "r");
    // These arrays belong to the open TIFF handle, so they are compared before TIFFClose and never
    // freed here.
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_COLORMAP, &red, &green, &blue));
    std::vector<tagRGBQUAD> const pal = Palette(wide.dib);
    for (int i = 0; i < 2; ++i) {
        // Colour map entries are 16 bits wide. Dividing by 257 maps 65535 to 255 and 0x8080 to
        // 0x80, which undoes the usual widening that repeats a byte.
        EXPECT_EQ(red[i] / 257, pal[i].rgbRed);
        EXPECT_EQ(blue[i] / 257, pal[i].rgbBlue);
    }
    TIFFClose(t);
}

TEST(TiffReader, PagesRaiseTheEventInOrder) {
    DibGuard a(MakeDib(20, 10, 8, GreyRamp(256), 11811, 1));
    DibGuard b(MakeDib(30, 12, 24, {}, 11811, 2));
    DibGuard c(MakeDib(40, 14, 1, {kWhite, kBlack}, 11811, 3));
    std::string const path = TempPath("three.tif");
    CTiff writer;
    // The fourth argument is 1 for the page that starts the file and 0 for those that append to
    // it. The pages differ in size, depth and compression, so state carried over from one page to
    // the next would show.
    ASSERT_EQ(0, writer.SaveBMPAsTIFF(path.c_str(), a.dib, 1, 5));
    ASSERT_EQ(0, writer.SaveBMPAsTIFF(path.c_str(), b.dib, 0, 32773));
    ASSERT_EQ(0, writer.SaveBMPAsTIFF(path.c_str(), c.dib, 0, 4));

    PageRecorder all;
    {
        // The CTiff is destroyed at the end of this block, before the events are examined, so the
        // recorded pages must not depend on it.
        CTiff tiff;
        all.Attach(tiff);
        EXPECT_EQ(0, tiff.DecodeTIFF(path.c_str(), -1));
    }
    // Three pages give six events, each page's DIB followed by its progress report. The loop
    // indexes up to event 5, so a wrong count has to stop the test here.
    ASSERT_EQ(6u, all.events.size());
    void* pages[] = {a.dib, b.dib, c.dib};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(all.events[2 * i].isDib);
        EXPECT_EQ(PixelRows(pages[i]), PixelRows(all.events[2 * i].dib));
        ASSERT_FALSE(all.events[2 * i + 1].isDib);
        EXPECT_EQ(3, all.events[2 * i + 1].progress.total);
        EXPECT_EQ(i, all.events[2 * i + 1].progress.index);
        EXPECT_EQ(0, all.events[2 * i + 1].progress.result);
    }

    PageRecorder one;
    CTiff tiff;
    one.Attach(tiff);
    // Asking for a single page raises just the progress event, with index 0 although it is page 1
    // of the file. The DIB is then fetched with GetBMPMemoryHandle, whose index also counts
    // decoded pages: 0 is the page asked for, and 1 gives null.
    EXPECT_EQ(0, tiff.DecodeTIFF(path.c_str(), 1));
    ASSERT_EQ(1u, one.events.size());
    EXPECT_EQ(0, one.events[0].progress.index);
    unsigned size = 0;
    DibGuard second(tiff.GetBMPMemoryHandle(&size, 0));
    EXPECT_EQ(PixelRows(b.dib), PixelRows(second.dib));
    EXPECT_EQ(GlobalSize(second.dib), size);
    EXPECT_EQ(nullptr, tiff.GetBMPMemoryHandle(&size, 1));
    EXPECT_EQ(-8, tiff.DecodeTIFF(path.c_str(), 3));
    EXPECT_EQ(-3, tiff.DecodeTIFF(TempPath("nothing_here.tif").c_str(), 0));
    // The cast picks the overload that takes a path; a bare null could also match the one that
    // takes a memory block.
    EXPECT_EQ(-1, tiff.DecodeTIFF(static_cast<char const*>(nullptr), 0));

    // the same bytes from memory and from a block
    std::vector<uint8_t> bytes = ReadBytes(path);
    // The same object has just refused three requests, so this also checks that a failed decode
    // leaves it usable.
    EXPECT_EQ(0, tiff.DecodeTIFF(static_cast<unsigned>(bytes.size()), bytes.data(), 2));
    DibGuard third(tiff.GetBMPMemoryHandle(&size, 0));
    EXPECT_EQ(PixelRows(c.dib), PixelRows(third.dib));
    void* block = GlobalAlloc(0, bytes.size());
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    EXPECT_EQ(0, tiff.DecodeTIFF(block, 0));
    DibGuard first(tiff.GetBMPMemoryHandle(&size, 0));
    EXPECT_EQ(PixelRows(a.dib), PixelRows(first.dib));
    // The block is still the caller's after decoding, so the test frees it.
    GlobalFree(block);
}

namespace {

// A small TIFF laid down by hand, in either byte order.
struct Builder {
    // Entries are written in the order they were added, without sorting. TIFF wants tags in
    // ascending order, so callers must add them that way.
    bool big;
    std::vector<uint8_t> bytes;
    struct E {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint8_t> data;  // value bytes in file order
    };
    std::vector<E> entries;
    void Put16(std::vector<uint8_t>& v, uint32_t x) const {
        if (big) v.insert(v.end(), {uint8_t(x >> 8), uint8_t(x)});
        else v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8)});
    }
    void Put32(std::vector<uint8_t>& v, uint32_t x) const {
        if (big) v.insert(v.end(), {uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
        else v.insert(v.end(), {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)});
    }
    void Shorts(uint16_t tag, std::vector<uint32_t> values) {
        E e{tag, 3, static_cast<uint32_t>(values.size()), {}};
        for (uint32_t v : values) Put16(e.data, v);
        entries.push_back(e);
    }
    void Longs(uint16_t tag, std::vector<uint32_t> values, uint16_t type = 4) {
        E e{tag, type, static_cast<uint32_t>(values.size()), {}};
        for (uint32_t v : values) Put32(e.data, v);
        // A RATIONAL is two 32-bit numbers that count as one value: {118, 1} makes 8 data bytes
        // and a count of 1.
        if (type == 5) e.count /= 2;
        entries.push_back(e);
    }
    // Header, the pixel data at 8, then the directory and its values.
    std::vector<uint8_t> Build(std::vector<uint8_t> const& pixels) {
        std::vector<uint8_t> out = {uint8_t(big ? 'M' : 'I'), uint8_t(big ? 'M' : 'I')};
        Put16(out, 42);
        // A directory must start on an even offset. One pixel byte puts it at 10 instead of 9, and
        // the zero byte pushed below fills that gap; the two must agree, or the header points to
        // the wrong place.
        uint32_t const dir = static_cast<uint32_t>(8 + pixels.size() + (pixels.size() & 1));
        Put32(out, dir);
        out.insert(out.end(), pixels.begin(), pixels.end());
        if (pixels.size() & 1) out.push_back(0);
        // Values too long for their entry go behind the directory, past its 2-byte count, 12 bytes
        // per entry and the 4-byte link to the next one. With 16 pixel bytes and 12 entries the
        // directory is at 24 and the first such value at 24 + 2 + 144 + 4 = 174.
        uint32_t extra = dir + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
        std::vector<uint8_t> tail;
        Put16(out, static_cast<uint32_t>(entries.size()));
        for (E const& e : entries) {
            Put16(out, e.tag);
            Put16(out, e.type);
            Put32(out, e.count);
            if (e.data.size() <= 4) {
                // Short values are left-justified in the 4-byte field and padded after their
                // bytes, in both byte orders: a big-endian SHORT of 4 becomes 00 04 00 00.
                std::vector<uint8_t> v = e.data;
                v.resize(4, 0);
                out.insert(out.end(), v.begin(), v.end());
            } else {
                Put32(out, extra + static_cast<uint32_t>(tail.size()));
                tail.insert(tail.end(), e.data.begin(), e.data.end());
            }
        }
        Put32(out, 0);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }
};

// An 8-bit grey page of 4 rows in 2 strips, horizontally differenced, in either byte order.
std::vector<uint8_t> GreyPredictorPage(bool big, int stripsPerTable, uint32_t unit, uint32_t xres) {
    std::vector<uint8_t> rows = {10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4, 200, 100, 0, 255};
    std::vector<uint8_t> diff = rows;
    for (int y = 0; y < 4; ++y) {
        // The first pixel of a row stays as it is and the others become the difference from their
        // left neighbour modulo 256. The row 200, 100, 0, 255 turns into 200, 156, 156, 255, so
        // the reader's additions have to wrap too.
        for (int x = 3; x > 0; --x) diff[y * 4 + x] = static_cast<uint8_t>(rows[y * 4 + x] - rows[y * 4 + x - 1]);
    }
    Builder b{big, {}, {}};
    b.Shorts(256, {4});
    b.Shorts(257, {4});
    b.Shorts(258, {8});
    b.Shorts(259, {1});
    b.Shorts(262, {1});
    std::vector<uint32_t> offsets, counts;
    // The 16 bytes are shared out evenly, so the strip count must divide the 4 rows: two strips
    // lie at 8 and 16 with 8 bytes each, four at 8, 12, 16 and 20 with 4 bytes each.
    for (int s = 0; s < stripsPerTable; ++s) {
        offsets.push_back(8 + s * 16 / stripsPerTable);
        counts.push_back(16 / stripsPerTable);
    }
    b.Shorts(273, offsets);
    b.Shorts(278, {static_cast<uint32_t>(4 / stripsPerTable)});
    b.Shorts(279, counts);
    b.Longs(282, {xres, 1}, 5);
    b.Longs(283, {xres, 1}, 5);
    b.Shorts(296, {unit});
    // Predictor 2 stands here together with compression 1, so the reader has to undo the
    // differencing on uncompressed strips as well.
    b.Shorts(317, {2});
    return b.Build(diff);
}

int DecodeBytes(std::vector<uint8_t> const& bytes, int page, DibGuard* out = nullptr) {
    CTiff tiff;
    int const rc = tiff.DecodeTIFF(static_cast<unsigned>(bytes.size()), bytes.data(), page);
    unsigned size = 0;
    // The handle fetched here has to be released by someone: it passes to the caller's guard if
    // one was given and is freed below otherwise. The guard's old handle is simply overwritten, so
    // callers pass an empty one, and it holds null after a failed decode.
    void* dib = rc == 0 ? tiff.GetBMPMemoryHandle(&size, 0) : nullptr;
    if (out) out->dib = dib;
    else if (dib) GlobalFree(dib);
    return rc;
}

}  // namespace

TEST(TiffReader, BigEndianShortTablesAndPredictor) {
    std::vector<uint8_t> const want = {10, 20, 30, 40, 50, 60, 70, 80, 1, 2, 3, 4, 200, 100, 0, 255};
    for (bool big : {false, true}) {
        for (int strips : {2, 4}) {  // two SHORT values fit in the entry; four stand at an offset
            SCOPED_TRACE(testing::Message() << "big " << big << " strips " << strips);
            DibGuard page(nullptr);
            ASSERT_EQ(0, DecodeBytes(GreyPredictorPage(big, strips, 3, 118), 0, &page));
            EXPECT_EQ(want, PixelRows(page.dib));
            // Unit 3 is the centimetre, so 118 per centimetre becomes 11800 per metre. Unit 1
            // gives no absolute size, and the page further down must report 0.
            EXPECT_EQ(11800, page.header().biXPelsPerMeter);
        }
    }
    DibGuard noUnit(nullptr);
    ASSERT_EQ(0, DecodeBytes(GreyPredictorPage(false, 2, 1, 300), 0, &noUnit));
    EXPECT_EQ(0, noUnit.header().biXPelsPerMeter);
}

TEST(TiffReader, DefaultsRampsAndRefusals) {
    // a 4-bit WhiteIsZero page without RowsPerStrip, Compression or ResolutionUnit
    Builder w{false, {}, {}};
    w.Shorts(256, {2});
    w.Shorts(257, {2});
    w.Shorts(258, {4});
    w.Longs(273, {8});
    w.Longs(279, {2});
    DibGuard four(nullptr);
    ASSERT_EQ(0, DecodeBytes(w.Build({0x01, 0x23}), 0, &four));
    EXPECT_EQ(4, four.header().biBitCount);
    std::vector<tagRGBQUAD> const ramp = Palette(four.dib);
    ASSERT_EQ(16u, ramp.size());
    // The photometric tag is missing as well, and index 0 reads as white. Sixteen greys are 17
    // apart, so entry i is 255 - 17 * i: 238 for entry 1 and 0 for entry 15.
    EXPECT_EQ(255, ramp[0].rgbRed);
    EXPECT_EQ(238, ramp[1].rgbRed);
    EXPECT_EQ(0, ramp[15].rgbRed);
    EXPECT_EQ(DibPpmFromDpi(96), four.header().biXPelsPerMeter);

    // 2-bit grey is widened to 4 bits on the same ramp
    Builder two{false, {}, {}};
    two.Shorts(256, {4});
    two.Shorts(257, {1});
    two.Shorts(258, {2});
    two.Shorts(262, {1});
    two.Longs(273, {8});
    two.Longs(279, {1});
    DibGuard wide(nullptr);
    ASSERT_EQ(0, DecodeBytes(two.Build({0x1B}), 0, &wide));  // 0, 1, 2, 3
    EXPECT_EQ(4, wide.header().biBitCount);
    // Unlike palette indices, grey values are scaled by 5 to span the 4-bit ramp: 0, 1, 2, 3
    // become 0, 5, 10, 15, packed as 0x05 and 0xAF.
    EXPECT_EQ((std::vector<uint8_t>{0x05, 0xAF}), PixelRows(wide.dib));

    // refused layouts
    auto refused = [](std::vector<std::pair<uint16_t, uint32_t>> extra) {
        Builder b{false, {}, {}};
        // The base is a 2 by 2 grey page with one strip of 4 bytes, and each call replaces or adds
        // a few tags. The map keeps the tags in ascending order, which Builder itself does not.
        std::map<uint16_t, uint32_t> tags = {{256, 2}, {257, 2}, {258, 8}, {262, 1}, {273, 8}, {279, 4}};
        for (auto const& [tag, value] : extra) tags[tag] = value;
        for (auto const& [tag, value] : tags) b.Longs(tag, {value});
        return DecodeBytes(b.Build({1, 2, 3, 4}), 0);
    };
    EXPECT_EQ(-13, refused({{262, 5}}));
    EXPECT_EQ(-13, refused({{277, 2}}));
    // Three samples per pixel stored in separate planes are refused, as is Group 3 with the
    // two-dimensional option in the case below.
    EXPECT_EQ(-13, refused({{262, 2}, {277, 3}, {284, 2}}));
    EXPECT_EQ(-13, refused({{258, 1}, {259, 3}, {292, 1}}));
    EXPECT_EQ(-8, refused({{322, 16}, {323, 16}}));
    EXPECT_EQ(-7, refused({{256, 0}}));
    EXPECT_EQ(-13, refused({{279, 3}}));  // an uncompressed strip of the wrong length
    EXPECT_EQ(0, refused({{278, 0}}));   // RowsPerStrip 0 reads as one strip
    // more strips than the tables hold
    EXPECT_EQ(-8, refused({{278, 1}}));
}

TEST(TiffReader, BrokenStripsAndChains) {
    DibGuard grey(MakeDib(40, 32, 8, GreyRamp(256)));
    std::string const source = SaveFile("strips_src.tif", grey.dib, 1);
    std::string const striped = TempPath("striped.tif");
    ASSERT_EQ(0, Shell("tiffcp -c lzw -r 8 " + source + " " + striped).status);
    std::vector<uint8_t> const good = ReadBytes(striped);
    EXPECT_EQ(0, DecodeBytes(good, 0));

    TIFF* t = TIFFOpen(striped.c_str(), "r");
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    // The tables belong to the TIFF handle, so they are copied before it is closed. 32 rows at 8
    // per strip make four strips.
    std::vector<uint64_t> const off(offsets, offsets + 4), cnt(counts, counts + 4);
    TIFFClose(t);
    // a strip cut short keeps the rows of the others; only the last strip's result counts
    std::vector<uint8_t> const rows = PixelRows(grey.dib);
    // Sets one value of a strip table (StripOffsets or StripByteCounts) in the file's bytes.
    auto patch = [](std::vector<uint8_t>& bytes, uint16_t tag, int strip, uint32_t value) {
        // The directory is found through the offset at byte 4, so this suits little-endian files
        // only. The tag must be present, and its values must lie outside the entry, as four SHORTs
        // (8 bytes) or four LONGs do.
        uint32_t table = 0, size = 4;  // libtiff writes SHORT or LONG tables
        for (uint16_t i = 0; i < LE16(bytes, LE32(bytes, 4)); ++i) {
            size_t const p = LE32(bytes, 4) + 2 + 12 * i;
            if (LE16(bytes, p) != tag) continue;
            table = LE32(bytes, p + 8);
            size = LE16(bytes, p + 2) == 3 ? 2 : 4;
        }
        for (uint32_t k = 0; k < size; ++k) bytes[table + size * strip + k] = static_cast<uint8_t>(value >> (8 * k));
    };
    auto cutStrip = [&](int strip) {
        std::vector<uint8_t> bytes = good;
        patch(bytes, 279, strip, static_cast<uint32_t>(cnt[static_cast<size_t>(strip)] / 3));
        return bytes;
    };
    for (int strip : {1, 3}) {
        SCOPED_TRACE(strip);
        PageRecorder rec;
        CTiff tiff;
        rec.Attach(tiff);
        std::vector<uint8_t> const bytes = cutStrip(strip);
        // Cutting strip 1 returns 0 because strips 2 and 3 still decode after it; cutting strip 3
        // returns -10. The page event is raised in both cases, so two events are expected below.
        EXPECT_EQ(strip == 3 ? -10 : 0, tiff.DecodeTIFF(static_cast<unsigned>(bytes.size()), bytes.data(), -1));
        ASSERT_EQ(2u, rec.events.size());
        std::vector<uint8_t> const back = PixelRows(rec.events[0].dib);
        size_t const stripBytes = 8 * 40;
        for (int other = 0; other < 4; ++other) {
            if (other == strip) continue;
            EXPECT_TRUE(std::equal(rows.begin() + other * stripBytes, rows.begin() + (other + 1) * stripBytes,
                                   back.begin() + other * stripBytes)) << other;
        }
    }

    // strip offsets past the end of the bytes: -10, nothing read outside them
    std::vector<uint8_t> shortBytes = good;
    // The strip now starts ten bytes before the end of the data, so its offset looks valid by
    // itself and only offset plus length shows that it runs out.
    patch(shortBytes, 273, 3, static_cast<uint32_t>(good.size() - 10));
    {
        PageRecorder rec;
        CTiff tiff;
        rec.Attach(tiff);
        EXPECT_EQ(-10, tiff.DecodeTIFF(static_cast<unsigned>(shortBytes.size()), shortBytes.data(), -1));
    }

    // compression 7: a grey page comes out blank with -10; an RGB page too
    DibGuard rgb(MakeDib(10, 10, 24));
    for (void* dib : {grey.dib, rgb.dib}) {
        std::vector<uint8_t> file = ReadBytes(SaveFile("c7.tif", dib, 1));
        for (uint16_t i = 0; i < LE16(file, 8); ++i) {
            // The value is stored low byte first, so changing one byte turns compression 1 into 7
            // whether the entry is a SHORT or a LONG.
            if (LE16(file, 10 + 12 * i) == 259) file[10 + 12 * i + 8] = 7;
        }
        PageRecorder events;
        CTiff tiff;
        events.Attach(tiff);
        EXPECT_EQ(-10, tiff.DecodeTIFF(static_cast<unsigned>(file.size()), file.data(), -1));
        ASSERT_EQ(2u, events.events.size());
        ASSERT_TRUE(events.events[0].isDib);
        std::vector<uint8_t> const blank = PixelRows(events.events[0].dib);
        EXPECT_TRUE(std::all_of(blank.begin(), blank.end(), [](uint8_t v) { return v == 0; }));
        EXPECT_EQ(-10, events.events[1].progress.result);
    }

    // a chain that returns to its first directory ends there; 65 entries are refused
    std::vector<uint8_t> loop = ReadBytes(source);
    // This is the low byte of the link to the next directory, which follows the count and 14
    // entries: 8 + 2 + 168 = 178. It moves if the writer ever puts a different number of entries
    // into a grey page.
    loop[8 + 2 + 12 * 14] = 8;
    DibGuard looped(nullptr);
    EXPECT_EQ(0, DecodeBytes(loop, 0, &looped));
    EXPECT_EQ(-8, DecodeBytes(loop, 1));
    std::vector<uint8_t> many = ReadBytes(source);
    // Byte 8 is the low byte of the entry count, so the directory now claims 65 entries.
    many[8] = 65;
    EXPECT_EQ(-8, DecodeBytes(many, 0));
    std::string const tiled = TempPath("tiled.tif");
    ASSERT_EQ(0, Shell("tiffcp -t -w 16 -l 16 " + source + " " + tiled).status);
    EXPECT_EQ(-8, DecodeBytes(ReadBytes(tiled), 0));
    EXPECT_EQ(-13, DecodeBytes({'X', 'Y', 42, 0, 8, 0, 0, 0}, 0));
}

// Truncated and mutated files are refused or decoded, never read or written outside a block.
TEST(TiffReader, HostileCorpus) {
    DibGuard one(MakeDib(300, 40, 1, {kWhite, kBlack}));
    DibGuard pal(MakeDib(50, 30, 8, ColourPalette(256)));
    DibGuard rgb(MakeDib(40, 30, 24));
    std::vector<std::vector<uint8_t>> seeds;
    // The seeds share one file name, which works because each file is read into memory before the
    // next save overwrites it.
    for (int code : {3, 4, 5, 32773}) seeds.push_back(ReadBytes(SaveFile("seed.tif", one.dib, code)));
    seeds.push_back(ReadBytes(SaveFile("seed.tif", pal.dib, 5)));
    seeds.push_back(ReadBytes(SaveFile("seed.tif", rgb.dib, 32773)));
    std::string const source = SaveFile("seed_src.tif", rgb.dib, 1);
    ASSERT_EQ(0, Shell("tiffcp -B -c lzw:2 -r 4 " + source + " " + TempPath("seed_be.tif")).status);
    seeds.push_back(ReadBytes(TempPath("seed_be.tif")));
    std::mt19937 rng(5);
    for (int round = 0; round < 700; ++round) {
        // There are seven seeds and the kind of damage alternates by round, so every seed meets
        // both kinds: 50 truncations and 50 mutations each in 700 rounds. The fixed random seed
        // repeats the same corpus on every run.
        std::vector<uint8_t> bytes = seeds[static_cast<size_t>(round) % seeds.size()];
        if (round % 2 == 0) {
            // The new length is always below the old one and can be 0, so empty input is covered
            // too.
            bytes.resize(rng() % bytes.size());
        } else {
            // One to six bytes are overwritten. About a third land anywhere in the file, and the
            // rest between bytes 8 and 407, limited to the last byte of shorter files.
            int const flips = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < flips; ++i) {
                // directories and their values are where damage matters most
                size_t const at = rng() % 3 == 0 ? rng() % bytes.size() : std::min(bytes.size() - 1, size_t{8} + rng() % 400);
                bytes[at] = static_cast<uint8_t>(rng());
            }
        }
        PageRecorder rec;
        CTiff tiff;
        rec.Attach(tiff);
        // The result is ignored because either a refusal or a decoded page is acceptable. What
        // counts is that the call returns; a stray access shows up as a crash or a sanitizer
        // report.
        tiff.DecodeTIFF(static_cast<unsigned>(bytes.size()), bytes.data(), -1);
        if (round % 25 == 0) {  // through a file too, where reads past the end give zeros
            std::string const path = TempPath("hostile.tif");
            WriteBytes(path, bytes);
            tiff.DecodeTIFF(path.c_str(), -1);
        }
    }
    SUCCEED();
}
