// The strip coders on their own: the byte-exact examples, equality with libtiff's coders on
// the same rows, and decoders that stay inside their output on damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TIFFLib/FaxCodes.h"
#include "TIFFLib/TIFFFax.h"
#include "TIFFLib/TIFFLzw.h"
#include "TIFFLib/TIFFPackBits.h"
#include "TiffTestSupport.h"

using namespace tifftest;

namespace {

std::vector<uint8_t> Chunks(CTiff& owner) {
    std::vector<uint8_t> out(owner.ChunkBytes());
    owner.CopyChunks(out.data());
    owner.ReleaseMemBlock();
    return out;
}

SImgHeader Page(int width, int bits, int compression) {
    SImgHeader page{};
    page.width = width;
    page.bitsPerPixel = static_cast<uint16_t>(bits);
    page.compression = static_cast<uint32_t>(compression);
    return page;
}

std::vector<uint8_t> EncodeLzw(std::vector<uint8_t> const& data, unsigned rowBytes) {
    CTiff owner;
    CTIFFLzw lzw;
    EXPECT_EQ(0, lzw.InitLZWEncode(Page(0, 8, 5), rowBytes, &owner));
    for (size_t at = 0; at < data.size(); at += rowBytes) EXPECT_EQ(0, lzw.LZWEncode(const_cast<uint8_t*>(data.data()) + at));
    EXPECT_EQ(0, lzw.LZWPostEncode());
    return Chunks(owner);
}

std::vector<uint8_t> EncodePackBits(std::vector<uint8_t> const& data, unsigned rowBytes) {
    CTiff owner;
    CTIFFPackBits coder(&owner);
    EXPECT_EQ(0, coder.InitPackBits(Page(0, 8, 32773), rowBytes));
    for (size_t at = 0; at < data.size(); at += rowBytes) EXPECT_EQ(0, coder.PackBitsEncode(const_cast<uint8_t*>(data.data()) + at));
    EXPECT_EQ(0, coder.PackBitsPostEncode());
    return Chunks(owner);
}

std::vector<uint8_t> EncodeFax(std::vector<uint8_t> const& rows, int width, int compression) {
    unsigned const rowBytes = static_cast<unsigned>((width + 7) / 8);
    CTiff owner;
    CTIFFFax fax(&owner);
    SImgHeader const page = Page(width, 1, compression);
    int rc = compression == 2 ? fax.InitRLE(page, rowBytes) : compression == 3 ? fax.InitFax3(page, rowBytes) : fax.InitFax4(page, rowBytes);
    EXPECT_EQ(0, rc);
    for (size_t at = 0; at < rows.size(); at += rowBytes) {
        auto* row = const_cast<uint8_t*>(rows.data()) + at;
        rc = compression == 2 ? fax.RLEEncode(row) : compression == 3 ? fax.Fax3Encode(row) : fax.Fax4Encode(row);
        EXPECT_EQ(0, rc);
    }
    rc = compression == 2 ? fax.RLEPostEncode() : compression == 3 ? fax.Fax3PostEncode() : fax.Fax4PostEncode();
    EXPECT_EQ(0, rc);
    return Chunks(owner);
}

int DecodeFax(std::vector<uint8_t> strip, int width, int compression, std::vector<uint8_t>& out, int fillOrder = 1) {
    unsigned const rowBytes = static_cast<unsigned>((width + 7) / 8);
    CTIFFFax fax(nullptr);
    SImgHeader const page = Page(width, 1, compression);
    int const rc = fax.InitFax3Decode(page, strip.data(), static_cast<unsigned>(strip.size()), rowBytes, fillOrder);
    if (rc) return rc;
    return fax.Decode(out.data(), static_cast<unsigned>(out.size()));
}

// Bits written first bit first, for streams made by hand.
struct Bits {
    std::vector<uint8_t> bytes;
    int used = 8;
    void Put(unsigned code, unsigned length) {
        for (int i = static_cast<int>(length) - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            if ((code >> i) & 1u) bytes.back() |= static_cast<uint8_t>(0x80 >> used);
            ++used;
        }
    }
    void Put(FaxCode const& c) { Put(c.code, c.length); }
    void Align() { used = 8; }
};

std::vector<uint8_t> Hex(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Rows of a bi-level test picture: noise, blocks and slanted lines.
std::vector<uint8_t> FaxPicture(int width, int height, int kind) {
    int const rowBytes = (width + 7) / 8;
    std::vector<uint8_t> img(static_cast<size_t>(rowBytes) * height);
    std::mt19937 rng(7 + kind);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            bool const black = kind == 0 ? rng() % 5 == 0 : kind == 1 ? ((x / 13) + (y / 9)) % 3 == 0 : (x - 3 * y + 100000) % 97 < 4;
            if (black) img[static_cast<size_t>(y) * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
    }
    return img;
}

}  // namespace

TEST(TiffLzw, SingleZeroByteIsClearCodeZeroAndEnd) {
    EXPECT_EQ(Hex({0x80, 0x00, 0x20, 0x20}), EncodeLzw({0}, 1));
}

TEST(TiffPackBits, RunLiteralAndMergeCases) {
    struct Case {
        std::vector<uint8_t> row;
        std::vector<uint8_t> coded;
    } const cases[] = {
        {{'A', 'B', 'B', 'C'}, {0x03, 'A', 'B', 'B', 'C'}},         // a two-byte repeat folds into the literal
        {{'A', 'A', 'A', 'A'}, {0xFD, 'A'}},                        // run
        {{'A', 'B', 'C'}, {0x02, 'A', 'B', 'C'}},                   // literal
        {{'A', 'B', 'B', 'B', 'C'}, {0x00, 'A', 0xFE, 'B', 0x00, 'C'}},  // a repeat of three stays
        {std::vector<uint8_t>(129, 'A'), {0x81, 'A', 0x00, 'A'}},  // 128, then a single byte
        {std::vector<uint8_t>(200, 'A'), {0x81, 'A', 0xB9, 'A'}},  // 128, then 72
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.coded, EncodePackBits(c.row, static_cast<unsigned>(c.row.size())));
        std::vector<uint8_t> back(c.row.size());
        CTIFFPackBits decoder(nullptr);
        std::vector<uint8_t> coded = c.coded;
        ASSERT_EQ(0, decoder.InitPackBitsDecode(Page(0, 8, 32773), coded.data(), static_cast<unsigned>(coded.size()), 0));
        EXPECT_EQ(0, decoder.PackBitsDecode(back.data(), static_cast<unsigned>(back.size())));
        EXPECT_EQ(c.row, back);
    }
}

