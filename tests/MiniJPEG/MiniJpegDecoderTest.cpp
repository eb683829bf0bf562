// The decoder against files written by cjpeg and ImageMagick, and against damaged data.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "JpegTestSupport.h"
#include "MiniJPEG/MiniJpeg.h"
#include "MiniJPEG/MiniJpegDecoder.h"
#include "platform/memory/MemoryRegistry.h"

using namespace jpegtest;

namespace {

// Everything a test may want to check after one decode. The fields other than code are filled only
// when code is 0, and palette only for 8-bit pictures. The dib bytes are a copy, so nothing here
// has to be freed.
struct DecodeResult {
    int code = -1;
    tagBITMAPINFOHEADER header{};
    Bytes palette;
    Picture picture;
    Bytes dib;
};

// Decodes from a heap copy of exactly the data's size, so that a read past the end is caught.
DecodeResult Decode(const Bytes& jpeg)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[jpeg.size()]);
    std::memcpy(exact.get(), jpeg.data(), jpeg.size());
    CMiniJpegDecoder decoder;
    DecodeResult r;
    r.code = decoder.JpgMemoryToDibHandle(exact.get(), static_cast<long>(jpeg.size()));
    if (r.code == 0) {
        void* dib = decoder.GetDIBHandle();
        EXPECT_NE(dib, nullptr);
        EXPECT_EQ(decoder.GetDIBHandle(), nullptr) << "handed over once";
        // The copy has the size of the whole block, so tests that compare r.dib.size() also check
        // how much the decoder allocated.
        r.dib = BlockBytes(dib, GlobalSize(dib));
        std::memcpy(&r.header, r.dib.data(), 40);
        if (r.header.biBitCount == 8) {
            // An 8-bit DIB has 256 palette entries of four bytes directly after its 40-byte
            // header.
            r.palette.assign(r.dib.begin() + 40, r.dib.begin() + 40 + 1024);
        }
        r.picture = DibPicture(dib);
        // Taking the handle made this function its owner, so it is freed once the bytes and the
        // picture have been copied.
        GlobalFree(dib);
    }
    return r;
}

// Runs our own encoder on a picture and returns the file as plain bytes, with both memory blocks
// released. The default of 3780 pixels per metre is 96 per inch.
Bytes Encode(const Picture& p, int32_t ppm = 3780)
{
    void* dib = MakeDib(p, ppm);
    CMiniJpeg encoder;
    EXPECT_EQ(encoder.DIBHandleToJpegMemory(dib), 0);
    auto [block, length] = encoder.GetJpegMemory();
    Bytes bytes = BlockBytes(block, length);
    GlobalFree(block);
    GlobalFree(dib);
    return bytes;
}

// cjpeg's file of the picture with the given options.
Bytes Cjpeg(const TempFolder& folder, const Picture& p, const std::string& options)
{
    WritePnm(folder / "src.pnm", p);
    // The slash binds before the plus, so the blank at the end of "ref.jpg " becomes part of the
    // path text and separates the two arguments. Without it the output and input names would run
    // together.
    CommandResult run = RunTool("cjpeg " + options + " -outfile " + folder / "ref.jpg " + folder / "src.pnm");
    EXPECT_EQ(run.status, 0) << run.output;
    return ReadFileBytes(folder / "ref.jpg");
}

// djpeg's float-transform, unsmoothed picture: what this decoder is measured against.
Picture DjpegFloat(const TempFolder& folder, const Bytes& jpeg)
{
    // These names differ from those used by Cjpeg, so both helpers can work in the same folder
    // without overwriting each other's files.
    WriteFileBytes(folder / "ref-in.jpg", jpeg);
    CommandResult run = RunTool("djpeg -dct float -nosmooth -outfile " + folder / "ref-out.pnm " + folder / "ref-in.jpg");
    EXPECT_EQ(run.status, 0) << run.output;
    return ReadPnm(folder / "ref-out.pnm");
}

// Averages over every channel value. Both pictures must have the same size, because b is indexed
// by the length of a, and an empty picture would give 0 / 0.
double MeanDifference(const Picture& a, const Picture& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) {
        sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    }
    return sum / double(a.pixels.size());
}

