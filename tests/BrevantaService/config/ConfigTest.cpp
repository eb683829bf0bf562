// Start-up as a host does it, from folders of the test's own: a copy of the probe program
// stands for the host executable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// What every process of the group is doing, as gdb sees it.
std::string StacksOf(pid_t group) {
    std::string command = "for p in $(pgrep -g " + std::to_string(group) +
                          "); do echo \"== $p: $(tr '\\0' ' ' < /proc/$p/cmdline)\"; "
                          "timeout 30 gdb -p $p -batch -ex 'thread apply all bt' 2>&1 | grep '^#\\|^Thread'; done";
    std::string stacks;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) stacks.append(buffer, n);
        pclose(pipe);
    }
    return stacks;
}

// Places the probe at path (folders made) and runs it with the arguments; answers what it
// printed as name=value pairs. The work folder is the probe's own folder unless the test says
// otherwise; "environment" is put before the command as it stands ("" for none at all, so
// that the user's data folder decides).
class Host {
public:
    explicit Host(std::string path) : path_(std::move(path)) {
        fs::create_directories(fs::path(path_).parent_path());
        fs::copy_file(KV_CONFIG_PROBE, path_, fs::copy_options::overwrite_existing);
        environment_ = "KOVRANE_WORK_FOLDER=" + Quoted(fs::path(path_).parent_path().string());
    }
    void SetEnvironment(std::string environment) { environment_ = std::move(environment); }

    // The probe gets a minute, far more than it needs on a loaded machine: one still running
    // then has its stacks put into the test's output and is ended, so that a probe that hangs
    // fails its case instead of holding the whole run.
    std::map<std::string, std::string> Run(const std::string& arguments) const {
        std::map<std::string, std::string> values;
        status_ = -1;
        std::string command = "env -u KOVRANE_WORK_FOLDER " + environment_ + " " + Quoted(path_) + " " + arguments;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return values;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // its own process group, so that the shell and the probe end together
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(out[1]);
        if (spawned != 0) {
            close(out[0]);
            return values;
        }
        std::string text;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                ADD_FAILURE() << "the probe still runs after 60 s: " << command << "\n" << StacksOf(pid);
                kill(-pid, SIGKILL);
                break;
            }
            char buffer[2048];
            ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        close(out[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        for (const std::string& line : Lines(text)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values;
    }
    int status() const { return status_; }

private:
    std::string path_;
    std::string environment_;
    mutable int status_ = -1;
};

const std::regex kHeader(
    R"(\[Process: *[0-9]{1,7} Thread: *[0-9]{1,7}\] \[[01][0-9]/[0-3][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{3}\] \[(NULL|Error|Info|Debug)\]: .*)");

}  // namespace

TEST(StartUp, FreshFolderGetsTheFileTheFoldersAndTheLogs) {
    TempFolder folder;
    Host host(folder / "host");
    auto values = host.Run("print info:hello err:bad debug:hidden log0:hidden-too");
    ASSERT_EQ(host.status(), 0);

    EXPECT_EQ(Lines(ReadWholeFile(folder / "KSConfiguration.ini")), (std::vector<std::string>{"[KS]", "LogLevel=6"}));
    EXPECT_TRUE(fs::is_directory(folder / "log"));
    EXPECT_TRUE(fs::is_directory(folder / "cache"));
    EXPECT_TRUE(fs::exists(folder / "log/brss.log"));

    EXPECT_EQ(values["work"], folder.path() + "/");
    EXPECT_EQ(values["log"], folder / "log/");
    EXPECT_EQ(values["cache"], folder / "cache/");
    EXPECT_EQ(values["ini"], folder / "KSConfiguration.ini");
    EXPECT_EQ(values["exe"], folder / "host");
    EXPECT_EQ(values["dll"], folder.path() + "/");
    EXPECT_EQ(values["security"], folder / "brevanta.exception");
    EXPECT_EQ(values["switch"], "1");
    EXPECT_EQ(values["stopped"], "0");
    // Safe defaults: every permission prompt on, page origins checked.
    EXPECT_EQ(values["scanner"], "1");
    EXPECT_EQ(values["file"], "1");
    EXPECT_EQ(values["webcam"], "1");
    EXPECT_EQ(values["cors"], "0");

    std::vector<std::string> lines = Lines(ReadWholeFile(folder / "log/brs.log"));
    // Level 6: "Error" and "Info" lines only.
    ASSERT_EQ(lines.size(), 2u) << ReadWholeFile(folder / "log/brs.log");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, kHeader)) << line;
    EXPECT_NE(lines[0].find("] [Info]: hello"), std::string::npos);
    EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\] \[Error\]: bad GetLastError = -?[0-9]+\.$)"))) << lines[1];
    EXPECT_EQ(ReadWholeFile(folder / "log/brss.log"), "");
}