TEST(TiffPackBits, ShortDataKeepsWhatWasDecoded) {
    std::vector<uint8_t> coded = {0x02, 'A', 'B'};  // a literal of 3 with one byte missing
    std::vector<uint8_t> out(4, 0xEE);
    CTIFFPackBits decoder(nullptr);
    ASSERT_EQ(0, decoder.InitPackBitsDecode(Page(0, 8, 32773), coded.data(), 3, 0));
    EXPECT_EQ(-10, decoder.PackBitsDecode(out.data(), 4));
    EXPECT_EQ(Hex({'A', 'B', 0xEE, 0xEE}), out);
}

// A strip that ends early leaves nothing but what it decoded: the bytes after it stay 0.
TEST(TiffCoders, EarlyEndLeavesTheRestZero) {
    std::vector<uint8_t> packed = {0x00, 'A'};
    packed.insert(packed.end(), 20, 0x80);  // no-op headers up to the end of the data
    std::vector<uint8_t> out(64, 0);
    CTIFFPackBits decoder(nullptr);
    ASSERT_EQ(0, decoder.InitPackBitsDecode(Page(0, 8, 32773), packed.data(), static_cast<unsigned>(packed.size()), 0));
    EXPECT_EQ(-10, decoder.PackBitsDecode(out.data(), 64));
    std::vector<uint8_t> want(64, 0);
    want[0] = 'A';
    EXPECT_EQ(want, out);

    std::vector<uint8_t> rows(6000);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(1 + (i * 7 / 3 + i / 50) % 200);
    std::vector<uint8_t> coded = EncodeLzw(rows, static_cast<unsigned>(rows.size()));
    coded.resize(coded.size() / 2);
    std::vector<uint8_t> back(rows.size(), 0);
    CTIFFLzw lzw;
    ASSERT_EQ(0, lzw.InitLZWDecode(Page(0, 8, 5), coded.data(), static_cast<unsigned>(coded.size()), 0));
    EXPECT_EQ(-10, lzw.LZWDecode(back.data(), static_cast<unsigned>(back.size())));
    size_t same = 0;
    while (same < rows.size() && back[same] == rows[same]) ++same;
    EXPECT_GT(same, 0u);
    EXPECT_TRUE(std::all_of(back.begin() + static_cast<long>(same), back.end(), [](uint8_t v) { return v == 0; }));
}

