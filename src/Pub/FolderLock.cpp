#include "Pub/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

constexpr const char* kLockName = ".kvlock";
// An IsHeld probe holds the lock for a moment only; a taker waits this many milliseconds for
// it before it gives up.
constexpr int kProbeWaitMs = 50;

std::string LockPath(const char* folder) {
    std::string path(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path + "/" + kLockName;
}

bool SameFile(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

}  // namespace

CFolderLock::~CFolderLock() { Unlock(); }

bool CFolderLock::Lock(const char* folder) {
    Unlock();
    if (folder == nullptr || folder[0] == '\0') return false;
    const std::string path = LockPath(folder);
    for (int attempt = 0; attempt <= kProbeWaitMs; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A clean-up may have removed the folder between our open and our lock; a lock
            // on a file that is no longer there guards nothing, so the file is opened again.
            if (SameFile(fd, path)) {
                m_fd = fd;
                return true;
            }
            close(fd);
            continue;
        }
        const int error = errno;
        close(fd);
        if (error != EWOULDBLOCK && error != EINTR) return false;
        usleep(1000);
    }
    return false;
}

void CFolderLock::Unlock() {
    if (m_fd >= 0) {
        close(m_fd);  // closing the only descriptor of the open file releases its lock
        m_fd = -1;
    }
}

bool CFolderLock::IsHeld(const char* folder) {
    if (folder == nullptr || folder[0] == '\0') return false;
    int fd = open(LockPath(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool held = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
    } else {
        held = errno == EWOULDBLOCK;
    }
    close(fd);
    return held;
}

int TryLockFolderAt(int parentFd, const char* name) {
    if (name == nullptr) return -1;
    int folder = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return -1;
    int fd = openat(folder, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    close(folder);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
