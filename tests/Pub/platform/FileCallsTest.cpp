#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "Pub/FileCalls.h"
#include "TempFolder.h"

namespace fs = std::filesystem;

namespace {

class FileCalls : public TempFolder {};

struct DispositionCase {
    const char* what;
    unsigned disposition;
    unsigned access;
    bool existsBefore;  // as a 100-byte file
    bool opens;
    bool existsAfter;
    std::uintmax_t sizeAfter;
};

class Dispositions : public TempFolder, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(Dispositions, DecideWhatHappensOnDisk) {
    const DispositionCase& c = GetParam();
    if (c.existsBefore) {
        Write("f", std::string(100, 'x'));
    }
    errno = 0;
    FILE* file = CreateFile(Path("f").c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(file != nullptr, c.opens);
    if (file == nullptr && !c.existsBefore) {
        EXPECT_EQ(GetLastError(), ENOENT);  // the file-not-found code
    }
    if (file != nullptr) {
        EXPECT_EQ(std::ftell(file), 0);
        const char byte = 'w';
        unsigned written = 99;
        bool canWrite = (c.access & GENERIC_WRITE) != 0;
        EXPECT_EQ(WriteFile(file, &byte, 1, &written, nullptr) == TRUE, canWrite);
        std::fflush(file);
        EXPECT_EQ(CloseHandle(file), TRUE);
        if (canWrite) {
            ASSERT_EQ(written, 1u);
            EXPECT_EQ(Read("f")[0], 'w');  // written over byte 0, not appended
        }
    }
    ASSERT_EQ(Exists("f"), c.existsAfter);
    if (c.existsAfter) {
        std::uintmax_t expected = c.sizeAfter;
        if (file != nullptr && (c.access & GENERIC_WRITE) && expected == 0) {
            expected = 1;
        }
        EXPECT_EQ(fs::file_size(Path("f")), expected);
    }
}

constexpr unsigned R = GENERIC_READ;
constexpr unsigned RW = GENERIC_READ | GENERIC_WRITE;

INSTANTIATE_TEST_SUITE_P(
    Table, Dispositions,
    ::testing::Values(DispositionCase{"open_existing_missing", OPEN_EXISTING, R, false, false, false, 0},
                      DispositionCase{"open_existing_present", OPEN_EXISTING, R, true, true, true, 100},
                      DispositionCase{"open_existing_write", OPEN_EXISTING, RW, true, true, true, 100},
                      DispositionCase{"open_always_missing", OPEN_ALWAYS, R, false, true, true, 0},
                      DispositionCase{"open_always_present", OPEN_ALWAYS, RW, true, true, true, 100},
                      DispositionCase{"create_always_present", CREATE_ALWAYS, RW, true, true, true, 0},
                      DispositionCase{"create_always_missing", CREATE_ALWAYS, R, false, true, true, 0},
                      DispositionCase{"truncate_existing_present", TRUNCATE_EXISTING, RW, true, true, true, 0},
                      DispositionCase{"truncate_existing_missing", TRUNCATE_EXISTING, RW, false, false, false, 0},
                      DispositionCase{"create_new_missing", CREATE_NEW, RW, false, true, true, 0},
                      DispositionCase{"create_new_present_fails_and_keeps", CREATE_NEW, RW, true, false, true, 100}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(FileCalls, ReadWriteSeekAndSize) {
    FILE* file = CreateFile(Path("f").c_str(), RW, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, nullptr);
    unsigned count = 0;
    ASSERT_EQ(WriteFile(file, "0123456789", 10, &count, nullptr), TRUE);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(SetFilePointer(file, 2, nullptr, FILE_BEGIN), 2u);
    EXPECT_EQ(SetFilePointer(file, 3, nullptr, FILE_CURRENT), 5u);
    EXPECT_EQ(GetFileSize(file, nullptr), 10u);
    EXPECT_EQ(std::ftell(file), 5);  // the size call keeps the position
    char buffer[16] = {};
    ASSERT_EQ(ReadFile(file, buffer, 16, &count, nullptr), TRUE);  // the end is no error
    EXPECT_EQ(count, 5u);
    EXPECT_STREQ(buffer, "56789");
    EXPECT_EQ(SetFilePointer(file, -4, nullptr, FILE_END), 6u);
    EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    CloseHandle(file);

    EXPECT_EQ(ReadFile(nullptr, buffer, 1, &count, nullptr), FALSE);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(WriteFile(nullptr, buffer, 1, &count, nullptr), FALSE);
    EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(CloseHandle(static_cast<FILE*>(nullptr)), TRUE);
    EXPECT_EQ(CloseHandle(nullptr), TRUE);
    int notAStream = 0;
    EXPECT_EQ(CloseHandle(static_cast<void*>(&notAStream)), TRUE);  // no stream: nothing to close
}

TEST_F(FileCalls, OffsetsAndSizesBeyondFourGigabytes) {
    const off_t big = (5LL << 30) + 3;
    {
        int fd = ::open(Path("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, big), 0);
        ::close(fd);
    }
    FILE* file = CreateFile(Path("sparse").c_str(), R, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, nullptr);
    unsigned high = 0;
    EXPECT_EQ(GetFileSize(file, &high), 3u + (1u << 30));
    EXPECT_EQ(high, 1u);
    int moveHigh = 1;
    EXPECT_EQ(SetFilePointer(file, 16, &moveHigh, FILE_BEGIN), 16u);
    EXPECT_EQ(moveHigh, 1);
    EXPECT_EQ(ftello(file), (1LL << 32) + 16);
    moveHigh = -1;
    EXPECT_EQ(SetFilePointer(file, -16, &moveHigh, FILE_CURRENT), 0u);  // back by 16 bytes
    EXPECT_EQ(moveHigh, 1);
    CloseHandle(file);
}

TEST_F(FileCalls, AttributesAndFolders) {
    Write("file", "x");
    fs::create_directory(Path("dir"));
    fs::create_symlink(Path("gone"), Path("dangling"));
    EXPECT_EQ(GetFileAttributes(""), 0u);
    EXPECT_EQ(GetFileAttributes(Path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributes(Path("file").c_str()), 0u);
    EXPECT_EQ(GetFileAttributes(Path("dir").c_str()), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributes(Path("dangling").c_str()), 0u);
    EXPECT_EQ(SetFileAttributes(Path("file").c_str(), 128), TRUE);

    EXPECT_EQ(CreateDirectory(Path("new").c_str(), nullptr), TRUE);
    EXPECT_EQ(CreateDirectory(Path("new").c_str(), nullptr), FALSE);
    EXPECT_EQ(CreateDirectory(Path("no/parent").c_str(), nullptr), FALSE);
    EXPECT_EQ(CreateDirectory(Path("file").c_str(), nullptr), FALSE);

    EXPECT_EQ(DeleteFile(Path("file").c_str()), TRUE);
    EXPECT_EQ(DeleteFile(Path("file").c_str()), FALSE);
}

TEST_F(FileCalls, RemoveDirTakesEverything) {
    fs::create_directories(Path("top/a/deep"));
    fs::create_directories(Path("top/b"));
    Write("top/file", "1");
    Write("top/a/deep/file", "2");
    EXPECT_EQ(RemoveDir(Path("top").c_str()), TRUE);
    EXPECT_FALSE(Exists("top"));
    EXPECT_EQ(RemoveDir(Path("top").c_str()), FALSE);
    fs::create_directories(Path("slash"));
    EXPECT_EQ(RemoveDir((Path("slash") + "//").c_str()), TRUE);
    EXPECT_FALSE(Exists("slash"));
}

TEST_F(FileCalls, SymbolicLinksOutOfTheTreeAreRemovedNotFollowed) {
    fs::create_directories(Path("outside/inner"));
    Write("outside/keep", "k");
    Write("outside/inner/keep", "k");
    fs::create_directories(Path("tree/sub"));
    fs::create_directory_symlink(Path("outside"), Path("tree/folderlink"));
    fs::create_directory_symlink(Path("outside"), Path("tree/sub/folderlink"));
    fs::create_symlink(Path("outside/keep"), Path("tree/filelink"));

    // A link given as the folder itself is not entered, with or without a trailing slash.
    fs::create_directory_symlink(Path("outside"), Path("toplink"));
    EXPECT_EQ(RemoveDir(Path("toplink").c_str()), FALSE);
    EXPECT_EQ(RemoveDir((Path("toplink") + "/").c_str()), FALSE);
    DeleteFileOrDir((Path("toplink") + "/").c_str());
    EXPECT_FALSE(Exists("toplink"));

    EXPECT_EQ(RemoveDir(Path("tree").c_str()), TRUE);
    EXPECT_FALSE(Exists("tree"));
    EXPECT_EQ(Read("outside/keep"), "k");
    EXPECT_EQ(Read("outside/inner/keep"), "k");
}

TEST_F(FileCalls, DeleteFileOrDir) {
    DeleteFileOrDir(nullptr);
    DeleteFileOrDir("");
    DeleteFileOrDir(Path("missing").c_str());
    Write("file", "x");
    DeleteFileOrDir(Path("file").c_str());
    EXPECT_FALSE(Exists("file"));
    fs::create_directories(Path("dir/sub"));
    Write("dir/sub/file", "x");
    DeleteFileOrDir(Path("dir").c_str());
    EXPECT_FALSE(Exists("dir"));
}

TEST_F(FileCalls, RemoveUndeletedDirClearsOnlyStaleSiblingFolders) {
    struct Sibling {
        const char* name;
        bool folder;
        int daysAgo;
        bool stays;
    };
    const Sibling siblings[] = {{"today", true, 0, true},     {"yesterday", true, 1, true},
                                {"twodays", true, 2, false},  {"lastyear", true, 400, false},
                                {"lastmonth", true, 40, false}, {"oldfile", false, 40, true}};
    fs::create_directories(Path("parent"));
    fs::create_directories(Path("faraway/old"));
    Write("faraway/old/keep", "k");
    SetChangedDaysAgo(Path("faraway/old"), 40);
    for (const Sibling& s : siblings) {
        std::string path = Path(std::string("parent/") + s.name);
        if (s.folder) {
            fs::create_directories(path + "/content");
        } else {
            Write(std::string("parent/") + s.name, "x");
        }
        SetChangedDaysAgo(path, s.daysAgo);
    }
    fs::create_directories(Path("parent/lastmonth/nested/deeper"));
    SetChangedDaysAgo(Path("parent/lastmonth"), 40);
    fs::create_directory_symlink(Path("faraway/old"), Path("parent/link"));
    SetChangedDaysAgo(Path("parent/link"), 40);

    EXPECT_EQ(RemoveUndeletedDir((Path("parent/justdeleted") + "/").c_str()), TRUE);
    for (const Sibling& s : siblings) {
        EXPECT_EQ(Exists(std::string("parent/") + s.name), s.stays) << s.name;
    }
    EXPECT_TRUE(Exists("parent/link"));
    EXPECT_EQ(Read("faraway/old/keep"), "k");
    EXPECT_EQ(RemoveUndeletedDir("no-slash"), FALSE);
    EXPECT_EQ(RemoveUndeletedDir(Path("missing/child").c_str()), TRUE);
}

TEST_F(FileCalls, WholeFileReads) {
    std::string bytes(2 * 1024 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>('a' + i % 23);
    }
    Write("big", bytes);
    unsigned char* data = nullptr;
    int length = -1;
    ASSERT_EQ(ReadFileByName(Path("big").c_str(), &data, &length), TRUE);
    ASSERT_EQ(length, 2097152);
    EXPECT_EQ(data[length], 0);
    EXPECT_EQ(std::memcmp(data, bytes.data(), bytes.size()), 0);
    std::free(data);

    Write("empty", "");
    ASSERT_EQ(ReadFileByName(Path("empty").c_str(), &data, &length), TRUE);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(data[0], 0);
    std::free(data);

    // The whole stream is read from its start, wherever it stood.
    FILE* file = std::fopen(Path("big").c_str(), "rb");
    std::fseek(file, 1000, SEEK_SET);
    ASSERT_EQ(ReadFile(file, &data, &length), 0);
    EXPECT_EQ(length, 2097152);
    EXPECT_EQ(data[0], 'a');
    std::free(data);
    std::fclose(file);

    EXPECT_EQ(ReadFileByName(Path("missing").c_str(), &data, &length), FALSE);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(ReadFileByName(root_.c_str(), &data, &length), FALSE);  // a folder
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ReadFile(nullptr, &data, &length), 1);
}

TEST_F(FileCalls, WholeFileReadsOfPathsWithoutAKnownSize) {
    // A pipe cannot tell its size up front; what arrives is read, and only that is answered.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    std::string sent(300000, 'p');
    std::thread writer([&] {
        int fd = ::open(Path("fifo").c_str(), O_WRONLY);
        size_t done = 0;
        while (done < sent.size()) {
            ssize_t n = ::write(fd, sent.data() + done, sent.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    });
    unsigned char* data = nullptr;
    int length = 0;
    ASSERT_EQ(ReadFileByName(Path("fifo").c_str(), &data, &length), TRUE);
    writer.join();
    ASSERT_EQ(length, 300000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), length), sent);
    EXPECT_EQ(data[length], 0);
    std::free(data);

    // A file whose size reads as 0 but has content.
    ASSERT_EQ(ReadFileByName("/proc/self/status", &data, &length), TRUE);
    EXPECT_GT(length, 0);
    EXPECT_NE(std::strstr(reinterpret_cast<char*>(data), "Pid:"), nullptr);
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(data)), static_cast<size_t>(length));
    std::free(data);
}

TEST_F(FileCalls, CopyFile) {
    EXPECT_EQ(CopyFile(Path("missing").c_str(), Path("t1").c_str(), 0), FALSE);
    EXPECT_FALSE(Exists("t1"));
    Write("empty", "");
    EXPECT_EQ(CopyFile(Path("empty").c_str(), Path("t2").c_str(), 0), FALSE);
    EXPECT_FALSE(Exists("t2"));
    Write("three", "abc");
    Write("ten", "0123456789");
    EXPECT_EQ(CopyFile(Path("three").c_str(), Path("ten").c_str(), 1), TRUE);  // overwritten anyway
    EXPECT_EQ(Read("ten"), "abc");
    EXPECT_EQ(CopyFile(Path("three").c_str(), Path("no/folder/t").c_str(), 0), FALSE);
    // Onto itself, also through a link: refused, and the file is kept.
    fs::create_symlink(Path("three"), Path("alias"));
    EXPECT_EQ(CopyFile(Path("three").c_str(), Path("three").c_str(), 0), FALSE);
    EXPECT_EQ(CopyFile(Path("three").c_str(), Path("alias").c_str(), 0), FALSE);
    EXPECT_EQ(Read("three"), "abc");
    std::string big(3 * 1024 * 1024 + 7, 'z');
    Write("big", big);
    EXPECT_EQ(CopyFile(Path("big").c_str(), Path("bigcopy").c_str(), 0), TRUE);
    EXPECT_EQ(Read("bigcopy"), big);
}

struct CopyCase {
    unsigned long size;
    const char* source;
    const char* expected;
    int answer;
};

class BoundedCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(BoundedCopy, CopiesAtMostSizeMinusOne) {
    const CopyCase& c = GetParam();
    char target[16];
    std::memset(target, '#', sizeof target);
    target[15] = '\0';
    EXPECT_EQ(lstrcpyn(target, c.source, c.size), c.answer);
    EXPECT_STREQ(target, c.expected);
    unsigned char utarget[16];
    std::memset(utarget, '#', sizeof utarget);
    utarget[15] = '\0';
    EXPECT_EQ(lstrcpyn(utarget, c.source, c.size), c.answer);
    EXPECT_STREQ(reinterpret_cast<char*>(utarget), c.expected);
    EXPECT_EQ(lstrcpyn(target, reinterpret_cast<const unsigned char*>(c.source), c.size), c.answer);
}

INSTANTIATE_TEST_SUITE_P(Table, BoundedCopy,
                         ::testing::Values(CopyCase{0, "hello", "###############", 5}, CopyCase{1, "hello", "", 5},
                                           CopyCase{3, "hello", "he", 5}, CopyCase{6, "hello", "hello", 5},
                                           CopyCase{15, "hello", "hello", 5}, CopyCase{4, "", "", 0}));

int FormattedLength(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int length = _vscprintf(format, arguments);
    va_end(arguments);
    return length;
}

TEST(Strings, WindowsNamedCalls) {
    unsigned char buffer[8];
    EXPECT_EQ(strcpy(buffer, "abc"), buffer);
    EXPECT_EQ(strlen(buffer), 3u);
    {
        // Beside the system's own calls, also with the std names brought in.
        using namespace std;
        const char* plain = "plain";
        EXPECT_EQ(strlen(plain), 5u);
        char text[8];
        EXPECT_EQ(strcpy(text, plain), text);
        const unsigned char* constant = buffer;
        EXPECT_EQ(strlen(constant), 3u);
    }

    char text[] = "path///";
    EXPECT_EQ(TrimRight(text, '/'), 4);
    EXPECT_STREQ(text, "path");
    char none[] = "////";
    EXPECT_EQ(TrimRight(none, '/'), 0);

    EXPECT_EQ(ReverseFindChar("a/b/c", '/'), 3);
    EXPECT_EQ(ReverseFindChar("abc", '/'), -1);
    EXPECT_EQ(ReverseFindChar("", '/'), -1);

    EXPECT_EQ(FormattedLength("%s-%d", "abc", 12345), 9);
    EXPECT_EQ(FormattedLength(""), 0);

    EXPECT_EQ(_atoi64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(_atoi64("  8589934592xyz"), 8589934592LL);
    EXPECT_EQ(_atoi64("abc"), 0);
}

TEST(Libraries, LoadLookUpAndFree) {
    void* library = LoadLibrary("libm.so.6");
    ASSERT_NE(library, nullptr);
    auto* cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(library, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(GetProcAddress(library, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(FreeLibrary(library), TRUE);
    EXPECT_EQ(GetProcAddress(nullptr, "cos"), nullptr);
    EXPECT_EQ(LoadLibrary("/no/such/library.dylib"), nullptr);
    EXPECT_EQ(LoadLibrary(nullptr), nullptr);
    EXPECT_EQ(FreeLibrary(nullptr), TRUE);
}

}  // namespace