// Our strips equal libtiff's for the same rows, and each side's strip decodes in ours.
TEST(TiffCoders, StripsEqualLibtiffs) {
    std::mt19937 rng(3);
    int const width = 2480, height = 160;
    // Noise, stripes, a product pattern, flat paper with rare specks (strings of hundreds of
    // bytes) and paper of a colour page (a three-byte period, strings that overlap their copy).
    for (int kind = 0; kind < 5; ++kind) {
        std::vector<uint8_t> rows(static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                uint8_t v;
                switch (kind) {
                case 0: v = static_cast<uint8_t>(rng()); break;
                case 1: v = static_cast<uint8_t>(((x / 7 + y / 5) & 1) * 200); break;
                case 2: v = static_cast<uint8_t>((x * y) >> 6); break;
                case 3: v = static_cast<uint8_t>(rng() % 97 == 0 ? rng() : 243); break;
                default: v = static_cast<uint8_t>(rng() % 61 == 0 ? rng() : 230 + 9 * (x % 3)); break;
                }
                rows[static_cast<size_t>(y) * width + x] = v;
            }
        }
        for (int compression : {5, 32773}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " compression " << compression);
            std::vector<uint8_t> ours = compression == 5 ? EncodeLzw(rows, width) : EncodePackBits(rows, width);
            EXPECT_EQ(LibtiffStrip(rows, width, height, 8, 1, compression), ours);
            std::vector<uint8_t> back(rows.size());
            int rc;
            if (compression == 5) {
                CTIFFLzw lzw;
                ASSERT_EQ(0, lzw.InitLZWDecode(Page(width, 8, 5), ours.data(), static_cast<unsigned>(ours.size()), width));
                rc = lzw.LZWDecode(back.data(), static_cast<unsigned>(back.size()));
            } else {
                CTIFFPackBits pb(nullptr);
                ASSERT_EQ(0, pb.InitPackBitsDecode(Page(width, 8, 32773), ours.data(), static_cast<unsigned>(ours.size()), width));
                rc = pb.PackBitsDecode(back.data(), static_cast<unsigned>(back.size()));
            }
            EXPECT_EQ(0, rc);
            EXPECT_EQ(rows, back);
        }
    }
}

TEST(TiffFax, StripsEqualLibtiffsAndDecodeBack) {
    int const width = 1728, height = 120;
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<uint8_t> const rows = FaxPicture(width, height, kind);
        for (int compression : {2, 3, 4}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " compression " << compression);
            std::vector<uint8_t> const ours = EncodeFax(rows, width, compression);
            EXPECT_EQ(LibtiffStrip(rows, width, height, 1, 1, compression), ours);
            std::vector<uint8_t> back(rows.size());
            EXPECT_EQ(0, DecodeFax(ours, width, compression, back));
            EXPECT_EQ(rows, back);
        }
    }
}

TEST(TiffFax, AllWhiteRowInEachCoding) {
    std::vector<uint8_t> const white(1728 / 8, 0);
    // make-up 1728 (010011011), terminating 0 (00110101), then byte alignment
    EXPECT_EQ(Hex({0x4D, 0x9A, 0x80}), EncodeFax(white, 1728, 2));
    // the same after the end-of-line code 000000000001
    EXPECT_EQ(Hex({0x00, 0x14, 0xD9, 0xA8}), EncodeFax(white, 1728, 3));
    // V0 against the all-white reference, then two end-of-line codes
    EXPECT_EQ(Hex({0x80, 0x08, 0x00, 0x80}), EncodeFax(white, 1728, 4));
}

