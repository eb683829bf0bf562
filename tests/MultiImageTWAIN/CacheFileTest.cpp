// The cache file format, checked against independent witnesses: the Blowfish object deciphers
// the head and Python's zlib inflates the stream.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "BlowFish/BlowFish.h"
#include "CacheTestSupport.h"
#include "ZLIB/ZLIB.h"

using namespace cachetest;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector and no error, so callers compare the size or the content.
std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file, so a shorter content leaves no tail of the old one behind.
void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Undoes the cipher in place on the first span bytes and leaves the rest alone. It works on the
// Blowfish object directly and not through CCacheFile's reader, so a mistake shared by writer and
// reader would still show. The span must be a whole number of 8-byte blocks, as EncipheredSpan
// returns it.
void Decipher(std::vector<uint8_t>& bytes, size_t span)
{
    CBlowFish fish;
    const std::string& key = CCacheFile::CipherKey();
    fish.Initialize(key.data(), static_cast<int>(key.size()));
    fish.Decode(bytes.data(), bytes.data(), static_cast<unsigned>(span));
}

// The same seed gives the same bytes on each run, so a failure can be repeated. Random bytes
// hardly compress, which suits tests that need a stream of a known size.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return bytes;
}

} // namespace

TEST(CacheFile, FileOfAStateNineImageIsTheDibDeflatedWithItsHeadEnciphered)
{
    TestCacheHost host;
    void* dib = PatternDib(300, 200);
    // Copied before Add, because the host takes the block over and drops it once the file is
    // written.
    const std::vector<uint8_t> plain = BlockBytes(dib);
    kvtest::BlockGuard expected(CZLIB::Compress(plain.data(), plain.size(), 1));
    CCachedImage* image = host.Add(dib, CachedImageFormatTmp1);
    ASSERT_EQ(image->GetFormat(), CachedImageFormatTmp1);
    EXPECT_EQ(image->GetMemoryUsed(), 0u);  // unheld, so the bitmap went once the file was written

    const std::string file = image->GetCacheFile();
    EXPECT_NE(file.find(".1tmp"), std::string::npos);
    std::vector<uint8_t> bytes = ReadAll(file);
    // Equal sizes show that the file is the bare stream: the cipher adds neither padding nor a
    // header of its own.
    ASSERT_EQ(bytes.size(), GlobalSize(expected.block));
    EXPECT_EQ(FileMode(file), 0600u);
    EXPECT_EQ(FileMode(host.folder), 0700u);

    const size_t span = CCacheFile::EncipheredSpan(bytes.size());
    Decipher(bytes, span);
    const std::string deciphered = kvtest::TempPath("deciphered.z");
    const std::string inflated = kvtest::TempPath("inflated.dib");
    WriteAll(deciphered, bytes);
    // Python gets the deciphered file and the output path as arguments and inflates with its own
    // zlib binding. It would raise an error, and so give a nonzero status, for a stream with a
    // wrong checksum.
    const auto run = kvtest::Shell("/usr/bin/python3 -c \"import sys, zlib; "
                                   "open(sys.argv[2], 'wb').write(zlib.decompress(open(sys.argv[1], 'rb').read()))\" " +
                                   deciphered + " " + inflated);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(ReadAll(inflated), plain);

    // And the image reads back the same bitmap.
    void* read = image->GetforReadOnly();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(BlockBytes(read), plain);
    image->Return(read, 1);
    // Returning the bitmap drops it from memory again, while the file stays for the next read.
    EXPECT_EQ(image->GetMemoryUsed(), 0u);
    EXPECT_TRUE(FileExists(file));
}

