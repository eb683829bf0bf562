#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// A test program started the way the service starts a worker ends at once with its own code
// and runs no test; started any other way it runs its tests as usual.
TEST(NotAWorker, ATestProgramStartedAsAWorkerEndsBeforeAnyTest) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string program = std::string("'") + self + "'";
    int status = std::system((program + " scan kovranescan_test 1 1 0 /nowhere >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 97);
    status = std::system((program + " --gtest_filter=NotAWorker.Listed --gtest_list_tests >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