TEST(StartUp, WorkerWritesItsOwnLogOnly) {
    TempFolder folder;
    Host host(folder / "host");
    host.Run("scan info:from-worker log3:failed");
    std::string worker = ReadWholeFile(folder / "log/brss.log");
    EXPECT_NE(worker.find("[Info]: from-worker"), std::string::npos);
    EXPECT_NE(worker.find("[Error]: failed GetLastError = "), std::string::npos);
    EXPECT_EQ(ReadWholeFile(folder / "log/brs.log"), "");
}

TEST(StartUp, BundleLayoutNamesTheBundleAndLooksForAddOnsBesideIt) {
    TempFolder folder;
    Host host(folder / "Kovrane Service.app/Contents/MacOS/Kovrane Service");
    host.SetEnvironment("KOVRANE_WORK_FOLDER=" + Quoted(folder / "work"));
    auto values = host.Run("print");
    EXPECT_EQ(values["work"], folder / "work/");
    EXPECT_EQ(values["exe"], folder / "Kovrane Service.app");
    EXPECT_EQ(values["dll"], folder.path() + "/");  // add-on libraries are looked for there
    EXPECT_TRUE(fs::exists(folder / "work/KSConfiguration.ini"));
    EXPECT_TRUE(fs::is_directory(folder / "work/log"));
    // The executable's folders hold only code.
    EXPECT_FALSE(fs::exists(folder / "KSConfiguration.ini"));
    EXPECT_FALSE(fs::exists(folder / "log"));
    EXPECT_FALSE(fs::exists(folder / "Kovrane Service.app/Contents/MacOS/KSConfiguration.ini"));
}

