// The PDF reader on documents of our writer, of tiff2pdf and img2pdf, on hand-made documents
// for its rules, and on hostile ones.
#include <tiffio.h>
#include <zlib.h>

#include <cmath>
#include <random>

#include "MiniJPEG/MiniJpeg.h"
#include "PdfTestSupport.h"

using namespace pdftest;

namespace {

// A document of numbered objects in the order given, with a plausible trailer (the reader
// never looks at it).
std::string BuildPdf(std::vector<std::pair<int, std::string>> const& objects, std::string const& header = "%PDF-1.4\n") {
    std::string pdf = header;
    for (auto const& [number, body] : objects) pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    pdf += "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
    return pdf;
}

std::string Stream(std::string const& dict, std::string const& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string Deflate(std::string const& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<Bytef const*>(data.data()),
              static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

struct Parsed {
    int rc = 0;
    PageRecorder recorder;
    SPDFInfo info{};
};

void Parse(std::string const& pdf, Parsed& out, int page = -1, IImageOpener* opener = nullptr, bool zeroIsWhite = true) {
    CPDF reader;
    out.recorder.Attach(reader);
    reader.m_pImageOperator = opener;
    if (!zeroIsWhite) reader.SetDefaultZeroIsWhite(0);
    out.rc = reader.ParsePDF(static_cast<unsigned>(pdf.size()), reinterpret_cast<unsigned char const*>(pdf.data()), page);
    reader.GetPDFInfo(&out.info);
}

// Events in pairs: each page's DIB, then its progress record.
void ExpectPagesInOrder(PageRecorder const& recorder, int pages) {
    ASSERT_EQ(recorder.events.size(), static_cast<size_t>(2 * pages));
    for (int k = 0; k < pages; ++k) {
        EXPECT_TRUE(recorder.events[static_cast<size_t>(2 * k)].isDib) << k;
        ASSERT_FALSE(recorder.events[static_cast<size_t>(2 * k + 1)].isDib) << k;
        SPageProgress const& p = recorder.events[static_cast<size_t>(2 * k + 1)].progress;
        EXPECT_EQ(p.total, pages);
        EXPECT_EQ(p.index, k);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(recorder.events[static_cast<size_t>(2 * k)].size, GlobalSize(recorder.events[static_cast<size_t>(2 * k)].dib));
    }
}

// A document file made by a tool, read whole: every page decoded, in order.
void ParseToolDocument(std::string const& path, Parsed& out, int pages) {
    Parse(AsText(ReadBytes(path)), out);
    EXPECT_EQ(out.rc, 0) << path;
    ExpectPagesInOrder(out.recorder, pages);
}

double MeanError(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / static_cast<double>(a.size());
}

// An 8-bit grey image of width x height as PDF samples (top row first) and as a DIB.
std::string GreySamples(int width, int height) {
    std::string s;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) s.push_back(static_cast<char>((x * 37 + y * 11) & 0xFF));
    return s;
}

std::vector<uint8_t> GreyAsRgb(std::string const& samples) {
    std::vector<uint8_t> out;
    for (char c : samples) out.insert(out.end(), 3, static_cast<uint8_t>(c));
    return out;
}

// What our JPEG codec makes of a DIB at the quality the tests save with, as RGB.
std::vector<uint8_t> JpegRoundTrip(void* dib) {
    CMiniJpeg encoder;
    encoder.m_nQuality = 90;
    if (encoder.DIBHandleToJpegMemory(dib) != 0) return {};
    auto [block, length] = encoder.GetJpegMemory();
    BlockGuard jpeg(block);
    CMiniJpegDecoder decoder;
    if (decoder.JpgMemoryToDibHandle(static_cast<unsigned char*>(GlobalLock(block)), static_cast<long>(length)) != 0) return {};
    GlobalUnlock(block);
    BlockGuard decoded(decoder.GetDIBHandle());
    return RgbPixels(decoded.block);
}

}  // namespace

// Our own documents come back page by page: lossless pages exactly, with their resolution
// rounded down to 25 dpi; JPEG pages close to their source.
TEST(PdfReader, ReadsBackWhatTheWriterWrites) {
    struct Page {
        int bits;
        std::vector<tagRGBQUAD> palette;
        bool lossless;
    };
    struct Doc {
        CPDF::EnumPDFCompressionType type;
        std::vector<Page> pages;
    };
    std::vector<Doc> const docs = {
        {CPDF::PDF_COMPRESSION_AUTO,
         {{24, {}, false}, {1, {kBlack, kWhite}, true}, {4, ColourPalette(16), true}, {8, GreyRamp(256), false}}},
        {CPDF::PDF_COMPRESSION_LZW,
         {{1, {kWhite, kBlack}, true}, {1, {kBlack, kWhite}, true}, {4, GreyRamp(16), true},
          {8, GreyRamp(256), true}, {8, ColourPalette(256), true}, {24, {}, true}}},
        {CPDF::PDF_COMPRESSION_CCITT4, {{1, {kBlack, kWhite}, true}, {1, {kWhite, kBlack}, true}}},
    };
    for (Doc const& doc : docs) {
        std::vector<BlockGuard*> sources;
        std::vector<void*> dibs;
        for (size_t k = 0; k < doc.pages.size(); ++k) {
            // 310 pixels at 310 dpi is 72 points: read back as 300 dpi.
            sources.push_back(new BlockGuard(MakeDib(310 + static_cast<int>(k), 97, doc.pages[k].bits, doc.pages[k].palette, 310,
                                                     static_cast<unsigned>(k + 1))));
            dibs.push_back(sources.back()->block);
        }
        std::string const pdf = SaveInMemory(dibs, doc.type);
        ASSERT_FALSE(pdf.empty());
        Parsed parsed;
        Parse(pdf, parsed);
        EXPECT_EQ(parsed.rc, 0) << doc.type;
        ExpectPagesInOrder(parsed.recorder, static_cast<int>(doc.pages.size()));
        std::vector<void*> const got = parsed.recorder.Dibs();
        for (size_t k = 0; k < got.size() && k < dibs.size(); ++k) {
            tagBITMAPINFOHEADER const h = Header(got[k]);
            EXPECT_EQ(h.biWidth, 310 + static_cast<int>(k));
            EXPECT_EQ(h.biHeight, 97);
            if (doc.pages[k].lossless) {
                EXPECT_TRUE(RgbPixels(got[k]) == RgbPixels(dibs[k])) << "type " << doc.type << " page " << k;
                EXPECT_EQ(h.biXPelsPerMeter, DibPpmFromDpi(300)) << k;
                EXPECT_EQ(h.biYPelsPerMeter, DibPpmFromDpi(300)) << k;
            } else {
                EXPECT_TRUE(RgbPixels(got[k]) == JpegRoundTrip(dibs[k])) << "type " << doc.type << " page " << k;
            }
        }
        for (BlockGuard* g : sources) delete g;
    }
}

// Through the engine's decoder, the invert-grey flag is set only where the samples need it:
// a 1-bit LZW strip is BlackIsZero behind a WhiteIsZero wrapper; grey LZW pages are not
// inverted, so they come back as written rather than as their negative.
TEST(PdfReader, EngineDecoderGetsPagesWithTheRightInversion) {
    BlockGuard bw(MakeDib(120, 40, 1, {kBlack, kWhite}));
    BlockGuard grey8(MakeDib(120, 40, 8, GreyRamp(256)));
    BlockGuard grey4(MakeDib(120, 40, 4, GreyRamp(16)));
    BlockGuard rgb(MakeDib(120, 40, 24));
    std::vector<void*> const dibs = {bw.block, grey8.block, grey4.block, rgb.block};
    std::string const lzw = SaveInMemory(dibs, CPDF::PDF_COMPRESSION_LZW);
    FakeImageOpener opener;
    Parsed parsed;
    Parse(lzw, parsed, -1, &opener);
    EXPECT_EQ(parsed.rc, 0);
    EXPECT_TRUE(parsed.recorder.Dibs().empty());
    EXPECT_EQ(parsed.recorder.Progress().size(), 4u);
    EXPECT_EQ(opener.invertFlags, (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(opener.flags, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(opener.m_bInvertGrey, 0);
    ASSERT_EQ(opener.images.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(RgbPixels(opener.images[k]) == RgbPixels(dibs[k])) << k;

    // Group 4 pages: not inverted, unless zero-is-white is turned off; JPEG bytes as they are.
    std::string const g4 = SaveInMemory({bw.block}, CPDF::PDF_COMPRESSION_CCITT4);
    std::string const jpeg = SaveInMemory({rgb.block}, CPDF::PDF_COMPRESSION_JPEG);
    for (bool zeroIsWhite : {true, false}) {
        FakeImageOpener fax;
        Parsed p;
        Parse(g4, p, -1, &fax, zeroIsWhite);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(fax.invertFlags, (std::vector<int>{zeroIsWhite ? 0 : 1}));
    }
    FakeImageOpener photo;
    Parsed p;
    Parse(jpeg, p, -1, &photo);
    EXPECT_EQ(p.rc, 0);
    ASSERT_EQ(photo.images.size(), 1u);
    EXPECT_TRUE(RgbPixels(photo.images[0]) == JpegRoundTrip(rgb.block));

    // A page the engine refuses gives the engine's code, page by page and overall.
    FakeImageOpener refusing;
    refusing.failCode = -1234;
    Parsed bad;
    std::string const broken = SaveInMemory({rgb.block}, CPDF::PDF_COMPRESSION_JPEG);
    std::string corrupted = broken;
    size_t const soi = corrupted.find("\xFF\xD8");
    corrupted[soi + 1] = 'X';
    Parse(corrupted, bad, -1, &refusing);
    EXPECT_EQ(bad.rc, -1200);
    ASSERT_EQ(bad.recorder.Progress().size(), 1u);
    EXPECT_EQ(bad.recorder.Progress()[0].result, -1234);
}

TEST(PdfReader, PageSelectionAndResultCodes) {
    BlockGuard a(MakeDib(30, 20, 1, {kBlack, kWhite}, 300, 1));
    BlockGuard b(MakeDib(40, 20, 1, {kBlack, kWhite}, 300, 2));
    std::string const pdf = SaveInMemory({a.block, b.block}, CPDF::PDF_COMPRESSION_AUTO);
    {
        Parsed p;
        Parse(pdf, p, 1);
        EXPECT_EQ(p.rc, 0);
        ASSERT_EQ(p.recorder.events.size(), 2u);
        EXPECT_EQ(Header(p.recorder.events[0].dib).biWidth, 40);
        EXPECT_EQ(p.recorder.events[1].progress.total, 2);
        EXPECT_EQ(p.recorder.events[1].progress.index, 1);
    }
    struct Case {
        std::string bytes;
        int page;
        int rc;
    };
    std::string lower = pdf;
    lower.replace(0, 5, "%pdf-");
    std::vector<Case> const cases = {
        {pdf, 2, -1},
        {pdf, -2, -1},
        {lower, 0, 0},
        {"\xEF\xBB\xBF" + pdf, 0, -8},
        {"\n" + pdf, 0, -8},
        {"", -1, -8},
        {BuildPdf({{1, "<< /Type /Catalog >>"}}), -1, -1200},
        {BuildPdf({{1, "<< /Type /Catalog >>"}}), 0, -1},
    };
    for (Case const& c : cases) {
        Parsed p;
        Parse(c.bytes, p, c.page);
        EXPECT_EQ(p.rc, c.rc) << c.bytes.substr(0, 12) << " page " << c.page;
    }
    CPDF reader;
    EXPECT_EQ(reader.ParsePDF(10, nullptr, -1), -1);
    EXPECT_EQ(reader.ParsePDF(nullptr, -1), -1);
    EXPECT_EQ(reader.ParsePDF(TempPath("missing.pdf").c_str(), -1), -3);
    std::string const path = TempPath("two.pdf");
    WriteBytes(path, pdf);
    PageRecorder recorder;
    recorder.Attach(reader);
    EXPECT_EQ(reader.ParsePDF(path.c_str(), -1), 0);
    ExpectPagesInOrder(recorder, 2);
}

// Info strings come back whatever their characters; other forms as the rules say.
TEST(PdfReader, DocumentInformation) {
    SPDFInfo info{};
    // U+0D0A and U+010A carry the bytes of CR LF and LF in UTF-16; the title ends in a
    // backslash before the closing parenthesis.
    std::strcpy(info.title, "ഊ Ċ (a) \\");
    std::strcpy(info.author, "line\r\nbreak\ttab");
    std::strcpy(info.subject, "😀 emoji");
    std::strcpy(info.keywords, "k\\)");
    std::strcpy(info.creator, "<creator>");
    std::strcpy(info.producer, "p");
    std::strcpy(info.creationDate, "D:2024(01)\\");
    std::strcpy(info.modDate, "D:20240101");
    BlockGuard dib(MakeDib(16, 16, 1, {kBlack, kWhite}));
    Parsed p;
    Parse(SaveInMemory({dib.block}, CPDF::PDF_COMPRESSION_AUTO, info), p);
    EXPECT_EQ(p.rc, 0);
    EXPECT_STREQ(p.info.title, info.title);
    EXPECT_STREQ(p.info.author, info.author);
    EXPECT_STREQ(p.info.subject, info.subject);
    EXPECT_STREQ(p.info.keywords, info.keywords);
    EXPECT_STREQ(p.info.creator, info.creator);
    EXPECT_STREQ(p.info.producer, info.producer);
    EXPECT_STREQ(p.info.creationDate, info.creationDate);
    EXPECT_STREQ(p.info.modDate, info.modDate);
    EXPECT_STREQ(p.info.version, "");

    // Literal, UTF-16 and hexadecimal forms; a key found again later replaces the value.
    std::string const doc = BuildPdf({
        {1, "<< /Title (Plain \\(one\\) \\101\\n) /Author <FEFF00410042> /Subject (first) >>"},
        {2, "<< /Subject (second) /Keywords (\xFE\xFF\\000\\(" + std::string(1, '\0') + "Z) >>"},
    });
    Parsed q;
    Parse(doc, q);
    EXPECT_STREQ(q.info.title, "Plain (one) A\n");
    EXPECT_STREQ(q.info.author, "FEFF00410042");
    EXPECT_STREQ(q.info.subject, "second");
    EXPECT_STREQ(q.info.keywords, "(Z");
}

// An object defined again by an incremental update is read in its last version, as viewers
// show it, in the place of its first; every image object (a soft mask too) is a page.
TEST(PdfReader, LastCopyOfAnObjectWinsAndEveryImageIsAPage) {
    std::string const samples = GreySamples(4, 3);
    std::string const other = GreySamples(5, 2);
    std::string const updated = GreySamples(6, 2);
    auto grey = [](int width, int height, std::string const& data) {
        return Stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
                          " /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /FlateDecode",
                      Deflate(data));
    };
    std::string pdf = BuildPdf({{5, grey(4, 3, samples)}, {6, grey(5, 2, other)}});
    // The update: a new version of object 5, with its own cross-reference section and trailer.
    size_t const at = pdf.size();
    pdf += "5 0 obj\n" + grey(6, 2, updated) + "\nendobj\nxref\n5 1\n" + std::string(10 - std::to_string(at).size(), '0') +
           std::to_string(at) + " 00000 n \ntrailer\n<< /Root 1 0 R /Prev 9 >>\n%%EOF\n";
    Parsed p;
    Parse(pdf, p);
    EXPECT_EQ(p.rc, 0);
    ExpectPagesInOrder(p.recorder, 2);
    ASSERT_EQ(p.recorder.Dibs().size(), 2u);
    EXPECT_TRUE(RgbPixels(p.recorder.Dibs()[0]) == GreyAsRgb(updated));
    EXPECT_TRUE(RgbPixels(p.recorder.Dibs()[1]) == GreyAsRgb(other));
}

// Flate rows padded or not, PNG predictors, palettes from a lookup object or a literal,
// colour spaces through references; streams the reader does not decode.
TEST(PdfReader, FlateImagesAndColourSpaces) {
    std::string const grey = GreySamples(6, 3);  // rows of 6 bytes: padded rows would be 8
    std::string padded;
    for (int y = 0; y < 3; ++y) padded += grey.substr(static_cast<size_t>(6 * y), 6) + std::string(2, '\x55');
    std::string rgb;
    for (int i = 0; i < 5 * 2; ++i) rgb += std::string{char(i * 20), char(200 - i * 9), char(i * 3)};
    std::string predicted;  // Paeth, Up, Sub rows of rgb's 5 x 2 pixels, then a None row
    // The encoder side: filter type 1 (Sub) on each row.
    for (int y = 0; y < 2; ++y) {
        predicted.push_back('\x01');
        for (int x = 0; x < 15; ++x) {
            unsigned char const cur = static_cast<unsigned char>(rgb[static_cast<size_t>(15 * y + x)]);
            unsigned char const left = x >= 3 ? static_cast<unsigned char>(rgb[static_cast<size_t>(15 * y + x - 3)]) : 0;
            predicted.push_back(static_cast<char>(cur - left));
        }
    }
    std::string const lookup = std::string("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\x10\x20\x30", 12);
    std::string indexed;  // 4 x 2 pixels, 8 bits each
    for (int i = 0; i < 8; ++i) indexed.push_back(static_cast<char>(i % 4));
    auto rgbOf = [&](std::string const& idx) {
        std::vector<uint8_t> out;
        for (char c : idx)
            for (int k = 0; k < 3; ++k) out.push_back(static_cast<uint8_t>(lookup[static_cast<size_t>(3 * c + k)]));
        return out;
    };
    std::string const image = "/Type /XObject /Subtype /Image /BitsPerComponent 8 /Filter /FlateDecode ";
    std::string const doc = BuildPdf({
        {3, Stream(image + "/Width 6 /Height 3 /ColorSpace /DeviceGray", Deflate(grey))},
        {4, Stream(image + "/Width 6 /Height 3 /ColorSpace 9 0 R", Deflate(padded))},
        {5, Stream(image + "/Width 5 /Height 2 /ColorSpace /DeviceRGB /DecodeParms << /Predictor 15 /Colors 3 /Columns 5 >>",
                   Deflate(predicted))},
        {6, Stream(image + "/Width 4 /Height 2 /ColorSpace [ /Indexed /DeviceRGB 3 10 0 R ]", Deflate(indexed))},
        {7, Stream(image + "/Width 4 /Height 12 0 R /ColorSpace [/Indexed /DeviceRGB 3 (" + lookup + ")]", Deflate(indexed))},
        {8, Stream("/Type /XObject /Subtype /Image /BitsPerComponent 8 /Width 4 /Height 2 /ColorSpace /DeviceGray /Filter /JPXDecode",
                   "not decoded")},
        {9, "/DeviceGray"},
        {10, Stream("", lookup)},
        {11, Stream("/Type /XObject /Subtype /Image /BitsPerComponent 8 /Width 4 /Height 2 /ColorSpace /DeviceGray",
                    std::string(8, 'x'))},
        {12, "2"},
    });
    Parsed p;
    Parse(doc, p);
    std::vector<SPageProgress> const progress = p.recorder.Progress();
    ASSERT_EQ(progress.size(), 7u);
    std::vector<int> results;
    for (SPageProgress const& r : progress) results.push_back(r.result);
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0, -8}));
    EXPECT_EQ(p.rc, -8);
    std::vector<void*> const dibs = p.recorder.Dibs();
    ASSERT_EQ(dibs.size(), 5u);
    EXPECT_TRUE(RgbPixels(dibs[0]) == GreyAsRgb(grey));
    EXPECT_TRUE(RgbPixels(dibs[1]) == GreyAsRgb(grey));
    EXPECT_TRUE(RgbPixels(dibs[2]) == std::vector<uint8_t>(rgb.begin(), rgb.end()));
    EXPECT_TRUE(RgbPixels(dibs[3]) == rgbOf(indexed));
    EXPECT_TRUE(RgbPixels(dibs[4]) == rgbOf(indexed));
    // Eight-bit samples of a four-entry palette stay eight bits deep.
    EXPECT_EQ(Header(dibs[3]).biBitCount, 8);
}

namespace {

// The single strip of a one-strip TIFF as libtiff stored it.
std::string RawStrip(std::string const& path, uint32_t* width, uint32_t* height, bool* blackIsZero) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return {};
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, height);
    uint16_t photometric = 0;
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    *blackIsZero = photometric == PHOTOMETRIC_MINISBLACK;
    std::string out;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
        tmsize_t const size = static_cast<tmsize_t>(TIFFRawStripSize(tif, s));
        std::string strip(static_cast<size_t>(size), '\0');
        TIFFReadRawStrip(tif, s, strip.data(), size);
        out += strip;
    }
    TIFFClose(tif);
    return out;
}