// The span is the size rounded down to a multiple of 8 and capped at 1048576: 7 gives 0, 13 gives
// 8, and 1048581 gives the cap.
TEST(CacheFile, OnlyTheWholeBlocksOfTheFirstMebibyteAreEnciphered)
{
    struct Case {
        size_t n, span;
    } cases[] = {{7, 0}, {8, 8}, {13, 8}, {1048576 + 5, 1048576}, {3u << 20, 1048576}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(CCacheFile::EncipheredSpan(c.n), c.span);
        const std::vector<uint8_t> stream = RandomBytes(c.n, static_cast<unsigned>(c.n));
        const std::string path = kvtest::TempPath("span/" + std::to_string(c.n));
        ASSERT_EQ(CCacheFile::WriteStream(path.c_str(), stream.data(), stream.size()), 0);
        std::vector<uint8_t> file = ReadAll(path);
        ASSERT_EQ(file.size(), c.n);
        // Past the span the file must match the stream byte for byte.
        EXPECT_TRUE(std::equal(file.begin() + static_cast<long>(c.span), file.end(),
                               stream.begin() + static_cast<long>(c.span)));
        // With 7 bytes there is no whole block, so nothing is enciphered and there are not even 8
        // bytes to compare.
        if (c.span > 0) {
            EXPECT_NE(std::vector<uint8_t>(file.begin(), file.begin() + 8),
                      std::vector<uint8_t>(stream.begin(), stream.begin() + 8));
        }
        Decipher(file, c.span);
        EXPECT_EQ(file, stream);

        void* back = nullptr;
        uint64_t n = 0;
        // The reader is told the size it should find, and it returns a block that the caller has
        // to free.
        ASSERT_EQ(CCacheFile::ReadStream(path.c_str(), c.n, &back, &n), 0);
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(BlockBytes(back), stream);
        GlobalFree(back);
    }
}

TEST(CacheFile, DamagedFileYieldsNoBitmapAndTheNextReadTriesAgain)
{
    TestCacheHost host;
    void* dib = PatternDib(400, 300);
    const std::vector<uint8_t> plain = BlockBytes(dib);
    CCachedImage* image = host.Add(dib, CachedImageFormatTmp1);
    const std::string file = image->GetCacheFile();
    const std::vector<uint8_t> good = ReadAll(file);
    ASSERT_GT(good.size(), 16u);
    const size_t span = CCacheFile::EncipheredSpan(good.size());
    // A stream whose size is a multiple of 8 would be enciphered to its end, leaving no clear part
    // for the damage below.
    ASSERT_LT(span, good.size());

    std::vector<uint8_t> flipped = good;
    // The stream is shorter than a mebibyte, so at most 7 bytes are clear. For a size of 1005 the
    // span is 1000 and the flipped byte is 1002. The middle of so short a tail falls in the last
    // four bytes, the Adler-32 checksum, so the pixels would inflate correctly and the checksum
    // alone gives the damage away.
    flipped[span + (good.size() - span) / 2] ^= 0x40;  // in the clear part, past the head
    const std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    const std::vector<uint8_t>* damaged[] = {&cut, &flipped};
    for (const std::vector<uint8_t>* bad : damaged) {
        WriteAll(file, *bad);
        EXPECT_EQ(image->GetforReadOnly(), nullptr);
        // A failed read still counts as a use of the image, so it needs a Return too, with a null
        // bitmap. The reference count below shows that this balances it.
        image->Return(nullptr, 1);
        EXPECT_EQ(image->GetRefCount(), 0);
        WriteAll(file, good);
        // The good file is back, and the read must go to it again: the earlier failure is not
        // remembered.
        void* read = image->GetforReadOnly();
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(BlockBytes(read), plain);
        image->Return(read, 1);
    }

    ASSERT_EQ(::unlink(file.c_str()), 0);
    EXPECT_EQ(image->GetforReadOnly(), nullptr);
    image->Return(nullptr, 1);
    EXPECT_EQ(host.lastError, CCacheFile::kErrorNotRead);
}

// The size is checked in both directions, so a stream that is valid in itself is still refused if
// it holds one byte fewer or more than recorded.
TEST(CacheFile, StreamMustInflateToExactlyTheRecordedSize)
{
    const std::vector<uint8_t> data = RandomBytes(1000, 7);
    kvtest::BlockGuard stream(CZLIB::Compress(data.data(), data.size(), 1));
    const auto* bytes = static_cast<const unsigned char*>(stream.block);
    const uint64_t n = GlobalSize(stream.block);
    kvtest::BlockGuard exact(CCacheFile::Inflate(bytes, n, 1000));
    ASSERT_NE(exact.block, nullptr);
    EXPECT_EQ(BlockBytes(exact.block), data);
    EXPECT_EQ(CCacheFile::Inflate(bytes, n, 1001), nullptr);  // ends short of the size
    EXPECT_EQ(CCacheFile::Inflate(bytes, n, 999), nullptr);   // runs past it
    // All 1000 bytes of data are present here. What is missing is the last byte of the checksum,
    // and that is enough for a refusal.
    EXPECT_EQ(CCacheFile::Inflate(bytes, n - 1, 1000), nullptr);
}