// Installed in a folder the user cannot write, the service keeps its files in the user's data
// folder; a folder it makes there is private.
TEST(StartUp, WorkFolderComesFromTheUsersDataFolder) {
    TempFolder folder;
    Host host(folder / "bin/kovrane-service");
    host.SetEnvironment("XDG_DATA_HOME=" + Quoted(folder / "data"));
    auto values = host.Run("print info:here");
    ASSERT_EQ(host.status(), 0);
    EXPECT_EQ(values["work"], folder / "data/kovrane-service/");
    EXPECT_EQ(values["dll"], folder / "bin/");
    struct stat info {};
    ASSERT_EQ(stat((folder / "data/kovrane-service").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NE(ReadWholeFile(folder / "data/kovrane-service/log/brs.log").find("[Info]: here"), std::string::npos);
    EXPECT_TRUE(fs::exists(folder / "data/kovrane-service/KSConfiguration.ini"));
    EXPECT_FALSE(fs::exists(folder / "bin/log"));

    // Without the data folder variable (or with one that is not absolute), the home folder's.
    host.SetEnvironment("-u XDG_DATA_HOME HOME=" + Quoted(folder / "home"));
    values = host.Run("print");
    EXPECT_EQ(values["work"], folder / "home/.local/share/kovrane-service/");
    host.SetEnvironment("XDG_DATA_HOME=relative HOME=" + Quoted(folder / "home"));
    EXPECT_EQ(host.Run("print")["work"], folder / "home/.local/share/kovrane-service/");
    for (const char* made : {"home/.local", "home/.local/share", "home/.local/share/kovrane-service"}) {
        ASSERT_EQ(stat((folder / made).c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }

    // The variable wins over both, and a folder it names is made as well.
    host.SetEnvironment("XDG_DATA_HOME=" + Quoted(folder / "data") + " KOVRANE_WORK_FOLDER=" + Quoted(folder / "a/b/"));
    EXPECT_EQ(host.Run("print")["work"], folder / "a/b/");
    EXPECT_TRUE(fs::exists(folder / "a/b/KSConfiguration.ini"));
}

TEST(StartUp, WorkFolderThatCannotBeMadeOrWrittenStopsTheStart) {
    TempFolder folder;
    Host host(folder / "kovrane-service");
    WriteWholeFile(folder / "plain-file", "x");
    std::vector<std::string> unusable = {folder / "plain-file/work", "/proc/self"};
    if (geteuid() != 0) {  // permissions do not hold back root
        fs::create_directories(folder / "locked");
        fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        unusable.push_back(folder / "locked");
    }
    for (const std::string& work : unusable) {
        SCOPED_TRACE(work);
        std::string command = "env KOVRANE_WORK_FOLDER=" + Quoted(work) + " " + Quoted(folder / "kovrane-service") +
                              " print 2>" + Quoted(folder / "stderr");
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 3);  // the probe's answer for a failed start
        std::string message = ReadWholeFile(folder / "stderr");
        EXPECT_NE(message.find("the work folder \"" + work + "/\" cannot be made or written"), std::string::npos)
            << message;
        EXPECT_NE(message.find("KOVRANE_WORK_FOLDER"), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(folder / "log"));
    EXPECT_FALSE(fs::exists(folder / "KSConfiguration.ini"));
}

// Only the explicit word leaves the safe side: "FALSE" turns a permission prompt off, "TRUE"
// lets every origin in. Anything else keeps the safe value and says so in the log, since "1"
// or "on" may well have been meant the other way.
TEST(StartUp, SwitchesLeaveTheirSafeValueOnlyForTheExplicitWord) {
    struct Case {
        const char* line;  // the key's line, without the key; null for no line at all
        const char* prompt;
        const char* cors;
        bool warned;
    } cases[] = {
        {"=FALSE", "0", "0", false}, {"=false", "0", "0", false}, {"= FALSE ", "0", "0", false},
        {"=TRUE", "1", "1", false},  {"=TrUe", "1", "1", false},  {"=\tTRUE  ", "1", "1", false},
        {"=0", "1", "0", true},      {"=1", "1", "0", true},      {"=on", "1", "0", true},
        {"=off", "1", "0", true},    {"=", "1", "0", true},       {"=FALSEST", "1", "0", true},
        {nullptr, "1", "0", false},
    };
    const char* keys[] = {"EnableScannerAccessAuth", "EnableFileAccessAuth", "EnableWebcamAccessAuth", "EnableCORSAll"};
    const char* shown[] = {"scanner", "file", "webcam", "cors"};
    for (const Case& c : cases) {
        TempFolder folder;
        Host host(folder / "host");
        std::string file = "[KS]\n";
        if (c.line)
            for (const char* key : keys) file += std::string(key) + c.line + "\n";
        WriteWholeFile(folder / "KSConfiguration.ini", file);
        auto values = host.Run("print");
        const std::string log = ReadWholeFile(folder / "log/brs.log");
        SCOPED_TRACE(std::string(c.line ? c.line : "(missing)") + "\n" + log);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(values[shown[k]], k == 3 ? c.cors : c.prompt) << keys[k];
            std::string warning = std::string("[Error]: Configuration key ") + keys[k] + " has the value \"";
            size_t at = log.find(warning);
            EXPECT_EQ(at != std::string::npos, c.warned) << keys[k];
            if (at != std::string::npos) {
                EXPECT_EQ(log.find(warning, at + 1), std::string::npos);  // one line per key
                std::string safe = k == 3 ? "FALSE" : "TRUE";
                EXPECT_NE(log.find("which is neither TRUE nor FALSE; it stays " + safe + ".", at), std::string::npos);
            }
        }
    }
}

TEST(StartUp, LevelFromTheFileDecidesTheStartUpLines) {
    struct Case {
        int level;
        const char* startLine;  // the debug line of the start, or "" when not written
        bool invalidLine;
        bool errorsWritten;
        const char* logSwitch;
    } cases[] = {
        {0, "", false, false, "1"},           {8, "Log Level = 8, 0.", false, false, "1"},
        {14, "Log Level = 14, 0.", false, true, "1"}, {15, "Log Level = 6, 0.", true, true, "1"},
        {20, "", false, false, "1"},          {65535, "Log Level = 14, 0.", false, true, "1"},
        {1, "", false, false, "0"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        Host host(folder / "host");
        WriteWholeFile(folder / "KSConfiguration.ini", "[KS]\nLogLevel=" + std::to_string(c.level) + "\n");
        auto values = host.Run("print err:probe-error");
        std::string log = ReadWholeFile(folder / "log/brs.log");
        SCOPED_TRACE("LogLevel=" + std::to_string(c.level) + "\n" + log);
        EXPECT_EQ(values["switch"], c.logSwitch);
        if (*c.startLine) EXPECT_NE(log.find(std::string("[Debug]: ") + c.startLine + "\n"), std::string::npos);
        else EXPECT_EQ(log.find("Log Level = "), std::string::npos);
        EXPECT_EQ(log.find("Invalid Service Log Level value. Default log level value loaded.") != std::string::npos,
                  c.invalidLine);
        EXPECT_EQ(log.find("probe-error") != std::string::npos, c.errorsWritten);
        EXPECT_NE(ReadWholeFile(folder / "KSConfiguration.ini").find("LogLevel=" + std::to_string(c.level)),
                  std::string::npos);
    }
}

TEST(StartUp, FailedQueuedCallIsLoggedAsAnError) {
    TempFolder folder;
    Host host(folder / "host");
    host.Run("throw:queued-call-broke");
    ASSERT_EQ(host.status(), 0);
    const std::string log = ReadWholeFile(folder / "log/brs.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\] \[Error\]: RunLoop: .*queued-call-broke)"))) << log;
}

TEST(StartUp, UnwritableLogGetsANumberedName) {
    TempFolder folder;
    Host host(folder / "host");
    fs::create_directories(folder / "log/brs.log");  // a folder where the file should be
    auto values = host.Run("print info:elsewhere");
    EXPECT_TRUE(std::regex_match(values["logfile"], std::regex(".*/log/brs\\([0-9]+\\)\\.log"))) << values["logfile"];
    EXPECT_NE(ReadWholeFile(values["logfile"]).find("[Info]: elsewhere"), std::string::npos);
}

// A log file moves to "<name>.1" before a line would take it past the "LogFileMaxSize" bound,
// and a new file starts; nothing is lost at the move, and an older ".1" is replaced.
TEST(StartUp, LogFilesMoveAsideAtTheirSizeBound) {
    TempFolder folder;
    Host host(folder / "host");
    WriteWholeFile(folder / "KSConfiguration.ini", "[KS]\nLogFileMaxSize=2000\n");
    host.Run("lines:100");
    ASSERT_EQ(host.status(), 0);
    const std::string current = folder / "log/brs.log";
    const std::string older = current + ".1";
    ASSERT_TRUE(fs::exists(older));
    EXPECT_LE(fs::file_size(current), 2000u);
    EXPECT_LE(fs::file_size(older), 2000u);
    std::vector<std::string> lines = Lines(ReadWholeFile(older));
    for (const std::string& line : Lines(ReadWholeFile(current))) lines.push_back(line);
    const std::regex numbered(R"(.*\[Info\]: line ([0-9]+) of process [0-9]+$)");
    ASSERT_GT(lines.size(), 20u);
    int expected = -1;
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, numbered)) << line;
        int number = std::stoi(match[1]);
        if (expected >= 0) {
            EXPECT_EQ(number, expected) << "a line went missing at the move";
        }
        expected = number + 1;
    }
    EXPECT_EQ(expected, 100);  // the last line is in the current file

    // Without the key the bound is 10 MB: the same lines stay in one file.
    TempFolder plain;
    Host unbounded(plain / "host");
    unbounded.Run("lines:100");
    EXPECT_FALSE(fs::exists(plain / "log/brs.log.1"));
    EXPECT_EQ(Lines(ReadWholeFile(plain / "log/brs.log")).size(), 100u);
}

// Workers share their log file: several processes writing at once, each moving the file aside
// when it is full, leave whole lines only and no file past the bound.
TEST(StartUp, LogFileSharedByProcessesStaysWholeAcrossMoves) {
    TempFolder folder;
    Host host(folder / "host");
    WriteWholeFile(folder / "KSConfiguration.ini", "[KS]\nLogFileMaxSize=3000\n");
    std::string one = "KOVRANE_WORK_FOLDER=" + Quoted(folder.path()) + " " + Quoted(folder / "host") + " scan lines:150";
    std::string command = one + " & " + one + " & " + one + " & " + one + " & wait";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::regex numbered(R"(\[Process: *[0-9]+ Thread: *[0-9]+\] .* \[Info\]: line [0-9]+ of process [0-9]+)");
    for (const char* name : {"log/brss.log", "log/brss.log.1"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(folder / name));
        EXPECT_LE(fs::file_size(folder / name), 3000u);
        const std::string text = ReadWholeFile(folder / name);
        EXPECT_EQ(text.back(), '\n');
        for (const std::string& line : Lines(text)) EXPECT_TRUE(std::regex_match(line, numbered)) << line;
    }
    EXPECT_EQ(ReadWholeFile(folder / "log/brs.log"), "");
}