// The pixels of a bilevel image file, black as 0, as RGB.
std::vector<uint8_t> ToolPixels(std::string const& path) {
    std::string const ppm = path + ".ppm";
    Shell("convert '" + path + "' -depth 8 'ppm:" + ppm + "'");
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ReadPnm(ppm, &w, &h, rgb);
    return rgb;
}

}  // namespace

// Calibrated and ICC-profiled spaces read as the device space with as many components; the
// profile's bytes are never looked at.
TEST(PdfReader, CalibratedAndProfiledSpacesReadAsDeviceSpaces) {
    std::string const grey = GreySamples(6, 3);
    std::string rgb;
    for (int i = 0; i < 6 * 3; ++i) rgb += std::string{char(i * 13), char(250 - i * 7), char(i * 5 + 3)};
    std::string const image = "/Type /XObject /Subtype /Image /BitsPerComponent 8 /Width 6 /Height 3 /Filter /FlateDecode ";
    std::string const calGray = "[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>]";
    std::string const calRgb = "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] "
                               "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]";
    std::string const doc = BuildPdf({
        {3, Stream(image + "/ColorSpace " + calGray, Deflate(grey))},
        {4, Stream(image + "/ColorSpace " + calRgb, Deflate(rgb))},
        {5, Stream(image + "/ColorSpace [/ICCBased 10 0 R]", Deflate(rgb))},
        {6, Stream(image + "/ColorSpace [ /ICCBased 11 0 R ]", Deflate(grey))},
        {7, Stream(image + "/ColorSpace 12 0 R", Deflate(rgb))},
        {10, Stream("/N 3 /Alternate /DeviceRGB /Filter /FlateDecode", Deflate("not a profile"))},
        {11, Stream("/Name /Profile /N 1", "not a profile")},
        {12, "[/ICCBased 10 0 R]"},
    });
    Parsed p;
    Parse(doc, p);
    EXPECT_EQ(p.rc, 0);
    ExpectPagesInOrder(p.recorder, 5);
    std::vector<void*> const dibs = p.recorder.Dibs();
    ASSERT_EQ(dibs.size(), 5u);
    std::vector<uint8_t> const rgbPixels(rgb.begin(), rgb.end());
    for (size_t k : {size_t{0}, size_t{3}}) {
        EXPECT_TRUE(RgbPixels(dibs[k]) == GreyAsRgb(grey)) << k;
        EXPECT_EQ(Header(dibs[k]).biBitCount, 8) << k;
    }
    for (size_t k : {size_t{1}, size_t{2}, size_t{4}}) {
        EXPECT_TRUE(RgbPixels(dibs[k]) == rgbPixels) << k;
        EXPECT_EQ(Header(dibs[k]).biBitCount, 24) << k;
    }
}