TEST(TiffFax, RowStartingBlackAndLongRuns) {
    // a row that starts black begins with the white code of length 0
    std::vector<uint8_t> row = {0xFF};
    Bits expect;
    expect.Put(TIFFFaxWhiteCodes[0]);
    expect.Put(TIFFFaxBlackCodes[8]);
    expect.Align();
    EXPECT_EQ(expect.bytes, EncodeFax(row, 8, 2));

    // a white run of 3,000: 2,560 extended make-up, make-up 384, terminating 56
    std::vector<uint8_t> wide(3000 / 8, 0);
    Bits runs;
    runs.Put(TIFFFaxWhiteCodes[FaxMakeUpIndex(2560)]);
    runs.Put(TIFFFaxWhiteCodes[FaxMakeUpIndex(384)]);
    runs.Put(TIFFFaxWhiteCodes[56]);
    runs.Align();
    EXPECT_EQ(runs.bytes, EncodeFax(wide, 3000, 2));
}

TEST(TiffFax, FillOrderTwoReadsReversedBytes) {
    std::vector<uint8_t> const rows = FaxPicture(640, 40, 1);
    for (int compression : {2, 3, 4}) {
        std::vector<uint8_t> strip = EncodeFax(rows, 640, compression);
        for (uint8_t& b : strip) {
            uint8_t r = 0;
            for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
            b = r;
        }
        std::vector<uint8_t> back(rows.size());
        EXPECT_EQ(0, DecodeFax(strip, 640, compression, back, 2));
        EXPECT_EQ(rows, back);
    }
}

TEST(TiffFax, CutStripCompletesTheRowInWhite) {
    std::vector<uint8_t> const rows = FaxPicture(1728, 30, 0);
    std::vector<uint8_t> strip = EncodeFax(rows, 1728, 3);
    strip.resize(strip.size() / 2);
    std::vector<uint8_t> back(rows.size(), 0xAA);
    EXPECT_EQ(-10, DecodeFax(strip, 1728, 3, back));
    // rows before the cut are whole; the cut row is white past its last run
    size_t whole = 0;
    while (whole < 30 && std::equal(rows.begin() + whole * 216, rows.begin() + (whole + 1) * 216, back.begin() + whole * 216)) ++whole;
    EXPECT_GT(whole, 5u);
    EXPECT_LT(whole, 30u);
}

TEST(TiffFax, RunsPastTheWidthAreCutAndTheNextRowDecodes) {
    // modified Huffman, width 8: a white run of 10 (cut at 8), then white 3 and black 5
    Bits b;
    b.Put(TIFFFaxWhiteCodes[10]);
    b.Align();
    b.Put(TIFFFaxWhiteCodes[3]);
    b.Put(TIFFFaxBlackCodes[5]);
    b.Align();
    std::vector<uint8_t> out(2, 0xAA);
    EXPECT_EQ(0, DecodeFax(b.bytes, 8, 2, out));
    EXPECT_EQ(Hex({0x00, 0x1F}), out);

    // Group 4: an all-black row, then a vertical code that would put a1 left of the row's
    // start (b1 = 0, VL3): that row ends at once and comes out white
    Bits g4;
    g4.Put(kFaxHorizontalCode);
    g4.Put(TIFFFaxWhiteCodes[0]);
    g4.Put(TIFFFaxBlackCodes[8]);
    g4.Put(vcodes[6]);
    std::vector<uint8_t> rows(2, 0xAA);
    EXPECT_EQ(0, DecodeFax(g4.bytes, 8, 4, rows));
    EXPECT_EQ(Hex({0xFF, 0x00}), rows);
}

