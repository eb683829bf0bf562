// The local command tests run commands through a dispatcher's table as its queue threads do;
// what reaches the disk goes to the client's real worker (the built host in "scan" mode with
// the built module), and the files are read back by the standard tools.
#pragma once

#include <gtest/gtest.h>

#include <json/json.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/commands/CommandsTestSupport.h"
#include "platform/dialogs/DialogTestSupport.h"

namespace localtest {

// One reply as the page gets it: the text, its JSON and the bytes beside it.
struct SAnswer {
    std::string text;
    Json::Value json;
    std::vector<unsigned char> data;
    bool hasData = false;

    int Code() const { return json.get("exception", 0).asInt(); }
    const Json::Value& Result() const { return json["result"]; }
};

// A JSON array of the texts, for a command's parameters.
inline std::string Texts(std::initializer_list<std::string> texts) {
    std::string array = "[";
    for (const std::string& text : texts) {
        if (array.size() > 1) array += ", ";
        array += Json::valueToQuotedString(text.c_str());
    }
    return array + "]";
}

inline std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class LocalCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { commandtest::Folders(); }
    void SetUp() override {
        static int counter = 0;
        ++counter;
        g_bEnableScannerAccessAuth = FALSE;
        g_bEnableFileAccessAuth = FALSE;
        g_bEnableWebcamAccessAuth = FALSE;
        folder = commandtest::Folders().temp + "/local" + std::to_string(counter);
        std::filesystem::create_directories(folder);
        clientId = "local" + std::to_string(counter);
    }
    void TearDown() override {
        task.reset();
        g_bEnableFileAccessAuth = FALSE;
    }
    // The dispatcher is made at the first command, so that a responder set up before then
    // answers for its worker.
    TwainTask& Task() {
        if (!task) task = std::make_unique<TwainTask>(clientId);
        return *task;
    }
    CTwainClient& Client() { return *Task().GetTwainClient(); }

    SAnswer Do(const std::string& name, const std::string& parameters = "") {
        std::unique_ptr<CommandStruct> command(
            dispatchtest::ParsedCommand(dispatchtest::Command(clientId, name, parameters)));
        std::unique_ptr<CommandStruct> reply(Task().Function(command.get()));
        SAnswer answer;
        if (!reply) {
            ADD_FAILURE() << name << " gave no reply";
            return answer;
        }
        answer.text = reply->m_strReply;
        answer.json = dispatchtest::Parse(reply->m_strReply);
        if (reply->m_hBinaryResult) {
            answer.hasData = true;
            const auto* bytes = static_cast<const unsigned char*>(GlobalLock(reply->m_hBinaryResult));
            answer.data.assign(bytes, bytes + GlobalSize(reply->m_hBinaryResult));
            GlobalUnlock(reply->m_hBinaryResult);
        }
        return answer;
    }
    bool Flag(const std::string& name, const std::string& parameters) {
        SAnswer answer = Do(name, parameters);
        EXPECT_EQ(answer.Result().size(), 1u) << answer.text;
        return answer.Result()[0].asBool();
    }

    std::string File(const std::string& name) const { return folder + "/" + name; }
    // Every log line written so far, service and worker.
    std::string AllLogs() const {
        std::string all;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(commandtest::Folders().work + "/log", error))
            if (entry.is_regular_file()) all += commandtest::ReadText(entry.path().string());
        return all;
    }

    std::unique_ptr<TwainTask> task;
    std::string clientId;
    std::string folder;
};

}  // namespace localtest