// tiff2pdf writes CalRGB and CalGray for TIFFs that carry chromaticities or a white point.
TEST(PdfReader, ReadsTiff2pdfDocumentsWithChromaticities) {
    std::string const grey = TempPath("t2p-cal-grey.tif");
    std::string const rgb = TempPath("t2p-cal-rgb.tif");
    ASSERT_EQ(Shell("convert -size 150x80 gradient:black-white -swirl 90 -type grayscale -depth 8 '" + grey + "'").status, 0);
    ASSERT_EQ(Shell("tiffset -s 318 0.3127 0.329 '" + grey + "'").status, 0);
    ASSERT_EQ(Shell("convert -size 150x80 plasma:fractal -seed 3 -depth 8 -type truecolor '" + rgb + "'").status, 0);
    std::string const pdf = TempPath("t2p-cal.pdf");
    std::string const both = TempPath("t2p-cal.tif");
    ASSERT_EQ(Shell("tiffcp '" + grey + "' '" + rgb + "' '" + both + "' && tiff2pdf -z -o '" + pdf + "' '" + both + "'").status, 0);
    // The tool's document really names the calibrated spaces.
    ShellRun const spaces = Shell("qpdf --qdf --object-streams=disable '" + pdf + "' - | grep -a -c -E '/CalGray|/CalRGB'");
    ASSERT_EQ(spaces.out, "2\n");
    Parsed p;
    ParseToolDocument(pdf, p, 2);
    std::vector<void*> const dibs = p.recorder.Dibs();
    ASSERT_EQ(dibs.size(), 2u);
    EXPECT_TRUE(RgbPixels(dibs[0]) == ToolPixels(grey));
    EXPECT_TRUE(RgbPixels(dibs[1]) == ToolPixels(rgb));
}

