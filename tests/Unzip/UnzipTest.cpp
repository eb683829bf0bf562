// Unpacking archives made by Python's zipfile and by zip: nested folders, replaced files,
// hostile names and links, encrypted and damaged entries, and the size and count bounds.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Pub/Compress.h"
#include "Unzip/MiniUnzip.h"

namespace fs = std::filesystem;

namespace {

// Gives a test its own root_ with target_ inside it. Files that climb out of the target by one
// level land in root_, where a test can look for them and TearDown still removes them.
class UnzipTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/unziptestXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        target_ = root_ / "target";
        fs::create_directory(target_);
    }
    // remove_all deletes a symbolic link itself and does not follow it, so links made by a test
    // are no danger to what they point at.
    void TearDown() override { fs::remove_all(root_); }

    // Makes root/name.zip with Python's zipfile; body is Python code writing to z.
    fs::path MakeZip(const std::string& name, const std::string& body)
    {
        fs::path archive = root_ / (name + ".zip");
        // The temporary stream closes at the end of this statement, so the script is complete on
        // disk before Python runs it. The link helper marks an entry as made on Unix and puts the
        // file mode in the upper 16 bits of the attributes; 0o120777 is a symbolic link with full
        // permissions. The body has to start at the left margin, as Python code does.
        std::ofstream(root_ / "make.py") << "import sys, zipfile\n"
                                         << "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                         << "def link(name, to):\n"
                                         << "    i = zipfile.ZipInfo(name)\n"
                                         << "    i.create_system = 3\n"
                                         << "    i.external_attr = 0o120777 << 16\n"
                                         << "    z.writestr(i, to)\n"
                                         << body << "\nz.close()\n";
        std::string command = "/usr/bin/python3 " + (root_ / "make.py").string() + " " + archive.string();
        // An ASSERT cannot be used in a function that returns a value, so a failed script is
        // reported but the path is still returned.
        EXPECT_EQ(std::system(command.c_str()), 0) << body;
        return archive;
    }

    static std::string Read(const fs::path& path)
    {
        // A missing file reads as an empty string, so comparing with text that is not empty also
        // proves the file exists.
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    fs::path root_, target_;
};

} // namespace

TEST_F(UnzipTest, NestedFoldersAndReplacedFiles)
{
    // The backslash is escaped once for C++ and once for Python, so the stored name is
    // win\style.txt with a single one. It has to come out as a file in the folder win.
    fs::path archive = MakeZip("pkg", "z.writestr('top.txt', 'new top')\n"
                                      "z.writestr('a/b/c.txt', 'deep')\n"
                                      "z.writestr('d/', '')\n"
                                      "z.writestr('d/e/f.bin', bytes(range(256)) * 400)\n"
                                      "z.writestr('win\\\\style.txt', 'backslash')\n"
                                      "i = zipfile.ZipInfo('dated.txt', (2020, 5, 17, 10, 20, 30))\n"
                                      "z.writestr(i, 'x')\n");
    // The old text has 26 characters and the new one 7, so a file that was overwritten without
    // being cut would keep a tail.
    std::ofstream(target_ / "top.txt") << "old content that is longer";
    // The extractor changes into the target folder, so the test checks that the caller's folder is
    // current again afterwards.
    fs::path before = fs::current_path();

    Compress compress;
    ASSERT_TRUE(compress.Unzip(archive.c_str(), target_.c_str())) << compress.GetErrorDescription();
    EXPECT_EQ(Read(target_ / "top.txt"), "new top");
    EXPECT_EQ(Read(target_ / "a/b/c.txt"), "deep");
    EXPECT_TRUE(fs::is_directory(target_ / "d"));
    EXPECT_EQ(fs::file_size(target_ / "d/e/f.bin"), 256u * 400u);
    EXPECT_EQ(Read(target_ / "win/style.txt"), "backslash");
    EXPECT_EQ(fs::current_path(), before);

    // The stored date is local time.
    struct stat status;
    // A zip entry's date carries no time zone, so it is compared through localtime_r. The format
    // counts in steps of two seconds, and 30 fits that exactly.
    ASSERT_EQ(stat((target_ / "dated.txt").c_str(), &status), 0);
    struct tm local;
    localtime_r(&status.st_mtime, &local);
    EXPECT_EQ(local.tm_year + 1900, 2020);
    EXPECT_EQ(local.tm_mon + 1, 5);
    EXPECT_EQ(local.tm_mday, 17);
    EXPECT_EQ(local.tm_hour, 10);
    EXPECT_EQ(local.tm_min, 20);
    EXPECT_EQ(local.tm_sec, 30);
}

