// Reply and event texts as the host receives them, byte for byte, and their parse by Python's
// json as an independent reader.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "BrevantaService/TwainClient.h"
#include "DispatchTestSupport.h"
#include "Pub/MemoryBlocks.h"

namespace {

using namespace dispatchtest;

// One row of the byte-for-byte test. The build function makes a reply on a fresh TwainTask.
// SendBackResult then joins it to the request, whose cmdId becomes the last member of the text.
// The expected string is the whole text sent, with its tab before cmdId and its final newline, so
// a change of spacing fails as surely as a change of value.
struct ReplyCase {
    const char* label;
    // Returns a reply made with new; the loop that calls it deletes it after sending.
    std::function<CommandStruct*(TwainTask&)> build;
    std::string request;  // the command text the reply answers
    std::string expected;
};

// The separator goes before each item but the first, so Zeros(3) gives "0, 0, 0" and Zeros(0)
// gives an empty string.
std::string Zeros(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += i ? ", 0" : "0";
    return list;
}

// Gives one zero per line, indented by six spaces, with no newline after the last one. The
// expected texts therefore add the newline and the closing bracket themselves.
std::string ZeroLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += std::string(i ? ",\n" : "") + "      0";
    return lines;
}

// The first value comes from GetResultStruct and the others from AddResultParam, so the loop
// starts at 1. The counts 23 and 24 sit on either side of the line limit: 23 zeros with their
// separators take 23 + 22 * 2 = 67 characters, 71 with the brackets and their inner spaces, and
// stay on one line. 24 zeros take 70, or 74 with the brackets, and go one to a line.
CommandStruct* Values(TwainTask& task, int count) {
    CommandStruct* reply = task.GetResultStruct<int>("N", 0, nullptr, 0, EMPTY_STRING);
    for (int i = 1; i < count; ++i) task.AddResultParam<int>(reply, 0, false, 0, EMPTY_STRING);
    return reply;
}

class ReplyTest : public ::testing::Test {
protected:
    // Runs before each test body, so the folder is in place before a TwainTask is constructed.
    void SetUp() override { UseOwnWorkFolder(); }
};