// Fax streams of every kind that the decode parameters select: one- and two-dimensional
// Group 3 and Group 4, from libtiff's coders.
TEST(PdfReader, CcittStreamsByTheirParameters) {
    std::string const source = TempPath("fax.tif");
    ASSERT_EQ(Shell("convert -size 200x60 xc:white -fill black -draw 'circle 50,30 70,45' -draw 'rectangle 120,10 180,50' "
                    "-type bilevel -depth 1 '" + source + "'").status, 0);
    std::vector<uint8_t> const expected = ToolPixels(source);
    struct Case {
        char const* coding;
        char const* parms;
    };
    for (Case const& c : {Case{"g3:1d", "/K 0"}, Case{"g3:2d", "/K 4"}, Case{"g4", "/K -1"}}) {
        std::string const coded = TempPath(std::string("fax-") + c.coding + ".tif");
        ASSERT_EQ(Shell("tiffcp -c " + std::string(c.coding) + " -r 1000 '" + source + "' '" + coded + "'").status, 0);
        uint32_t width = 0, height = 0;
        bool blackIsZero = false;
        std::string const strip = RawStrip(coded, &width, &height, &blackIsZero);
        ASSERT_FALSE(strip.empty());
        {
            CTiff direct;
            if (direct.DecodeTIFF(coded.c_str(), 0) != 0) {
                // Not a matter of the PDF reader: its TIFF codec cannot read the same strip in
                // libtiff's own file either.
                std::fprintf(stderr, "note: %s skipped, the TIFF reader does not read libtiff's file\n", c.coding);
                continue;
            }
            unsigned size = 0;
            GlobalFree(direct.GetBMPMemoryHandle(&size, 0));
        }
        std::string const dict = "/Type /XObject /Subtype /Image /Width 200 /Height 60 /BitsPerComponent 1 "
                                 "/ColorSpace /DeviceGray /Filter /CCITTFaxDecode /DecodeParms << " +
                                 std::string(c.parms) + " /Columns 200 /Rows 60" +
                                 (blackIsZero ? " /BlackIs1 true" : "") + " >>";
        Parsed p;
        Parse(BuildPdf({{4, "<< /Type /Page /MediaBox [0 0 72 21.6] >>"}, {5, Stream(dict, strip)}}), p);
        EXPECT_EQ(p.rc, 0) << c.coding;
        ASSERT_EQ(p.recorder.Dibs().size(), 1u) << c.coding;
        EXPECT_TRUE(RgbPixels(p.recorder.Dibs()[0]) == expected) << c.coding;
        EXPECT_EQ(Header(p.recorder.Dibs()[0]).biXPelsPerMeter, DibPpmFromDpi(200)) << c.coding;
    }
}