TEST_F(UnzipTest, HostileNamesAndLinksWriteNothingOutside)
{
    fs::path outside = root_ / "outside";
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, target_ / "link");
    std::string absolute = (root_ / "absolute.txt").string();
    // The names climb with "..", start at the root, climb from the middle (a/../../evil2.txt would
    // be root_/evil2.txt), use backslashes, make a folder, go through an existing link, replace
    // that link and store a new one. The good entry is last, so it appears only if extraction goes
    // on after the refused ones.
    fs::path archive = MakeZip("hostile", "z.writestr('../evil.txt', 'x')\n"
                                          "z.writestr('" + absolute + "', 'x')\n"
                                          "z.writestr('a/../../evil2.txt', 'x')\n"
                                          "z.writestr('..\\\\evil3.txt', 'x')\n"
                                          "z.writestr('../up/', '')\n"
                                          "z.writestr('link/through.txt', 'x')\n"
                                          "z.writestr('link', 'x')\n"
                                          "link('stored-link', '" + outside.string() + "')\n"
                                          "z.writestr('good.txt', 'kept')\n");
    CMiniUnzip extractor;
    // Refused entries do not make the call fail; it still answers true.
    EXPECT_TRUE(extractor.unzip(archive.c_str(), target_.c_str())) << extractor.GetMessage();
    EXPECT_EQ(Read(target_ / "good.txt"), "kept");
    EXPECT_FALSE(fs::exists(root_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(root_ / "evil2.txt"));
    EXPECT_FALSE(fs::exists(root_ / "evil3.txt"));
    EXPECT_FALSE(fs::exists(root_ / "up"));
    EXPECT_FALSE(fs::exists(absolute));
    // Catches a write through the link, either to link/through.txt or by following the link
    // itself.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(target_ / "link"));
    // symlink_status looks at the link itself, so a stored link would be found whether or not its
    // destination exists.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "stored-link")));
}

TEST_F(UnzipTest, EncryptedEntryEndsWithParamError)
{
    std::ofstream(root_ / "secret.txt") << "hidden";
    // The zip program is used because Python's zipfile can read encrypted entries but cannot write
    // them.
    std::string command = "cd " + root_.string() + " && zip -q -e -P pass locked.zip secret.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Compress compress;
    EXPECT_FALSE(compress.Unzip((root_ / "locked.zip").c_str(), target_.c_str()));
    // Unzip is given no password, so opening the entry fails with -102. The exact text is
    // compared, including the line ending at its end.
    EXPECT_STREQ(compress.GetErrorDescription(), "Error -102 with zipfile in OpenCurrentFilePassword\r\n");
    EXPECT_FALSE(fs::exists(target_ / "secret.txt"));
}

TEST_F(UnzipTest, MissingArchivesAndTheZipEnding)
{
    Compress compress;
    std::string missing = (root_ / "none.zip").string();
    EXPECT_FALSE(compress.Unzip(missing.c_str(), target_.c_str()));
    EXPECT_EQ(std::string(compress.GetErrorDescription()), "Cannot find the specified file \"" + missing + "\"");
    EXPECT_TRUE(fs::is_empty(target_));

    // The extractor tries the name with ".zip" after it.
    MakeZip("package", "z.writestr('p.txt', 'p')\n");
    CMiniUnzip extractor;
    EXPECT_TRUE(extractor.unzip((root_ / "package").c_str(), target_.c_str()));
    EXPECT_EQ(Read(target_ / "p.txt"), "p");

    // So does the package front end, which checks that the archive is there first.
    MakeZip("addon", "z.writestr('lib/a.txt', 'a')\n");
    Compress bare;
    EXPECT_TRUE(bare.Unzip((root_ / "addon").c_str(), target_.c_str())) << bare.GetErrorDescription();
    EXPECT_EQ(Read(target_ / "lib/a.txt"), "a");
    Compress neither;
    std::string absent = (root_ / "absent").string();
    EXPECT_FALSE(neither.Unzip(absent.c_str(), target_.c_str()));
    // Although the name with ".zip" is tried as well, the message gives only the name the caller
    // passed. The extractor's own message further down names both.
    EXPECT_EQ(std::string(neither.GetErrorDescription()), "Cannot find the specified file \"" + absent + "\"");

    CMiniUnzip second;
    std::string nothing = (root_ / "nothing").string();
    EXPECT_FALSE(second.unzip(nothing.c_str(), target_.c_str()));
    EXPECT_EQ(std::string(second.GetMessage()), "Cannot open " + nothing + " or " + nothing + ".zip");

    CMiniUnzip third;
    std::string nowhere = (root_ / "nowhere").string();
    // The archive is there but the target folder is not. The extractor does not create it and
    // fails on changing into it.
    EXPECT_FALSE(third.unzip((root_ / "package.zip").c_str(), nowhere.c_str()));
    EXPECT_EQ(std::string(third.GetMessage()), "Error changing into " + nowhere);
}