TEST(TiffFax, WidePageWithLittleDataTakesLittleMemory) {
    // Group 4, a row of 2^20 pixels in one code (V0 against the white reference row): the run
    // list follows the strip's few bits, and the row still decodes
    Bits g4;
    g4.Put(vcodes[3]);
    int const width = 1 << 20;
    std::vector<uint8_t> row(width / 8, 0xAA);
    EXPECT_EQ(0, DecodeFax(g4.bytes, width, 4, row));
    EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](uint8_t v) { return v == 0; }));

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit below";
#else
    // a page 2^30 pixels wide with a few bytes of data once asked for run lists of 16 GB;
    // under a 1 GB address space the decoder must still start
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit const limit{1ull << 30, 1ull << 30};
        setrlimit(RLIMIT_AS, &limit);
        std::vector<uint8_t> strip(64, 0x55);
        CTIFFFax fax(nullptr);
        SImgHeader const page = Page(0x3FFFFFF8, 1, 4);
        _exit(fax.InitFax3Decode(page, strip.data(), static_cast<unsigned>(strip.size()), 0x3FFFFFF8 / 8, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
#endif
}

// A strip decoded in pieces of any size gives the same bytes as in one call.
TEST(TiffLzw, DecodingInPieces) {
    std::vector<uint8_t> rows = FaxPicture(800, 60, 1);
    // and flat paper with rare specks, whose long strings are copied in 16-byte pieces
    std::mt19937 rng(9);
    for (int i = 0; i < 48000; ++i) rows.push_back(static_cast<uint8_t>(rng() % 113 == 0 ? rng() : 250));
    std::vector<uint8_t> coded = EncodeLzw(rows, 100);
    for (unsigned piece : {1u, 7u, 17u, 100u, 4093u}) {
        CTIFFLzw lzw;
        ASSERT_EQ(0, lzw.InitLZWDecode(Page(800, 8, 5), coded.data(), static_cast<unsigned>(coded.size()), 100));
        std::vector<uint8_t> back(rows.size());
        for (size_t at = 0; at < back.size(); at += piece) {
            unsigned const n = static_cast<unsigned>(std::min<size_t>(piece, back.size() - at));
            ASSERT_EQ(0, lzw.LZWDecode(back.data() + at, n)) << piece << " at " << at;
        }
        EXPECT_EQ(rows, back) << piece;
    }
}

TEST(TiffLzw, ConsecutiveClearCodesAndCorruptCodes) {
    Bits b;  // clear, clear, 'A', 'B', end
    for (unsigned code : {256u, 256u, 65u, 66u, 257u}) b.Put(code, 9);
    std::vector<uint8_t> out(2);
    CTIFFLzw lzw;
    ASSERT_EQ(0, lzw.InitLZWDecode(Page(2, 8, 5), b.bytes.data(), static_cast<unsigned>(b.bytes.size()), 2));
    EXPECT_EQ(0, lzw.LZWDecode(out.data(), 2));
    EXPECT_EQ(Hex({'A', 'B'}), out);

    Bits bad;  // a code beyond the table ends the strip with what came before
    for (unsigned code : {256u, 65u, 400u, 66u}) bad.Put(code, 9);
    std::vector<uint8_t> part(4, 0);
    CTIFFLzw lzw2;
    ASSERT_EQ(0, lzw2.InitLZWDecode(Page(4, 8, 5), bad.bytes.data(), static_cast<unsigned>(bad.bytes.size()), 4));
    EXPECT_EQ(-10, lzw2.LZWDecode(part.data(), 4));
    EXPECT_EQ('A', part[0]);
}

// Random and damaged strips never take a decoder outside its output.
TEST(TiffCoders, DamagedStripsStayInside) {
    std::mt19937 rng(11);
    std::vector<uint8_t> const rows = FaxPicture(300, 50, 2);
    std::vector<uint8_t> const fax4 = EncodeFax(rows, 300, 4);
    std::vector<uint8_t> const lzw = EncodeLzw(rows, static_cast<unsigned>(rows.size()));
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> data = round % 3 == 0 ? fax4 : round % 3 == 1 ? lzw : std::vector<uint8_t>(64);
        for (uint8_t& v : data) {
            if (round % 3 == 2 || rng() % 16 == 0) v = static_cast<uint8_t>(rng());
        }
        data.resize(rng() % (data.size() + 1));
        std::vector<uint8_t> out(rows.size());
        for (int compression : {2, 3, 4}) DecodeFax(data, 300, compression, out);
        CTIFFLzw l;
        if (l.InitLZWDecode(Page(300, 8, 5), data.data(), static_cast<unsigned>(data.size()), 38) == 0) {
            l.LZWDecode(out.data(), static_cast<unsigned>(out.size()));
        }
        CTIFFPackBits p(nullptr);
        if (p.InitPackBitsDecode(Page(300, 8, 5), data.data(), static_cast<unsigned>(data.size()), 38) == 0) {
            p.PackBitsDecode(out.data(), static_cast<unsigned>(out.size()));
        }
    }
    SUCCEED();
}