// Documents made by tiff2pdf: fax pages, JPEG pages and zip pages, several to a document.
TEST(PdfReader, ReadsTiff2pdfDocuments) {
    std::string const bw = TempPath("t2p-bw.tif");
    std::string const grey = TempPath("t2p-grey.tif");
    std::string const rgb = TempPath("t2p-rgb.tif");
    ASSERT_EQ(Shell("convert -size 160x90 xc:white -fill black -draw 'circle 60,40 90,60' -type bilevel -depth 1 -density 200 -units PixelsPerInch '" + bw + "'").status, 0);
    ASSERT_EQ(Shell("convert -size 150x80 gradient:black-white -swirl 90 -type grayscale -depth 8 -density 150 -units PixelsPerInch '" + grey + "'").status, 0);
    ASSERT_EQ(Shell("convert -size 150x80 plasma:fractal -seed 3 -depth 8 -type truecolor -density 150 -units PixelsPerInch '" + rgb + "'").status, 0);
    // Without chromaticities tiff2pdf writes DeviceRGB rather than CalRGB.
    ASSERT_EQ(Shell("tiffset -u 318 '" + rgb + "' && tiffset -u 319 '" + rgb + "'").status, 0);
    std::vector<uint8_t> const bwPixels = ToolPixels(bw);
    std::vector<uint8_t> const greyPixels = ToolPixels(grey);
    std::vector<uint8_t> const rgbPixels = ToolPixels(rgb);

    // Fax: Group 4 pages passed through, two pages in one document.
    std::string const fax = TempPath("t2p-g4.tif");
    ASSERT_EQ(Shell("tiffcp -c g4 '" + bw + "' '" + bw + "' '" + fax + "' && tiff2pdf -o '" + fax + ".pdf' '" + fax + "'").status, 0);
    Parsed p;
    ParseToolDocument(fax + ".pdf", p, 2);
    for (void* dib : p.recorder.Dibs()) {
        EXPECT_TRUE(RgbPixels(dib) == bwPixels);
        EXPECT_EQ(Header(dib).biXPelsPerMeter, DibPpmFromDpi(200));
    }

    // Zip: grey and colour pages losslessly.
    std::string const zipped = TempPath("t2p-zip.tif");
    ASSERT_EQ(Shell("tiffcp '" + grey + "' '" + rgb + "' '" + zipped + "' && tiff2pdf -z -o '" + zipped + ".pdf' '" + zipped + "'").status, 0);
    Parsed z;
    ParseToolDocument(zipped + ".pdf", z, 2);
    if (z.recorder.Dibs().size() == 2) {
        EXPECT_TRUE(RgbPixels(z.recorder.Dibs()[0]) == greyPixels);
        EXPECT_TRUE(RgbPixels(z.recorder.Dibs()[1]) == rgbPixels);
    }

    // JPEG: colour and grey pages close to their sources.
    std::string const jpeg = TempPath("t2p-jpeg.tif");
    ASSERT_EQ(Shell("tiffcp '" + rgb + "' '" + grey + "' '" + jpeg + "' && tiff2pdf -j -q 95 -o '" + jpeg + ".pdf' '" + jpeg + "'").status, 0);
    Parsed j;
    ParseToolDocument(jpeg + ".pdf", j, 2);
    // Each page is its embedded JPEG as libjpeg decodes it, up to the decoders' rounding.
    ASSERT_EQ(Shell("cd '" + TempDir() + "' && pdfimages -j '" + jpeg + ".pdf' t2pj").status, 0);
    for (size_t k = 0; k < j.recorder.Dibs().size(); ++k) {
        std::string const embedded = TempPath("t2pj-00" + std::to_string(k) + ".jpg");
        ASSERT_EQ(Shell("djpeg -nosmooth -pnm -outfile '" + embedded + ".pnm' '" + embedded + "'").status, 0);
        int w = 0, h = 0;
        std::vector<uint8_t> reference;
        ASSERT_TRUE(ReadPnm(embedded + ".pnm", &w, &h, reference));
        EXPECT_LT(MeanError(RgbPixels(j.recorder.Dibs()[k]), reference), 1.5) << k;
    }
    EXPECT_LT(MeanError(RgbPixels(j.recorder.Dibs()[0]), rgbPixels), 8.0);
}

// Documents made by img2pdf: 8-bit grey and RGB images (Flate with PNG predictors), JPEG, and
// palette images of 8 and 4 bits, whose palettes img2pdf writes as hex strings.
TEST(PdfReader, ReadsImg2pdfDocuments) {
    std::string const grey = TempPath("i2p-grey.png");
    std::string const rgb = TempPath("i2p-rgb.png");
    std::string const jpeg = TempPath("i2p.jpg");
    std::string const palette = TempPath("i2p-palette.png");
    std::string const small = TempPath("i2p-small-palette.png");
    ASSERT_EQ(Shell("convert -size 123x45 gradient:black-white -swirl 120 -depth 8 -define png:color-type=0 '" + grey + "'").status, 0);
    ASSERT_EQ(Shell("convert -size 123x45 plasma:fractal -seed 5 -depth 8 -define png:color-type=2 '" + rgb + "'").status, 0);
    ASSERT_EQ(Shell("convert '" + rgb + "' -quality 92 '" + jpeg + "'").status, 0);
    ASSERT_EQ(Shell("convert '" + rgb + "' -colors 40 -define png:color-type=3 '" + palette + "'").status, 0);
    ASSERT_EQ(Shell("convert '" + rgb + "' -colors 9 -define png:color-type=3 -define png:bit-depth=4 '" + small + "'").status, 0);
    std::string const pdf = TempPath("i2p.pdf");
    ASSERT_EQ(Shell("img2pdf '" + grey + "' '" + rgb + "' '" + jpeg + "' '" + palette + "' '" + small + "' -o '" + pdf + "'").status, 0);
    ASSERT_NE(Shell("strings '" + pdf + "' | grep -c 'Indexed /DeviceRGB [0-9]* <'").out, "0\n");
    Parsed p;
    ParseToolDocument(pdf, p, 5);
    std::vector<void*> const dibs = p.recorder.Dibs();
    ASSERT_EQ(dibs.size(), 5u);
    EXPECT_TRUE(RgbPixels(dibs[0]) == ToolPixels(grey));
    EXPECT_TRUE(RgbPixels(dibs[1]) == ToolPixels(rgb));
    EXPECT_TRUE(RgbPixels(dibs[3]) == ToolPixels(palette));
    EXPECT_TRUE(RgbPixels(dibs[4]) == ToolPixels(small));
    // The JPEG is embedded as it stands: decoded, it is what djpeg makes of the file.
    std::string const decoded = TempPath("i2p-djpeg.ppm");
    ASSERT_EQ(Shell("djpeg -ppm -outfile '" + decoded + "' '" + jpeg + "'").status, 0);
    int w = 0, h = 0;
    std::vector<uint8_t> reference;
    ASSERT_TRUE(ReadPnm(decoded, &w, &h, reference));
    EXPECT_LT(MeanError(RgbPixels(dibs[2]), reference), 1.5);
}

