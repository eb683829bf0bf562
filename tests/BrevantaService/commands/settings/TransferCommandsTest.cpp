// The FTP and save-setting commands through a real dispatcher: every property reads back what
// was set, a refused value keeps its result shape, the password is never read back nor logged.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "BrevantaService/KSLog.h"
#include "SettingsTestSupport.h"

namespace {

using namespace settingstest;

// Sets each property, checks the reply to the set, then reads the property with the same command
// and no parameters. All rows share one client, so a value set by one row is still in force for
// the rows after it.
TEST(TransferCommands, PropertiesReadBackWhatWasSet) {
    Asker asker;
    struct Case {
        const char* name;
        const char* set;       // the parameter list of the set
        Json::Value setReply;  // the set's result
        Json::Value readBack;  // the get's result afterwards
    };
    // The set's result follows the kind of property: "" for texts, 1 for numbers, and true for
    // switches, even for IfShowFileDialog, which is set to false. 32773 is above 32767, so a
    // signed 16-bit field would read it back as 32773 - 65536 = -32763.
    const std::vector<Case> cases = {
        {"FTPUserName", R"(["alice"])", "", "alice"},
        {"ProxyServer", R"(["127.0.0.1:3128"])", "", "127.0.0.1:3128"},
        {"PDFTitle", R"(["a(b)\\c \u00e9"])", "", "a(b)\\c \xc3\xa9"},
        {"PDFAuthor", R"([12])", "", "12"},  // a number stores its text
        {"PDFVersion", R"(["1.5"])", "", "1.5"},
        {"PDFSubject", R"(["s"])", "", "s"},
        {"PDFKeywords", R"(["k"])", "", "k"},
        {"PDFCreationDate", R"(["D:20260101"])", "", "D:20260101"},
        {"PDFModifiedDate", R"(["D:20260102"])", "", "D:20260102"},
        {"PDFCreator", R"(["c"])", "", "c"},
        {"PDFProducer", R"(["p"])", "", "p"},
        {"FTPPort", "[2121]", 1, 2121},
        {"JPEGQuality", "[30]", 1, 30},
        {"PDFCompressionType", "[2]", 1, 2},
        {"TIFFCompressionType", "[4]", 1, 4},
        {"TIFFCompressionType", "[32773]", 1, 32773},  // PackBits: past the signed 16-bit range
        {"IfPASVMode", "[true]", true, true},
        {"IfSSL", "[true]", true, true},
        {"IfShowProgressBar", "[true]", true, true},
        {"IfShowFileDialog", "[false]", true, false},
        {"IfTiffMultiPage", "[true]", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value set = asker.Ask(c.name, c.set);
        // The code is checked besides the result, since a refused set can answer with the same
        // result as an accepted one.
        EXPECT_EQ(Code(set), 0) << set.toStyledString();
        EXPECT_EQ(set["result"][0], c.setReply) << set.toStyledString();
        Json::Value got = asker.Ask(c.name);
        EXPECT_EQ(got["result"][0], c.readBack) << got.toStyledString();
    }
}

TEST(TransferCommands, BadValuesAreRefusedWithTheSetsResult) {
    Asker asker;
    struct Case {
        const char* name;
        Json::Value result;
    };
    // One property of each kind, with the result its accepted set would give. An object is neither
    // text, number nor switch, so the same parameter list is wrong for every row.
    for (const Case& c : std::vector<Case>{{"FTPUserName", ""}, {"FTPPort", 1}, {"IfSSL", true}, {"JPEGQuality", 1}}) {
        SCOPED_TRACE(c.name);
        Json::Value reply = asker.Ask(c.name, R"([{"x":1}])");
        EXPECT_EQ(Code(reply), -2201) << reply.toStyledString();
        EXPECT_EQ(reply["description"], "Invalid parameter type.");
        EXPECT_EQ(reply["result"][0], c.result);
    }
}

TEST(TransferCommands, TiffCompressionSevenAnswersOneWithTheEnginesError) {
    Asker asker;
    // 4 is set first so that the last read has a known value to find: 7 there would mean that the
    // refused value was stored.
    asker.Ask("TIFFCompressionType", "[4]");
    Json::Value reply = asker.Ask("TIFFCompressionType", "[7]");
    EXPECT_EQ(reply["result"][0], 1);
    EXPECT_NE(Code(reply), 0) << reply.toStyledString();
    EXPECT_EQ(asker.Ask("TIFFCompressionType")["result"][0], 4);
}

TEST(TransferCommands, MethodsCheckCountAndTypesFirst) {
    Asker asker;
    struct Case {
        const char* name;
        const char* parameters;
        int code;
    };
    // The rows with -2202 have too few parameters. The last row gives FTPUploadEx the four it
    // needs, one of them an object, and so gets past the count to the type error, -2201.
    const std::vector<Case> cases = {
        {"FTPUploadEx", R"(["127.0.0.1", 0, "a.jpg"])", -2202},
        {"FTPUpload", R"(["127.0.0.1", 0])", -2202},
        {"FTPDownload", R"(["127.0.0.1"])", -2202},
        {"FTPDownloadEx", R"(["127.0.0.1", "a.png"])", -2202},
        {"FTPUploadDirectly", R"(["127.0.0.1", "/tmp/x"])", -2202},
        {"FTPUploadAllAsPDF", "[]", -2202},
        {"FTPUploadAsMultiPagePDF", R"(["s"])", -2202},
        {"FTPUploadEx", R"(["127.0.0.1", 0, "a.png", {}])", -2201},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.parameters);
        Json::Value reply = asker.Ask(c.name, c.parameters);
        // Unlike the property sets, these methods answer false when they are refused.
        EXPECT_EQ(reply["result"][0], false) << reply.toStyledString();
        if (c.code != 0) {
            EXPECT_EQ(Code(reply), c.code) << reply.toStyledString();
        }
    }
    // No image in the buffer: the upload fails with the engine's own error.
    Json::Value none = asker.Ask("FTPUpload", R"(["127.0.0.1", 0, "a.jpg"])");
    EXPECT_EQ(none["result"][0], false);
    EXPECT_NE(Code(none), 0);
    // Three parameters are enough for FTPUpload, so the error must come from a later step than the
    // count check.
    EXPECT_NE(Code(none), -2202);
}

// A page may cancel at any time, so having no transfer to stop is not an error.
TEST(TransferCommands, SetCancelAnswersTrueWithNothingRunning) {
    Asker asker;
    Json::Value reply = asker.Ask("SetCancel");
    EXPECT_EQ(reply["result"][0], true);
    EXPECT_EQ(Code(reply), 0);
}

TEST(TransferCommands, ThePasswordIsNeverReadBackNorLogged) {
    UseOwnWorkFolder();
    // The level is written after the work folder is chosen and before the Asker is built, so that
    // it is in place when the commands below are logged.
    ASSERT_TRUE(SetConfigurationToInitFile("LogLevel", 15, nullptr));
    {
        Asker asker;
        EXPECT_EQ(asker.Ask("FTPPassword", R"(["s3cret"])")["result"][0], "");
        Json::Value got = asker.Ask("FTPPassword");
        EXPECT_EQ(got["result"][0], "") << got.toStyledString();
        // Still stored for the transfers.
        EXPECT_STREQ(asker.Task().GetTwainClient()->m_szFTPPassword, "s3cret");
    }
    // The Asker's scope has ended by now, so its task is gone before the log is read.
    std::ifstream log(g_log_file, std::ios::binary);
    ASSERT_TRUE(log.good()) << g_log_file;
    std::stringstream whole;
    whole << log.rdbuf();
    // The command's name must be in the log; without this check an empty log would pass the search
    // for the password below.
    EXPECT_NE(whole.str().find("FTPPassword"), std::string::npos) << "nothing was logged";
    EXPECT_EQ(whole.str().find("s3cret"), std::string::npos);
}

}  // namespace
