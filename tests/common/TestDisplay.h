// A private X display for tests of real windows: Xvfb on a display number it picks itself
// (-displayfd), with DISPLAY pointing at it, plus the desktop tools the
// tests drive it with (xdotool, ImageMagick's import), each run under a time limit.
#pragma once

#include "tests/common/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kvtest {

class TestDisplay {
public:
    // The process's test display, started on first use and waited for up to 10 s; Error() says
    // why when it is not there. It stays up for the rest of the process, since GTK ends a
    // process whose display goes away, and it ends with the process (a parent-death signal).
    static TestDisplay& Shared() {
        static TestDisplay* display = new TestDisplay();
        return *display;
    }

private:
    TestDisplay() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error_ = "no pipe";
            return;
        }
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls until exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            ::dup2(fds[1], 3);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            error_ = "cannot fork";
            return;
        }
        std::string number;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            ssize_t n = ::read(fds[0], &c, 1);
            if (n <= 0 || c == '\n') break;
            number += c;
        }
        ::close(fds[0]);
        if (number.empty()) {
            error_ = "Xvfb did not start or name a display within 10 s (is the xvfb package installed?)";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            return;
        }
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        // No accessibility bus on a test display: GTK would wait for it to time out.
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }

public:
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    bool Ready() const { return !display_.empty(); }
    const std::string& Error() const { return error_; }
    const std::string& Display() const { return display_; }

    // xdotool with the given arguments, ended after 5 s.
    static ShellRun Xdotool(const std::string& arguments) { return Shell("timeout 5 xdotool " + arguments); }

    // The first window whose whole title is title, waiting up to limit for it; "" when none.
    static std::string FindWindow(const std::string& title, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        do {
            ShellRun r = Xdotool("search --onlyvisible --name '^" + title + "$'");
            if (r.status == 0 && !r.out.empty()) return r.out.substr(0, r.out.find('\n'));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < until);
        return "";
    }

    // The window's place and size on the screen.
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    static bool WindowGeometry(const std::string& window, Geometry& g) {
        ShellRun r = Xdotool("getwindowgeometry --shell " + window);
        if (r.status != 0) return false;
        auto value = [&](const char* key) {
            std::size_t at = r.out.find(std::string(key) + "=");
            return at == std::string::npos ? -1 : std::atoi(r.out.c_str() + at + std::char_traits<char>::length(key) + 1);
        };
        g = {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
        return g.width > 0 && g.height > 0;
    }

    // The whole screen: written to png (kept as the test's artifact) and read back as RGB.
    struct Screenshot {
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgb;
        const std::uint8_t* At(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
    };
    static bool TakeScreenshot(const std::string& png, Screenshot& shot) {
        std::string ppm = TempPath("screen.ppm");
        if (Shell("timeout 10 import -window root '" + png + "'").status != 0) return false;
        if (Shell("timeout 10 convert '" + png + "' -depth 8 '" + ppm + "'").status != 0) return false;
        std::vector<std::uint8_t> bytes = ReadBytes(ppm);
        // P6, width, height, maxval, one whitespace byte, then the pixels.
        std::size_t at = 0;
        auto number = [&]() {
            while (at < bytes.size() && (std::isspace(bytes[at]) || bytes[at] == 'P')) ++at;
            int n = 0;
            while (at < bytes.size() && std::isdigit(bytes[at])) n = n * 10 + (bytes[at++] - '0');
            return n;
        };
        if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return false;
        at = 2;
        shot.width = number();
        shot.height = number();
        int maxval = number();
        ++at;
        std::size_t need = std::size_t(shot.width) * shot.height * 3;
        if (maxval != 255 || bytes.size() < at + need) return false;
        shot.rgb.assign(bytes.begin() + at, bytes.begin() + at + need);
        return true;
    }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

} // namespace kvtest
