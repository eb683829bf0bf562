// Downloaded add-on packages: archives made by zip (and one by Python's zipfile holding a name
// that climbs out), their digests taken by sha256sum and listed in the configuration, sent
// whole or in pieces.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "ImageOperator/AddOnPackage.h"

namespace fs = std::filesystem;
using namespace AddOnPackage;

namespace {

// Returns what the command writes to its standard output. A pipe that cannot be opened or an exit
// status other than 0 marks the test as failed but does not stop it, so the caller still gets the
// output collected so far.
std::string Shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[256];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << command;
    return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> Bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The configuration is set up once per process, so the work folder outlives the tests.
class WorkFolder : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp writes the name it chose over the X characters, so this has to be a writable
        // array.
        char pattern[] = "/tmp/addonpackageworkXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The variable has to stand before InitProgramInfo runs, because the set-up is done just
        // once.
        setenv("KOVRANE_WORK_FOLDER", pattern, 1);
        ASSERT_TRUE(InitProgramInfo());
    }
    void TearDown() override
    {
        unsetenv("KOVRANE_WORK_FOLDER");
        fs::remove_all(folder_);
    }

private:
    fs::path folder_;
};
// Registered while statics are initialised, hence before the tests run. GoogleTest takes ownership
// and deletes the object, so nothing here may.
const auto* const kWorkFolder = ::testing::AddGlobalTestEnvironment(new WorkFolder);

class AddOnPackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/addonpackageXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The target lies two levels below the root, so that names climbing one or two levels out
        // of it still land inside root_, where the test can look for them and TearDown removes
        // them.
        fs::create_directories(root_ / "target" / "inner");
        fs::create_directories(root_ / "source" / "lib");
        // The slash at the end is needed, as file names are appended to this string directly.
        target_ = (root_ / "target" / "inner").string() + "/";
        // The configuration is shared by the whole process, so the list an earlier test left is
        // emptied.
        Trust("");

        // A package with a stored (uncompressed) file, so that it is large enough for pieces.
        std::ofstream(root_ / "source" / "readme.txt") << "add-on readme\n";
        // Each letter lies 15 places after the last, modulo 26: a, p, e, t and so on. The content
        // is the same in each run, and its 2200 bytes carry the package past the 2000 that the
        // pieces need.
        std::string noise;
        for (int i = 0; i < 2200; ++i)
            noise += char('a' + (i * 7919) % 26);
        std::ofstream(root_ / "source" / "lib" / "data.bin") << noise;
        Shell("cd '" + (root_ / "source").string() + "' && zip -q -0 -r ../package.zip readme.txt lib");
        package_ = Bytes(root_ / "package.zip");
        digest_ = Digest(root_ / "package.zip");
    }
    void TearDown() override { fs::remove_all(root_); }
    static std::string Digest(const fs::path& file)
    {
        // sha256sum prints the 64 hexadecimal digits first and the file name after them.
        return Shell("sha256sum '" + file.string() + "'").substr(0, 64);
    }
    static void Trust(const std::string& digests)
    {
        // Replaces the whole list, so a test must name each digest it wants listed. A failure here
        // returns from this helper only, not from the calling test.
        ASSERT_TRUE(SetConfigurationToInitFile("AddOnPackageSHA256", digests, "KS"));
    }
    // Sends the bytes from "from" up to but not including "to". With 1000 and 2000 that is 1000
    // bytes at offset 1000. The tests pass a total of 0 when one call carries the whole file.
    int Piece(int type, const std::vector<unsigned char>& bytes, unsigned from, unsigned to, unsigned total)
    {
        return SavePackagePiece(type, target_.c_str(), bytes.data() + from, to - from, from, total, error_);
    }
    // Package files left in the target folder.
    int Leftovers() const
    {
        int n = 0;
        // With 0 as its position, rfind tries the start of the name only, so this counts names
        // that begin with the prefix.
        for (const auto& entry : fs::directory_iterator(target_))
            n += entry.path().filename().string().rfind("addondownload", 0) == 0;
        return n;
    }
    bool Unpacked() const
    {
        // One file lies at the top and one in a subfolder, so an extraction that skips folders
        // does not pass.
        return fs::exists(fs::path(target_) / "readme.txt") && fs::exists(fs::path(target_) / "lib" / "data.bin");
    }

    fs::path root_;
    std::string target_;
    std::vector<unsigned char> package_;
    std::string digest_;
    std::string error_;
};

} // namespace

TEST_F(AddOnPackageTest, DigestMatchesSha256sum)
{
    std::string digest;
    ASSERT_TRUE(FileSHA256((root_ / "package.zip").c_str(), digest));
    EXPECT_EQ(digest, digest_);
    // A file that cannot be read is reported by the return value.
    EXPECT_FALSE(FileSHA256((root_ / "missing.zip").c_str(), digest));
}

TEST_F(AddOnPackageTest, ListedDigestsInAnyCaseAndSpacing)
{
    std::string upper = digest_;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(IsTrustedDigest(digest_));
    Trust("");
    EXPECT_FALSE(IsTrustedDigest(digest_));
    // The matching entry stands second, in upper case and with spaces around it, while the digest
    // asked for is in lower case.
    Trust(std::string(64, '0') + " , " + upper + " ");
    EXPECT_TRUE(IsTrustedDigest(digest_));
    // One digit short: an entry that is only the beginning of the digest must not match.
    Trust(upper.substr(0, 63));
    EXPECT_FALSE(IsTrustedDigest(digest_));
    // A cut-off entry beside a full one must not spoil the rest of the list.
    Trust(digest_ + "," + digest_.substr(0, 60));
    EXPECT_TRUE(IsTrustedDigest(digest_));
}

