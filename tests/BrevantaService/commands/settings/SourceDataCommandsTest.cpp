// The custom data of the virtual scanner and the open time-out, as a page sends them through a
// real worker.
#include <cstdlib>
#include <fstream>

#include "PageSessionSupport.h"

namespace {

using namespace pagetest;

// Drives the virtual scanner through a real worker, with its behaviour set by a scenario file.
// Scenario must run before the first command that starts the worker; OpenTheSource then goes
// through manager, selection and opening, in that order.
class SourceDataCommands : public PageSession {
protected:
    // The worker reads the scenario when it starts, at the first command that goes to it.
    void Scenario(const std::string& text) {
        const std::string path = File("scenario");
        std::ofstream(path) << text;
        setenv("KV_TWAIN_SCENARIO", path.c_str(), 1);
    }
    void TearDown() override {
        // The task is destroyed first, while the variable is still set; unsetting it afterwards
        // keeps the scenario from leaking into later tests of the same process.
        PageSession::TearDown();
        unsetenv("KV_TWAIN_SCENARIO");
    }
    void OpenTheSource() {
        ASSERT_EQ(Do("OpenSourceManager").Result()[0], true);
        ASSERT_EQ(Do("SelectSourceByIndex", "[0]").Result()[0], true);
        SReply opened = Do("OpenSource");
        ASSERT_EQ(opened.Result()[0], true) << opened.json.toStyledString();
    }
};

TEST_F(SourceDataCommands, CustomDataGoesToTheSourceAndComesBackWhole) {
    Scenario("pages = 1\n");
    OpenTheSource();
    // The bytes 0 to 255 and a few more.
    const std::string base64 =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
        "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
        "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
        "8/T19vf4+fr7/P3+/wABAgM=";
    SReply set = Do("SetCustomDSDataEx", "[\"" + base64 + "\"]");
    ASSERT_EQ(set.Result()[0], true) << set.json.toStyledString();
    // The data is 260 bytes long and holds zero bytes, so a copy that stopped at the first zero
    // would come back short.
    EXPECT_EQ(Do("GetCustomDSDataEx").Result()[0], base64);
    // Parameters are not read.
    EXPECT_EQ(Do("GetCustomDSDataEx", "[1, \"x\"]").Result()[0], base64);

    std::string bytes;
    // 31 is odd, so the pattern runs through all 256 byte values before it repeats: 0, 31, 62 and
    // so on, with i = 9 giving 279 & 255 = 23.
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 31) & 0xFF);
    const std::string in = File("custom.bin"), out = File("custom-back.bin");
    kvtest::WriteBytes(in, bytes);
    ASSERT_EQ(Do("SetCustomDSData", "[\"" + in + "\"]").Result()[0], true);
    ASSERT_EQ(Do("GetCustomDSData", "[\"" + out + "\"]").Result()[0], true);
    // cmp exits with 0 only when both files have the same bytes and length.
    EXPECT_EQ(Shell("cmp '" + in + "' '" + out + "'").status, 0);
}

TEST_F(SourceDataCommands, ASourceSlowerThanTheOpenTimeOutTimesOut) {
    Scenario("pages = 1\nopen_delay_ms = 2000\n");
    // The limit has to be in place before OpenSource. At 500 it is far below the scenario's delay
    // of 2000, so the outcome does not hang on small timing differences.
    ASSERT_EQ(Do("SetOpenSourceTimeout", "[500]").Result()[0], true);
    ASSERT_EQ(Do("OpenSourceManager").Result()[0], true);
    ASSERT_EQ(Do("SelectSourceByIndex", "[0]").Result()[0], true);
    SReply opened = Do("OpenSource");
    EXPECT_EQ(opened.Result()[0], false);
    // The code is compared exactly, so that a source failing to open for another reason does not
    // pass as a time-out.
    EXPECT_EQ(opened.Code(), -2415) << opened.json.toStyledString();
}

}  // namespace