void ExpectCloseTo(const Picture& ours, const Picture& reference, const std::string& what)
{
    // The size checks come first because the comparisons below need pictures of equal shape. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(ours.width, reference.width) << what;
    ASSERT_EQ(ours.height, reference.height) << what;
    ASSERT_EQ(ours.channels, reference.channels) << what;
    // Colour terms are truncated rather than rounded, and the transforms round differently.
    EXPECT_LE(MaxDifference(ours, reference), 4) << what;
    // The mean catches what the maximum lets through: a picture that is off by 1 everywhere passes
    // the limit of 4 but has a mean of 1.0.
    EXPECT_LT(MeanDifference(ours, reference), 0.8) << what;
}

// The first segment with this marker code: offset of its marker, or 0.
size_t FindSegment(const Bytes& jpeg, uint8_t code)
{
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        // The code is compared before the stop at the scan header, so searching for 0xDA itself
        // still works.
        if (jpeg[at + 1] == code) {
            return at;
        }
        // Entropy-coded data follows the scan header and has no length field, so the walk cannot
        // go on past it.
        if (jpeg[at + 1] == 0xDA) {
            break;
        }
        at += 2 + ((size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    }
    return 0;
}

} // namespace

TEST(DecoderOwnFiles, ColourAndGreyComeBackAsTheirDibKinds)
{
    TempFolder folder;
    for (int channels : {3, 1}) {
        // Neither 45 nor 29 is a multiple of 8, so partly filled blocks at the right and bottom
        // edges are tested too.
        const Picture source = TestPicture(45, 29, channels);
        const Bytes jpeg = Encode(source, 11811);
        DecodeResult r = Decode(jpeg);
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(r.header.biSize, 40u);
        EXPECT_EQ(r.header.biWidth, 45);
        EXPECT_EQ(r.header.biHeight, 29);
        EXPECT_EQ(r.header.biPlanes, 1);
        EXPECT_EQ(r.header.biBitCount, channels == 3 ? 24 : 8);
        EXPECT_EQ(r.header.biClrUsed, channels == 3 ? 0u : 256u);
        EXPECT_EQ(r.header.biXPelsPerMeter, 11811);
        // In colour a row of 135 bytes is padded to 136, giving 40 + 29 x 136 = 3984. In grey a
        // row of 45 is padded to 48, giving 40 + 1024 + 29 x 48 = 2456.
        EXPECT_EQ(r.dib.size(), 40 + (channels == 1 ? 1024 : 0) + 29 * Stride(45, channels * 8));
        for (int i = 0; channels == 1 && i < 256; ++i) {
            EXPECT_EQ(r.palette[4 * i], i);
            EXPECT_EQ(r.palette[4 * i + 2], i);
        }
        ExpectCloseTo(r.picture, DjpegFloat(folder, jpeg), "own file");
        // Compared with the source this time, because an encoder error would look the same in both
        // decoders and pass the check above.
        EXPECT_GT(Psnr(r.picture, source), 25.0);
    }
}

// One cjpeg run and its source picture. The channels are those of the source, not of the file:
// "-grayscale" with 3 channels gives a grey JPEG.
struct Variant {
    const char* options;
    int channels;
    int width;
    int height;
};

class DecoderCjpegVariants : public testing::TestWithParam<Variant> {};

TEST_P(DecoderCjpegVariants, DecodeCloseToDjpegFloat)
{
    const Variant v = GetParam();
    TempFolder folder;
    // The -baseline option keeps the quantiser steps within 8 bits, which matters for the lowest
    // qualities, where scaled steps would exceed 255.
    const Bytes jpeg = Cjpeg(folder, TestPicture(v.width, v.height, v.channels), std::string("-baseline ") + v.options);
    DecodeResult r = Decode(jpeg);
    ASSERT_EQ(r.code, 0) << v.options;
    ExpectCloseTo(r.picture, DjpegFloat(folder, jpeg), v.options);
}

