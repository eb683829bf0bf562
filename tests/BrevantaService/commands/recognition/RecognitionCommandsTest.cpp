// The recognition commands through a dispatcher's table, as its queue threads run them: the
// OCR command's hand-built reply, the recognition add-on's error texts read back by jsoncpp and
// by Python's json, the exports of buffer images into a private folder that goes afterwards,
// and the temporary engine object's worker, which ends with it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/TwainTaskCommands.h"
#include "BrevantaService/VirtualTWAINClient.h"
#include "BrevantaService/commands/CommandsTestSupport.h"
#include "BrevantaService/imageops/ImageOpsTestSupport.h"
#include "tests/common/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using commandtest::Folders;
using commandtest::ReadText;

const char* const kRecognitionNames[] = {"OCRRecognize",   "GetOCRRestult", "SaveOCRRestult",
                                         "SetOCRLanguage", "recognize",     "ScrivoRecognize"};

// A reply as the handler made it: its text and that text read as JSON.
struct SText {
    std::string text;
    Json::Value json;
    bool parsed = false;
};

bool StrictParse(const std::string& text, Json::Value* out) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// True when Python's json module reads the text, an independent reader stricter than jsoncpp
// about control characters.
bool PythonReads(const std::string& text) {
    const std::string file = Folders().temp + "/reply.json";
    std::ofstream(file, std::ios::binary) << text;
    return kvtest::Shell("python3 -c 'import json,sys; json.load(open(sys.argv[1], encoding=\"utf-8\"))' '" + file +
                         "'")
               .status == 0;
}

class RecognitionCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Folders(); }
    void SetUp() override {
        g_bEnableFileAccessAuth = FALSE;
        static int counter = 0;
        id = "rc" + std::to_string(++counter);
        std::ofstream(Folders().work + "/log/brs.log", std::ios::trunc);
        task = std::make_unique<TwainTask>(id);
    }
    void TearDown() override {
        task.reset();
        SetExeFile(KV_HOST_EXE);
    }

    // Runs the command; data, when given, comes as its input data (the HTTP route's body).
    SText Do(const std::string& name, const std::string& parameters = "", const std::string* data = nullptr) {
        std::unique_ptr<CommandStruct> command(
            dispatchtest::ParsedCommand(dispatchtest::Command(id, name, parameters)));
        if (data) {
            command->m_pInputData = GlobalAlloc(GMEM_ZEROINIT_FLAG, data->size() + 1);
            std::memcpy(GlobalLock(command->m_pInputData), data->data(), data->size());
            GlobalUnlock(command->m_pInputData);
            command->m_nInputLength = static_cast<int>(data->size());
        }
        std::unique_ptr<CommandStruct> reply(task->Function(command.get()));
        SText got;
        if (!reply) {
            ADD_FAILURE() << name << " gave no reply";
            return got;
        }
        EXPECT_EQ(command->m_pInputData, nullptr) << name << ": the input data stays attached";
        got.text = reply->m_strReply;
        got.parsed = StrictParse(got.text, &got.json);
        return got;
    }
    void AddImages(int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(task->GetTwainClient()->CMultiImageTWAIN::AddImage(
                imageopstest::SolidDib(40 + 10 * i, 30, 20, 120, static_cast<uint8_t>(60 * i)), TaskFromDefault));
    }
    std::string ServiceLog() const { return ReadText(Folders().work + "/log/brs.log"); }

    std::string id;
    std::unique_ptr<TwainTask> task;
};

TEST_F(RecognitionCommands, EveryNameReachesItsHandler) {
    for (const char* name : kRecognitionNames) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(task->HasCommand(name));
        SText reply = Do(name);
        EXPECT_EQ(reply.text.find("-2200"), std::string::npos) << reply.text;
    }
}

TEST_F(RecognitionCommands, OcrAnswersInItsHandBuiltForm) {
    const std::string thirteen = R"([0, 0, "", 0, 0, 0, 0, "", false, 0, "", 0, 0])";
    SText empty = Do("OCRRecognize", thirteen);
    EXPECT_EQ(empty.text, "{\n\t\"id\":\"" + id +
                              "\",\n\t\"method\":\"OCRRecognize\",\n\t\"exception\":-1035,\n\t\"description\":\"There "
                              "is no image.\",\n\t\"result\":[]\n\t}");

    // Sent back, the reply gains the request's "cmdId" before its last line.
    dispatchtest::Recorder recorder;
    ProtocolParam* request =
        dispatchtest::MakeRequest(recorder, dispatchtest::Command(id, "OCRRecognize", thirteen, "q7"));
    EXPECT_TRUE(task->Function(request));
    delete request;
    ASSERT_EQ(recorder.Count(), 1u);
    const std::string sent = recorder.Texts()[0].text;
    EXPECT_NE(sent.find("\"result\":[],\n\t\"cmdId\" : \"q7\"\n\t}"), std::string::npos) << sent;
    Json::Value parsed;
    ASSERT_TRUE(StrictParse(sent, &parsed)) << sent;
    EXPECT_EQ(parsed["cmdId"], "q7");

    // Source 0 with a negative index, with images there.
    AddImages(1);
    SText index = Do("OCRRecognize", R"([0, -1, "", 0, 0, 0, 0, "", false, 0, "", 0, 0])");
    ASSERT_TRUE(index.parsed) << index.text;
    EXPECT_EQ(index.json["exception"], -1033);
    EXPECT_EQ(index.json["description"], "Invalid index.");
    EXPECT_EQ(index.json["result"], Json::Value(Json::arrayValue));
}

