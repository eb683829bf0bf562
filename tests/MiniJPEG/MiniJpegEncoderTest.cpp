// The encoder against the reference tools of libjpeg-turbo: what it writes opens in djpeg without
// a warning, with the segments and tables it should have, and decodes close to the source.
#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <sstream>

#include <sys/resource.h>

#include <jpeglib.h>

#include "JpegTestSupport.h"
#include "MiniJPEG/MiniJpeg.h"

using namespace jpegtest;

namespace {

// Builds DIBs from generated pictures, encodes them through CMiniJpeg and checks the resulting
// bytes in two ways: directly, against expected markers, lengths and tables, and indirectly, by
// comparing what djpeg decodes with the source. Encode and EncodePicture carry a DIB or a Picture
// to JPEG bytes, and Djpeg carries those bytes back to a Picture by way of files in a TempFolder.
// Where an independent reference is needed, it comes from cjpeg or, for colour at equal samples,
// from libjpeg called in process by TurboFromOurSamples. Ownership runs through the whole file: a
// DIB stays with its maker, and a block taken from GetJpegMemory belongs to the taker, who frees
// it.
struct Encoded {
    int result = 0;
    Bytes jpeg;
};

// Uses a fresh encoder on each call, so no state passes between encodes. On a non-zero result the
// jpeg bytes stay empty and there is no block to free. The block's size must equal the reported
// length, so no spare bytes trail the file. The DIB is not freed here.
Encoded Encode(void* dib, int quality = 80)
{
    CMiniJpeg encoder;
    encoder.m_nQuality = static_cast<short>(quality);
    Encoded e;
    e.result = encoder.DIBHandleToJpegMemory(dib);
    if (e.result == 0) {
        auto [block, length] = encoder.GetJpegMemory();
        e.jpeg = BlockBytes(block, length);
        EXPECT_EQ(GlobalSize(block), length);
        GlobalFree(block);
    }
    return e;
}

// ppm is the resolution stored in the DIB, in pixels per metre. The default of 3780 is 96 dpi:
// 3780 x 0.0254 = 96.01.
Encoded EncodePicture(const Picture& p, int quality = 80, int32_t ppm = 3780)
{
    void* dib = MakeDib(p, ppm);
    Encoded e = Encode(dib, quality);
    GlobalFree(dib);
    return e;
}

// djpeg's picture of a JPEG file, and everything it said while decoding.
struct Decoded {
    CommandResult run;
    Picture picture;
};

// The two file names are fixed, so each call on the same folder overwrites the files of the call
// before. The result is read into memory before returning, which lets a test decode several JPEGs
// in one folder.
Decoded Djpeg(const TempFolder& folder, const Bytes& jpeg, const std::string& options = "")
{
    WriteFileBytes(folder / "in.jpg", jpeg);
    Decoded d;
    d.run = RunTool("djpeg " + options + " -outfile " + folder / "out.pnm" + " " + folder / "in.jpg");
    d.picture = ReadPnm(folder / "out.pnm");
    return d;
}

// The level a DIB of the given palette entry shows, for palette-prepared fixtures.
void* MakePaletteDib(int width, int height, const std::vector<tagRGBQUAD>& palette, const Bytes& indexes)
{
    // DIB rows are padded to a multiple of four bytes, so the stride can exceed the width. At
    // width 24 with 8 bits it is 24; with 18 rows and 16 palette entries the block takes 40 + 64 +
    // 432 = 536 bytes.
    const int64_t stride = Stride(width, 8);
    const size_t size = 40 + 4 * palette.size() + static_cast<size_t>(stride * height);
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, size);
    auto* base = static_cast<uint8_t*>(GlobalLock(block));
    tagBITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = 8;
    h.biXPelsPerMeter = h.biYPelsPerMeter = 3780;
    // The entry count tells a reader where the rows begin, since they follow the palette directly.
    // A 16-entry palette puts them at byte 104.
    h.biClrUsed = static_cast<uint32_t>(palette.size());
    std::memcpy(base, &h, 40);
    std::memcpy(base + 40, palette.data(), 4 * palette.size());
    uint8_t* rows = base + 40 + 4 * palette.size();
    for (int y = 0; y < height; ++y) {
        // A positive biHeight means the bottom row is stored first, while indexes runs from the
        // top. With 18 rows, picture row 0 goes to stored row 17. Only width bytes are copied, so
        // any padding keeps its zeros.
        std::memcpy(rows + (height - 1 - y) * stride, &indexes[static_cast<size_t>(y) * width], static_cast<size_t>(width));
    }
    GlobalUnlock(block);
    return block;
}

} // namespace

