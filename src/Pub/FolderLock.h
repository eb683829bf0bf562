// A claim on a folder for as long as its owner lives: an exclusive flock on the file ".kvlock"
// inside it. The kernel drops the lock when the owner's process ends, however it ends, so a
// folder whose lock nobody holds belongs to no live process and may be cleared away.
#pragma once

class CFolderLock {
public:
    CFolderLock() = default;
    CFolderLock(const CFolderLock&) = delete;
    CFolderLock& operator=(const CFolderLock&) = delete;
    ~CFolderLock();

    // Takes the lock of an existing folder, making its lock file when missing; a lock held
    // before by this object is given up first. False when the folder is missing or another
    // holder keeps the lock (a passing IsHeld probe is waited out for a moment).
    bool Lock(const char* folder);
    void Unlock();

    // Whether some live holder, in this process or another, keeps the folder's lock. A folder
    // without a lock file is not held.
    static bool IsHeld(const char* folder);

private:
    int m_fd = -1;
};

// For clean-ups that work relative to an open parent folder: takes the lock of the folder
// `name` in parentFd at once, without waiting. Answers the lock's descriptor (closing it lets
// the lock go) or -1 when the lock is held elsewhere or cannot be had.
int TryLockFolderAt(int parentFd, const char* name);