// In cjpeg's options "-restart 1" counts rows of MCUs, while "3B" counts single MCUs. Most sizes
// do not fill the last MCU, and the 1 x 1 picture is almost all padding.
INSTANTIATE_TEST_SUITE_P(
    Options, DecoderCjpegVariants,
    testing::Values(Variant{"-grayscale", 3, 61, 45}, Variant{"", 1, 33, 17}, Variant{"-sample 1x1", 3, 61, 45},
                    Variant{"-sample 2x1", 3, 61, 45}, Variant{"-sample 1x2", 3, 61, 45}, Variant{"-sample 2x2", 3, 61, 45},
                    Variant{"-sample 2x2", 3, 1, 1}, Variant{"-restart 1", 3, 61, 45}, Variant{"-restart 3B", 3, 61, 45},
                    Variant{"-restart 2B", 1, 40, 40}, Variant{"-optimize", 3, 61, 45}, Variant{"-optimize -grayscale", 3, 61, 45},
                    Variant{"-quality 100 -sample 2x1 -optimize -restart 5B", 3, 77, 31},
                    Variant{"-quality 5 -sample 1x2", 3, 30, 70}));

// Baseline allows a colour frame's components to come in scans of their own (one SOS per
// component, or Cb and Cr together); cjpeg writes them from a scan script.
TEST(DecoderSeparateScans, ComponentsInTheirOwnScansDecodeLikeDjpeg)
{
    TempFolder folder;
    struct Case {
        const char* script;
        const char* options;
        int width;
        int height;
    };
    // Each script line is one scan, listing components 0 to 2 for Y, Cb and Cr. A scan with a
    // single component holds only the blocks its own size needs: at 23 x 17 with 2x2 sampling,
    // luminance has 3 x 3 = 9 blocks, where an interleaved scan would have 2 x 2 MCUs of four, or
    // 16.
    const Case cases[] = {
        {"0;\n1;\n2;\n", "", 61, 45},
        {"0;\n1;\n2;\n", "-sample 2x2", 61, 45},
        {"0;\n1;\n2;\n", "-sample 2x1 -restart 1", 37, 29},
        {"0;\n1 2;\n", "-sample 2x2", 61, 45},
        {"0;\n1 2;\n", "-sample 1x2 -restart 2B", 50, 33},
        {"2;\n0;\n1;\n", "-sample 2x2", 23, 17},
        {"0 1;\n2;\n", "-sample 2x2 -optimize", 40, 24},
        {"0;\n1;\n2;\n", "-sample 2x2", 1, 1},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.options) + " scans " + c.script;
        WriteFileBytes(folder / "scans.txt", Bytes(c.script, c.script + std::strlen(c.script)));
        const Bytes jpeg = Cjpeg(folder, TestPicture(c.width, c.height, 3),
                                 std::string("-baseline ") + c.options + " -scans " + folder / "scans.txt");
        // A frame header has 6 fixed bytes and 3 per component, so 15 means three components.
        // Finding it under 0xC0 shows that cjpeg kept to baseline.
        ASSERT_EQ(SegmentPayload(jpeg, 0xC0).size(), 15u) << "a baseline colour frame: " << what;
        DecodeResult r = Decode(jpeg);
        ASSERT_EQ(r.code, 0) << what;
        ExpectCloseTo(r.picture, DjpegFloat(folder, jpeg), what);
    }
}

TEST(DecoderSeparateScans, ScansCutShortOrRepeatedStayInsideTheFrame)
{
    TempFolder folder;
    const std::string script = "0;\n1;\n2;\n";
    WriteFileBytes(folder / "scans.txt", Bytes(script.begin(), script.end()));
    const Picture p = TestPicture(48, 32, 3);
    const Bytes jpeg = Cjpeg(folder, p, "-baseline -sample 2x2 -scans " + folder / "scans.txt");
    const Bytes whole = Decode(jpeg).dib;
    ASSERT_FALSE(whole.empty());
    // The data ends before the chroma scans: the picture comes back without colour.
    size_t second = 0;
    // Searches byte by byte, since the second scan header lies beyond entropy-coded data. There a
    // data byte of FF is followed by a stuffed 00, so it cannot pass for this marker.
    for (size_t at = 2, seen = 0; at + 1 < jpeg.size(); ++at) {
        if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA && ++seen == 2) {
            second = at;
            break;
        }
    }
    ASSERT_GT(second, 0u);
    DecodeResult cut = Decode(Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(second)));
    ASSERT_EQ(cut.code, 0);
    // Neutral chroma adds nothing to any channel, so all three values of each pixel must be equal.
    for (size_t i = 0; i < cut.picture.pixels.size(); i += 3) {
        ASSERT_EQ(cut.picture.pixels[i], cut.picture.pixels[i + 1]);
        ASSERT_EQ(cut.picture.pixels[i], cut.picture.pixels[i + 2]);
    }
    // A scan that names a component again is not decoded over the first one.
    Bytes repeated(jpeg.begin(), jpeg.end() - 2);
    const size_t first = FindSegment(jpeg, 0xDA);
    // Appends the stretch from the first scan header up to the second, after the end marker has
    // been left off; the next line puts the marker back.
    repeated.insert(repeated.end(), jpeg.begin() + static_cast<long>(first), jpeg.begin() + static_cast<long>(second));
    repeated.insert(repeated.end(), {0xFF, 0xD9});
    DecodeResult twice = Decode(repeated);
    ASSERT_EQ(twice.code, 0);
    // Byte equality with the undamaged result shows that the repeated scan changed nothing.
    EXPECT_EQ(twice.dib, whole);
}

