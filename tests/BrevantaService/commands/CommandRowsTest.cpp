// The rows of the source, capability and device commands in this process: every name reaches a
// handler, the property and method routines' conversions, counts and results, and the rows with
// a twist. What needs a source is shown through a real worker (CommandsWorkerTest.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrevantaService/TwainClient.h"
#include "CommandsTestSupport.h"

namespace {

using commandtest::SReply;
using commandtest::Values;

// The command names of the three groups, as the command table lists them.
const std::vector<std::string> kSourceNames = {
    "GetImageByIndex", "AcquireImage", "EnableSource", "CancelAllPendingTransfers", "CloseSource", "CloseSourceManager", "DisableSource",
    "FeedPage", "GetDeviceType", "GetSourceNames", "GetSourceNameItems", "OpenSource", "OpenSourceManager",
    "ResetImageLayout", "RewindPage", "SelectSource", "SelectSourceByIndex", "SetFileXferInfo", "SetImageLayout"};
// The item and frame methods work on what CapType and CapNumItems have set before them, which is
// why the edge-case rows further down mix these names in a fixed order. Here the order is free, as
// each name is looked up by itself.
const std::vector<std::string> kCapabilityNames = {
    "CapGet", "CapGetCurrent", "CapGetDefault", "CapGetFrameBottom", "CapGetFrameLeft", "CapGetFrameRight",
    "CapGetFrameTop", "CapIfSupported", "CapReset", "CapSet", "CapSetFrame", "GetCapItems", "GetCapItemsString",
    "SetCapItems", "SetCapItemsString", "Capability", "CapCurrentIndex", "CapCurrentValue", "CapDefaultIndex",
    "CapDefaultValue", "CapMaxValue", "CapMinValue", "CapNumItems", "CapStepSize", "CapType", "CapValue",
    "CapValueString", "CapValueType"};
// Some of these answer with no source open, such as IfAppendImage and TransferMode in the edge
// cases below. Others, such as PixelType and Resolution, are set against an open source in
// CommandsWorkerTest.cpp.
const std::vector<std::string> kDeviceNames = {
    "BitDepth", "Brightness", "Contrast", "CurrentSourceName", "DataSourceStatus", "DefaultSourceName", "Duplex",
    "IfAppendImage", "IfAutoBright", "IfAutoDiscardBlankpages", "IfAutoFeed", "IfAutomaticBorderDetection", "IfAutomaticDeskew",
    "IfAutoScan", "IfDeviceOnline", "IfDisableSourceAfterAcquire", "IfDuplexEnabled", "IfFeederEnabled",
    "IfFeederLoaded", "IfModalUI", "IfPaperDetectable", "IfShowCancelDialogWhenImageTransfer", "IfShowUI",
    "IfShowIndicator", "IfUIControllable", "ImageBitsPerPixel", "ImageCaptureDriverType",
    "ImageLayoutDocumentNumber", "ImageLayoutFrameBottom", "ImageLayoutFrameLeft", "ImageLayoutFrameNumber",
    "ImageLayoutFrameRight", "ImageLayoutFrameTop", "ImageLayoutPageNumber", "ImageLength", "ImagePixelType",
    "ImageWidth", "ImageXResolution", "ImageYResolution", "MagData", "MagType", "PageSize", "PendingXfers",
    "PixelFlavor", "PixelType", "Resolution", "SourceCount", "TransferMode", "Unit", "XferCount",
    "SelectedImagesCount"};

// Gives each test a TwainTask of its own. What a command stores stays for the later commands of
// the same test, and the tests rely on that, but it does not pass to the next test through the
// task.
class CommandRowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the task is made, so that the log level and the default-source variable are
        // in place by then. The first call in the process does the work; later calls return the
        // same folders.
        commandtest::Folders();
        task = std::make_unique<TwainTask>("rows");
    }
    void TearDown() override { task.reset(); }

    // Calls the handler directly on the test's thread, with no queue or socket between. If there
    // is no reply, Run records a failure and the returned value then reads as code 0 with a null
    // result, so the checks that follow do not crash.
    SReply Do(const std::string& name, const std::string& parameters = "") { return commandtest::Run(*task, name, parameters); }
    // Reaches the state behind the commands without their parameter checks and conversions, for a
    // value that the commands themselves would refuse to read.
    CTwainClient& Client() { return *task->GetTwainClient(); }

    std::unique_ptr<TwainTask> task;
};

