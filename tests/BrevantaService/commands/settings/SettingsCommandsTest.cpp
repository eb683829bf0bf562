// The error, identity, custom data, TIFF tag and limit commands through a real dispatcher.
#include <gtest/gtest.h>

#include <fstream>

#include "SettingsTestSupport.h"
#include "tests/common/TestSupport.h"

namespace {

using namespace settingstest;

// A failed command leaves its error behind for later commands to read. ErrorCode is asked twice,
// because a read that reset the error would make the second answer differ, and ErrorString must
// still have a text after both.
TEST(SettingsCommands, ReadingTheErrorCodeLeavesIt) {
    Asker asker;
    asker.Ask("FTPUpload", R"(["127.0.0.1", 0, "a.jpg"])");  // no image: fails
    Json::Value first = asker.Ask("ErrorCode");
    Json::Value second = asker.Ask("ErrorCode");
    EXPECT_NE(first["result"][0].asInt(), 0) << first.toStyledString();
    EXPECT_EQ(first["result"][0], second["result"][0]);
    EXPECT_NE(asker.Ask("ErrorString")["result"][0].asString(), "");
}

TEST(SettingsCommands, PropertiesReadBackWhatWasSet) {
    Asker asker;
    // The 40 characters come back as 33: the set is accepted and the value is cut, not refused.
    const std::string forty(40, 'm');
    struct Case {
        const char* name;
        std::string set;
        Json::Value setReply;
        Json::Value readBack;
    };
    // The reply to a set depends on the kind of property: "" for texts, true for switches even
    // when they are turned off, and 1 for numbers. VersionInfo is a text, so the number 3 reads
    // back as "3".
    const std::vector<Case> cases = {
        {"Manufacturer", "[\"" + forty + "\"]", "", std::string(33, 'm')},
        {"ProductFamily", R"(["family"])", "", "family"},
        {"ProductName", R"(["name"])", "", "name"},
        {"VersionInfo", R"([3])", "", "3"},
        {"IfUseTwainDSM", "[false]", true, false},
        {"IfAllowLocalCache", "[false]", true, false},
        {"IfDeleteFileFromTWAINCameraAfterAcquire", "[true]", true, true},
        {"BufferMemoryLimit", "[300]", 1, 300},
        {"MaxUploadImageSize", "[1000]", 1, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value set = asker.Ask(c.name, c.set);
        EXPECT_EQ(set["result"][0], c.setReply) << set.toStyledString();
        // The same command without parameters is the read.
        Json::Value got = asker.Ask(c.name);
        EXPECT_EQ(got["result"][0], c.readBack) << got.toStyledString();
    }
    EXPECT_EQ(asker.Ask("LogLevel", "[0]")["result"][0], 1);
    EXPECT_EQ(asker.Ask("LogLevel", R"([{}])")["exception"], -2201);
}

TEST(SettingsCommands, MethodsWithFixedAnswers) {
    Asker asker;
    EXPECT_EQ(asker.Ask("ClearTiffCustomTag")["result"][0], true);
    EXPECT_EQ(asker.Ask("SetTiffCustomTag", R"([65000, "hello", false])")["result"][0], true);
    EXPECT_EQ(asker.Ask("ClearTiffCustomTag")["result"][0], true);
    // Two parameters where three are needed give the count error, -2202; an object in place of a
    // number below gives the type error, -2201.
    EXPECT_EQ(Code(asker.Ask("SetTiffCustomTag", R"([65000, "hello"])")), -2202);
    EXPECT_EQ(Code(asker.Ask("SetOpenSourceTimeout")), -2202);
    EXPECT_EQ(Code(asker.Ask("SetOpenSourceTimeout", "[{}]")), -2201);

    // DeleteFile deletes nothing, whatever the path.
    const std::string path = kvtest::TempPath("keep.txt");
    std::ofstream(path) << "x";
    // toStyledString quotes and escapes the path but ends with a newline, which is harmless white
    // space before the closing bracket.
    Json::Value reply = asker.Ask("DeleteFile", Json::Value(path).toStyledString().insert(0, "[") + "]");
    EXPECT_EQ(reply["result"][0], false) << reply.toStyledString();
    EXPECT_TRUE(std::ifstream(path).good());
    EXPECT_EQ(Code(asker.Ask("DeleteFile")), -2202);
}

}  // namespace