TEST(DecoderRestart, RestartIntervalsDecodeIdenticallyToNone)
{
    TempFolder folder;
    const Picture p = TestPicture(64, 40, 3);
    DecodeResult plain = Decode(Cjpeg(folder, p, "-baseline"));
    for (const char* restart : {"-restart 1", "-restart 1B", "-restart 7B"}) {
        DecodeResult r = Decode(Cjpeg(folder, p, std::string("-baseline ") + restart));
        ASSERT_EQ(r.code, 0) << restart;
        // Restart markers reset the DC prediction and the bit position but leave the coefficients
        // alone, so the results must agree to the byte, not just closely. An interval of 7 MCUs
        // also puts a restart in the middle of a row.
        EXPECT_EQ(r.dib, plain.dib) << restart;
    }
}

TEST(DecoderRefusals, FilesOutsideBaselineAnswerTwo)
{
    TempFolder folder;
    const Picture p = TestPicture(40, 24, 3);
    EXPECT_EQ(Decode(Cjpeg(folder, p, "-progressive")).code, 2) << "progressive";
    EXPECT_EQ(Decode(Cjpeg(folder, p, "-arithmetic")).code, 2) << "arithmetic";
    WritePnm(folder / "cmyk.ppm", p);
    ASSERT_EQ(RunTool("convert " + folder / "cmyk.ppm -colorspace CMYK " + folder / "cmyk.jpg").status, 0);
    const Bytes cmyk = ReadFileBytes(folder / "cmyk.jpg");
    // Byte 5 of the frame header's payload is the component count. Checking it makes sure that the
    // refusal below is about a four-component file.
    ASSERT_EQ(SegmentPayload(cmyk, 0xC0).at(5), 4) << "ImageMagick wrote four components";
    EXPECT_EQ(Decode(cmyk).code, 2) << "CMYK";

    const Bytes good = Cjpeg(folder, p, "-baseline");
    // The unpatched file has to decode, or the refusals below would prove nothing about the
    // patched bytes.
    ASSERT_EQ(Decode(good).code, 0);
    const size_t app0 = FindSegment(good, 0xE0);
    const size_t sof = FindSegment(good, 0xC0);
    const size_t dht = FindSegment(good, 0xC4);
    // FindSegment answers 0 for a missing segment, and the patches would then land on unrelated
    // bytes.
    ASSERT_TRUE(app0 && sof && dht);
    struct Patch {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // Offsets count from the FF of the marker, so the payload starts at +4. In the frame header
    // the component count is at +9 and each component takes three bytes from +10, which puts the
    // sampling of Cr at +17. In the Huffman segment 16 counts start at +5 and the symbols at +21,
    // so the DC patch hits the twelfth symbol.
    const Patch patches[] = {
        {"JFIF thumbnail", app0 + 16, 1},
        {"JFIF major version 2", app0 + 9, 2},
        {"not a start marker", 1, 0xD9},
        {"precision 12", sof + 4, 12},
        {"height 0 (high byte)", sof + 5, 0},
        {"two components", sof + 9, 2},
        {"component identifier 4", sof + 10, 4},
        {"Cr sampled 2x1", sof + 17, 0x21},
        {"luminance sampled 3x1", sof + 11, 0x31},
        {"quantisation table 4", sof + 12, 4},
        {"Huffman table number 4", dht + 4, 0x04},
        {"Huffman counts beyond the segment", dht + 5 + 15, 200},
        {"DC category 16", dht + 4 + 17 + 11, 16},
    };
    for (const Patch& patch : patches) {
        Bytes bad = good;
        bad[patch.at] = patch.value;
        // The height takes two bytes, and 24 lies entirely in the low one, so both must be cleared
        // to make it 0.
        if (std::string(patch.what).rfind("height 0", 0) == 0) {
            bad[patch.at + 1] = 0;
        }
        EXPECT_EQ(Decode(bad).code, 2) << patch.what;
    }
    EXPECT_EQ(Decode(Bytes{0xFF}).code, 2);
    EXPECT_EQ(Decode(Bytes{'B', 'M', 0, 0, 0}).code, 2);
    EXPECT_EQ(Decode(Bytes(good.begin(), good.begin() + static_cast<long>(sof + 10))).code, 2) << "cut in the frame header";
}

TEST(DecoderResolution, JfifDensityGivesPixelsPerMetre)
{
    const Bytes jpeg = Encode(TestPicture(16, 16, 3));
    struct Case {
        uint8_t unit;
        unsigned density;
        int32_t ppm;
    };
    // Unit 1 is dots per inch: 300 / 0.0254 gives 11811, and 96 gives 3779.5, rounded to 3780.
    // Unit 2 is dots per centimetre, so 118 becomes 11800. Unit 0 gives only an aspect ratio and
    // therefore no resolution.
    for (Case c : {Case{1, 300, 11811}, Case{2, 118, 11800}, Case{0, 1, 0}, Case{1, 96, 3780}}) {
        Bytes patched = jpeg;
        // Our encoder puts APP0 directly after the start marker, so the unit is at byte 13,
        // followed by the two big-endian densities at 14 and 16.
        patched[13] = c.unit;
        for (size_t at : {14u, 16u}) {
            patched[at] = static_cast<uint8_t>(c.density >> 8);
            patched[at + 1] = static_cast<uint8_t>(c.density);
        }
        DecodeResult r = Decode(patched);
        ASSERT_EQ(r.code, 0);
        EXPECT_EQ(r.header.biXPelsPerMeter, c.ppm) << int(c.unit) << " " << c.density;
        EXPECT_EQ(r.header.biYPelsPerMeter, c.ppm);
    }
    // Without APP0 (an APP1 segment first) the picture decodes without a resolution.
    Bytes exif = jpeg;
    const uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x10, 'E', 'x', 'i', 'f', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The replacement is 18 bytes long, exactly the size of the APP0 segment it covers, so the
    // segments after it stay where they were.
    std::copy(std::begin(app1), std::end(app1), exif.begin() + 2);
    DecodeResult r = Decode(exif);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.header.biXPelsPerMeter, 0);
    EXPECT_EQ(r.picture.pixels, Decode(jpeg).picture.pixels);
}

