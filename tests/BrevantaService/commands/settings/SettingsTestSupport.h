// Asks one dispatcher a command by WebSocket and hands back its parsed reply.
#pragma once

#include <string>

#include "DispatchTestSupport.h"

namespace settingstest {

using namespace dispatchtest;

// Keeps one task for all its questions, so settings and errors carry over from one Ask to the
// next. The recorder is declared before the task and so outlives it.
class Asker {
public:
    // The comma operator sets the work folder before the task is built.
    Asker() : m_Task((UseOwnWorkFolder(), "c1")) {}

    Json::Value Ask(const std::string& name, const std::string& parameters = "") {
        const std::string cmdId = std::to_string(++m_nNext);
        m_Task.AddCommandQueue(MakeRequest(m_Recorder, Command("c1", name, parameters, cmdId)), true);
        // Matching on cmdId passes over events and other replies.
        SentText reply = m_Recorder.WaitFor([&](const SentText& s) { return Parse(s.text)["cmdId"] == cmdId; });
        return Parse(reply.text);
    }
    TwainTask& Task() { return m_Task; }

private:
    Recorder m_Recorder;
    TwainTask m_Task;
    int m_nNext = 0;
};

inline int Code(const Json::Value& reply) { return reply.isMember("exception") ? reply["exception"].asInt() : 0; }

}  // namespace settingstest
