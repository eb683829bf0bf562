// The bare reference of the worker-channel benchmarks: a connected pair of AF_UNIX stream
// sockets whose far end runs a script on a thread of its own, with whole-buffer reads and
// writes; and the private temporary folder that such a benchmark program runs in.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace benchbare {

inline bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline bool ReadAll(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::recv(fd, data, length, 0);
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The far end runs farScript(its descriptor) until it returns; ending the pair shuts the near
// end, which ends the script's reads, and waits for it.
class SocketPair {
public:
    explicit SocketPair(const std::function<void(int)>& farScript) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) {
            fds_[0] = fds_[1] = -1;
            return;
        }
        far_ = std::thread([this, farScript] { farScript(fds_[1]); });
    }
    ~SocketPair() {
        if (fds_[0] < 0) return;
        shutdown(fds_[0], SHUT_RDWR);
        far_.join();
        close(fds_[0]);
        close(fds_[1]);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool Open() const { return fds_[0] >= 0; }
    int Near() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    std::thread far_;
};

// A folder of the program's own as TMPDIR (TEMP and TMP unset, so that nothing else is used),
// removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const char* prefix) {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
        setenv("TMPDIR", path_.c_str(), 1);
        unsetenv("TEMP");
        unsetenv("TMP");
    }
    ~TempFolder() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    bool Made() const { return !path_.empty(); }

private:
    std::string path_;
};

}  // namespace benchbare