// channels is 1 for grey and 3 for colour; it also selects the PSNR floor in the test.
struct SizeCase {
    int width;
    int height;
    int channels;
};

class EncoderOutputTest : public testing::TestWithParam<SizeCase> {};

TEST_P(EncoderOutputTest, OpensInDjpegWithoutWarningAndCloseToTheSource)
{
    const SizeCase c = GetParam();
    const Picture source = TestPicture(c.width, c.height, c.channels);
    Encoded e = EncodePicture(source);
    ASSERT_EQ(e.result, 0);
    TempFolder folder;
    Decoded d = Djpeg(folder, e.jpeg);
    EXPECT_EQ(d.run.status, 0);
    // djpeg reports corrupt or surplus data as text while still producing a picture, so the status
    // alone would not reveal a warning.
    EXPECT_EQ(d.run.output, "") << "djpeg warned";
    // The size and channel checks are assertions because Psnr compares the two pictures sample by
    // sample and needs them to have the same shape.
    ASSERT_EQ(d.picture.width, c.width);
    ASSERT_EQ(d.picture.height, c.height);
    ASSERT_EQ(d.picture.channels, c.channels);
    // Chroma is taken from one pixel of four, without averaging, so colour stays a little lower.
    EXPECT_GT(Psnr(source, d.picture), c.channels == 3 ? 26.0 : 30.0);
}

// Colour is coded in units of 16 x 16 pixels, grey in 8 x 8 blocks. The sizes cover a picture
// smaller than one unit, one colour unit exactly, and partial units at the right and bottom: 37 =
// 2 x 16 + 5 and 23 = 16 + 7. In grey, 200 is a whole number of blocks while 131 leaves 3 rows
// over.
INSTANTIATE_TEST_SUITE_P(Sizes, EncoderOutputTest,
                         testing::Values(SizeCase{1, 1, 3}, SizeCase{16, 16, 3}, SizeCase{37, 23, 3},
                                         SizeCase{200, 131, 3}, SizeCase{1, 1, 1}, SizeCase{37, 23, 1},
                                         SizeCase{200, 131, 1}));

TEST(EncoderSegments, DjpegTraceShowsTheSegmentsAndTables)
{
    // 11811 pixels per metre is 299.9994 dpi, which has to appear as 300; the grey DIB carries no
    // resolution at all.
    Encoded colour = EncodePicture(TestPicture(40, 24, 3), 80, 11811);
    Encoded grey = EncodePicture(TestPicture(40, 24, 1), 80, 0);
    TempFolder folder;
    // Repeating the switch raises djpeg's trace level. The trace arrives in the run's output, so
    // here the output is expected to hold text.
    const std::string colourTrace = Djpeg(folder, colour.jpeg, "-verbose -verbose").run.output;
    const std::string greyTrace = Djpeg(folder, grey.jpeg, "-verbose -verbose").run.output;

    // Each string is searched for on its own, so this loop proves presence but not order. In the
    // Huffman table numbers the high digit is 0 for DC and 1 for AC, and the low digit is the
    // table id: luminance uses 0 and both chroma components use 1.
    for (const char* line : {"JFIF APP0 marker: version 1.01, density 300x300  1", "Define Quantization Table 0  precision 0",
                             "Define Quantization Table 1  precision 0", "Start Of Frame 0xc0: width=40, height=24, components=3",
                             "Component 1: 2hx2v q=0", "Component 2: 1hx1v q=1", "Component 3: 1hx1v q=1",
                             "Define Huffman Table 0x00", "Define Huffman Table 0x10", "Define Huffman Table 0x01",
                             "Define Huffman Table 0x11", "Start Of Scan: 3 components", "Component 2: dc=1 ac=1",
                             "Ss=0, Se=63, Ah=0, Al=0", "End Of Image"}) {
        EXPECT_NE(colourTrace.find(line), std::string::npos) << line;
    }
    // A DIB without a resolution is written as 96 dpi.
    for (const char* line : {"JFIF APP0 marker: version 1.01, density 96x96  1", "Start Of Frame 0xc0: width=40, height=24, components=1",
                             "Component 1: 1hx1v q=0", "Start Of Scan: 1 components", "End Of Image"}) {
        EXPECT_NE(greyTrace.find(line), std::string::npos) << line;
    }
    // A grey file has one component, so the chroma tables would be dead weight. The last three
    // names also rule out restart intervals, comments and unexpected application segments.
    for (const char* absent : {"Define Quantization Table 1", "Define Huffman Table 0x01", "Define Huffman Table 0x11",
                               "Define Restart Interval", "Comment", "Miscellaneous marker"}) {
        EXPECT_EQ(greyTrace.find(absent), std::string::npos) << absent;
    }

    // Segment order and lengths are fixed: SOI APP0 DQT SOF0 DHT SOS.
    const Bytes& j = colour.jpeg;
    // APP0 states length 0x0010 = 16, which counts its own two length bytes, so SOI and APP0
    // together fill 2 + 2 + 16 = 20 bytes. 0x012C is 300, given for both axes. The DQT length of
    // 132 is 2 + 2 x 65: both tables share one segment, each with an id byte and 64 entries.
    const uint8_t start[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 1, 0x01, 0x2C, 0x01, 0x2C, 0, 0,
                             0xFF, 0xDB, 0x00, 132};
    ASSERT_GT(j.size(), sizeof start);
    EXPECT_EQ(Bytes(j.begin(), j.begin() + sizeof start), Bytes(std::begin(start), std::end(start)));
    // DQT starts at offset 20 and takes its 2 marker bytes plus 132, so the frame header must
    // start at 154.
    EXPECT_EQ(j[20 + 134], 0xFF);
    EXPECT_EQ(j[20 + 134 + 1], 0xC0);
    // A Huffman table is stored as one id byte, 16 code counts and its symbols. DC has 12 symbols
    // and AC 162, so a pair takes 29 + 179 = 208 bytes: two pairs in colour, one in grey.
    EXPECT_EQ(SegmentPayload(j, 0xC4).size(), 416u);
    EXPECT_EQ(SegmentPayload(grey.jpeg, 0xC4).size(), 208u);
    EXPECT_EQ(SegmentPayload(grey.jpeg, 0xDB).size(), 65u);
}