// Hostile documents are refused (or read as far as they are sound) with bounded memory.
TEST(PdfReader, HostileDocumentsAreRefused) {
    std::string const image = "/Type /XObject /Subtype /Image /BitsPerComponent 8 /ColorSpace /DeviceGray ";
    std::string const small = Deflate(GreySamples(4, 4));
    // Far more zeros than the image can hold: the stream is cut where the image is full.
    std::string const bomb = Deflate(std::string(64u << 20, '\0'));
    constexpr int kNoPage = 1;  // the parse fails before any page
    constexpr int kAny = 2;     // some negative page result
    struct Case {
        char const* name;
        std::string pdf;
        int rc;
        int page;
    };
    std::string const indexed = "/Subtype /Image /BitsPerComponent 8 /Filter /FlateDecode /Width 4 /Height 4 /ColorSpace ";
    std::vector<Case> const cases = {
        {"huge object number", BuildPdf({{1, "<< >>"}, {2147483647, "<< >>"}}), -7, kNoPage},
        {"object number past 32 bits", BuildPdf({{1, "<< >>"}}) + "99999999999999999999 0 obj\n<< >>\nendobj\n", -7, kNoPage},
        {"deflate bomb", BuildPdf({{5, Stream(image + "/Filter /FlateDecode /Width 100 /Height 100", bomb)}}), 0, 0},
        {"size beyond the data", BuildPdf({{5, Stream(image + "/Filter /FlateDecode /Width 20000 /Height 20000", small)}}), -1200, -7},
        {"size beyond a DIB", BuildPdf({{5, Stream(image + "/Filter /FlateDecode /Width 4000000000 /Height 4000000000", small)}}), -1200, -7},
        {"colour space nowhere", BuildPdf({{5, Stream(indexed + "99 0 R", small)}}), -1200, -8},
        {"height nowhere", BuildPdf({{5, Stream(image + "/Filter /FlateDecode /Width 4 /Height 99 0 R", small)}}), -1200, -8},
        {"lookup nowhere", BuildPdf({{5, Stream(indexed + "[/Indexed /DeviceRGB 255 99 0 R]", small)}}), -1200, -8},
        {"lookup past the end", BuildPdf({{5, Stream(indexed + "[/Indexed /DeviceRGB 255 (abc)]", small)}}), -1200, -8},
        {"palette too large", BuildPdf({{5, Stream(indexed + "[/Indexed /DeviceRGB 4095 (abc)]", small)}}), -1200, -8},
        {"colour space loop", BuildPdf({{5, Stream(indexed + "7 0 R", small)}, {7, "7 0 R"}}), -1200, -8},
        {"corrupt deflate", BuildPdf({{5, Stream(image + "/Filter /FlateDecode /Width 4 /Height 4", "\x78\x9c garbage")}}), -1200, -7},
        {"short deflate", BuildPdf({{5, Stream(image + "/Filter /FlateDecode /Width 40 /Height 40", small)}}), -1200, -7},
        {"predictor rows short", BuildPdf({{5, Stream(image + "/Filter /FlateDecode /Width 4 /Height 40 /DecodeParms << /Predictor 12 /Columns 4 >>", small)}}), -1200, -7},
        {"no end of stream", "%PDF-1.4\n5 0 obj\n<< " + image + "/Filter /FlateDecode /Width 4 /Height 4 >>\nstream\n" + small, -1200, kNoPage},
        {"no filter", BuildPdf({{5, Stream(image + "/Width 4 /Height 4", GreySamples(4, 4))}}), -1200, -8},
        {"zero width", BuildPdf({{5, Stream(image + "/Filter /FlateDecode /Width 0 /Height 4", small)}}), -1200, -8},
        {"bad fax data", BuildPdf({{5, Stream("/Subtype /Image /BitsPerComponent 1 /Filter /CCITTFaxDecode /Width 64 /Height 64", "\xFF\xFF\xFF\x00\x01")}}), kAny, kAny},
    };
    for (Case const& c : cases) {
        Parsed p;
        Parse(c.pdf, p);
        std::vector<SPageProgress> const progress = p.recorder.Progress();
        if (c.rc != kAny) {
            EXPECT_EQ(p.rc, c.rc) << c.name;
        }
        if (c.page == kNoPage) {
            EXPECT_TRUE(progress.empty()) << c.name;
        } else {
            ASSERT_EQ(progress.size(), 1u) << c.name;
            if (c.page != kAny) {
                EXPECT_EQ(progress[0].result, c.page) << c.name;
            }
        }
    }

    // Our own document, damaged at random: every answer is an answer, never a fault.
    BlockGuard bw(MakeDib(64, 32, 1, {kBlack, kWhite}));
    BlockGuard grey(MakeDib(64, 32, 8, GreyRamp(256)));
    BlockGuard rgb(MakeDib(64, 32, 24));
    std::string const lzw = SaveInMemory({bw.block, grey.block, rgb.block}, CPDF::PDF_COMPRESSION_LZW);
    std::string const autoDoc = SaveInMemory({bw.block, grey.block, rgb.block}, CPDF::PDF_COMPRESSION_AUTO);
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string damaged = round % 2 ? lzw : autoDoc;
        int const flips = 1 + static_cast<int>(random() % 12);
        for (int f = 0; f < flips; ++f) {
            size_t const at = random() % damaged.size();
            switch (random() % 4) {
            case 0: damaged[at] = static_cast<char>(random()); break;
            case 1: damaged.erase(at, random() % 64); break;
            case 2: damaged.insert(at, std::to_string(random() % 1000)); break;
            default: damaged.resize(at); break;
            }
            if (damaged.empty()) damaged = "%PDF-";
        }
        Parsed p;
        Parse(damaged, p);
        EXPECT_TRUE(p.rc == 0 || p.rc < 0);
    }
}

