// The dispatcher's tests play the host: a send-back callback that records every text with its
// connection, and requests made as the registry makes them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/ProtocolParam.h"
#include "BrevantaService/TwainTask.h"
#include "tests/common/TestSupport.h"

namespace dispatchtest {

// One call of the send-back callback, held as copies, so a test can read it after the sender's
// buffers are gone.
struct SentText {
    int connection;
    std::string text;
    std::vector<unsigned char> data;
};

// What the host received, in order.
class Recorder {
public:
    // The context must be the Recorder that MakeRequest handed to the request, and it must outlive
    // every request that can still send. Each call is recorded and reports 1.
    static signed char Callback(int connection, void* context, const char* text, const void* data, unsigned length,
                                const char* /*extra*/) {
        auto* self = static_cast<Recorder*>(context);
        // A null text becomes an empty string, because building a std::string from null is
        // undefined.
        SentText sent{connection, text ? text : "", {}};
        if (data && length) {
            const auto* bytes = static_cast<const unsigned char*>(data);
            sent.data.assign(bytes, bytes + length);
        }
        // The record is complete before the lock is taken, so waiting threads are held up only for
        // the move into the list.
        std::lock_guard<std::mutex> hold(self->m_Lock);
        self->m_aryTexts.push_back(std::move(sent));
        self->m_Changed.notify_all();
        return 1;
    }
    // The callback comes first here, then connection and context; the call below drops it from the
    // front and passes the rest on in Callback's order.
    static signed char Wrapper(SendBackFunc callback, int connection, void* context, const char* text, const void* data,
                               unsigned length, const char* extra) {
        return callback(connection, context, text, data, length, extra);
    }

    // Waits until at least count texts arrived; false when the time ran out.
    bool WaitForCount(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> hold(m_Lock);
        // The condition is tested before sleeping, so texts that came before the call count too.
        return m_Changed.wait_for(hold, limit, [&] { return m_aryTexts.size() >= count; });
    }
    // Waits for a text that the predicate accepts; its copy, or an empty record.
    SentText WaitFor(const std::function<bool(const SentText&)>& accept,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> hold(m_Lock);
        // This stays as it is when the time runs out, so callers recognise a timeout by the empty
        // text.
        SentText found{0, {}, {}};
        // Each wake scans from the start, so the oldest match wins, even one that arrived before
        // the call. The predicate runs with m_Lock held and must not call back into the Recorder.
        m_Changed.wait_for(hold, limit, [&] {
            for (const SentText& sent : m_aryTexts)
                if (accept(sent)) {
                    found = sent;
                    return true;
                }
            return false;
        });
        return found;
    }
    // Returns a copy, so a test can index it while other threads go on sending.
    std::vector<SentText> Texts() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_aryTexts;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_aryTexts.size();
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<SentText> m_aryTexts;
};

// The command as the registry attaches it: name and heap copies of the parameters.
inline CommandStruct* ParsedCommand(const std::string& text) {
    JsonCommand json(text);
    auto* command = new CommandStruct;
    command->m_strName = json.GetFunctionName();
    // The position in m_aryValues is the position in the command's parameter array.
    for (int i = 0; i < json.GetParameterCount(); ++i) command->m_aryValues.push_back(json.GetParameter(i));
    return command;
}

enum class Way { WebSocket, Http };

inline ProtocolParam* MakeRequest(Recorder& recorder, const std::string& text, Way way = Way::WebSocket,
                                  int connection = 7, const std::string& origin = "") {
    // This one flag picks the protocol constant, is passed on itself, and goes in negated as the
    // last argument, so the three cannot disagree.
    const bool ws = way == Way::WebSocket;
    auto* request = new ProtocolParam(connection, &recorder, text, 1, 0, origin,
                                      ws ? WSI_PROTOCOL_WEBSOCKET : WSI_PROTOCOL_HTTP, ws, &Recorder::Wrapper,
                                      &Recorder::Callback, nullptr, 0, !ws);
    request->AttachCommand(ParsedCommand(text));
    return request;
}

// The pieces are joined without escaping: parameters is raw JSON, and the other strings must
// already be escaped. Command("c1", "ActiveUI", "[\"12.0.0\"]", "hs") gives
// {"id":"c1","method":"ActiveUI","parameter":["12.0.0"],"cmdId":"hs"}; an empty parameters or
// cmdId leaves its member out.
inline std::string Command(const std::string& id, const std::string& method, const std::string& parameters = "",
                           const std::string& cmdId = "") {
    std::string text = "{\"id\":\"" + id + "\",\"method\":\"" + method + "\"";
    if (!parameters.empty()) text += ",\"parameter\":" + parameters;
    if (!cmdId.empty()) text += ",\"cmdId\":\"" + cmdId + "\"";
    return text + "}";
}

// Empty text, as a timed-out WaitFor yields, leaves the root null. Members looked up in it are
// null as well, so the caller's comparison fails instead of throwing.
inline Json::Value Parse(const std::string& text) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    return root;
}

// A work folder of the test program's own, set up once before the first dispatcher.
inline void UseOwnWorkFolder() {
    // The static initializer runs once per process and keeps its result, so a failed setup fails
    // every later caller too. The variable is set before InitProgramInfo runs.
    static bool done = [] {
        std::string folder = kvtest::TempPath("work");
        setenv("KOVRANE_WORK_FOLDER", folder.c_str(), 1);
        return InitProgramInfo();
    }();
    ASSERT_TRUE(done);
}

// A handler that blocks until released, recording the thread it ran on.
class Gate {
public:
    // The handler keeps a pointer to this Gate, which must outlive the run. Nothing resets the
    // flags, so once opened the Gate lets later runs straight through.
    TwainTask::CommandHandler Handler() {
        return [this](TwainTask& task, CommandStruct* command) {
            {
                std::unique_lock<std::mutex> hold(m_Lock);
                m_Thread = std::this_thread::get_id();
                m_bEntered = true;
                m_Changed.notify_all();
                // Waiting releases m_Lock, which lets WaitEntered and Open in. An Open that came
                // before the handler is not lost, because the flag is tested first.
                m_Changed.wait(hold, [&] { return m_bOpen; });
            }
            return task.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, EMPTY_STRING);
        };
    }
    bool WaitEntered(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> hold(m_Lock);
        return m_Changed.wait_for(hold, limit, [&] { return m_bEntered; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_bOpen = true;
        m_Changed.notify_all();
    }
    // Meaningful only after WaitEntered returned true; before that it is the default id of no
    // thread.
    std::thread::id Thread() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_Thread;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_bEntered = false;
    bool m_bOpen = false;
    std::thread::id m_Thread;
};

}  // namespace dispatchtest
