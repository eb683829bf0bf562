// One client as a page drives it: commands through the dispatcher's table (as its queue threads
// run them), or sent by WebSocket with the replies and events the page receives. Whatever goes
// to a worker reaches the built host in "scan" mode with the built module.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BrevantaService/imageops/ImageOpsTestSupport.h"
#include "tests/BrevantaService/commands/CommandsTestSupport.h"

namespace pagetest {

using commandtest::Folders;
using commandtest::ReadText;
using commandtest::SReply;
using dispatchtest::Parse;
using kvtest::Shell;

inline std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    return text;
}

// The reply or event text that the page received, parsed.
struct SMessage {
    std::string text;
    Json::Value json;
    bool Arrived() const { return !text.empty(); }
};

class PageSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Folders(); }
    void SetUp() override {
        static int counter = 0;
        m_strId = "page" + std::to_string(++counter);
        folder = Folders().temp + "/" + m_strId;
        std::filesystem::create_directories(folder);
        g_bEnableScannerAccessAuth = FALSE;
        g_bEnableFileAccessAuth = FALSE;
        g_bEnableWebcamAccessAuth = FALSE;
        task = std::make_unique<TwainTask>(m_strId);
        // Without a display a panel answers cancelled: saves and loads use the paths given.
        Client().m_bShowFileDialog = 0;
        Client().m_bIfShowUI = 0;
    }
    void TearDown() override { task.reset(); }

    SReply Do(const std::string& name, const std::string& parameters = "") {
        return commandtest::Run(*task, name, parameters);
    }
    // Queues the command as a WebSocket request; its cmdId.
    std::string Send(const std::string& name, const std::string& parameters = "") {
        const std::string cmdId = "q" + std::to_string(++m_nSent);
        task->AddCommandQueue(dispatchtest::MakeRequest(recorder, dispatchtest::Command(m_strId, name, parameters, cmdId)),
                              true);
        return cmdId;
    }
    SMessage ReplyTo(const std::string& cmdId, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return Received([&](const Json::Value& m) { return m.isMember("method") && m["cmdId"] == cmdId; }, limit);
    }
    SMessage EventNamed(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return Received([&](const Json::Value& m) { return m["event"] == name; }, limit);
    }
    SMessage Received(const std::function<bool(const Json::Value&)>& accept, std::chrono::milliseconds limit) {
        dispatchtest::SentText sent =
            recorder.WaitFor([&](const dispatchtest::SentText& s) { return accept(Parse(s.text)); }, limit);
        return SMessage{sent.text, Parse(sent.text)};
    }

    CTwainClient& Client() { return *task->GetTwainClient(); }
    void Add(void* dib) { ASSERT_TRUE(Client().CMultiImageTWAIN::AddImage(dib, TaskFromDefault)); }
    int Count() { return Do("HowManyImagesInBuffer").Result()[0].asInt(); }
    std::string File(const std::string& name) const { return folder + "/" + name; }
    const std::string& Id() const { return m_strId; }

    std::string folder;
    dispatchtest::Recorder recorder;  // outlives the task, which sends to it
    std::unique_ptr<TwainTask> task;

private:
    std::string m_strId;
    int m_nSent = 0;
};

}  // namespace pagetest