// Checks presence and runs none of the listed names; the worker test EveryCommandReachesItsHandler
// runs the rows of these groups with a source open.
TEST_F(CommandRowsTest, EveryNameOfTheThreeGroupsIsInTheTable) {
    // 19 source names, 28 capability names and 51 device names make 98. A name added to or dropped
    // from a list must change this total too. The sum guards the lists, not the table: a row that
    // exists only in the table goes unnoticed here.
    EXPECT_EQ(kSourceNames.size() + kCapabilityNames.size() + kDeviceNames.size(), 98u);
    for (const auto* names : {&kSourceNames, &kCapabilityNames, &kDeviceNames})
        for (const std::string& name : *names) EXPECT_TRUE(task->HasCommand(name)) << name;
    // Names compare exactly.
    EXPECT_FALSE(task->HasCommand("capget"));
    // An unknown name still gets a reply, and -2200 is the code it carries. The worker tests use
    // the same code as the sign that a name reached no handler.
    EXPECT_EQ(Do("pixeltype").Code(), -2200);
}

// Every field row answers its own value type when read, and 1 in that type when set.
TEST_F(CommandRowsTest, PropertiesReadTheirTypeAndAnswerOneInItWhenSet) {
    struct Case {
        const char* name;
        const char* set;
        // The JSON type of the value when read. The type expected from the set comes from the
        // parsed answer instead: "[1]" parses as an integer and "[1.0]" as a real, so the two are
        // not interchangeable.
        Json::ValueType read;
        const char* answered;  // the set's result array
    };
    const Case cases[] = {
        {"CapCurrentIndex", "[2]", Json::intValue, "[1]"},
        {"CapValueType", "[4]", Json::intValue, "[1]"},
        {"CapValue", "[2.5]", Json::realValue, "[1.0]"},
        {"CapCurrentValue", "[\"7.25\"]", Json::realValue, "[1.0]"},
        {"CapMinValue", "[1]", Json::realValue, "[1.0]"},
        {"CapMaxValue", "[9]", Json::realValue, "[1.0]"},
        {"CapStepSize", "[0.5]", Json::realValue, "[1.0]"},
        {"CapValueString", "[\"abc\"]", Json::stringValue, "[\"\"]"},
        {"IfModalUI", "[true]", Json::booleanValue, "[true]"},
        {"IfDisableSourceAfterAcquire", "[1]", Json::booleanValue, "[true]"},
        {"IfShowCancelDialogWhenImageTransfer", "[0]", Json::booleanValue, "[true]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SReply set = Do(c.name, c.set);
        EXPECT_EQ(set.Result(), Values(c.answered));
        EXPECT_EQ(set.Result()[0].type(), Values(c.answered)[0].type());
        // The code is what shows that the set was taken. A refused set can answer 1 as well, as
        // CapType does for 7 in the edge cases below.
        EXPECT_EQ(set.Code(), 0);
        SReply read = Do(c.name);
        ASSERT_EQ(read.Result().size(), 1u);
        EXPECT_EQ(read.Result()[0].type(), c.read);
    }
    // Read again once all the sets are done, which shows that no later row disturbed an earlier
    // field. The text "7.25" has become a number, and the field set with 0 reads false although
    // its set answered true: the answer to a set is not the stored value.
    EXPECT_EQ(Do("CapValue").Result(), Values("[2.5]"));
    EXPECT_EQ(Do("CapCurrentValue").Result(), Values("[7.25]"));
    EXPECT_EQ(Do("CapValueType").Result(), Values("[4]"));
    EXPECT_EQ(Do("CapValueString").Result(), Values("[\"abc\"]"));
    EXPECT_EQ(Do("IfModalUI").Result(), Values("[true]"));
    EXPECT_EQ(Do("IfShowCancelDialogWhenImageTransfer").Result(), Values("[false]"));
}

// The Parts' edge cases that need no source, one row each: the command, its parameters, the
// result and the code of the reply.
TEST_F(CommandRowsTest, EdgeCasesWithoutASource) {
    struct Case {
        const char* name;
        const char* parameters;
        const char* result;
        int code;
    };
    const std::string long300(300, 'x');
    // The 5 characters of "/tmp/" and 250 more make 255, one above the longest name that is
    // accepted.
    const std::string name255 = "/tmp/" + std::string(250, 'n');
    // These rows are steps of one session, so their order matters. CapType takes 4, refuses 7 with
    // -1034 and still reads 4. With type 3 and 3 items, index 2 can be read and index 3 gives
    // -1033. Writing an item is bound by 1000 places and not by the item count, so index 999 is
    // stored while the count is 3. A new row that changes the type, the count or a flag affects
    // the rows after it.
    const Case cases[] = {
        // Selecting a capability needs an open source; the set still answers 1.
        {"Capability", "[4376]", "[1]", -1031},
        {"CapType", "[4]", "[1]", 0},
        {"CapType", "[7]", "[1]", -1034},
        {"CapType", "", "[4]", 0},
        {"CapNumItems", "[1001]", "[1]", -1034},
        {"CapType", "[3]", "[1]", 0},
        {"CapNumItems", "[3]", "[1]", 0},
        {"CapNumItems", "", "[3]", 0},
        {"SetCapItems", "[2, 4.5]", "[0.0]", 0},
        {"GetCapItems", "[3]", "[0.0]", -1033},
        {"GetCapItems", "[2]", "[4.5]", 0},
        {"SetCapItems", "[999, 2.5]", "[0.0]", 0},
        {"SetCapItems", "[1000, 2.5]", "[0.0]", -1033},
        {"SetCapItemsString", "[1, \"two\"]", "[\"two\"]", 0},
        {"GetCapItemsString", "[1]", "[\"two\"]", 0},
        // Echoed whatever happened.
        {"SetCapItemsString", "[5, \"five\"]", "[\"five\"]", -1033},
        {"GetCapItemsString", "[5]", "[\"\"]", -1033},
        // One value: the single frame whatever the index.
        {"CapType", "[5]", "[1]", 0},
        {"CapSetFrame", "[0, 1.5, 2, 3, 4]", "[true]", 0},
        {"CapGetFrameLeft", "[42]", "[1.5]", 0},
        {"CapGetFrameBottom", "[-3]", "[4.0]", 0},
        {"CapSetFrame", "[0, 1, 2, 3]", "[false]", -2202},
        {"CapIfSupported", "", "[false]", -2202},
        {"CapIfSupported", "[{}]", "[false]", -2201},
        {"SetImageLayout", "[0, 0, 1]", "[false]", -2202},
        {"SetImageLayout", "[0, 0, 1, {}]", "[false]", -2201},
        {"SetFileXferInfo", "[\"/tmp/a.bmp\"]", "[false]", -2202},
        {"SelectSourceByIndex", "", "[false]", -2202},
        {"GetSourceNameItems", "", "[\"\"]", -2202},
        {"GetCapItems", "[[1]]", "[0.0]", -2201},
        {"CapGetFrameTop", "", "[0.0]", -2202},
        // Conversions: Short truncates, BOOL takes "true" in any letter case only.
        {"CapValueType", "[2.7]", "[1]", 0},
        {"CapValueType", "", "[2]", 0},
        {"IfModalUI", "[\"TRUE\"]", "[true]", 0},
        {"IfModalUI", "", "[true]", 0},
        {"IfModalUI", "[false]", "[true]", 0},
        {"IfModalUI", "[\"yes\"]", "[true]", -2201},
        {"IfModalUI", "", "[false]", 0},
        {"IfShowUI", "[\"TRUE\"]", "[true]", 0},
        {"IfShowUI", "", "[true]", 0},
        {"IfShowUI", "[\"yes\"]", "[true]", -2201},
        {"IfShowUI", "", "[true]", 0},
        {"Capability", "[{}]", "[1]", -2201},
        {"CapValue", "[[1]]", "[1.0]", -2201},
        {"CapValueString", "[{}]", "[\"\"]", -2201},
        {"TransferMode", "[2]", "[1]", -1034},
        {"TransferMode", "", "[0]", 0},
        {"TransferMode", "[1]", "[1]", 0},
        {"TransferMode", "", "[1]", 0},
        {"IfAppendImage", "[0]", "[true]", 0},
        {"IfAppendImage", "", "[false]", 0},
        {"IfAppendImage", "[\"true\"]", "[true]", 0},
        {"IfAppendImage", "", "[true]", 0},
        {"SelectedImagesCount", "[-2]", "[1]", -1034},
        {"SelectedImagesCount", "", "[0]", 0},
        {"GetImageByIndex", "", "[false]", -2202},
        {"GetImageByIndex", "[{}]", "[false]", -2201},
        {"GetImageByIndex", "[0, {}]", "[false]", -2201},
        {"GetImageByIndex", "[0, 1, {}]", "[false]", -2201},
        {"GetImageByIndex", "[0]", "[false]", -1033},
        // Read-only values ignore their parameters.
        {"CapDefaultIndex", "[5]", "[0]", 0},
        {"DataSourceStatus", "[3]", "[0]", 0},
        {"CurrentSourceName", "[\"x\"]", "[\"\"]", 0},
    };
    // The trace does not always single out a row: IfModalUI with no parameters stands in the table
    // twice, expecting true first and false later, so the expected value has to tell them apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.parameters);
        SReply reply = Do(c.name, c.parameters);
        EXPECT_EQ(reply.Result(), Values(c.result));
        EXPECT_EQ(reply.Result()[0].type(), Values(c.result)[0].type());
        EXPECT_EQ(reply.Code(), c.code);
        // The two parameter refusals have a fixed description; for the other codes only the number
        // is checked.
        if (c.code == -2201) {
            EXPECT_EQ(reply.json["description"], "Invalid parameter type.");
        } else if (c.code == -2202) {
            EXPECT_EQ(reply.json["description"], "Invalid parameter count.");
        }
    }
    // Looks for the 2.5 that the row "[999, 2.5]" wrote while there were 3 items. The rows since
    // then have moved the type to 5, so type 3 is put back and the count raised to 1000, which
    // makes 999 the last valid index. Starting from 0 makes a read that writes nothing fail.
    double stored = 0;
    Client().SetCapType(3);
    Client().SetCapNumItems(1000);
    Client().GetCapItems(999, &stored);
    EXPECT_EQ(stored, 2.5);

    // At most 254 characters of the one-value text are kept; the set answers the empty text.
    SReply set = Do("CapValueString", "[\"" + long300 + "\"]");
    EXPECT_EQ(set.Result(), Values("[\"\"]"));
    EXPECT_EQ(Do("CapValueString").Result()[0].asString(), long300.substr(0, 254));
    // A file name of more than 254 characters is refused.
    SReply xfer = Do("SetFileXferInfo", "[\"" + name255 + "\", 0]");
    EXPECT_EQ(xfer.Result(), Values("[false]"));
    // Both parameters are present, so the count check passes and the length decides. With the
    // second one left out, the same command gave -2202 above.
    EXPECT_EQ(xfer.Code(), -1034);
}

