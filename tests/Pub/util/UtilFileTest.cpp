// Folder creation and deletion, and writing data to files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Pub/Util.h"
#include "TempFolder.h"

namespace fs = std::filesystem;

TEST(UtilFiles, CreateDirectoryMakesTheFoldersBeforeTheLastSlash) {
    TempFolder root;
    EXPECT_TRUE(CUtil::CreateDirectory((root / "x/y/file.txt").c_str()));
    EXPECT_TRUE(fs::is_directory(root / "x/y"));
    EXPECT_FALSE(fs::exists(root / "x/y/file.txt"));

    EXPECT_TRUE(CUtil::CreateDirectory((root / "p/q").c_str()));
    EXPECT_TRUE(fs::is_directory(root / "p"));
    EXPECT_FALSE(fs::exists(root / "p/q"));

    EXPECT_TRUE(CUtil::CreateDirectory("no-slash-at-all"));
    EXPECT_FALSE(fs::exists("no-slash-at-all"));
    EXPECT_TRUE(CUtil::CreateDirectory((root / "x/y/").c_str()));  // all there already

    WriteWholeFile(root / "plain", "f");
    EXPECT_FALSE(CUtil::CreateDirectory((root / "plain/sub/").c_str()));
}

TEST(UtilFiles, DeleteDirectoryDepthFirstWithoutFollowingLinks) {
    TempFolder root, outside;
    fs::create_directories(root / "tree/a/b");
    WriteWholeFile(root / "tree/a/b/f1", "1");
    WriteWholeFile(root / "tree/f2", "2");
    WriteWholeFile(outside / "keep", "k");
    fs::create_directory_symlink(outside.path(), root / "tree/link");
    EXPECT_TRUE(CUtil::DeleteDirectory((root / "tree").c_str()));
    EXPECT_FALSE(fs::exists(root / "tree"));
    EXPECT_TRUE(fs::exists(outside / "keep"));

    EXPECT_FALSE(CUtil::DeleteDirectory((root / "missing").c_str()));
    WriteWholeFile(root / "lonely", "x");
    EXPECT_TRUE(CUtil::DeleteDirectory((root / "lonely").c_str()));  // removed as a file
    EXPECT_FALSE(fs::exists(root / "lonely"));
}

TEST(UtilFiles, SaveDataToFileInner) {
    TempFolder root;
    std::string path = root / "deep/er/out.bin";
    unsigned char data[] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(CUtil::SaveDataToFileInner(path.c_str(), data, 4, 0), 0);
    EXPECT_EQ(ReadWholeFile(path), "abcd");

    unsigned char patch[] = {'X', 'Y'};
    EXPECT_EQ(CUtil::SaveDataToFileInner(path.c_str(), patch, 2, 1), 0);
    EXPECT_EQ(ReadWholeFile(path), "aXYd");

    EXPECT_EQ(CUtil::SaveDataToFileInner(path.c_str(), data, 2, 0), 0);  // made anew
    EXPECT_EQ(ReadWholeFile(path), "ab");

    EXPECT_EQ(CUtil::SaveDataToFileInner((root / "absent.bin").c_str(), data, 2, 3), 16);
    EXPECT_FALSE(fs::exists(root / "absent.bin"));
    EXPECT_EQ(CUtil::SaveDataToFileInner(nullptr, data, 2, 0), 22);
}

// A write far into a sparse file: the position must reach the file whole, not as a 32-bit
// signed number.
TEST(UtilFiles, SaveDataToFileInnerBeyondTwoGigabytes) {
    TempFolder root;
    std::string path = root / "sparse.bin";
    unsigned char start[] = {'s'};
    ASSERT_EQ(CUtil::SaveDataToFileInner(path.c_str(), start, 1, 0), 0);
    unsigned char data[] = {'f', 'a', 'r'};
    const uint64_t offset = 3ull << 30;
    ASSERT_EQ(CUtil::SaveDataToFileInner(path.c_str(), data, 3, offset), 0);
    EXPECT_EQ(fs::file_size(path), offset + 3);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    char back[4] = {};
    in.read(back, 3);
    EXPECT_STREQ(back, "far");
    const uint64_t beyond = 5ull << 30;  // past 4 GiB as well
    ASSERT_EQ(CUtil::SaveDataToFileInner(path.c_str(), data, 1, beyond), 0);
    EXPECT_EQ(fs::file_size(path), beyond + 1);
}

// /dev/full accepts the open and fails every write: the failure must leave no new file
// behind, and must not delete an existing file that was written into at an offset.
TEST(UtilFiles, FailedWritesLeaveNoNewFileAndKeepAnOldOne) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    TempFolder root;
    std::string link = root / "full";
    fs::create_symlink("/dev/full", link);
    unsigned char data[] = {'a', 'b'};
    EXPECT_EQ(CUtil::SaveDataToFileInner(link.c_str(), data, 2, 4), 16);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(CUtil::SaveDataToFileInner(link.c_str(), data, 2, 0), 16);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(UtilFiles, ReadOnlyAttribute) {
    TempFolder root;
    EXPECT_FALSE(CUtil::RemoveFileReadOnlyAttribute(nullptr));
    EXPECT_TRUE(CUtil::RemoveFileReadOnlyAttribute((root / "missing").c_str()));
    WriteWholeFile(root / "f", "x");
    EXPECT_TRUE(CUtil::RemoveFileReadOnlyAttribute((root / "f").c_str()));
}
