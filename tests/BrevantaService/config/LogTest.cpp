// Logging and configuration within one process, on files of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "TempFolder.h"

namespace {

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override {
        savedIni_ = g_init_file;
        savedLog_ = g_log_file;
        g_init_file = folder_ / "KSConfiguration.ini";
        g_log_file = folder_ / "brs.log";
        ChangeLogLevel(0);
    }
    void TearDown() override {
        ChangeLogLevel(0);
        g_init_file = savedIni_;
        g_log_file = savedLog_;
    }
    void SetFileLevel(int level) { WriteWholeFile(g_init_file, "[KS]\nLogLevel=" + std::to_string(level) + "\n"); }
    std::string Log() const { return ReadWholeFile(g_log_file); }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::istringstream in(Log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempFolder folder_;

private:
    std::string savedIni_, savedLog_;
};

}  // namespace

TEST_F(LogFiles, AHandEditTakesEffectAtTheNextLine) {
    SetFileLevel(6);
    EXPECT_TRUE(LogDebug("first %d", 1));
    EXPECT_EQ(Log(), "");
    SetFileLevel(8);
    EXPECT_TRUE(LogDebug("second %d", 2));
    EXPECT_NE(Log().find("[Debug]: second 2\n"), std::string::npos);
    SetFileLevel(0);
    EXPECT_TRUE(LogErr("third"));
    EXPECT_TRUE(LogInfo("fourth"));
    EXPECT_EQ(LogLines().size(), 1u);
}

// Between lines the level is kept only while the file stays as it was read: an edit in place
// of the same size, and a file put in its place with the same size and time, count at the
// next line too.
TEST_F(LogFiles, EditsOfAnOldFileTakeEffectAtTheNextLine) {
    namespace fs = std::filesystem;
    const auto longAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    SetFileLevel(6);
    fs::last_write_time(g_init_file, longAgo);
    EXPECT_TRUE(LogDebug("one"));
    EXPECT_TRUE(LogInfo("two"));
    SetFileLevel(8);
    EXPECT_TRUE(LogDebug("three"));
    fs::last_write_time(g_init_file, longAgo);
    EXPECT_TRUE(LogDebug("four"));
    const std::string other = g_init_file + ".new";
    WriteWholeFile(other, "[KS]\nLogLevel=6\n");
    fs::last_write_time(other, longAgo);
    fs::rename(other, g_init_file);
    EXPECT_TRUE(LogDebug("five"));
    EXPECT_TRUE(LogInfo("six"));
    std::vector<std::string> lines = LogLines();
    std::vector<std::string> texts;
    for (const std::string& line : lines) texts.push_back(line.substr(line.find("]: ") + 3));
    EXPECT_EQ(texts, (std::vector<std::string>{"two", "three", "four", "six"})) << Log();
}

// Lines of many threads at once each arrive whole, one after another.
TEST_F(LogFiles, ThreadsWritingAtOnceLeaveWholeLines) {
    SetFileLevel(6);
    constexpr int kThreads = 8;
    constexpr int kLines = 150;
    const std::string filler(300, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) LogInfo("writer %d line %d %s end", t, i, filler.c_str());
        });
    }
    for (auto& writer : writers) writer.join();
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
        int t = -1, i = -1;
        const size_t at = line.find("[Info]: writer ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "[Info]: writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line;  // each thread's lines in its order
        EXPECT_EQ(line.substr(line.size() - filler.size() - 5), " " + filler + " end") << line;
    }
}

// Threads writing at once while the file reaches its size bound: the lines that the threads'
// waits gather into one write still move the file aside at the line that would pass the bound,
// so neither file passes it, and the two hold every line whole, each thread's in order.
TEST_F(LogFiles, ThreadsWritingAtOnceKeepTheSizeBound) {
    SetFileLevel(6);
    const long long savedBound = g_log_file_max_size;
    constexpr int kThreads = 8;
    constexpr int kLines = 100;
    const std::string filler(200, 'x');
    // About 280 bytes a line: the file moves aside once.
    g_log_file_max_size = 150000;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) LogInfo("writer %d line %d %s end", t, i, filler.c_str());
        });
    }
    for (auto& writer : writers) writer.join();
    g_log_file_max_size = savedBound;
    const std::string older = ReadWholeFile(g_log_file + ".1");
    const std::string current = Log();
    EXPECT_LE(older.size(), 150000u);
    EXPECT_GT(older.size(), 150000u - 400);  // moved at the line that did not fit
    EXPECT_LE(current.size(), 150000u);
    std::vector<int> next(kThreads, 0);
    std::istringstream in(older + current);
    for (std::string line; std::getline(in, line);) {
        int t = -1, i = -1;
        const size_t at = line.find("[Info]: writer ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + at, "[Info]: writer %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << line;
        EXPECT_EQ(line.substr(line.size() - filler.size() - 5), " " + filler + " end") << line;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLines) << t;
}