TEST(DecoderLifetime, ResultNotTakenIsReplacedAndFreed)
{
    const Bytes jpeg = Encode(TestPicture(20, 20, 1));
    Bytes data = jpeg;
    // Counted after the encoder has finished and its blocks are freed, so any difference later
    // comes from the decoder.
    const size_t before = kvmem::LiveBlockCount();
    {
        CMiniJpegDecoder decoder;
        ASSERT_EQ(decoder.JpgMemoryToDibHandle(data.data(), static_cast<long>(data.size())), 0);
        // The second decode runs while the first result is still waiting, so the decoder must free
        // the old block when it replaces it.
        ASSERT_EQ(decoder.JpgMemoryToDibHandle(data.data(), static_cast<long>(data.size())), 0);
        void* dib = decoder.GetDIBHandle();
        ASSERT_NE(dib, nullptr);
        GlobalFree(dib);
    }
    // The count is taken outside the braces, after the decoder's destructor has run.
    EXPECT_EQ(kvmem::LiveBlockCount(), before);
    {
        // A result nobody took goes with the decoder instead of being lost.
        CMiniJpegDecoder decoder;
        ASSERT_EQ(decoder.JpgMemoryToDibHandle(data.data(), static_cast<long>(data.size())), 0);
    }
    EXPECT_EQ(kvmem::LiveBlockCount(), before);
}

