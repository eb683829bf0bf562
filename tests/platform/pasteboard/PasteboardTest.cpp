// The pasteboard store: shared between processes, private, written whole.
#include "platform/pasteboard/Pasteboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kv::pasteboard::EntryType;
using kv::pasteboard::Pasteboard;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

class PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kv-pasteboard-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        ASSERT_NE(mkdtemp(buffer.data()), nullptr);
        root_ = buffer.data();
        board_ = root_ + "/pasteboard";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    int Probe(const std::string& arguments) {
        std::string line = std::string(KV_PASTEBOARD_PROBE) + " " + arguments;
        int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static Bytes ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void WriteFile(const std::string& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        lstat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string root_, board_;
};

Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = std::uint8_t(rng());
    return b;
}

TEST_F(PasteboardTest, ACopyInOneProcessIsPastedInAnother) {
    Bytes tiff = RandomBytes(3 << 20, 1);
    WriteFile(root_ + "/in.bin", tiff);
    ASSERT_EQ(Probe("copy " + board_ + " tiff " + root_ + "/in.bin"), 0);
    auto board = Pasteboard::Open(board_);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->Types(), std::vector<EntryType>{EntryType::Tiff});
    Bytes pasted;
    ASSERT_TRUE(board->GetData(EntryType::Tiff, pasted));
    EXPECT_EQ(pasted, tiff);

    // And back: this process copies a PDF, the probe pastes it.
    Bytes pdf = RandomBytes(1000, 2);
    ASSERT_TRUE(board->DeclareTypes({EntryType::Pdf}));
    ASSERT_TRUE(board->SetData(EntryType::Pdf, pdf.data(), pdf.size()));
    ASSERT_EQ(Probe("paste " + board_ + " pdf " + root_ + "/out.bin"), 0);
    EXPECT_EQ(ReadFile(root_ + "/out.bin"), pdf);
    EXPECT_NE(Probe("paste " + board_ + " tiff " + root_ + "/out2.bin"), 0); // the old copy is gone
}

TEST_F(PasteboardTest, TheFolderIsPrivateAndEveryFileTheUsersAlone) {
    mode_t old = umask(0);
    auto board = Pasteboard::Open(board_);
    ASSERT_NE(board, nullptr);
    Bytes data = RandomBytes(10, 3);
    ASSERT_TRUE(board->DeclareTypes({EntryType::Tiff, EntryType::FileNames}));
    ASSERT_TRUE(board->SetData(EntryType::Tiff, data.data(), data.size()));
    ASSERT_TRUE(board->SetData(EntryType::FileNames, data.data(), data.size()));
    umask(old);
    EXPECT_EQ(ModeOf(board_), 0700u);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(board_)) {
        EXPECT_EQ(ModeOf(entry.path().string()), 0600u) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 4); // contents, the lock and two entries
    // A folder of the user that others could read is made private again.
    chmod(board_.c_str(), 0755);
    ASSERT_NE(Pasteboard::Open(board_), nullptr);
    EXPECT_EQ(ModeOf(board_), 0700u);
}