// Lines that pile up while another process holds the file go out together once it lets go,
// and still move the file aside at each line that would pass the bound.
TEST_F(LogFiles, LinesGatheredWhileAnotherProcessWritesKeepTheSizeBound) {
    SetFileLevel(6);
    const long long savedBound = g_log_file_max_size;
    g_log_file_max_size = 1000;  // three lines of about 280 bytes
    WriteWholeFile(g_log_file, "");
    const int other = open(g_log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    const std::string filler(200, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) writers.emplace_back([&, t] { LogInfo("writer %d %s end", t, filler.c_str()); });
    // The first line waits for the flock, the others behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flock(other, LOCK_UN);
    close(other);
    for (auto& writer : writers) writer.join();
    g_log_file_max_size = savedBound;
    for (const std::string& text : {ReadWholeFile(g_log_file + ".1"), Log()}) {
        EXPECT_LE(text.size(), 1000u) << text;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            EXPECT_EQ(line.substr(line.size() - filler.size() - 5), " " + filler + " end") << line;
    }
}

// The log file stays open between lines: one removed or moved away meanwhile, by a user or
// another process, is made again at its path for the next line.
TEST_F(LogFiles, ALogFileRemovedOrMovedBetweenLinesIsMadeAgain) {
    namespace fs = std::filesystem;
    SetFileLevel(6);
    EXPECT_TRUE(LogInfo("one"));
    fs::remove(g_log_file);
    EXPECT_TRUE(LogInfo("two"));
    EXPECT_EQ(LogLines().size(), 1u);
    EXPECT_NE(Log().find("]: two\n"), std::string::npos);
    fs::rename(g_log_file, g_log_file + ".aside");
    EXPECT_TRUE(LogInfo("three"));
    EXPECT_EQ(LogLines().size(), 1u);
    EXPECT_NE(Log().find("]: three\n"), std::string::npos);
    EXPECT_EQ(ReadWholeFile(g_log_file + ".aside").find("three"), std::string::npos);
}

// Threads asking for the level while the file changes under them: whenever the edits pause,
// the level is the last edit's, whichever thread read the file last.
TEST_F(LogFiles, TheLastEditCountsAfterEditsRacingWithReads) {
    SetFileLevel(6);
    std::atomic<bool> done{false};
    std::atomic<bool> paused{false};
    std::atomic<int> running{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                ++running;
                while (!paused && !done) GetLogLevelInLocal();
                --running;
                while (paused && !done) std::this_thread::yield();
            }
        });
    }
    int stale = 0;
    for (int round = 0; round < 300; ++round) {
        const int level = round % 2 == 0 ? 8 : 6;
        SetFileLevel(level);
        // Let the readers race the edit for a moment, then stop them and look.
        for (int spin = 0; spin < 20; ++spin) std::this_thread::yield();
        paused = true;
        while (running != 0) std::this_thread::yield();
        if (GetLogLevelInLocal() != level) ++stale;
        paused = false;
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(stale, 0);
}

// The thread that edits the file sees its own edit at its next question, however the other
// threads' questions interleave with it: one of them may have taken the watch's news of the
// edit and not yet read the file.
TEST_F(LogFiles, AnEditShowsAtOnceToTheEditorWhileOthersRead) {
    SetFileLevel(6);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done) GetLogLevelInLocal();
        });
    }
    int stale = 0;
    for (int round = 0; round < 2000; ++round) {
        const int level = round % 2 == 0 ? 8 : 6;
        SetFileLevel(level);
        if (GetLogLevelInLocal() != level) ++stale;
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(stale, 0);
}

// A configuration file named without a folder (relative to the working folder) is read as
// well, and an edit of it counts at the next question.
TEST_F(LogFiles, AFileNamedWithoutAFolderIsReadAndItsEditsCount) {
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    g_init_file = "KSConfiguration.ini";
    SetFileLevel(8);
    const int first = GetLogLevelInLocal();
    SetFileLevel(6);
    const int second = GetLogLevelInLocal();
    std::filesystem::current_path(before);
    EXPECT_EQ(first, 8);
    EXPECT_EQ(second, 6);
}

TEST_F(LogFiles, ErrorLinesCarryTheCallersErrorNumber) {
    SetFileLevel(6);
    errno = 13;
    EXPECT_TRUE(LogErr("denied %s", "here"));
    EXPECT_EQ(errno, 13);  // logging leaves the caller's error number alone
    ASSERT_EQ(LogLines().size(), 1u);
    const std::string line = LogLines()[0];
    EXPECT_NE(line.find("[Error]: denied here GetLastError = 13."), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), "3.");
}