TEST(EncoderSegments, HuffmanTablesAreTheOnesCjpegWritesByDefault)
{
    const Picture source = TestPicture(32, 32, 3);
    TempFolder folder;
    WritePnm(folder / "in.ppm", source);
    // Without an optimising switch cjpeg writes its default Huffman tables instead of tables
    // fitted to the picture, which is what makes them comparable.
    ASSERT_EQ(RunTool("cjpeg -baseline -quality 80 -outfile " + folder / "ref.jpg " + folder / "in.ppm").status, 0);
    const Bytes reference = ReadFileBytes(folder / "ref.jpg");
    Encoded ours = EncodePicture(source);
    // cjpeg writes one DHT segment per table; ours holds all four back to back.
    Bytes referenceTables;
    // The walk starts behind the two-byte SOI, which has no length field. It must stop at SOS
    // (0xDA), because the coded data after that header is not divided into segments with lengths.
    size_t at = 2;
    while (at + 4 <= reference.size() && reference[at + 1] != 0xDA) {
        // The length is big-endian and includes its own two bytes. The payload therefore runs from
        // at + 4 to at + 2 + length, and the next marker follows right there. A DC table with
        // length 31 yields 29 bytes.
        const size_t length = (size_t{reference[at + 2]} << 8) | reference[at + 3];
        if (reference[at + 1] == 0xC4) {
            referenceTables.insert(referenceTables.end(), reference.begin() + static_cast<long>(at + 4),
                                   reference.begin() + static_cast<long>(at + 2 + length));
        }
        at += 2 + length;
    }
    // The comparison covers the order of the tables as well as their contents, so the encoder has
    // to write them in cjpeg's order.
    EXPECT_EQ(SegmentPayload(ours.jpeg, 0xC4), referenceTables);
}