TEST_F(PasteboardTest, AStaleCopyCannotWriteIntoNewerContents) {
    auto a = Pasteboard::Open(board_);
    auto b = Pasteboard::Open(board_);
    EXPECT_EQ(a->ChangeCount(), 0);
    EXPECT_TRUE(a->Types().empty());
    Bytes one = RandomBytes(100, 4), two = RandomBytes(200, 5);
    ASSERT_TRUE(a->DeclareTypes({EntryType::Tiff}));
    ASSERT_TRUE(a->SetData(EntryType::Tiff, one.data(), one.size()));
    EXPECT_FALSE(a->SetData(EntryType::Pdf, one.data(), one.size())); // not declared
    ASSERT_TRUE(b->DeclareTypes({EntryType::Pdf, EntryType::Tiff}));
    EXPECT_EQ(a->ChangeCount(), 2);
    EXPECT_FALSE(a->SetData(EntryType::Tiff, one.data(), one.size()));
    Bytes out;
    EXPECT_FALSE(a->GetData(EntryType::Tiff, out)); // declared, no data yet
    ASSERT_TRUE(b->SetData(EntryType::Tiff, two.data(), two.size()));
    ASSERT_TRUE(a->GetData(EntryType::Tiff, out));
    EXPECT_EQ(out, two);
    EXPECT_EQ(a->Types(), (std::vector<EntryType>{EntryType::Pdf, EntryType::Tiff}));
    EXPECT_FALSE(fs::exists(board_ + "/1.tiff"));
    Bytes none;
    ASSERT_TRUE(b->DeclareTypes({EntryType::Pdf}));
    ASSERT_TRUE(b->SetData(EntryType::Pdf, none.data(), 0)); // empty data is data
    ASSERT_TRUE(a->GetData(EntryType::Pdf, out));
    EXPECT_TRUE(out.empty());
}

// Two processes copy over and over while this one pastes: every paste is one copy whole.
TEST_F(PasteboardTest, ConcurrentCopiesArePastedWholeOrNotAtAll) {
    auto board = Pasteboard::Open(board_);
    ASSERT_NE(board, nullptr);
    std::atomic<int> running{2};
    std::thread first([&] {
        EXPECT_EQ(Probe("copy-loop " + board_ + " 17 200"), 0);
        --running;
    });
    std::thread second([&] {
        EXPECT_EQ(Probe("copy-loop " + board_ + " 99 200"), 0);
        --running;
    });
    int whole = 0;
    while (running > 0) {
        Bytes out;
        if (!board->GetData(EntryType::Tiff, out)) continue;
        bool one = out.size() == 65536u && (out.front() == 17 || out.front() == 99) &&
                   std::count(out.begin(), out.end(), out.front()) == 65536;
        if (!one) {
            ADD_FAILURE() << "a paste of " << out.size() << " bytes mixes copies";
            break;
        }
        ++whole;
    }
    first.join();
    second.join();
    EXPECT_GT(whole, 0);
    Bytes out;
    ASSERT_TRUE(board->GetData(EntryType::Tiff, out));
    int entries = 0;
    for (const auto& entry : fs::directory_iterator(board_)) entries += entry.path().extension() == ".tiff";
    EXPECT_EQ(entries, 1); // older copies were removed
}

TEST_F(PasteboardTest, LinksDamagedFilesAndForeignFoldersAreRefused) {
    std::string why;
    fs::create_directory(root_ + "/real");
    fs::create_directory_symlink(root_ + "/real", root_ + "/link");
    EXPECT_EQ(Pasteboard::Open(root_ + "/link", &why), nullptr);
    WriteFile(root_ + "/plain", Bytes{1});
    EXPECT_EQ(Pasteboard::Open(root_ + "/plain"), nullptr);
    EXPECT_EQ(Pasteboard::Open(root_ + "/missing/board"), nullptr);
    EXPECT_EQ(Pasteboard::Open(""), nullptr);

    auto board = Pasteboard::Open(board_);
    Bytes data = RandomBytes(50, 6), out;
    ASSERT_TRUE(board->DeclareTypes({EntryType::Tiff}));
    ASSERT_TRUE(board->SetData(EntryType::Tiff, data.data(), data.size()));
    // An entry replaced by a link to another file is not followed.
    WriteFile(root_ + "/secret", data);
    fs::remove(board_ + "/1.tiff");
    fs::create_symlink(root_ + "/secret", board_ + "/1.tiff");
    EXPECT_FALSE(board->GetData(EntryType::Tiff, out));
    // Damaged contents read as an empty board.
    for (std::string text : {std::string("garbage\n"), std::string("kovrane-pasteboard 1\n-4\ntiff\n"),
                             std::string("kovrane-pasteboard 1\n2\nbmp\n"), std::string(5000, 'x'),
                             std::string("kovrane-pasteboard 1\n99999999999999999999999\ntiff\n")}) {
        WriteFile(board_ + "/contents", Bytes(text.begin(), text.end()));
        EXPECT_TRUE(board->Types().empty()) << text.substr(0, 40);
        EXPECT_EQ(board->ChangeCount(), 0);
    }
    ASSERT_TRUE(board->DeclareTypes({EntryType::Pdf})); // and a new copy mends it
    EXPECT_EQ(board->Types(), std::vector<EntryType>{EntryType::Pdf});
}