TEST_F(UnzipTest, FolderWithTrailingSeparatorAndBlank)
{
    fs::path archive = MakeZip("pkg", "z.writestr('f.txt', 'f')\n");
    Compress compress;
    // The folder is a single blank inside target_. If the blank or the separator were trimmed, the
    // file would land in target_ and the read below would come back empty.
    std::string folder = target_.string() + "/ ";
    fs::create_directory(folder); // the folder name as given, blank included
    EXPECT_TRUE(compress.Unzip(archive.c_str(), folder.c_str())) << compress.GetErrorDescription();
    EXPECT_EQ(Read(fs::path(folder) / "f.txt"), "f");
}

TEST_F(UnzipTest, FileThatCannotBeWrittenFails)
{
    // The entries are unpacked in archive order, so a.txt is already written when busy fails.
    // Nothing is rolled back: a.txt stays.
    fs::path archive = MakeZip("pkg", "z.writestr('a.txt', 'a')\nz.writestr('busy', 'b')\nz.writestr('z.txt', 'z')\n");
    fs::create_directory(target_ / "busy"); // a folder where the file should go
    Compress compress;
    EXPECT_FALSE(compress.Unzip(archive.c_str(), target_.c_str()));
    EXPECT_STREQ(compress.GetErrorDescription(), "Error opening busy\r\n");
    EXPECT_EQ(Read(target_ / "a.txt"), "a");
}

TEST_F(UnzipTest, DamagedEntryLeavesNoFileBehind)
{
    // An entry given as a ZipInfo keeps that object's default of no compression, so its text can
    // be found as it stands in the archive bytes. The entry given by name is deflated.
    fs::path archive = MakeZip("pkg", "z.writestr('ok.txt', 'fine')\n"
                                      "z.writestr(zipfile.ZipInfo('bad.txt'), 'MARKERMARKERMARKER')\n");
    std::string bytes = Read(archive);
    size_t at = bytes.find("MARKER");
    ASSERT_NE(at, std::string::npos);
    // One byte is replaced by another, so lengths and offsets still hold and only the checksum is
    // wrong.
    bytes[at] = 'X'; // stored data no longer matches its checksum
    std::ofstream(archive, std::ios::binary) << bytes;
    CMiniUnzip extractor;
    EXPECT_FALSE(extractor.unzip(archive.c_str(), target_.c_str()));
    // The mismatch is reported when the entry is closed, after its data has been read, so a file
    // already begun has to be taken away again.
    EXPECT_STREQ(extractor.GetMessage(), "Error -105 with zipfile in CloseCurrentFile\r\n");
    EXPECT_EQ(Read(target_ / "ok.txt"), "fine");
    EXPECT_FALSE(fs::exists(target_ / "bad.txt"));
}

TEST_F(UnzipTest, SizeAndCountBoundsRefuseTheWholeArchive)
{
    // Each file has 600 bytes, below the limit of 1000, but together they make 1200. The zeros
    // pack to almost nothing, so the bound must count unpacked bytes.
    fs::path archive = MakeZip("big", "z.writestr('one.bin', bytes(600))\nz.writestr('two.bin', bytes(600))\n");
    CMiniUnzip bySize;
    bySize.SetLimits(1000, 10);
    EXPECT_FALSE(bySize.unzip(archive.c_str(), target_.c_str()));
    // An empty target shows that the total is checked before the first file is written; one.bin
    // alone would have fitted.
    EXPECT_TRUE(fs::is_empty(target_));

    // Here no limits are set, so the 10001 entries are refused by the bounds that Compress works
    // with by default.
    fs::path many = MakeZip("many", "for i in range(10001): z.writestr('e%d' % i, '')\n");
    Compress compress;
    EXPECT_FALSE(compress.Unzip(many.c_str(), target_.c_str()));
    EXPECT_NE(std::string(compress.GetErrorDescription()).find("10001 entries"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(target_));

    CMiniUnzip enough;
    // The archive holds exactly 1200 bytes in 2 entries, so both bounds are inclusive: reaching
    // them is allowed, going over is not.
    enough.SetLimits(1200, 2);
    EXPECT_TRUE(enough.unzip(archive.c_str(), target_.c_str())) << enough.GetMessage();
}