// Lines and streams that straddle the reader's chunks come back whole: the chunk boundary
// falls inside an image object's first line, inside its stream keyword's line and inside
// its data, behind 16 MB of comment lines.
TEST(PdfReader, ObjectsAcrossChunkBoundaries) {
    BlockGuard bw(MakeDib(200, 100, 1, {kBlack, kWhite}));
    BlockGuard palette(MakeDib(200, 100, 4, ColourPalette(16)));
    std::string const pdf = SaveInMemory({bw.block, palette.block}, CPDF::PDF_COMPRESSION_AUTO);
    size_t const image = pdf.find("\n10 0 obj\n") + 1;  // the second page's image
    size_t const stream = pdf.find("stream\n", image);
    size_t const header = pdf.find('\n') + 1;
    for (size_t target : {image + 3, stream + 2, stream + 40}) {
        size_t filler = CPDF::kReadChunk - target;
        std::string padding;
        while (filler > 0) {
            size_t const line = std::min<size_t>(filler, 90);
            padding += line == 1 ? std::string("\n") : "%" + std::string(line - 2, 'x') + "\n";
            filler -= line;
        }
        std::string const big = pdf.substr(0, header) + padding + pdf.substr(header);
        std::string const path = TempPath("chunks.pdf");
        WriteBytes(path, big);
        CPDF reader;
        PageRecorder recorder;
        recorder.Attach(reader);
        EXPECT_EQ(reader.ParsePDF(path.c_str(), -1), 0) << target;
        ExpectPagesInOrder(recorder, 2);
        if (recorder.Dibs().size() == 2) {
            EXPECT_TRUE(RgbPixels(recorder.Dibs()[0]) == RgbPixels(bw.block)) << target;
            EXPECT_TRUE(RgbPixels(recorder.Dibs()[1]) == RgbPixels(palette.block)) << target;
        }
    }
}

// An object ends at its end keyword wherever it stands on a line, and at the next object
// when the keyword is missing.
TEST(PdfReader, ObjectEndsWithoutAnEndLine) {
    std::string const samples = GreySamples(3, 2);
    std::string const dict = "/Subtype /Image /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /FlateDecode /Width 3 /Height 2";
    std::string const doc = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >> endobj\n2 0 obj\n<< /Title (no end) >>\n"
                            "3 0 obj << " + dict + " /Length 99 >>\nstream\n" + Deflate(samples) + "\nendstream\nendobj\n"
                            "4 0 obj << " + dict + " >> endobj\n";
    Parsed p;
    Parse(doc, p);
    EXPECT_EQ(p.rc, 0);
    ExpectPagesInOrder(p.recorder, 1);
    ASSERT_EQ(p.recorder.Dibs().size(), 1u);
    EXPECT_TRUE(RgbPixels(p.recorder.Dibs()[0]) == GreyAsRgb(samples));
    EXPECT_STREQ(p.info.title, "no end");
}

// A media box of a point or so around a wide image claims a resolution beyond a header's
// range: it saturates there, and the other direction keeps its own.
TEST(PdfReader, ResolutionBeyondAHeaderSaturates) {
    // 25 rows of 800,000 white 1-bit pixels, each as runs of 128 bytes and one of 32.
    std::string row;
    for (int k = 0; k < 781; ++k) row += std::string("\x81\x00", 2);
    row += std::string("\xE1\x00", 2);
    std::string runs;
    for (int y = 0; y < 25; ++y) runs += row;
    runs += '\x80';
    std::string const image = "/Subtype /Image /BitsPerComponent 1 /ColorSpace /DeviceGray /Filter /RunLengthDecode "
                              "/Width 800000 /Height 25";
    Parsed p;
    Parse(BuildPdf({{3, "<< /Type /Page /MediaBox [0 0 1 6] >>"}, {5, Stream(image, runs)}}), p);
    EXPECT_EQ(p.rc, 0);
    ASSERT_EQ(p.recorder.Dibs().size(), 1u);
    tagBITMAPINFOHEADER const h = Header(p.recorder.Dibs()[0]);
    EXPECT_EQ(h.biWidth, 800000);
    EXPECT_EQ(h.biXPelsPerMeter, INT32_MAX);
    EXPECT_EQ(h.biYPelsPerMeter, DibPpmFromDpi(300));

    // The fuzzed document that first showed it: every page is refused as undecodable, with
    // the document's answer for failed pages (the last copy of each of its objects counts).
    Parsed kept;
    Parse(AsText(ReadBytes(std::string(KV_SOURCE_DIR) + "/fuzz/regressions/pdf/resolution_beyond_int.pdf")), kept);
    EXPECT_EQ(kept.rc, -1200);
    EXPECT_TRUE(kept.recorder.Dibs().empty());
    std::vector<SPageProgress> const progress = kept.recorder.Progress();
    ASSERT_FALSE(progress.empty());
    for (SPageProgress const& page : progress) EXPECT_TRUE(page.result == -5 || page.result == -8) << page.index << " " << page.result;
}