TEST_F(AddOnPackageTest, ScrivoPackageInThreePieces)
{
    // These bounds make all three pieces non-empty. They are asserted because the offsets 1000 and
    // 2000 would otherwise reach past the end of the package.
    ASSERT_GT(package_.size(), 2000u);
    ASSERT_LT(package_.size(), 3000u);
    Trust(digest_);
    const unsigned total = unsigned(package_.size());
    EXPECT_EQ(Piece(kScrivoPackage, package_, 0, 1000, total), 0);
    EXPECT_EQ(Piece(kScrivoPackage, package_, 1000, 2000, total), 0);
    // After 2000 bytes the package is still incomplete: nothing is unpacked, and the pieces wait
    // in the target folder under one fixed name.
    EXPECT_FALSE(Unpacked());
    EXPECT_TRUE(fs::exists(target_ + "addondownloadScrivo.zip"));
    EXPECT_EQ(Piece(kScrivoPackage, package_, 2000, total, total), 0) << error_;
    EXPECT_TRUE(Unpacked());
    EXPECT_EQ(Leftovers(), 0);
}

TEST_F(AddOnPackageTest, FirstPieceDropsAnUnfinishedDownload)
{
    Trust(digest_);
    const std::vector<unsigned char> junk(2900, 'j');
    // 2900 of 9000 announced bytes leave the download unfinished. The next piece at offset 0 has
    // to begin the file anew, since a single j left in it would change the digest and have the
    // package refused.
    EXPECT_EQ(Piece(kScrivoPackage, junk, 0, 2900, 9000), 0);
    const unsigned total = unsigned(package_.size());
    EXPECT_EQ(Piece(kScrivoPackage, package_, 0, 1000, total), 0);
    EXPECT_EQ(Piece(kScrivoPackage, package_, 1000, total, total), 0) << error_;
    EXPECT_TRUE(Unpacked());
    EXPECT_EQ(Leftovers(), 0);
}

TEST_F(AddOnPackageTest, RefusedAndFailedPackages)
{
    std::ofstream(root_ / "notes.txt") << "plain text, not an archive\n";
    const auto text = Bytes(root_ / "notes.txt");
    // The text file's digest is listed, so the failure can only come from unpacking; that is why
    // the message must not speak of a refusal.
    Trust(Digest(root_ / "notes.txt"));

    // A listed file that is no archive: the extractor's message.
    EXPECT_EQ(Piece(kModulePackage, text, 0, unsigned(text.size()), 0), kPackageFailed);
    EXPECT_FALSE(error_.empty());
    EXPECT_EQ(error_.find("refused"), std::string::npos) << error_;
    EXPECT_EQ(Leftovers(), 0);

    // A good archive whose digest is not listed.
    EXPECT_EQ(Piece(kOCRLanguagePackage, package_, 0, unsigned(package_.size()), 0), kPackageFailed);
    EXPECT_EQ(error_, "The add-on package is refused: its SHA-256 " + digest_ +
                          " is not listed in AddOnPackageSHA256.");
    EXPECT_FALSE(Unpacked());
    EXPECT_EQ(Leftovers(), 0);

    // Pieces of a whole-file type that do not complete it are dropped unread.
    Trust(digest_);
    // The answer is 0 although nothing was kept, so for this type 0 does not yet mean that the
    // package is installed.
    EXPECT_EQ(Piece(kModulePackage, package_, 0, 1000, unsigned(package_.size())), 0);
    EXPECT_FALSE(Unpacked());
    EXPECT_EQ(Leftovers(), 0);
    EXPECT_EQ(Piece(kModulePackage, package_, 0, unsigned(package_.size()), 0), 0) << error_;
    EXPECT_TRUE(Unpacked());
    EXPECT_EQ(Leftovers(), 0);
}

TEST_F(AddOnPackageTest, NamesThatClimbOutWriteNothingOutside)
{
    const fs::path climbing = root_ / "climbing.zip";
    Shell("python3 -c \"import zipfile; z = zipfile.ZipFile('" + climbing.string() +
        "', 'w'); z.writestr('../x', 'outside'); z.writestr('../../y', 'outside'); z.writestr('ok.txt', 'in'); "
        "z.close()\"");
    Trust(Digest(climbing));
    const auto bytes = Bytes(climbing);
    const fs::path cwd = fs::current_path();
    // The return value is left unchecked: whether such an archive counts as failed is open here,
    // and only what reaches the disk is tested.
    Piece(kModulePackage, bytes, 0, unsigned(bytes.size()), 0);
    // From target/inner the name ../x leads to target/x, and ../../y to y in the root folder.
    EXPECT_FALSE(fs::exists(root_ / "target" / "x"));
    EXPECT_FALSE(fs::exists(root_ / "y"));
    // The current folder belongs to the whole process, so an extraction that changes it has to put
    // it back.
    EXPECT_EQ(fs::current_path(), cwd);
    EXPECT_EQ(Leftovers(), 0);
}