TEST_F(LogFiles, RunTimeLevelAddsToTheFilesLevel) {
    SetFileLevel(2);
    EXPECT_TRUE(LogInfo("not yet"));
    EXPECT_FALSE(ChangeLogLevel(4));
    EXPECT_TRUE(LogInfo("now"));
    EXPECT_TRUE(ChangeLogLevel(12));  // 2 | 12 is 14: every type but "NULL"
    EXPECT_TRUE(ChangeLogLevel(0xFFFF));
    EXPECT_EQ(g_log_level.load(), 14);
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[Info]: now"), std::string::npos);
}

TEST_F(LogFiles, NormalisedLevels) {
    struct Case {
        int file;
        int memory;
        int level;
        bool invalidLine;
    } cases[] = {{0, 0, 6, false},   {8, 0, 8, false},      {14, 0, 14, false},  {15, 0, 6, true},
                 {20, 0, 6, false},  {65535, 0, 14, false}, {0, 65535, 14, false}, {1, 0, 1, false},
                 {-2, 0, 6, true},   {2, 4, 6, false},
                 };
    for (const Case& c : cases) {
        std::filesystem::remove(g_log_file);
        SetFileLevel(c.file);
        ChangeLogLevel(c.memory);
        EXPECT_EQ(UpdateLogLevel(), c.level) << c.file << " | " << c.memory;
        EXPECT_EQ(Log().find("Invalid Service Log Level value. Default log level value loaded.") != std::string::npos,
                  c.invalidLine)
            << c.file;
    }
}

TEST_F(LogFiles, BridgeWritesTextNotFormatsAndDropsOneTrailingCrLf) {
    SetFileLevel(14);
    EXPECT_TRUE(::Log(0, "%s\r\n", "with %s and %n inside"));
    EXPECT_TRUE(::Log(3, "failure %d", 7));
    EXPECT_TRUE(::Log(1, "twice\r\n\r\n"));
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 4u) << Log();
    EXPECT_NE(lines[0].find("[Debug]: with %s and %n inside"), std::string::npos);
    EXPECT_EQ(lines[0].back(), 'e');
    EXPECT_NE(lines[1].find("[Error]: failure 7 GetLastError = "), std::string::npos);
    EXPECT_NE(lines[2].find("[Debug]: twice\r"), std::string::npos);
    EXPECT_EQ(lines[3], "");  // the one pair that stays
}

TEST_F(LogFiles, BridgeCutsAtOneMebibyte) {
    SetFileLevel(8);
    std::string huge(1048576 + 100, 'z');
    EXPECT_TRUE(::Log(0, "%s", huge.c_str()));
    std::string line = LogLines().at(0);
    size_t text = line.find("]: ") + 3;
    EXPECT_EQ(line.size() - text, 1048575u);
}

TEST_F(LogFiles, RawBytesFollowTheirLine) {
    SetFileLevel(4);
    const unsigned char bytes[] = {'A', 0, 'B'};
    EXPECT_TRUE(WriteLog(LOG_TYPE_INFO, "with data", bytes, 3));
    std::string log = Log();
    const std::string tail("]: with data\nA\0B\n", 17);
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
}

TEST_F(LogFiles, UnopenableLogAnswersFalse) {
    SetFileLevel(6);
    g_log_file = folder_ / "missing-folder/brs.log";
    EXPECT_FALSE(LogErr("lost"));
    EXPECT_TRUE(LogDebug("not due"));
}

TEST_F(LogFiles, ConfigurationValues) {
    WriteWholeFile(g_init_file, "[KS]\nEmpty=\nName=value\n[Other]\nName=other\n");
    EXPECT_EQ(GetConfigurationfromInitFile("Empty", "fallback", nullptr), "");
    EXPECT_EQ(GetConfigurationfromInitFile("Missing", "fallback", nullptr), "fallback");
    EXPECT_EQ(GetConfigurationfromInitFile("Missing", nullptr, nullptr), "");
    EXPECT_EQ(GetConfigurationfromInitFile("Name", nullptr, "Other"), "other");
    EXPECT_TRUE(GetConfigurationfromInitFile("Missing", "tRUE"));
    EXPECT_FALSE(GetConfigurationfromInitFile("Name", "TRUE"));

    EXPECT_TRUE(SetConfigurationToInitFile("Count", 42, nullptr));
    EXPECT_EQ(GetConfigurationfromInitFile("Count", "", "KS"), "42");
    EXPECT_EQ(GetConfigurationfromInitFile("Name", "", "Other"), "other");
}

TEST_F(LogFiles, FailedConfigurationWriteIsLogged) {
    g_init_file = folder_ / "no-such-folder/KSConfiguration.ini";
    EXPECT_FALSE(SetConfigurationToInitFile("Key", std::string("Value"), nullptr));
    EXPECT_NE(Log().find("[Error]: Set configuration to init file failed. Key = Key, Value = Value. GetLastError = "),
              std::string::npos)
        << Log();
}