TEST(EncoderQuality, QuantisationTablesEqualCjpegBaselineAtTheSameQuality)
{
    const Picture source = TestPicture(16, 16, 3);
    TempFolder folder;
    WritePnm(folder / "in.ppm", source);
    // Below 1 and above 100 the quality is limited first.
    for (int quality : {-5, 0, 1, 5, 10, 25, 49, 50, 51, 75, 80, 95, 99, 100, 150}) {
        // cjpeg gets the limited value while the encoder gets the raw one, so -5 and 0 must give
        // the tables of quality 1, and 150 those of quality 100.
        const int limited = std::clamp(quality, 1, 100);
        const std::string ref = folder / ("q" + std::to_string(limited) + ".jpg");
        // The baseline switch matters at low qualities, where it holds entries to 255. At quality
        // 1 the scale is 5000 percent, so an entry of 16 would otherwise become 800 and no longer
        // fit in a byte.
        ASSERT_EQ(RunTool("cjpeg -baseline -quality " + std::to_string(limited) + " -outfile " + ref + " " + folder / "in.ppm").status, 0);
        const auto expected = QuantTables(ReadFileBytes(ref));
        const auto actual = QuantTables(EncodePicture(source, quality).jpeg);
        EXPECT_EQ(actual[0], expected[0]) << "quality " << quality;
        EXPECT_EQ(actual[1], expected[1]) << "quality " << quality;
    }
    // Quality 50 is the example table itself.
    const auto tables = QuantTables(EncodePicture(source, 50).jpeg);
    for (int i = 0; i < 64; ++i) {
        // At quality 50 the scale is 200 - 2 x 50 = 100 percent, so nothing changes but the order.
        // m_bZigzag[i] gives the position in the written table of entry i of the example table.
        EXPECT_EQ(tables[0][CMiniJpeg::m_bZigzag[i]], CMiniJpeg::std_luminance_qt[i]);
        EXPECT_EQ(tables[1][CMiniJpeg::m_bZigzag[i]], CMiniJpeg::std_chrominance_qt[i]);
    }
}

namespace {

// libjpeg-turbo's encode of the very samples that our encoder codes: luminance and point-sampled
// chroma made with our conversion formulas, handed over as raw planes. The two files then differ
// only in their transforms and quantisation. Width and height are multiples of 16.
Bytes TurboFromOurSamples(const Picture& p, int quality)
{
    // Each chroma plane has half the width and half the height, which is exact because both
    // dimensions are even.
    const int cw = p.width / 2;
    const int ch = p.height / 2;
    Bytes planes[3] = {Bytes(static_cast<size_t>(p.width) * p.height), Bytes(static_cast<size_t>(cw) * ch),
                       Bytes(static_cast<size_t>(cw) * ch)};
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const int32_t r = p.At(x, y, 0), g = p.At(x, y, 1), b = p.At(x, y, 2);
            // The weights are fractions of 65536 and add up to exactly that, so white gives 255
            // and the sum cannot overflow a byte. The shift drops the fraction instead of rounding
            // it.
            planes[0][static_cast<size_t>(y) * p.width + x] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b) >> 16);
            // The top left pixel of each 2 x 2 group supplies the chroma. With cw = 200, pixel (6,
            // 4) lands at 2 x 200 + 3 = 403.
            if (x % 2 == 0 && y % 2 == 0) {
                const size_t at = static_cast<size_t>(y / 2) * cw + x / 2;
                // The shift rounds negative sums downwards, and adding 128 afterwards keeps the
                // result within a byte. Pure blue gives 127 + 128 = 255, and yellow gives -128 +
                // 128 = 0.
                planes[1][at] = static_cast<uint8_t>(((-11058 * r - 21708 * g + 32768 * b) >> 16) + 128);
                planes[2][at] = static_cast<uint8_t>(((32768 * r - 27438 * g - 5328 * b) >> 16) + 128);
            }
        }
    }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The error handler has to be in place before jpeg_create_compress, which may already report
    // through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // A null buffer with size 0 makes jpeg_mem_dest allocate its own memory, which the caller must
    // release with free.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(p.width);
    info.image_height = static_cast<JDIMENSION>(p.height);
    info.input_components = 3;
    info.in_color_space = JCS_YCbCr;
    // The defaults depend on in_color_space, so that is set first. They give luminance 2 x 2
    // sampling, matching the half-size chroma planes, and they clear raw_data_in, so that flag can
    // only be set afterwards.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    info.raw_data_in = TRUE;
    jpeg_start_compress(&info, TRUE);
    // Each pass hands over one row of 16 x 16 units: 16 luminance rows and 8 rows of each chroma
    // plane. jpeg_write_raw_data advances next_scanline by 16, so 304 rows take 19 passes. This is
    // why the height must be a multiple of 16; otherwise the last pass would point beyond the
    // planes.
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[3][16];
        for (int k = 0; k < 16; ++k) {
            const int y = static_cast<int>(info.next_scanline) + k;
            rows[0][k] = planes[0].data() + static_cast<size_t>(y) * p.width;
            if (k < 8) {
                // At next_scanline 32 and k = 3 this is chroma row 16 + 3 = 19.
                const size_t chromaRow = static_cast<size_t>(info.next_scanline / 2 + k);
                rows[1][k] = planes[1].data() + chromaRow * cw;
                rows[2][k] = planes[2].data() + chromaRow * cw;
            }
        }
        JSAMPARRAY components[3] = {rows[0], rows[1], rows[2]};
        jpeg_write_raw_data(&info, components, 16);
    }
    // Finishing flushes the remaining data and sets the final out and size, so the bytes can be
    // copied only after this call. Destroying the compressor does not release the output buffer.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(out, out + size);
    std::free(out);
    return bytes;
}

} // namespace

