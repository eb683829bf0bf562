// The command tests run commands through a dispatcher's table as a page would and read the
// reply texts back as JSON.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "tests/BrevantaService/WorkerBothSidesSupport.h"

#include "BrevantaService/dispatch/DispatchTestSupport.h"
#include "BrevantaService/ProtocolParam.h"
#include "BrevantaService/TwainTask.h"
#include "Pub/MemoryBlocks.h"

namespace commandtest {

struct SFolders {
    std::string temp;
    std::string work;
};

// The scratch folders of the worker tests (a worker that a command starts is the built host in
// "scan" mode with the built module, never this test program), with every log line on and a
// default-source file of the program's own.
inline const SFolders& Folders() {
    static const SFolders folders = [] {
        const kvtest::SBothSidesFolders& both = kvtest::BothSidesFolders();
        SFolders f{both.temp, both.work};
        std::ofstream(f.work + "/KSConfiguration.ini") << "[KS]\nLogLevel=14\n";
        setenv("KV_TWAIN_DEFAULT_SOURCE", (f.temp + "/default-source").c_str(), 1);
        return f;
    }();
    return folders;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One reply: its JSON and the binary result that came beside it.
struct SReply {
    Json::Value json;
    std::vector<unsigned char> data;

    int Code() const { return json.isMember("exception") ? json["exception"].asInt() : 0; }
    const Json::Value& Result() const { return json["result"]; }
};

// Runs the command with the parameters (a JSON array text, "" for none) through the table.
inline SReply Run(TwainTask& task, const std::string& name, const std::string& parameters = "") {
    std::unique_ptr<CommandStruct> command(
        dispatchtest::ParsedCommand(dispatchtest::Command(task.GetClientID(), name, parameters)));
    std::unique_ptr<CommandStruct> reply(task.Function(command.get()));
    SReply got;
    if (!reply) {
        ADD_FAILURE() << name << " gave no reply";
        return got;
    }
    got.json = dispatchtest::Parse(reply->m_strReply);
    if (reply->m_hBinaryResult) {
        const auto* bytes = static_cast<const unsigned char*>(GlobalLock(reply->m_hBinaryResult));
        got.data.assign(bytes, bytes + GlobalSize(reply->m_hBinaryResult));
        GlobalUnlock(reply->m_hBinaryResult);
    }
    return got;
}

inline Json::Value Values(const std::string& array) { return dispatchtest::Parse(array); }

}  // namespace commandtest