TEST(CacheFile, UnwritableFileLeavesTheImagePlainInMemory)
{
    TestCacheHost host;
    // A file where the cache folder should be: nothing can be made under it.
    const std::string blocker = kvtest::TempPath("blocker");
    WriteAll(blocker, {1, 2, 3});
    // A path below a regular file cannot be created, whatever rights the process has, so the write
    // fails reliably even when the tests run as root.
    host.folder = blocker + "/";
    void* dib = PatternDib(50, 40);
    const std::vector<uint8_t> plain = BlockBytes(dib);
    CCachedImage* image = host.Add(dib, CachedImageFormatTmp1);
    EXPECT_EQ(host.lastError, CCacheFile::kErrorNotWritten);
    // The bitmap may be dropped only after its file has been written. As the write failed, the
    // image falls back to full memory and its pixels are not lost.
    EXPECT_EQ(image->GetFormat(), CachedImageFormatFullMem);
    void* read = image->GetforReadOnly();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(BlockBytes(read), plain);
    image->Return(read, 1);
}

TEST(CacheFile, KeyOutsideWhatBlowfishTakesFallsBackToTheDefault)
{
    EXPECT_EQ(std::strlen(CCacheFile::kDefaultCipherKey), 34u);
    // Printable characters without the space.
    for (char c : std::string(CCacheFile::kDefaultCipherKey))
        EXPECT_TRUE(c > ' ' && c < 127);
    // The cases sit on both sides of the accepted range of 4 to 56 bytes: 3 and 57 fall back to
    // the default, while 4 and 56 are kept as configured.
    struct Case {
        std::string configured;
        bool kept;
    } cases[] = {{"", false}, {"abc", false}, {"abcd", true}, {std::string(56, 'k'), true}, {std::string(57, 'k'), false}};
    for (const Case& c : cases)
        EXPECT_EQ(CCacheFile::ResolveCipherKey(c.configured), c.kept ? c.configured : CCacheFile::kDefaultCipherKey)
            << c.configured.size();
}

TEST(CacheFile, CompressedInMemoryImageHoldsExactlyTheStream)
{
    const struct {
        EnumCachedImageFormat format;
        int level;
    } cases[] = {{CachedImageFormatZippedMem1, 1}, {CachedImageFormatZippedMem5, 5}, {CachedImageFormatZippedMem9, 9}};
    for (const auto& c : cases) {
        TestCacheHost host;
        void* dib = PatternDib(120, 90, c.level);
        const std::vector<uint8_t> plain = BlockBytes(dib);
        kvtest::BlockGuard expected(CZLIB::Compress(plain.data(), plain.size(), c.level));
        CCachedImage* image = host.Add(dib, c.format);
        EXPECT_EQ(image->GetFormat(), c.format);
        // The size equals that of a stream compressed separately at the same level, so the image
        // holds neither the bitmap nor spare room in the block.
        EXPECT_EQ(image->GetMemoryUsed(), GlobalSize(expected.block));  // the bitmap went, the stream stayed
        EXPECT_FALSE(FileExists(image->GetCacheFile()));
        void* read = image->GetforReadOnly();
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(BlockBytes(read), plain);
        image->Return(read, 1);
        // The read inflated a bitmap beside the stream; after the Return the stream alone is left.
        EXPECT_EQ(image->GetMemoryUsed(), GlobalSize(expected.block));
    }
}

TEST(CacheFile, NameThatDoesNotFitGivesNoFile)
{
    // Cut to the buffer, the names of all images would be the same path.
    TestCacheHost host;
    host.folder = kvtest::TempDir() + "/" + std::string(1000, 'd') + "/";
    CCachedImage* image = host.Add(PatternDib(20, 20), CachedImageFormatTmp1);
    // An empty name marks an image that has no file. It then stays in full memory, and
    // SavingMemory frees 0 bytes because there is nowhere to put the bitmap.
    EXPECT_STREQ(image->GetCacheFile(), "");
    EXPECT_EQ(image->GetFormat(), CachedImageFormatFullMem);
    EXPECT_EQ(image->SavingMemory(0), 0u);
    void* read = image->GetforReadOnly();
    EXPECT_NE(read, nullptr);
    image->Return(read, 1);
}