TEST(EncoderQuality, QualityAndSizeMatchLibjpegTurboAtTheSameSetting)
{
    // Coefficients are rounded to the nearest step for both signs, as libjpeg-turbo does: a
    // quality setting then gives about the picture and the size that it gives there. Every
    // file is decoded by djpeg and compared with the source. Grey pages go through cjpeg as
    // they are; colour pages are compared on the same converted samples, since our point-sampled
    // chroma and rounded-down conversion cost about 1 dB of their own at these settings.
    TempFolder folder;
    for (int channels : {1, 3}) {
        // 400 and 304 are 25 and 19 times 16, as TurboFromOurSamples requires.
        const Picture source = ScanPicture(400, 304, channels);
        WritePnm(folder / "in.pgm", source);
        for (int quality : {50, 80, 85, 95}) {
            Bytes reference;
            if (channels == 1) {
                const std::string ref = folder / "ref.jpg";
                ASSERT_EQ(RunTool("cjpeg -baseline -quality " + std::to_string(quality) + " -outfile " + ref + " " +
                                  folder / "in.pgm").status,
                          0);
                reference = ReadFileBytes(ref);
            } else {
                reference = TurboFromOurSamples(source, quality);
            }
            const Encoded ours = EncodePicture(source, quality);
            ASSERT_EQ(ours.result, 0);
            // The same decoder handles both files, so a difference in PSNR comes from the
            // encoders.
            const double referencePsnr = Psnr(source, Djpeg(folder, reference).picture);
            const double ourPsnr = Psnr(source, Djpeg(folder, ours.jpeg).picture);
            const double sizeRatio = double(ours.jpeg.size()) / double(reference.size());
            // The quality bound is one-sided, since a better picture is welcome. The size is
            // bounded both ways, so that quality cannot be bought with a larger file.
            EXPECT_GT(ourPsnr, referencePsnr - 0.3) << channels << " channels, quality " << quality;
            EXPECT_NEAR(sizeRatio, 1.0, 0.04) << channels << " channels, quality " << quality;
            std::printf("%d channels, quality %d: %.2f dB, libjpeg-turbo %.2f dB; size %.3f of its\n", channels,
                        quality, ourPsnr, referencePsnr, sizeRatio);
        }
    }
}

TEST(EncoderScanEnd, ScanEndingOnAByteBoundaryGetsNoFillByte)
{
    // One 8 x 8 grey block of level 129 at quality 50: DC difference 1 (code 010, bit 1), then
    // EOB (1010) - exactly one byte, 0x5A.
    Picture flat{8, 8, 1, Bytes(64, 129)};
    // Level 129 is 1 above the midpoint of 128, which makes the DC coefficient 8. Divided by the
    // table's 16 that is 0.5, and it must round up to 1; rounding to 0 would produce a different
    // code.
    Encoded e = EncodePicture(flat, 50);
    ASSERT_EQ(e.result, 0);
    const Bytes& j = e.jpeg;
    ASSERT_GE(j.size(), 5u);
    const Bytes tail(j.end() - 5, j.end());
    // Last byte of the scan header (approximation 0), the scan byte, the end marker.
    EXPECT_EQ(tail, (Bytes{0x3F, 0x00, 0x5A, 0xFF, 0xD9}));

    // A partial last byte is still completed with ones: level 132 gives DC 2 (011 10, then
    // 1010: nine bits, filled to 0x75 0x7F).
    Picture two{8, 8, 1, Bytes(64, 132)};
    // Level 132 is 4 above the midpoint, so the DC coefficient is 32 and 32 / 16 = 2 without
    // rounding.
    const Bytes t2 = EncodePicture(two, 50).jpeg;
    EXPECT_EQ(Bytes(t2.end() - 4, t2.end()), (Bytes{0x75, 0x7F, 0xFF, 0xD9}));

    TempFolder folder;
    Decoded d = Djpeg(folder, j);
    EXPECT_EQ(d.run.output, "");
    // DC 1 at divisor 16 is level 128 + 2.
    EXPECT_EQ(d.picture.pixels, Bytes(64, 130));
}