// The settings must be a JSON object, so an array, a text and a number are each refused, even a
// text that names a real setting. No source is open here, yet the code is the type refusal and not
// the -1031 that Capability gives without a source.
TEST_F(CommandRowsTest, AnAcquisitionWhoseSettingsAreNoObjectScansNothing) {
    for (const char* parameter : {"[[1, 2]]", "[\"IfShowUI\"]", "[5]"}) {
        SCOPED_TRACE(parameter);
        SReply reply = Do("AcquireImage", parameter);
        EXPECT_EQ(reply.Result(), Values("[false]"));
        EXPECT_EQ(reply.Code(), -2201);
    }
}

// The groups share one set of row routines; what differs by group and by row stays each row's
// own: the result a refusal carries, and the count line, which only the source and capability
// methods of four or more parameters log in its long form.
TEST_F(CommandRowsTest, RefusalsCarryEachRowsResultAndItsGroupsLogLine) {
    struct Case {
        const char* name;
        const char* parameters;
        int code;
        // What the refusal carries as its result. It does not reveal a refusal by itself:
        // CaptureImage and IfSSL answer true and BackgroundFillColor answers 1, so a caller has to
        // look at the code.
        const char* result;
        // A part of the log line that must appear. "Invalid parameter." and "Invalid parameter
        // type." do not contain each other, so a row that logs the wrong one of these two fails.
        const char* logged;
    };
    // AddText needs 8 parameters and ShowFileDialog 8, yet both log the short count line, because
    // they belong to other groups than SetImageLayout and CapSetFrame.
    const Case cases[] = {
        {"SetImageLayout", "[1, 2, 3]", -2202, "[false]", "Invalid parameter. Need 4 parameter, command only contain 3"},
        {"CapSetFrame", "[0]", -2202, "[false]", "Invalid parameter. Need 5 parameter, command only contain 1"},
        {"GetSourceNameItems", "", -2202, "[\"\"]", "Invalidate parameter count. Need 1 parameter, 0 parameter actually."},
        {"GetCapItems", "[{}]", -2201, "[0.0]", "Invalid parameter type."},
        {"AddText", "[0]", -2202, "[false]", "Invalidate parameter count. Need 8 parameter, 1 parameter actually."},
        {"Crop", "[0, 1]", -2202, "[false]", "Invalidate parameter count. Need 5 parameter, 2 parameter actually."},
        {"GetSkewAngle", "[{}]", -2201, "[0.0]", "Invalid parameter type."},
        {"GetSelectedImagesSize", "", -2202, "[0]", "Invalidate parameter count. Need 1 parameter, 0 parameter actually."},
        {"LoadImageFromBase64Binary", "[\"\"]", -2202, "[0]",
         "Invalidate parameter count. Need 2 parameter, 1 parameter actually."},
        {"ShowFileDialog", "[false]", -2202, "[false]", "Invalidate parameter count. Need 8 parameter, 1 parameter actually."},
        {"BackgroundFillColor", "[{}]", -2201, "[1]", "Invalid parameter."},
        {"BlankImageMaxStdDev", "[{}]", -2201, "[1.0]", "Invalid parameter."},
        {"FTPUploadEx", "[\"a\"]", -2202, "[false]", "Invalidate parameter count. Need 4 parameter, 1 parameter actually."},
        {"FTPUserName", "[{}]", -2201, "[\"\"]", "Invalid parameter type."},
        {"IfSSL", "[{}]", -2201, "[true]", "Invalid parameter."},
        {"ReadBarcode", "[0]", -2202, "[0]", "Invalidate parameter count. Need 6 parameter, 1 parameter actually."},
        {"GetAddOnVersion", "[{}]", -2201, "[\"\"]", "Invalid parameter type."},
        {"CaptureImage", "", -2202, "[true]", "Invalidate parameter count. Need 1 parameter, 0 parameter actually."},
        {"SetFrameRate", "[{}]", -2201, "[false]", "Invalid parameter type."},
    };
    const std::string log = commandtest::Folders().work + "/log/brs.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.parameters);
        // Empties the log before the command runs; the temporary stream closes at the end of the
        // statement. Several rows expect the same text, for example GetCapItems and GetSkewAngle,
        // and a line left by an earlier row would otherwise satisfy a later one.
        std::ofstream(log, std::ios::trunc);
        SReply reply = Do(c.name, c.parameters);
        EXPECT_EQ(reply.Code(), c.code);
        EXPECT_EQ(reply.Result(), Values(c.result));
        // Read as soon as the command returns, so the line must already be in the file by then.
        const std::string written = commandtest::ReadText(log);
        EXPECT_NE(written.find(c.logged), std::string::npos) << written;
        // rfind from position 0 tests whether the text starts with "Invalidate", which the long
        // form, starting "Invalid parameter", does not. Rows that expect the short form must not
        // log the long one beside it.
        if (std::string(c.logged).rfind("Invalidate", 0) == 0) {
            EXPECT_EQ(written.find("command only contain"), std::string::npos) << written;
        }
    }
}

}  // namespace