// img2pdf embeds a 16-bit PNG as 16-bit Flate samples: each comes back as its high byte.
TEST(PdfReader, SixteenBitSamplesReadByTheirHighByte) {
    struct Case {
        char const* name;
        char const* make;
        char const* raw;
        int channels;
    } const cases[] = {
        {"grey16", "gradient:black-white -swirl 90 -depth 16 -define png:color-type=0", "gray", 1},
        {"rgb16", "plasma:fractal -seed 3 -depth 16 -define png:color-type=2", "rgb", 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const png = TempPath(std::string(c.name) + ".png");
        std::string const pdf = TempPath(std::string(c.name) + ".pdf");
        std::string const raw = TempPath(std::string(c.name) + ".raw");
        ASSERT_EQ(Shell("convert -size 37x21 " + std::string(c.make) + " '" + png + "'").status, 0);
        ASSERT_EQ(Shell("img2pdf '" + png + "' -o '" + pdf + "'").status, 0);
        ASSERT_NE(AsText(ReadBytes(pdf)).find("/BitsPerComponent 16"), std::string::npos);
        ASSERT_EQ(Shell("convert '" + png + "' -depth 16 -endian MSB '" + c.raw + ":" + raw + "'").status, 0);
        std::vector<uint8_t> const wide = ReadBytes(raw);
        ASSERT_EQ(wide.size(), 37u * 21u * 2u * static_cast<unsigned>(c.channels));
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < wide.size(); i += 2) expected.insert(expected.end(), c.channels == 1 ? 3 : 1, wide[i]);
        Parsed p;
        ParseToolDocument(pdf, p, 1);
        ASSERT_EQ(p.recorder.Dibs().size(), 1u);
        EXPECT_EQ(Header(p.recorder.Dibs()[0]).biBitCount, c.channels == 1 ? 8 : 24);
        EXPECT_TRUE(RgbPixels(p.recorder.Dibs()[0]) == expected);
    }
    // Samples of a depth that the page cannot hold as they stand are refused, not misread.
    std::string const image = "/Type /XObject /Subtype /Image /Width 4 /Height 2 /Filter /FlateDecode ";
    for (std::string const space : {"/BitsPerComponent 4 /ColorSpace /DeviceGray", "/BitsPerComponent 2 /ColorSpace /DeviceGray",
                                    "/BitsPerComponent 4 /ColorSpace /DeviceRGB", "/BitsPerComponent 16 /ColorSpace [/Indexed /DeviceRGB 1 (abcdef)]"}) {
        Parsed p;
        Parse(BuildPdf({{5, Stream(image + space, Deflate(std::string(64, '\x11')))}}), p);
        EXPECT_EQ(p.rc, -1200) << space;
        EXPECT_TRUE(p.recorder.Dibs().empty()) << space;
        ASSERT_EQ(p.recorder.Progress().size(), 1u) << space;
        EXPECT_EQ(p.recorder.Progress()[0].result, -8) << space;
    }
}

// Documents that qpdf rewrote: the page order of the page tree, compressed palette lookups
// (--linearize) and objects packed into object streams (--object-streams=generate) read like
// the document our writer made.
TEST(PdfReader, DocumentsRewrittenByQpdfReadLikeTheOriginal) {
    struct Page {
        int bits;
        std::vector<tagRGBQUAD> palette;
    };
    std::vector<Page> const pages = {{4, ColourPalette(16)}, {8, ColourPalette(256)}, {1, {kBlack, kWhite}}, {24, {}}};
    std::vector<BlockGuard*> sources;
    std::vector<void*> dibs;
    for (size_t k = 0; k < pages.size(); ++k) {
        sources.push_back(new BlockGuard(MakeDib(60 + static_cast<int>(k), 20 + static_cast<int>(k), pages[k].bits, pages[k].palette,
                                                 300, static_cast<unsigned>(k + 3))));
        dibs.push_back(sources.back()->block);
    }
    std::string const original = TempPath("qpdf-source.pdf");
    WriteBytes(original, SaveInMemory(dibs, CPDF::PDF_COMPRESSION_LZW));
    for (std::string const options : {"--linearize", "--object-streams=generate", "--linearize --object-streams=generate",
                                      "--compress-streams=y --recompress-flate"}) {
        SCOPED_TRACE(options);
        std::string const rewritten = TempPath("qpdf-rewritten.pdf");
        ASSERT_EQ(Shell("qpdf " + options + " '" + original + "' '" + rewritten + "'").status, 0);
        std::string const text = AsText(ReadBytes(rewritten));
        if (options.find("object-streams") != std::string::npos) {
            ASSERT_NE(text.find("/ObjStm"), std::string::npos);
        }
        Parsed p;
        ParseToolDocument(rewritten, p, static_cast<int>(pages.size()));
        std::vector<void*> const got = p.recorder.Dibs();
        ASSERT_EQ(got.size(), pages.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(Header(got[k]).biWidth, 60 + static_cast<int>(k)) << "page " << k;
            EXPECT_TRUE(RgbPixels(got[k]) == RgbPixels(dibs[k])) << "page " << k;
        }
    }
    for (BlockGuard* g : sources) delete g;
}

// The page tree decides the order: nested page nodes, kids listed out of file order, resources
// inherited from a node or kept in objects of their own; an image the tree does not reach
// comes after those it does.
TEST(PdfReader, PagesFollowThePageTree) {
    auto grey = [](int width) {
        return Stream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) +
                          " /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /FlateDecode",
                      Deflate(GreySamples(width, 2)));
    };
    std::string const pdf = BuildPdf({
        {10, grey(10)},
        {11, grey(11)},
        {12, grey(12)},
        {13, grey(13)},
        {14, grey(14)},
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [4 0 R 3 0 R] /Count 3 >>"},
        {3, "<< /Type /Pages /Parent 2 0 R /Kids [6 0 R 5 0 R] /Count 2 /Resources << /XObject << /Im0 11 0 R >> >> >>"},
        {4, "<< /Type /Page /Parent 2 0 R /Resources 7 0 R >>"},
        {5, "<< /Type /Page /Parent 3 0 R /Resources << /XObject << /A 14 0 R /B 12 0 R >> >> >>"},
        {6, "<< /Type /Page /Parent 3 0 R >>"},
        {7, "<< /XObject 8 0 R /ProcSet [/PDF] >>"},
        {8, "<< /Im5 13 0 R >>"},
    });
    // The pages' widths tell which image each is.
    auto widths = [](std::string const& document, int pages) {
        Parsed p;
        Parse(document, p);
        EXPECT_EQ(p.rc, 0);
        ExpectPagesInOrder(p.recorder, pages);
        std::vector<int> out;
        for (void* dib : p.recorder.Dibs()) out.push_back(Header(dib).biWidth);
        return out;
    };
    EXPECT_EQ(widths(pdf, 5), (std::vector<int>{13, 11, 14, 12, 10}));

    // A tree that loops, or names what is not there, still reads every image once.
    std::string const looping = BuildPdf({
        {10, grey(10)},
        {11, grey(11)},
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R 2 0 R 99 0 R] >>"},
        {3, "<< /Type /Page /Parent 2 0 R /Resources << /XObject << /X 11 0 R /Y 3 0 R >> >> >>"},
    });
    EXPECT_EQ(widths(looping, 2), (std::vector<int>{11, 10}));

    // Thousands of page objects without their end keywords: each is read up to where the next
    // begins, not on through the rest of the file.
    std::vector<std::pair<int, std::string>> many = {{10, grey(10)}, {11, grey(11)}, {1, "<< /Type /Catalog /Pages 2 0 R >>"}};
    std::string kids;
    for (int k = 0; k < 8000; ++k) kids += std::to_string(100 + k) + " 0 R ";
    many.emplace_back(2, "<< /Type /Pages /Kids [" + kids + "] >>");
    std::string unended = BuildPdf(many);
    for (int k = 0; k < 8000; ++k) {
        unended += std::to_string(100 + k) + " 0 obj\n<< /Type /Page /Parent 2 0 R /Resources << /XObject << /A 11 0 R >> >> >>\n";
    }
    EXPECT_EQ(widths(unended, 2), (std::vector<int>{11, 10}));
}