TEST(EncoderResolution, DensityFollowsTheDibResolution)
{
    struct Case {
        int32_t ppm;
        unsigned dpi;
    };
    // Zero and negative resolutions fall back to 96 dpi. 11811 shows that the conversion rounds to
    // nearest, as cutting off 299.9994 would give 299.
    for (Case c : {Case{3780, 96}, Case{11811, 300}, Case{0, 96}, Case{-5, 96}, Case{2835, 72}}) {
        const Bytes app0 = SegmentPayload(EncodePicture(TestPicture(8, 8, 3), 80, c.ppm).jpeg, 0xE0);
        // The payload leaves out the two length bytes: five bytes of identifier, two of version,
        // the unit at offset 7, two densities of two bytes each and the two thumbnail sizes.
        ASSERT_EQ(app0.size(), 14u);
        EXPECT_EQ(app0[7], 1) << "unit: dots per inch";
        EXPECT_EQ((app0[8] << 8) | app0[9], c.dpi) << c.ppm;
        EXPECT_EQ((app0[10] << 8) | app0[11], c.dpi) << c.ppm;
    }
}

TEST(EncoderInput, RefusedBlocksGiveTheirCodes)
{
    // The fields set here end at byte 16, so even the 39-byte block has room for them. Everything
    // else stays zero, including biClrUsed, which for 8 bits means a full palette of 256 entries.
    auto withHeader = [](int32_t width, int32_t height, uint16_t bits, size_t size) {
        void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, size);
        auto* h = static_cast<tagBITMAPINFOHEADER*>(GlobalLock(block));
        h->biSize = 40;
        h->biWidth = width;
        h->biHeight = height;
        h->biPlanes = 1;
        h->biBitCount = bits;
        GlobalUnlock(block);
        return block;
    };
    struct Case {
        const char* what;
        int32_t width, height;
        uint16_t bits;
        size_t size;
        int expected;
    };
    // Each block has one reason to be refused. The unsupported depths come with complete palettes
    // and rows, so only the depth can give -3. The 70000 cases also hold all their rows but exceed
    // the 65535 that a JPEG frame header can express. "rows missing" is one 48-byte row short, and
    // "palette missing" has 512 bytes where the palette alone needs 1024.
    const Case cases[] = {
        {"1 bit", 8, 8, 1, 40 + 8 + 32, -3},
        {"4 bits", 8, 8, 4, 40 + 64 + 32, -3},
        {"32 bits", 8, 8, 32, 40 + 256, -3},
        {"16 bits", 8, 8, 16, 40 + 128, -3},
        {"39 bytes", 8, 8, 24, 39, -2},
        {"70000 wide", 70000, 1, 24, 40 + 210000, -2},
        {"70000 high", 1, 70000, 24, 40 + 4 * 70000, -2},
        {"70000 high top-down", 1, -70000, 24, 40 + 4 * 70000, -2},
        {"rows missing", 16, 16, 24, 40 + 48 * 15, -2},
        {"palette missing", 16, 16, 8, 40 + 512, -2},
        {"negative width", -16, 16, 24, 40 + 48 * 16, -2},
    };
    for (const Case& c : cases) {
        void* block = withHeader(c.width, c.height, c.bits, c.size);
        CMiniJpeg encoder;
        EXPECT_EQ(encoder.DIBHandleToJpegMemory(block), c.expected) << c.what;
        // A refused DIB must leave no block behind for the caller to pick up.
        EXPECT_EQ(encoder.GetJpegMemory().first, nullptr) << c.what;
        GlobalFree(block);
    }
    CMiniJpeg encoder;
    EXPECT_EQ(encoder.DIBHandleToJpegMemory(nullptr), -2);
}

TEST(EncoderOutput, GetJpegMemoryHandsTheBlockOverOnceAndKeepsTheLength)
{
    void* dib = MakeDib(TestPicture(20, 20, 3));
    CMiniJpeg encoder;
    ASSERT_EQ(encoder.DIBHandleToJpegMemory(dib), 0);
    auto first = encoder.GetJpegMemory();
    // The first call passes ownership on, so the second has no block to give, although the length
    // remains readable.
    auto second = encoder.GetJpegMemory();
    ASSERT_NE(first.first, nullptr);
    EXPECT_EQ(second.first, nullptr);
    EXPECT_EQ(second.second, first.second);
    EXPECT_EQ(GlobalSize(first.first), first.second);

    // A second encode on the same object gives the same bytes, and replaces a block not taken.
    ASSERT_EQ(encoder.DIBHandleToJpegMemory(dib), 0);
    ASSERT_EQ(encoder.DIBHandleToJpegMemory(dib), 0);
    auto again = encoder.GetJpegMemory();
    // The first block is still read here, after two more encodes on the same object. That works
    // only because the encoder gave it up when it was taken.
    EXPECT_EQ(BlockBytes(again.first, again.second), BlockBytes(first.first, first.second));
    GlobalFree(first.first);
    GlobalFree(again.first);
    GlobalFree(dib);
}