TEST_F(RecognitionCommands, PlainRepliesAndTheirRefusals) {
    struct SCase {
        const char* name;
        const char* parameters;
        int code;
        const char* result;  // the "result" list as JSON
    };
    const SCase cases[] = {
        {"OCRRecognize", "[0, 0, \"\", 0]", -2202, "[0]"},
        {"OCRRecognize", "[0, 0, \"\", 0, 0, 0, 0]", -2201, "[0]"},
        {"OCRRecognize", "[0, 0, \"\", 0, 0, 0, 0, \"\", false, 0, \"\", 0]", -2201, "[0]"},
        {"OCRRecognize", "[0, 0, \"\", 0, 0, 0, 0, \"\", false, {}, \"\", 0, 0]", -2201, "[0]"},
        {"GetOCRRestult", "", 0, "[\"\"]"},
        {"GetOCRRestult", "[1, 2]", 0, "[\"\"]"},
        {"SetOCRLanguage", "[\"eng\"]", 0, "[\"\"]"},
        {"SetOCRLanguage", "", -2202, "[\"\"]"},
        {"SetOCRLanguage", "[{}]", -2201, "[\"\"]"},
        {"SaveOCRRestult", "", -2202, "[false]"},
        {"SaveOCRRestult", "[{}]", -2201, "[false]"},
        {"ScrivoRecognize", "", -2202, "[0]"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.parameters);
        SText reply = Do(c.name, c.parameters);
        ASSERT_TRUE(reply.parsed) << reply.text;
        EXPECT_EQ(reply.json.get("exception", 0).asInt(), c.code);
        EXPECT_EQ(reply.json["result"], commandtest::Values(c.result));
    }
    EXPECT_NE(ServiceLog().find("Invalidate parameter count. Need 5 parameter, 4 parameter actually."),
              std::string::npos);
}