std::string RunPython(const std::string& command, const std::string& input) {
    std::string in = fs::temp_directory_path() / ("kv-plist-" + std::to_string(getpid()));
    {
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    std::string line = command + " < " + in;
    std::string out;
    FILE* pipe = popen(line.c_str(), "r");
    char chunk[4096];
    std::size_t n;
    while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    if (pipe) pclose(pipe);
    fs::remove(in);
    return out;
}

// Python's plistlib is the witness of the property-list form, both ways.
TEST(FileNamesPropertyList, ReadsAndWritesWhatPlistlibDoes) {
    std::vector<std::vector<std::string>> lists = {
        {},
        {"/home/user/a.png"},
        {"/tmp/x & y <1>.tif", "", "/t/\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.jpg", "/with \"quotes\" and 'apostrophes'"},
    };
    for (const auto& names : lists) {
        std::string ours = kv::pasteboard::FileNamesToPropertyList(names);
        std::string seen = RunPython("python3 -c \"import plistlib,sys,json; "
                               "print(json.dumps(plistlib.loads(sys.stdin.buffer.read()), ensure_ascii=True))\"",
                               ours);
        std::string theirs = RunPython("python3 -c \"import plistlib,sys,json; "
                                 "sys.stdout.buffer.write(plistlib.dumps(json.loads(sys.stdin.read())))\"",
                                 seen);
        std::vector<std::string> back;
        std::string why;
        ASSERT_TRUE(kv::pasteboard::FileNamesFromPropertyList(reinterpret_cast<const std::uint8_t*>(theirs.data()),
                                                              theirs.size(), back, &why))
            << why << "\n" << theirs;
        EXPECT_EQ(back, names);
        back.clear();
        ASSERT_TRUE(kv::pasteboard::FileNamesFromPropertyList(reinterpret_cast<const std::uint8_t*>(ours.data()),
                                                              ours.size(), back));
        EXPECT_EQ(back, names);
    }
}

TEST(FileNamesPropertyList, RefusesWhatIsNoArrayOfStrings) {
    const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::string> names;
    } cases[] = {
        {head + "<array><string>a&#x41;&#66;&amp;</string><string/></array></plist>", true, {"aAB&", ""}},
        {"<plist><array/></plist>", true, {}},
        {head + "<dict><key>a</key><string>b</string></dict></plist>", false, {}},
        {head + "<array><integer>1</integer></array></plist>", false, {}},
        {head + "<array><array/></array></plist>", false, {}},
        {head + "<array><string>a</array></plist>", false, {}},
        {head + "<array><string>a&bogus;</string></array></plist>", false, {}},
        {head + "<array><string>&#0;</string></array></plist>", false, {}},
        {head + "<array><string>&#xD800;</string></array></plist>", false, {}},
        {head + "<array><string>a</string>", false, {}},
        {head + "<array></array></plist>trailing", false, {}},
        {"<?xml", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        EXPECT_EQ(kv::pasteboard::FileNamesFromPropertyList(reinterpret_cast<const std::uint8_t*>(c.text.data()),
                                                            c.text.size(), names),
                  c.ok)
            << c.text;
        if (c.ok) {
            EXPECT_EQ(names, c.names) << c.text;
        }
    }
}

} // namespace
