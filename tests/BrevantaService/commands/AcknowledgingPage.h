// A page as the commands see it from the host: its requests go by WebSocket as the registry
// hands them over, and a thread of its own acknowledges every event that waits for it as soon
// as it arrives, as a page script does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/TwainTask.h"
#include "BrevantaService/dispatch/DispatchTestSupport.h"

namespace commandtest {

// The events whose raiser waits for the page's answer.
inline bool WaitsForAcknowledgement(const std::string& name) {
    static const char* const waiting[] = {"OnPreAllTransfers", "OnPreTransfer",  "OnPostTransfer",
                                          "OnGetFilePath",     "OnPostLoad",     "OnCaptureStart",
                                          "OnCaptureSuccess",  "OnCaptureError"};
    for (const char* entry : waiting)
        if (name == entry) return true;
    return false;
}

class AcknowledgingPage {
public:
    // Asked before each waiting event is acknowledged, on the page's thread, with the event's
    // message: false leaves that event unacknowledged.
    using BeforeAcknowledgement = std::function<bool(const Json::Value& event)>;

    explicit AcknowledgingPage(TwainTask& task, BeforeAcknowledgement before = nullptr)
        : m_Task(task), m_Before(std::move(before)), m_Thread([this] { Serve(); }) {}
    ~AcknowledgingPage() {
        m_bStop = true;
        m_Thread.join();
    }
    AcknowledgingPage(const AcknowledgingPage&) = delete;
    AcknowledgingPage& operator=(const AcknowledgingPage&) = delete;

    void Send(const std::string& name, const std::string& parameters, const std::string& cmdId) {
        m_Task.AddCommandQueue(dispatchtest::MakeRequest(m_Recorder, dispatchtest::Command(m_Task.GetClientID(), name,
                                                                                            parameters, cmdId)),
                               true);
    }
    // The reply to the request (its exact text), "" when none came within the limit.
    std::string ReplyTo(const std::string& cmdId, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return m_Recorder
            .WaitFor(
                [&](const dispatchtest::SentText& s) {
                    Json::Value root = dispatchtest::Parse(s.text);
                    return root.isMember("method") && root["cmdId"] == cmdId;
                },
                limit)
            .text;
    }
    // The event messages so far, in the order they came.
    std::vector<Json::Value> Events() {
        std::lock_guard<std::mutex> hold(m_Lock);
        return m_aryEvents;
    }
    // The names of the events so far once an event of that name has come last (or the wait has
    // run out), without those the filter leaves out.
    template <class Filter>
    std::vector<std::string> EventNamesUpTo(const std::string& last, Filter keep,
                                            std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> names;
        for (;;) {
            names.clear();
            for (const Json::Value& event : Events())
                if (keep(event["event"].asString())) names.push_back(event["event"].asString());
            if ((!names.empty() && names.back() == last) || std::chrono::steady_clock::now() >= end) return names;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    void Serve() {
        size_t seen = 0;
        while (!m_bStop) {
            if (!m_Recorder.WaitForCount(seen + 1, std::chrono::milliseconds(100))) continue;
            std::vector<dispatchtest::SentText> texts = m_Recorder.Texts();
            for (; seen < texts.size(); ++seen) {
                Json::Value message = dispatchtest::Parse(texts[seen].text);
                if (!message.isMember("event")) continue;
                {
                    std::lock_guard<std::mutex> hold(m_Lock);
                    m_aryEvents.push_back(message);
                }
                const std::string name = message["event"].asString();
                if (WaitsForAcknowledgement(name) && (!m_Before || m_Before(message)))
                    Send(name, "[\"" + message["result"][0].asString() + "\"]", "ack" + std::to_string(seen));
            }
        }
    }

    TwainTask& m_Task;
    BeforeAcknowledgement m_Before;
    dispatchtest::Recorder m_Recorder;
    std::mutex m_Lock;
    std::vector<Json::Value> m_aryEvents;
    std::atomic<bool> m_bStop{false};
    std::thread m_Thread;
};

}  // namespace commandtest