// The add-on's error texts: the request as received when it is JSON, as a JSON string when it
// is not, and every answer one line that jsoncpp and Python read.
TEST_F(RecognitionCommands, RecognitionErrorsAnswerInTheAddOnsForm) {
    AddImages(3);
    struct SCase {
        const char* name;
        const char* command;
        const char* parameters;
        std::string data;     // the input data of "recognize"
        const char* code;
        std::string exact;    // the whole text, when the case fixes it
        Json::Value request;  // what "request" reads as
        const char* item;     // the "errorList" input, "" for none
    };
    const std::string body = R"({"b":1,"a":"x\"y"})";
    auto json = [](const char* text) { return commandtest::Values(text); };
    auto first = [&](const char* parameters) { return json(parameters)[0]; };
    const std::string noImage = R"([{"id":"a","inputType":"index","input":[]}])";
    const std::vector<SCase> cases = {
        {"recognize without parameter", "recognize", "", body, "-2202",
         "{\"request\":" + body + ",\"code\":\"-2202\",\"message\":\"Invalid parameter count.\"}", json(body.c_str()),
         ""},
        {"recognize with an object", "recognize", "[{}]", body, "-2201",
         "{\"request\":" + body + ",\"code\":\"-2201\",\"message\":\"Invalid parameter type.\"}", json(body.c_str()),
         ""},
        {"a request that is no JSON", "recognize", "", "not \"json\" \\", "-2202",
         R"({"request":"not \"json\" \\","code":"-2202","message":"Invalid parameter count."})",
         Json::Value("not \"json\" \\"), ""},
        {"a raw line break inside a string", "recognize", "", "{\"a\":\"x\ny\"}", "-2202", "",
         Json::Value("{\"a\":\"x\ny\"}"), ""},
        {"line breaks between tokens", "recognize", "", "[1,\r\n2]", "-2202", "", json("[1, 2]"), ""},
        {"no request at all", "recognize", "", "", "-2202",
         R"({"request":"","code":"-2202","message":"Invalid parameter count."})", Json::Value(""), ""},
        {"not an object", "ScrivoRecognize", "[5]", "", "-2201", "", Json::Value(5), ""},
        {"an object as id", "ScrivoRecognize", R"([{"id":{},"inputType":"index","input":[0]}])", "", "-2201", "",
         first(R"([{"id":{},"inputType":"index","input":[0]}])"), ""},
        {"no input", "ScrivoRecognize", noImage.c_str(), "", "-1035", "", first(noImage.c_str()), ""},
        {"input missing", "ScrivoRecognize", R"([{"id":"a","inputType":"file"}])", "", "-1035", "",
         first(R"([{"id":"a","inputType":"file"}])"), ""},
        {"index outside the buffer", "ScrivoRecognize", R"([{"id":"a","inputType":"index","input":[7]}])", "",
         "-1033", "", first(R"([{"id":"a","inputType":"index","input":[7]}])"), "7"},
        {"negative index", "ScrivoRecognize", R"([{"id":"a","inputType":"index","input":["-1"]}])", "", "-1033", "",
         first(R"([{"id":"a","inputType":"index","input":["-1"]}])"), "-1"},
        {"quotes in id and item", "ScrivoRecognize", R"([{"id":"a\"}","inputType":"index","input":["9\"},{"]}])",
         "", "-1033", "", first(R"([{"id":"a\"}","inputType":"index","input":["9\"},{"]}])"), "9\"},{"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool route = std::string(c.command) == "recognize";
        SText reply = Do(c.command, c.parameters, route ? &c.data : nullptr);
        ASSERT_TRUE(reply.parsed) << reply.text;
        EXPECT_TRUE(PythonReads(reply.text)) << reply.text;
        if (!c.exact.empty()) {
            EXPECT_EQ(reply.text, c.exact);
        }
        EXPECT_EQ(reply.text.find('\n'), std::string::npos) << "not one line: " << reply.text;
        EXPECT_EQ(reply.json["code"], c.code);
        EXPECT_EQ(reply.json["request"], c.request) << reply.text;
        if (*c.item) {
            ASSERT_EQ(reply.json["errorList"].size(), 1u) << reply.text;
            EXPECT_EQ(reply.json["errorList"][0]["input"], c.item);
            EXPECT_EQ(reply.json["errorList"][0]["message"], reply.json["message"]);
            EXPECT_EQ(reply.json["errorList"][0]["page"], "0");
        } else {
            EXPECT_FALSE(reply.json.isMember("errorList")) << reply.text;
        }
    }
}

TEST_F(RecognitionCommands, AnEmptyBufferNamesEveryIndex) {
    SText reply = Do("ScrivoRecognize", R"([{"id":"a","inputType":"index","input":[0,"2"]}])");
    ASSERT_TRUE(reply.parsed) << reply.text;
    EXPECT_EQ(reply.json["code"], "-1035");
    EXPECT_EQ(reply.json["message"], "There is no image.");
    EXPECT_EQ(reply.json["errorList"][0]["input"], "0|2");
}

TEST_F(RecognitionCommands, AValidRequestIsAnsweredByAnEmptyText) {
    const std::string body = R"({"id":"1","inputType":"file","input":["/tmp/a.png"]})";
    SText reply = Do("recognize", "[\"/Scrivo\"]", &body);
    EXPECT_EQ(reply.text, "");
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("Scrivo input:" + body), std::string::npos) << log;
    EXPECT_NE(log.find("OCR Input:" + body), std::string::npos) << log;

    // Files named by the page are passed on as "inputFile", empty names left out.
    reply = Do("ScrivoRecognize", R"([{"id":"b","inputType":"file","input":["/tmp/x.png",""],"lang":"eng"}])");
    EXPECT_EQ(reply.text, "");
    const std::string passed = ServiceLog();
    const size_t at = passed.rfind("OCR Input:");
    ASSERT_NE(at, std::string::npos) << passed;
    Json::Value request = dispatchtest::Parse(passed.substr(at + std::strlen("OCR Input:")));
    EXPECT_EQ(request["inputFile"], commandtest::Values(R"(["/tmp/x.png"])"));
    EXPECT_EQ(request["lang"], "eng");
    EXPECT_EQ(request["id"], "b");
}

// The paths in the last "OCR Input" line of the log.
std::vector<std::string> InputFilesLogged(const std::string& log) {
    std::vector<std::string> files;
    const size_t at = log.rfind("OCR Input:");
    if (at == std::string::npos) return files;
    const std::string rest = log.substr(at);
    const std::regex path("\"(/[^\"]*\\.png)\"");
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), path); it != std::sregex_iterator(); ++it)
        files.push_back((*it)[1]);
    return files;
}

