// Folder locks between processes, and the stale-folder clean-up that respects them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Pub/FileCalls.h"
#include "Pub/FolderLock.h"
#include "TempFolder.h"

namespace fs = std::filesystem;

namespace {

class FolderLock : public TempFolder {};

// A second process that takes the folder's lock and keeps it until it is killed.
class Holder {
public:
    explicit Holder(const std::string& folder) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            CFolderLock lock;
            char answer = lock.Lock(folder.c_str()) ? 'y' : 'n';
            if (write(ready[1], &answer, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char answer = 0;
        locked_ = pid_ > 0 && read(ready[0], &answer, 1) == 1 && answer == 'y';
        close(ready[0]);
    }
    ~Holder() { End(); }
    bool locked() const { return locked_; }
    void End() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

}  // namespace

TEST_F(FolderLock, HeldWhileItsOwnerLivesInThisOrAnotherProcess) {
    fs::create_directories(Path("mine"));
    fs::create_directories(Path("theirs"));
    EXPECT_FALSE(CFolderLock::IsHeld(Path("mine").c_str()));  // no lock file yet

    CFolderLock mine;
    ASSERT_TRUE(mine.Lock((Path("mine") + "/").c_str()));
    EXPECT_TRUE(CFolderLock::IsHeld(Path("mine").c_str()));
    CFolderLock second;
    EXPECT_FALSE(second.Lock(Path("mine").c_str()));  // one holder at a time
    mine.Unlock();
    EXPECT_FALSE(CFolderLock::IsHeld(Path("mine").c_str()));
    EXPECT_TRUE(second.Lock(Path("mine").c_str()));
    EXPECT_TRUE(fs::exists(Path("mine/.kvlock")));

    Holder holder(Path("theirs"));
    ASSERT_TRUE(holder.locked());
    EXPECT_TRUE(CFolderLock::IsHeld(Path("theirs").c_str()));
    CFolderLock taker;
    EXPECT_FALSE(taker.Lock(Path("theirs").c_str()));
    holder.End();  // killed: the kernel lets the lock go
    EXPECT_FALSE(CFolderLock::IsHeld(Path("theirs").c_str()));
    EXPECT_TRUE(taker.Lock(Path("theirs").c_str()));

    CFolderLock nowhere;
    EXPECT_FALSE(nowhere.Lock(Path("missing").c_str()));
    EXPECT_FALSE(nowhere.Lock(nullptr));
    EXPECT_FALSE(CFolderLock::IsHeld(Path("missing").c_str()));
}

TEST_F(FolderLock, StaleFolderHeldByALiveProcessSurvivesTheCleanUp) {
    fs::create_directories(Path("cache/held/pages"));
    fs::create_directories(Path("cache/left/pages"));
    Write("cache/held/pages/1", "page");
    Holder holder(Path("cache/held"));
    ASSERT_TRUE(holder.locked());
    CFolderLock ownLock;  // a folder this process holds is spared as well
    fs::create_directories(Path("cache/own"));
    ASSERT_TRUE(ownLock.Lock(Path("cache/own").c_str()));
    for (const char* name : {"cache/held", "cache/left", "cache/own"}) SetChangedDaysAgo(Path(name), 3);

    fs::create_directories(Path("cache/gone"));
    DeleteFileOrDir(Path("cache/gone").c_str());
    EXPECT_FALSE(Exists("cache/gone"));
    EXPECT_FALSE(Exists("cache/left"));
    EXPECT_EQ(Read("cache/held/pages/1"), "page");
    EXPECT_TRUE(Exists("cache/own"));

    holder.End();
    SetChangedDaysAgo(Path("cache/held"), 3);
    EXPECT_EQ(RemoveUndeletedDir(Path("cache/gone").c_str()), TRUE);
    EXPECT_FALSE(Exists("cache/held"));
    EXPECT_TRUE(Exists("cache/own"));
}