TEST(EncoderInput, TopDownDibEncodesLikeTheBottomUpOne)
{
    // 33 pixels take 99 bytes, padded to 100, so a wrong row start would show. Both dimensions are
    // one more than a multiple of 16, which brings the edge units into play too.
    const Picture p = TestPicture(33, 17, 3);
    void* bottomUp = MakeDib(p);
    void* topDown = MakeDib(p, 3780, true);
    EXPECT_EQ(Encode(bottomUp).jpeg, Encode(topDown).jpeg);
    GlobalFree(bottomUp);
    GlobalFree(topDown);
}

TEST(EncoderInput, PaletteBeforeTwentyFourBitRowsIsSteppedOver)
{
    const Picture p = TestPicture(20, 12, 3);
    void* plain = MakeDib(p);
    const size_t size = GlobalSize(plain);
    void* withPalette = GlobalAlloc(GMEM_ZEROINIT_FLAG, size + 12);
    auto* from = static_cast<uint8_t*>(GlobalLock(plain));
    auto* to = static_cast<uint8_t*>(GlobalLock(withPalette));
    std::memcpy(to, from, 40);
    // The filler is not zero, so an encoder that took these 12 bytes for pixels would produce a
    // different file.
    std::memset(to + 40, 0xAB, 12);
    std::memcpy(to + 52, from + 40, size - 40);
    // Three entries of four bytes are the 12 bytes inserted, which moves the rows from byte 40 to
    // byte 52.
    reinterpret_cast<tagBITMAPINFOHEADER*>(to)->biClrUsed = 3;
    GlobalUnlock(plain);
    GlobalUnlock(withPalette);
    EXPECT_EQ(Encode(withPalette).jpeg, Encode(plain).jpeg);
    GlobalFree(plain);
    GlobalFree(withPalette);
}

