// The image command tests run commands through a dispatcher's own table, as its queue threads
// do, and read the replies as pages read them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/dispatch/DispatchTestSupport.h"
#include "BrevantaService/imageops/ImageOpsTestSupport.h"
#include "Pub/MemoryBlocks.h"

namespace imagecommandstest {

using namespace kvtest;

struct SAnswer {
    Json::Value json;
    std::vector<uint8_t> data;
    std::string text;
    bool hasData = false;

    int Code() const { return json.get("exception", 0).asInt(); }
    const Json::Value& Result() const { return json["result"][0]; }
};

inline void* BlockOf(const std::vector<uint8_t>& bytes) {
    void* block = GlobalAlloc(0u, bytes.size());
    if (!bytes.empty()) std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

class ImageCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dispatchtest::UseOwnWorkFolder(); }
    void SetUp() override {
        g_bEnableScannerAccessAuth = FALSE;
        g_bEnableFileAccessAuth = FALSE;
        g_bEnableWebcamAccessAuth = FALSE;
        // A worker that never comes: what goes to the worker fails at once.
        SetExeFile("/bin/true");
        task = std::make_unique<TwainTask>("images");
    }
    void TearDown() override { task.reset(); }

    // Runs the command; input, when given, comes as a WebSocket attachment or (http) as the text
    // after an "/f/" command.
    SAnswer Call(const std::string& method, const std::string& parameters = "",
                 const std::vector<uint8_t>* input = nullptr, bool http = false) {
        CommandStruct* command = dispatchtest::ParsedCommand(dispatchtest::Command("images", method, parameters));
        if (input) {
            command->m_pInputData = BlockOf(*input);
            command->m_nInputLength = static_cast<int>(input->size());
        }
        command->m_bInputFlag = http;
        CommandStruct* reply = task->Function(command);
        delete command;
        SAnswer answer;
        if (!reply) return answer;
        answer.text = reply->m_strReply;
        answer.json = dispatchtest::Parse(reply->m_strReply);
        if (reply->m_hBinaryResult) {
            answer.hasData = true;
            answer.data = imageopstest::BlockBytes(reply->m_hBinaryResult);
        }
        delete reply;
        return answer;
    }
    CTwainClient& Client() { return *task->GetTwainClient(); }
    void Add(void* dib) { ASSERT_TRUE(Client().CMultiImageTWAIN::AddImage(dib, TaskFromDefault)); }
    int Width(short index) { return Call("GetImageWidth", "[" + std::to_string(index) + "]").Result().asInt(); }
    int Height(short index) { return Call("GetImageHeight", "[" + std::to_string(index) + "]").Result().asInt(); }
    short Count() { return static_cast<short>(Call("HowManyImagesInBuffer").Result().asInt()); }

    std::unique_ptr<TwainTask> task;
};

}  // namespace imagecommandstest