TEST_F(ReplyTest, RepliesReachTheHostByteForByte) {
    // Lengths chosen for the line limit: 67 characters, two quotes and four for the brackets with
    // their inner spaces make 73, which stays on one line. One character more makes 74, and the
    // array is broken over several lines.
    const std::string s67(67, 'x'), s68(68, 'x');
    const std::vector<ReplyCase> cases = {
        {"code 0 takes the engine's error",
         [](TwainTask& t) {
             // The handler passes code 0 and no text, so the -1033 set here is what must turn up
             // as the exception, along with its description.
             t.GetTwainClient()->SetErrorCode(-1033);
             return t.GetResultStruct<bool>("RemoveImage", false, nullptr, 0, EMPTY_STRING);
         },
         Command("abc", "RemoveImage", "[5]", "7"),
         "{\n   \"description\" : \"Invalid index.\",\n   \"exception\" : -1033,\n   \"id\" : \"abc\",\n"
         "   \"method\" : \"RemoveImage\",\n   \"result\" : [ false ],\n\t\"cmdId\" : \"7\"\n}\n"},
        {"a text with code 0 gives three values",
         [](TwainTask& t) {
             // The same engine error is set as in the case before, but this time a text comes with
             // code 0. The reply must then carry the value, the text and the product name, and no
             // exception member.
             t.GetTwainClient()->SetErrorCode(-1033);
             return t.GetResultStruct<bool>("ActiveUI", true, nullptr, 0, "U-1");
         },
         Command("abc", "ActiveUI", "", "8"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"ActiveUI\",\n"
         "   \"result\" : [ true, \"U-1\", \"Arvo Brevanta 13.2\" ],\n\t\"cmdId\" : \"8\"\n}\n"},
        {"an explicit error",
         [](TwainTask& t) { return t.GetResultStruct<bool>("X", false, nullptr, -2202, BRV_InvalidParameterCountStr); },
         Command("abc", "X", "", "9"),
         "{\n   \"description\" : \"Invalid parameter count.\",\n   \"exception\" : -2202,\n   \"id\" : \"abc\",\n"
         "   \"method\" : \"X\",\n   \"result\" : [ false ],\n\t\"cmdId\" : \"9\"\n}\n"},
        {"no values, no result member",
         [](TwainTask&) {
             // Built by hand because GetResultStruct puts a value into the reply, while this case
             // needs an empty value list. Encode then leaves out the result member instead of
             // writing an empty array.
             auto* reply = new CommandStruct;
             reply->m_strName = "X";
             reply->m_strReply = JsonCommand::Encode("abc", "X", {}, false, 0, "");
             return reply;
         },
         Command("abc", "X", "", "1"), "{\n   \"id\" : \"abc\",\n   \"method\" : \"X\",\n\t\"cmdId\" : \"1\"\n}\n"},
        {"cmdId absent",
         [](TwainTask& t) { return t.GetResultStruct<int>("N", 3, nullptr, 0, EMPTY_STRING); },
         Command("abc", "N"), "{\n   \"id\" : \"abc\",\n   \"method\" : \"N\",\n   \"result\" : [ 3 ],\n\t\"cmdId\" : \"\"\n}\n"},
        {"cmdId with a quote and a backslash",
         [](TwainTask& t) { return t.GetResultStruct<int>("N", 3, nullptr, 0, EMPTY_STRING); },
         R"({"id":"abc","method":"N","cmdId":"a\"b\\c"})",
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"N\",\n   \"result\" : [ 3 ],\n\t\"cmdId\" : \"a\\\"b\\\\c\"\n}\n"},
        {"a handler's own JSON as the one result",
         [](TwainTask& t) { return t.GetStringResultStruct("GetWebcamSourceList", "[1,2]"); },
         Command("abc", "GetWebcamSourceList", "", "2"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"GetWebcamSourceList\",\n   \"result\" : [ [1,2] ],\n"
         "\t\"cmdId\" : \"2\"\n}\n"},
        {"an event message",
         [](TwainTask& t) {
             // An event has an event member where a reply has method, and it stands before id. The
             // number 42 goes out as the string "42", while the 0 added next stays a number.
             CommandStruct* message = t.GetEventResultStruct("OnPostTransfer", 42, 0, EMPTY_STRING);
             t.AddResultParam<int>(message, 0, true, 0, EMPTY_STRING);
             t.AddResultParam<std::string>(message, "Successful.", true, 0, EMPTY_STRING);
             return message;
         },
         Command("abc", "AcquireImage", "", "3"),
         "{\n   \"event\" : \"OnPostTransfer\",\n   \"id\" : \"abc\",\n   \"result\" : [ \"42\", 0, \"Successful.\" ],\n"
         "\t\"cmdId\" : \"3\"\n}\n"},
        {"23 short values on one line", [](TwainTask& t) { return Values(t, 23); }, Command("abc", "N", "", "4"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"N\",\n   \"result\" : [ " + Zeros(23) +
             " ],\n\t\"cmdId\" : \"4\"\n}\n"},
        {"24 values, one a line", [](TwainTask& t) { return Values(t, 24); }, Command("abc", "N", "", "4"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"N\",\n   \"result\" : [\n" + ZeroLines(24) +
             "\n   ],\n\t\"cmdId\" : \"4\"\n}\n"},
        {"25 values, one a line", [](TwainTask& t) { return Values(t, 25); }, Command("abc", "N", "", "4"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"N\",\n   \"result\" : [\n" + ZeroLines(25) +
             "\n   ],\n\t\"cmdId\" : \"4\"\n}\n"},
        {"a line of 73 stays whole",
         [s67](TwainTask& t) { return t.GetResultStruct<std::string>("S", s67, nullptr, 0, EMPTY_STRING); },
         Command("abc", "S", "", "5"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"S\",\n   \"result\" : [ \"" + s67 + "\" ],\n\t\"cmdId\" : \"5\"\n}\n"},
        {"a line of 74 breaks",
         [s68](TwainTask& t) { return t.GetResultStruct<std::string>("S", s68, nullptr, 0, EMPTY_STRING); },
         Command("abc", "S", "", "5"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"S\",\n   \"result\" : [\n      \"" + s68 +
             "\"\n   ],\n\t\"cmdId\" : \"5\"\n}\n"},
        {"UTF-8 as it stands",
         [](TwainTask& t) { return t.GetResultStruct<std::string>("S", "\xC3\xA9", nullptr, 0, EMPTY_STRING); },
         Command("abc", "S", "", "6"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"S\",\n   \"result\" : [ \"\xC3\xA9\" ],\n\t\"cmdId\" : \"6\"\n}\n"},
        {"a real to its shortest form",
         [](TwainTask& t) { return t.GetResultStruct<double>("D", 0.1, nullptr, 0, EMPTY_STRING); },
         Command("abc", "D", "", "6"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"D\",\n   \"result\" : [ 0.1 ],\n\t\"cmdId\" : \"6\"\n}\n"},
        {"an unsigned and a short",
         [](TwainTask& t) {
             // 4000000000 is above 2147483647, the largest signed 32-bit value, so it would come
             // out negative if it passed through an int on the way. The short beside it checks
             // that a small negative value keeps its sign when widened.
             CommandStruct* reply = t.GetResultStruct<unsigned>("U", 4000000000u, nullptr, 0, EMPTY_STRING);
             t.AddResultParam<int>(reply, static_cast<short>(-7), false, 0, EMPTY_STRING);
             return reply;
         },
         Command("abc", "U", "", "6"),
         "{\n   \"id\" : \"abc\",\n   \"method\" : \"U\",\n   \"result\" : [ 4000000000, -7 ],\n\t\"cmdId\" : \"6\"\n}\n"},
    };

    // Filled case by case in the same order: the file paths become Python's arguments, and the ids
    // become the output expected from it, one per line.
    std::string files, cmdIds;
    for (size_t i = 0; i < cases.size(); ++i) {
        const ReplyCase& c = cases[i];
        SCOPED_TRACE(c.label);
        // A new recorder for each case, so that a count of 1 below can only mean this case's
        // reply.
        Recorder recorder;
        TwainTask task("abc");
        ProtocolParam* request = MakeRequest(recorder, c.request);
        CommandStruct* reply = c.build(task);
        // Sending takes over neither object, so the loop deletes both itself.
        EXPECT_TRUE(task.SendBackResult(request, reply));
        delete reply;
        delete request;
        // Must stop the test here, since the next line indexes the first recorded text.
        ASSERT_EQ(recorder.Count(), 1u);
        const std::string text = recorder.Texts()[0].text;
        EXPECT_EQ(text, c.expected);
        // The case index keeps the names apart; all the files must still exist when Python reads
        // them after the loop.
        const std::string path = kvtest::TempPath("reply" + std::to_string(i) + ".json");
        // The stream is a temporary, so it is flushed and closed at the end of this statement.
        // Binary mode keeps the bytes as they were sent.
        std::ofstream(path, std::ios::binary) << text;
        files += " " + path;
        // Taken from the request and not from the reply, so the comparison below is independent of
        // the encoder. A request without cmdId gives an empty line, which is also what Python
        // prints for an empty string.
        cmdIds += JsonCommand(c.request).GetCmdId() + "\n";
    }
    // Python's reader agrees that each is one JSON object whose cmdId is the request's.
    kvtest::ShellRun run = kvtest::Shell(
        "python3 -c 'import json,sys\nfor p in sys.argv[1:]: print(json.load(open(p))[\"cmdId\"])'" + files);
    // A text that is not valid JSON makes json.load raise, and Python then ends with a status
    // other than 0.
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, cmdIds);
}

TEST_F(ReplyTest, NothingIsSentWithoutAConnection) {
    Recorder recorder;
    TwainTask task("abc");
    CommandStruct* reply = task.GetResultStruct<bool>("X", true, nullptr, 0, EMPTY_STRING);
    // The last argument is the connection, 0 here; the reply must be refused although the rest of
    // the request is usable.
    ProtocolParam* noConnection = MakeRequest(recorder, Command("abc", "X"), Way::WebSocket, 0);
    // Has a connection, 5, but a null pointer in the place where other requests pass
    // Recorder::Callback.
    auto* noCallback = new ProtocolParam(5, &recorder, Command("abc", "X"), 1, 0, "", WSI_PROTOCOL_WEBSOCKET, true,
                                         &Recorder::Wrapper, nullptr, nullptr, 0, false);
    // One reply serves all three attempts: a refused send leaves it with the caller, who deletes
    // it at the end.
    EXPECT_FALSE(task.SendBackResult(noConnection, reply));
    EXPECT_FALSE(task.SendBackResult(noCallback, reply));
    EXPECT_FALSE(task.SendBackResult(nullptr, reply));
    EXPECT_EQ(recorder.Count(), 0u);
    delete noConnection;
    delete noCallback;
    delete reply;
}

TEST_F(ReplyTest, BinaryResultGoesBesideTheText) {
    Recorder recorder;
    TwainTask task("abc");
    void* block = GlobalAlloc(0, 3);
    // Exactly three bytes are copied, without a terminating zero, so the length must come from the
    // block and not from a string search.
    std::memcpy(GlobalLock(block), "PNG", 3);
    GlobalUnlock(block);
    // The reply owns the block from here on, so the test must not free it as well.
    CommandStruct* reply = task.GetResultStruct<bool>("GetImageByIndex", true, block, 0, EMPTY_STRING);
    ProtocolParam* request = MakeRequest(recorder, Command("abc", "GetImageByIndex", "[0]", "1"));
    EXPECT_TRUE(task.SendBackResult(request, reply));
    delete reply;  // frees the block
    delete request;
    ASSERT_EQ(recorder.Count(), 1u);
    // Read after the reply and its block are gone, so the recorder must hold bytes of its own.
    const std::vector<unsigned char> data = recorder.Texts()[0].data;
    EXPECT_EQ(std::string(data.begin(), data.end()), "PNG");
}

TEST_F(ReplyTest, EachValueTypeBecomesItsJsonKind) {
    TwainTask task("abc");
    // Takes over the reply: the value is copied out of the parsed text before the reply is
    // deleted, so callers can pass a new reply straight in.
    const auto result = [&](CommandStruct* reply) {
        Json::Value value = Parse(reply->m_strReply)["result"];
        delete reply;
        return value;
    };
    // Both sides are parsed values, so the JSON kind counts too: the number -5 and the string "-5"
    // would not be equal.
    EXPECT_EQ(result(task.GetResultStruct<int>("T", -5, nullptr, 0, EMPTY_STRING)), Parse("[-5]"));
    EXPECT_EQ(result(task.GetResultStruct<short>("T", static_cast<short>(-300), nullptr, 0, EMPTY_STRING)),
              Parse("[-300]"));
    // A signed char must be written as the number -2 and not as a character.
    EXPECT_EQ(result(task.GetResultStruct<signed char>("T", static_cast<signed char>(-2), nullptr, 0, EMPTY_STRING)),
              Parse("[-2]"));
    EXPECT_EQ(result(task.GetResultStruct<bool>("T", false, nullptr, 0, EMPTY_STRING)), Parse("[false]"));
    EXPECT_EQ(result(task.GetResultStruct<unsigned>("T", 7u, nullptr, 0, EMPTY_STRING)), Parse("[7]"));
    // 0.5 and -1.25 have exact binary forms, so these comparisons do not hang on rounding.
    EXPECT_EQ(result(task.GetResultStruct<float>("T", 0.5f, nullptr, 0, EMPTY_STRING)), Parse("[0.5]"));
    EXPECT_EQ(result(task.GetResultStruct<double>("T", -1.25, nullptr, 0, EMPTY_STRING)), Parse("[-1.25]"));
    EXPECT_EQ(result(task.GetResultStruct<const char*>("T", "x", nullptr, 0, EMPTY_STRING)), Parse(R"(["x"])"));
    EXPECT_EQ(result(task.GetResultStruct<std::string>("T", "y", nullptr, 0, EMPTY_STRING)), Parse(R"(["y"])"));
    CommandStruct* reply = task.GetResultStruct<bool>("T", true, nullptr, 0, EMPTY_STRING);
    // The second value brings an error along. The first value must stay in the array, and the code
    // and text must appear as members of the whole reply.
    task.AddResultParam<bool>(reply, false, false, -1034, "Invalid value.");
    Json::Value root = Parse(reply->m_strReply);
    delete reply;
    EXPECT_EQ(root["result"], Parse("[true, false]"));
    EXPECT_EQ(root["exception"], -1034);
    EXPECT_EQ(root["description"], "Invalid value.");
}

TEST_F(ReplyTest, TheRequestsBrowserTypeReachesTheEngine) {
    Recorder recorder;
    TwainTask task("abc");
    // The fourth argument, 3, is the browser type checked at the end; the request in the
    // connection test passes 1.
    auto* request = new ProtocolParam(7, &recorder, Command("abc", "X"), 3, 0, "", WSI_PROTOCOL_WEBSOCKET, true,
                                      &Recorder::Wrapper, &Recorder::Callback, nullptr, 0, false);
    request->AttachCommand(ParsedCommand(Command("abc", "X")));
    task.AddCommandQueue(request, true);
    // The request runs on another thread, so the type is read only after its reply has arrived.
    ASSERT_TRUE(recorder.WaitForCount(1));
    EXPECT_EQ(task.GetTwainClient()->GetBrowserType(), 3);
}

TEST(ReplyDigest, Md5IsUpperCaseHex) {
    EXPECT_EQ(TwainTask::GetMD5("abc", 3), "900150983CD24FB0D6963F7D28E17F72");
    // A length of 0 gives an empty string, not the 32 digits that MD5 defines for empty input. A
    // null pointer gives the same, whatever length comes with it.
    EXPECT_EQ(TwainTask::GetMD5("abc", 0), "");
    EXPECT_EQ(TwainTask::GetMD5(nullptr, 3), "");
}

}  // namespace
