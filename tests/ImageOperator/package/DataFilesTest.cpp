// The operator's data files run where they are asked (as in the worker): whole files read into
// memory, plain writes, the loaded-file list, and a language package for the OCR folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ImageOperator/AddOnPackage.h"
#include "OCR/OCRReader.h"
#include "tests/ImageOperator/OperatorTestSupport.h"

namespace fs = std::filesystem;
using namespace optest;

namespace {

class DataFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/datafilesXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string At(const std::string& name) const { return (root_ / name).string(); }

    fs::path root_;
    // Declared before the engine, so it is made earlier and destroyed later: the engine spends its
    // whole life in the worker's role.
    AsWorkerProcess worker_;
    OperatorEngine engine_;
};

} // namespace

TEST_F(DataFilesTest, TwoReadsGiveTwoBlocks)
{
    std::ofstream(At("data.bin"), std::ios::binary) << "file held in memory";
    unsigned first = 0, second = 0;
    // The caller owns the block it gets, and the guard releases it at the end of the test.
    BlockGuard a(engine_.LoadFileToMemory(At("data.bin").c_str(), &first));
    BlockGuard b(engine_.LoadFileToMemory(At("data.bin").c_str(), &second));
    ASSERT_NE(a.block, nullptr);
    ASSERT_NE(b.block, nullptr);
    EXPECT_NE(a.block, b.block);
    // The text has 19 characters; no terminator is counted.
    EXPECT_EQ(first, 19u);
    EXPECT_EQ(second, 19u);
    EXPECT_EQ(BlockBytes(a.block), BlockBytes(b.block));
    // Writing F into one block must leave the f in the other, which rules out two handles on the
    // same memory.
    static_cast<char*>(GlobalLock(a.block))[0] = 'F';
    GlobalUnlock(a.block);
    EXPECT_EQ(BlockBytes(b.block)[0], 'f');
    EXPECT_EQ(engine_.m_nErrorCode, 0);

    std::ofstream(At("empty.bin"));
    // Starts at 9 so that the 0 must come from the call. An empty file still gives a block, which
    // leaves null to mean failure.
    unsigned size = 9;
    BlockGuard empty(engine_.LoadFileToMemory(At("empty.bin").c_str(), &size));
    EXPECT_NE(empty.block, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(DataFilesTest, ReadsThatFail)
{
    unsigned size = 0;
    EXPECT_EQ(engine_.LoadFileToMemory(At("missing.bin").c_str(), &size), nullptr);
    EXPECT_EQ(engine_.m_nErrorCode, -1016);
    // A folder is refused with the same code as a missing file.
    EXPECT_EQ(engine_.LoadFileToMemory(root_.c_str(), &size), nullptr);
    EXPECT_EQ(engine_.m_nErrorCode, -1016);
    // A sparse file of exactly 4 GiB would wrap the 32-bit size to 0.
    const std::string big = At("big.bin");
    { std::ofstream(big, std::ios::binary); }
    // A size wrapped to 0 would pass for an empty file, which the test above shows to be a
    // success; the read must fail instead. The cast keeps the shift from overflowing an int.
    ASSERT_EQ(truncate(big.c_str(), off_t(4) << 30), 0);
    EXPECT_EQ(engine_.LoadFileToMemory(big.c_str(), &size), nullptr);
    EXPECT_EQ(engine_.m_nErrorCode, -1016);
}

TEST_F(DataFilesTest, LoadedFileListKeepsOrTakes)
{
    SLoadedFile file{};
    std::strcpy(file.m_szName, "/some/file");
    file.m_hData = NewBlock({7, 8, 9});
    file.m_nSize = 3;
    engine_.m_aryLoadedFile.Add(file);
    unsigned size = 0;
    // With 0 as the last argument the entry stays in the list, so the next search returns the same
    // block and the caller must not free it.
    void* kept = engine_.FindLoadedFileMem("/some/file", &size, 0);
    EXPECT_EQ(engine_.FindLoadedFileMem("/some/file", &size, 0), kept);
    // Names are compared with regard to case.
    EXPECT_EQ(engine_.FindLoadedFileMem("/some/File", &size, 0), nullptr);
    // With 1 the entry leaves the list and the block passes to the caller, here to the guard that
    // frees it. A second search then finds nothing.
    BlockGuard taken(engine_.FindLoadedFileMem("/some/file", &size, 1));
    EXPECT_EQ(taken.block, kept);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(engine_.FindLoadedFileMem("/some/file", &size, 0), nullptr);
}

TEST_F(DataFilesTest, PlainWrites)
{
    unsigned char bytes[] = {'a', 'b', 'c'};
    // Neither sub nor sub/dir exists yet; the write has to make them.
    EXPECT_TRUE(engine_.SaveDataToFile(At("sub/dir/out.txt").c_str(), bytes, 3));
    std::ifstream in(At("sub/dir/out.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
    // A null name is refused, and the same code is both returned and kept in the engine.
    EXPECT_EQ(engine_.SaveDataToFileEx(nullptr, bytes, 3, 0x7fff, 0, 0), -1034);
    EXPECT_EQ(engine_.m_nErrorCode, -1034);
}

// A language package whose digest is not listed: refused with the text, nothing left in the
// OCR folder (which lies below the module's folder, not beside it).
TEST_F(DataFilesTest, LanguagePackageIsCheckedFirst)
{
    COCRReader reader;
    const fs::path folder = reader.GetLanguageDataFolder();
    // The bytes begin like a zip archive but hold none. The refusal must name the digest and not a
    // fault of the archive, which shows that the digest is checked before anything is unpacked.
    unsigned char bytes[] = {'P', 'K', 3, 4, 0, 0};
    EXPECT_EQ(engine_.SaveDataToFileEx("ignored", bytes, sizeof bytes, AddOnPackage::kOCRLanguagePackage, 0, 0),
              AddOnPackage::kPackageFailed);
    EXPECT_EQ(engine_.m_nErrorCode, -2126);
    const std::string text = engine_.m_TwainError.GetErrorString(-2126, 0);
    // Only the beginning is compared, because the digest follows it.
    EXPECT_EQ(text.rfind("The add-on package is refused: its SHA-256 ", 0), 0u) << text;
    // Asserted because the directory iterator below throws when the folder is missing.
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(folder.parent_path().filename(), "ArvoOCR");
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_NE(entry.path().filename().string().rfind("addondownload", 0), 0u) << entry.path();
    // fs::remove deletes a folder only when it is empty. Language data already installed there
    // therefore stays, and the error it causes is dropped.
    std::error_code ignored;
    fs::remove(folder, ignored);
}