// Two buffer images exported as PNG files into a private folder of the cache, handed on by
// path, and gone afterwards with their folder; the temporary engine object's worker ends with
// it. Its workers start three seconds late here, so that the files can be read meanwhile.
TEST_F(RecognitionCommands, IndexesAreExportedToAPrivateFolderThatGoesAfterwards) {
    const std::string slow = Folders().temp + "/slow-worker.sh";
    std::ofstream(slow) << "#!/bin/sh\nsleep 3\nexec '" << KV_HOST_EXE << "' \"$@\"\n";
    fs::permissions(slow, fs::perms::owner_all);
    SetExeFile(slow.c_str());
    AddImages(3);
    CTwainClient& client = *task->GetTwainClient();
    client.SetClientSock(5);
    const std::string own = std::string(" ") + client.GetSocketName() + " ";
    std::set<pid_t> before;
    for (const kvtest::SProcessEntry& child : kvtest::ChildProcesses()) before.insert(child.pid);

    std::atomic<bool> done{false};
    SText reply;
    std::thread runner([&] {
        reply = Do("ScrivoRecognize", R"([{"id":"a","inputType":"index","input":[2,"0"]}])");
        done = true;
    });
    std::vector<std::string> files;
    std::vector<std::string> checks;
    bool sawTemporaryWorker = false;
    int folderMode = -1;
    kvtest::WaitUntil(
        [&] {
            if (files.empty()) {
                files = InputFilesLogged(ServiceLog());
                struct stat info {};
                if (!files.empty() && lstat(fs::path(files[0]).parent_path().c_str(), &info) == 0)
                    folderMode = static_cast<int>(info.st_mode & 07777);
                for (const std::string& file : files) {
                    const std::string copy = Folders().temp + "/copy-" + fs::path(file).filename().string();
                    std::error_code error;
                    fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error);
                    checks.push_back(copy);
                }
            }
            for (const kvtest::SProcessEntry& child : kvtest::ChildProcesses())
                if (child.state != 'Z' && !before.count(child.pid) &&
                    child.commandLine.find(" scan ") != std::string::npos &&
                    child.commandLine.find(own) == std::string::npos)
                    sawTemporaryWorker = true;
            return done.load();
        },
        60000);
    runner.join();
    EXPECT_EQ(reply.text, "");
    ASSERT_EQ(files.size(), 2u) << ServiceLog();
    const fs::path folder = fs::path(files[0]).parent_path();
    EXPECT_EQ(fs::path(files[1]).parent_path(), folder);
    EXPECT_EQ(folder.parent_path().string() + "/", GetCachePath());
    EXPECT_EQ(folderMode, 0700);
    EXPECT_TRUE(fs::path(files[0]).filename().string().ends_with("_0.png")) << files[0];
    EXPECT_TRUE(fs::path(files[1]).filename().string().ends_with("_1.png")) << files[1];
    // The PNG files of images 2 and 0, as pngcheck and identify read them.
    const char* const sizes[] = {"60 30", "40 30"};
    for (size_t i = 0; i < checks.size(); ++i) {
        EXPECT_EQ(kvtest::Shell("pngcheck -q '" + checks[i] + "'").status, 0) << checks[i];
        EXPECT_EQ(kvtest::Shell("identify -format '%w %h' '" + checks[i] + "'").out, sizes[i]);
    }
    for (const std::string& file : files) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(folder)) << folder;

    EXPECT_TRUE(sawTemporaryWorker) << "the temporary engine object started no worker";
    EXPECT_TRUE(kvtest::WaitUntil(
        [&] {
            for (const kvtest::SProcessEntry& child : kvtest::ChildProcesses())
                if (child.state != 'Z' && child.commandLine.find(own) == std::string::npos) return false;
            return true;
        },
        30000))
        << "a worker of the temporary engine object is left";
}

// The HTTP route hands a valid body to the client's "recognize", which answers an empty text.
TEST_F(RecognitionCommands, TheHttpRouteIsAnsweredByAnEmptyText) {
    task.reset();
    dispatchtest::Recorder answers;
    VirtualTWAINClient* registry = VirtualTWAINClient::GetInstance();
    const std::string body = R"({"id":"7","inputType":"file","input":["/tmp/p.png"]})";
    registry->DistributeHttpCommand(3, &answers, "/Scrivo", body.c_str(), 1, &dispatchtest::Recorder::Callback, 0,
                                    "");
    ASSERT_TRUE(answers.WaitForCount(1));
    EXPECT_EQ(answers.Texts()[0].connection, 3);
    EXPECT_EQ(answers.Texts()[0].text, "");
    EXPECT_NE(ServiceLog().find("Scrivo input:" + body), std::string::npos) << ServiceLog();
    VirtualTWAINClient::DeleteInstance();
}

}  // namespace