TEST(EncoderPalettes, EightBitPalettesAreEncodedFromWhatThePixelsShow)
{
    const int w = 24, h = 18;
    // The fixed seed gives the same indexes on every run, and values below 16 stay inside the
    // smallest palettes used here.
    std::mt19937 random(7);
    Bytes indexes(static_cast<size_t>(w) * h);
    for (auto& v : indexes) {
        v = static_cast<uint8_t>(random() % 16);
    }
    auto grey = [](int level) {
        auto v = static_cast<uint8_t>(level);
        return tagRGBQUAD{v, v, v, 0};
    };
    auto encodePalette = [&](const std::vector<tagRGBQUAD>& palette, const Bytes& pixels) {
        void* dib = MakePaletteDib(w, h, palette, pixels);
        // The copy is taken before encoding, so that a conversion of palette or pixels done in
        // place in the caller's block would be noticed.
        const auto* before = static_cast<uint8_t*>(GlobalLock(dib));
        const Bytes original(before, before + GlobalSize(dib));
        GlobalUnlock(dib);
        Encoded e = Encode(dib);
        EXPECT_EQ(BlockBytes(dib, original.size()), original) << "the caller's DIB changed";
        GlobalFree(dib);
        return e.jpeg;
    };
    // Builds the picture that the palette should show, calling levelOf once per channel in red,
    // green, blue order. Encoding it directly gives the expected bytes for the palette DIB.
    auto picture = [&](auto levelOf, int channels) {
        Picture p{w, h, channels, {}};
        for (uint8_t i : indexes) {
            for (int c = 0; c < channels; ++c) {
                p.pixels.push_back(levelOf(i, c));
            }
        }
        return p;
    };

    // A 16-entry identity ramp: the pixel values are the grey levels.
    std::vector<tagRGBQUAD> ramp16;
    for (int i = 0; i < 16; ++i) {
        ramp16.push_back(grey(i));
    }
    const Bytes fromRamp = encodePalette(ramp16, indexes);
    EXPECT_EQ(fromRamp, EncodePicture(picture([](uint8_t i, int) { return i; }, 1)).jpeg);

    // A 256-entry inverted ramp shows 255 - index.
    std::vector<tagRGBQUAD> inverted;
    for (int i = 0; i < 256; ++i) {
        inverted.push_back(grey(255 - i));
    }
    EXPECT_EQ(encodePalette(inverted, indexes), EncodePicture(picture([](uint8_t i, int) { return 255 - i; }, 1)).jpeg);

    // Any other grey palette shows its levels.
    std::vector<tagRGBQUAD> levels;
    for (int i = 0; i < 16; ++i) {
        levels.push_back(grey(i * 17));
    }
    EXPECT_EQ(encodePalette(levels, indexes), EncodePicture(picture([](uint8_t i, int) { return i * 17; }, 1)).jpeg);

    // A colour palette makes a colour JPEG of the colours shown.
    std::vector<tagRGBQUAD> colours;
    for (int i = 0; i < 16; ++i) {
        // tagRGBQUAD stores blue first, so entry 2 is blue 32, green 237 and red 10. Three clearly
        // different channels would expose a swap.
        colours.push_back(tagRGBQUAD{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(255 - i * 9), static_cast<uint8_t>(i * 5), 0});
    }
    const Bytes fromColours = encodePalette(colours, indexes);
    const Picture shown = picture(
        [&](uint8_t i, int c) { return c == 0 ? colours[i].rgbRed : c == 1 ? colours[i].rgbGreen : colours[i].rgbBlue; }, 3);
    EXPECT_EQ(fromColours, EncodePicture(shown).jpeg);
    // The frame header payload starts with one byte of precision and two each of height and width,
    // which puts the component count at offset 5.
    EXPECT_EQ(SegmentPayload(fromColours, 0xC0)[5], 3) << "three components";

    // Pixel values beyond a short colour palette show black.
    Bytes beyond = indexes;
    // 200 lies far outside the 16 entries, while 16 is the first value past the last valid index,
    // 15.
    beyond[5] = 200;
    beyond[77] = 16;
    Picture shownBeyond = shown;
    for (size_t i : {size_t{5}, size_t{77}}) {
        shownBeyond.pixels[3 * i] = shownBeyond.pixels[3 * i + 1] = shownBeyond.pixels[3 * i + 2] = 0;
    }
    EXPECT_EQ(encodePalette(colours, beyond), EncodePicture(shownBeyond).jpeg);
}

TEST(EncoderFile, WritesTheSameBytesAndLeavesNoFileAfterAFailure)
{
    TempFolder folder;
    void* dib = MakeDib(TestPicture(64, 48, 3));
    const Bytes expected = Encode(dib).jpeg;
    ASSERT_GT(expected.size(), 1000u) << "larger than the file size limit below";
    {
        CMiniJpeg encoder;
        ASSERT_EQ(encoder.DIBHandleToJpegFile(dib, (folder / "page.jpg").c_str()), 0);
        EXPECT_EQ(ReadFileBytes(folder / "page.jpg"), expected);
        // Encoding to a file leaves nothing to take from memory, and here the length is zero too.
        EXPECT_EQ(encoder.GetJpegMemory(), (std::pair<void*, uint32_t>{nullptr, 0}));
        // An existing file is replaced.
        WriteFileBytes(folder / "old.jpg", Bytes(100000, 1));
        ASSERT_EQ(encoder.DIBHandleToJpegFile(dib, (folder / "old.jpg").c_str()), 0);
        EXPECT_EQ(ReadFileBytes(folder / "old.jpg"), expected);
        EXPECT_EQ(encoder.DIBHandleToJpegFile(dib, (folder / "no/such/folder.jpg").c_str()), -4);
    }

    // A write that fails part way (here: past the file size limit) leaves no file behind.
    const std::string path = folder / "cut.jpg";
    // The limit cannot be raised again by an ordinary process and would hit later writes as well,
    // so it is confined to a child.
    pid_t child = fork();
    if (child == 0) {
        // By default this signal ends the process. Ignored, it lets the write fail with an error
        // that the encoder can turn into -4.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        CMiniJpeg encoder;
        const int result = encoder.DIBHandleToJpegFile(dib, path.c_str());
        // _exit skips destructors, so the child does not remove the parent's TempFolder. The exit
        // status carries both conditions back: the code was -4 and the file is gone.
        _exit(result == -4 && !std::filesystem::exists(path) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // WIFEXITED also fails the test when a signal ended the child, in which case the exit status
    // would mean nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    GlobalFree(dib);
}