TEST(DecoderDamage, TruncatedAndMutatedFilesDecodeWithoutFault)
{
    TempFolder folder;
    std::vector<Bytes> corpus = {Encode(TestPicture(40, 24, 3)), Encode(TestPicture(24, 16, 1)),
                                 Cjpeg(folder, TestPicture(35, 21, 3), "-baseline -sample 2x1 -restart 1B -optimize"),
                                 Cjpeg(folder, TestPicture(19, 27, 3), "-baseline -grayscale -restart 1")};
    // The fixed seed makes a failing mutation come back on the next run.
    std::mt19937 random(2024);
    int decoded = 0;
    for (const Bytes& original : corpus) {
        ASSERT_EQ(Decode(original).code, 0);
        // Every cut of the header, then cuts through the scan.
        for (size_t length = 1; length < original.size(); length += length < 700 ? 1 : 37) {
            DecodeResult r = Decode(Bytes(original.begin(), original.begin() + static_cast<long>(length)));
            EXPECT_TRUE(r.code == 0 || r.code == 2) << "cut at " << length << ": " << r.code;
            decoded += r.code == 0;
        }
        for (int n = 0; n < 1500; ++n) {
            Bytes bad = original;
            const int changes = 1 + static_cast<int>(random() % 4);
            for (int c = 0; c < changes; ++c) {
                // Half of the changes land in the first 700 bytes, where the tables are.
                const size_t limit = (random() % 2) ? std::min<size_t>(700, bad.size()) : bad.size();
                const size_t at = random() % limit;
                // A third of the changes write FF, which creates false markers far more often than
                // uniform random bytes would.
                bad[at] = (random() % 3 == 0) ? 0xFF : static_cast<uint8_t>(random());
            }
            DecodeResult r = Decode(bad);
            EXPECT_TRUE(r.code >= 0 && r.code <= 2);
            if (r.code == 0) {
                ++decoded;
                // Damage may change the size or the component count in the header, so the block is
                // checked against whatever dimensions the decoder reported, not those of the
                // original.
                EXPECT_EQ(r.dib.size(), 40 + (r.header.biBitCount == 8 ? 1024 : 0) +
                                            r.picture.height * Stride(r.picture.width, r.header.biBitCount));
            }
        }
    }
    // Damage in the scan still gives a (distorted) picture.
    EXPECT_GT(decoded, 1000);
}

TEST(DecoderDamage, HostileTablesEndEveryBlock)
{
    // An 8 x 8 grey frame whose AC table codes every bit string as 0x30 (a run without a
    // value) and whose scan refers to a DC table that was never defined.
    Bytes jpeg = {0xFF, 0xD8};
    // Appends one segment. The length field counts its own two bytes, hence the 2 added to the
    // payload size.
    auto segment = [&jpeg](uint8_t code, const Bytes& payload) {
        jpeg.insert(jpeg.end(), {0xFF, code, static_cast<uint8_t>((payload.size() + 2) >> 8), static_cast<uint8_t>(payload.size() + 2)});
        jpeg.insert(jpeg.end(), payload.begin(), payload.end());
    };
    // One byte for precision and table number, then 64 steps of 1.
    Bytes quant(65, 1);
    quant[0] = 0x00;
    segment(0xDB, quant);
    segment(0xC0, {0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00});
    // One byte for class and number, then 16 counts of codes by length. The value 0x10 means AC
    // table 0.
    Bytes ac(17, 0);
    ac[0] = 0x10;
    ac[1] = 2; // two codes of one bit
    ac.insert(ac.end(), {0x30, 0x30});
    segment(0xC4, ac);
    segment(0xDA, {0x01, 0x01, 0x10, 0x00, 0x3F, 0x00}); // DC table 1, AC table 0
    // With both one-bit codes defined, any bits at all are valid input, so the block cannot end
    // through a decoding error; it has to end when the runs pass the last coefficient.
    jpeg.insert(jpeg.end(), {0x12, 0x34, 0x56, 0x78, 0xFF, 0xD9});
    DecodeResult r = Decode(jpeg);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.picture.width, 8);
    // All coefficients stay zero, so each pixel is just the level shift of 128.
    EXPECT_EQ(r.picture.pixels, Bytes(64, 128)) << "no DC, no AC: mid grey";
}
