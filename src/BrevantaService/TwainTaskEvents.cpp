// Event messages to the page, the handles that name them, the wait for the page's
// acknowledgement and the acknowledgements themselves.
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"

namespace {

// How long a raiser waits for the page to acknowledge an event, in seconds. Without a limit a
// page that never answers (closed, crashed, or never sent the handle back) would hold the
// scanning or loading thread for ever.
constexpr const char* kEventAckTimeoutKey = "EventAckTimeout";
constexpr long kDefaultEventAckTimeout = 300;
constexpr unsigned kPollMilliseconds = 5;

long EventAckTimeoutSeconds() {
    std::string text = GetConfigurationfromInitFile(kEventAckTimeoutKey, nullptr, nullptr);
    if (text.empty()) return kDefaultEventAckTimeout;
    char* end = nullptr;
    long seconds = std::strtol(text.c_str(), &end, 10);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end == text.c_str() || (end && *end) || seconds <= 0) {
        LogErr("%s = [%s] is not a positive number of seconds; %ld is used.", kEventAckTimeoutKey, text.c_str(),
               kDefaultEventAckTimeout);
        return kDefaultEventAckTimeout;
    }
    return seconds;
}

// A message's value before its last: the message's text is encoded once, when its last value
// is added (AddResultParam), instead of once for every value.
void StageValue(CommandStruct* message, Json::Value value) {
    message->m_aryValues.push_back(new Json::Value(std::move(value)));
}

// Handle numbers are unique in the process, so a stale number from one client never names a
// live event of another dispatcher either.
std::atomic<long long> g_nextHandle{1};

// A message that is never waited for carries a number of this sequence and no event: its
// acknowledgement finds no live handle and is answered as one that came after the close.
long long UnwaitedHandleNumber() { return g_nextHandle++; }

}  // namespace

void* TwainTask::NewLiveHandle(long long* number) {
    void* event = CreateEvent(nullptr, 1, 0, nullptr);
    if (event == nullptr) return nullptr;
    *number = g_nextHandle++;
    std::lock_guard<std::mutex> hold(m_HandleLock);
    m_mapLiveHandles[*number] = event;
    return event;
}

void TwainTask::CloseLiveHandle(long long number) {
    void* event = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_HandleLock);
        auto found = m_mapLiveHandles.find(number);
        if (found == m_mapLiveHandles.end()) return;
        event = found->second;
        m_mapLiveHandles.erase(found);
    }
    CloseEvent(event);
}

bool TwainTask::SignalLiveHandle(long long handle) {
    std::lock_guard<std::mutex> hold(m_HandleLock);
    auto found = m_mapLiveHandles.find(handle);
    if (found == m_mapLiveHandles.end()) return false;
    SetEvent(found->second);
    return true;
}

size_t TwainTask::LiveHandleCount() {
    std::lock_guard<std::mutex> hold(m_HandleLock);
    return m_mapLiveHandles.size();
}

int TwainTask::WaitEventCompleted(void* event) {
    const auto start = std::chrono::steady_clock::now();
    // The limit is read from the configuration file once the first slice has passed without an
    // answer, still counted from the start: a page mostly answers within the first slice, and
    // each read parses the file.
    std::optional<std::chrono::seconds> limit;
    int result = WAIT_TIMED_OUT;
    for (;;) {
        result = WaitForEvent(event, kPollMilliseconds);
        if (result == WAIT_SIGNALLED) break;
        if (GetIfServiceStopped() || !m_bRunning) break;
        if (!limit) limit = std::chrono::seconds(EventAckTimeoutSeconds());
        if (std::chrono::steady_clock::now() - start >= *limit) {
            LogErr("No acknowledgement of the event came within %lld s; the wait ends.",
                   static_cast<long long>(limit->count()));
            result = WAIT_TIMED_OUT;
            break;
        }
        ProcessOneCommand(CMD_ACQUIRE_AND_FILE, false);
    }
    return result;
}

void TwainTask::SendAndWait(const char* logName, CommandStruct* message, void* event, bool wait) {
    bool sent = SendOnEventChannel(message);
    delete message;
    // A message that never left cannot be acknowledged: waiting for it would only hold the
    // thread until the limit.
    if (wait && sent) WaitEventCompleted(event);
    else if (wait) LogDebug("%s was not sent; no acknowledgement is awaited.", logName);
}

void TwainTask::DealWithEventStart(const std::string& name, const std::string& /*unused*/, bool wait) {
    LogDebug("%s request begin.", name.c_str());
    long long number = 0;
    void* event = nullptr;
    if (!wait) {
        number = UnwaitedHandleNumber();
    } else if ((event = NewLiveHandle(&number)) == nullptr) {
        LogErr("%s request end. CreateEvent failed(%d). ", name.c_str(), GetLastError());
        return;
    }
    LogDebug("%s working. handle = %lld.", name.c_str(), number);
    if (wait) HoldTransferAcknowledgement(number);
    CommandStruct* message = GetEventResultStruct(name, number, 0, EMPTY_STRING);
    int code = 0;
    std::string text;
    if (strcasecmp(name.c_str(), "OnCaptureError") == 0) {
        char* block = nullptr;
        m_pTwainClient->GetWebcamError(&code, &block);
        if (block) {
            text = block;
            GlobalFree(block);
        }
    } else {
        code = EngineErrorCode();
        text = EngineErrorText();
    }
    StageValue(message, code);
    AddResultParam<std::string>(message, text, true, 0, EMPTY_STRING);
    SendAndWait(name.c_str(), message, event, wait);
    if (wait) {
        DropHeldAcknowledgement(number);
        CloseLiveHandle(number);
    }
    LogDebug("%s request end.", name.c_str());
}

// The transfer events that name their origin: a scanner's name and a webcam's, and whether
// each waits for the page's acknowledgement.
struct SOriginEvent {
    const char* scanner;
    bool scannerWaits;
    const char* webcam;
    bool webcamWaits;
};

namespace {

constexpr SOriginEvent kPreAllTransfers{"OnPreAllTransfers", true, "OnCaptureStart", true};
constexpr SOriginEvent kPostTransfer{"OnPostTransfer", true, "OnCaptureSuccess", true};
constexpr SOriginEvent kTransferError{"OnTransferError", false, "OnCaptureError", true};
constexpr SOriginEvent kPostAllTransfers{"OnPostAllTransfers", false, "OnCaptureEnd", false};

}  // namespace

void TwainTask::RaiseByOrigin(int origin, const SOriginEvent& event) {
    if (origin == 1) DealWithEventStart(event.scanner, EMPTY_STRING, event.scannerWaits);
    else if (origin == 2) DealWithEventStart(event.webcam, EMPTY_STRING, event.webcamWaits);
}

void TwainTask::OnPreAllTransfersEvent(int origin) { RaiseByOrigin(origin, kPreAllTransfers); }

void TwainTask::OnPreTransferEvent() { DealWithEventStart("OnPreTransfer", EMPTY_STRING, true); }

void TwainTask::OnPostTransferEvent(int origin) { RaiseByOrigin(origin, kPostTransfer); }

void TwainTask::OnTransferErrorEvent(int origin) { RaiseByOrigin(origin, kTransferError); }

void TwainTask::OnTransferCancelledEvent() { DealWithEventStart("OnTransferCancelled", EMPTY_STRING, false); }

void TwainTask::OnPostAllTransfersEvent(int origin) { RaiseByOrigin(origin, kPostAllTransfers); }

void TwainTask::OnSourceUICloseEvent() { DealWithEventStart("OnSourceUIClose", EMPTY_STRING, false); }

bool TwainTask::CacheEventIfHeld(void (TwainTask::*raiser)(std::string), const std::string& text,
                                 const char* logName) {
    std::lock_guard<std::mutex> hold(m_CacheLock);
    if (!m_bCacheEvents) return false;
    LogDebug("%s cached %s", logName, text.c_str());
    m_aryCachedEvents.push_back(SEventFuncInfo{raiser, text});
    return true;
}

void TwainTask::RaiseFileEvent(const char* name, const std::string& text, bool withEngineError) {
    const std::string logName = std::string(name) + "Event";
    LogDebug("%s Begin.", logName.c_str());
    long long number = 0;
    void* event = NewLiveHandle(&number);
    if (event == nullptr) {
        LogErr("CreateEvent failed. Event exist.");
        return;
    }
    LogDebug("%s working. handle = %lld.", logName.c_str(), number);
    CommandStruct* message = GetEventResultStruct(name, number, 0, EMPTY_STRING);
    int code = withEngineError ? EngineErrorCode() : 0;
    AddResultParam<std::string>(message, text, true, code, code != 0 ? EngineErrorText() : std::string());
    SendAndWait(name, message, event, true);
    CloseLiveHandle(number);
    LogDebug("wait end.");
    LogDebug("%s end.", logName.c_str());
}

void TwainTask::OnPostLoadEvent(std::string text) {
    if (CacheEventIfHeld(&TwainTask::OnPostLoadEvent, text, "OnPostLoadEvent")) return;
    RaiseFileEvent("OnPostLoad", text, true);
}

void TwainTask::OnGetFilePathEvent(std::string text) {
    if (CacheEventIfHeld(&TwainTask::OnGetFilePathEvent, text, "OnGetFilePathEvent")) return;
    RaiseFileEvent("OnGetFilePath", text, false);
}

CommandStruct* TwainTask::StartUnwaitedMessage(const char* name, const char* logName, long long* number) {
    LogDebug("%s Begin.", logName);
    *number = UnwaitedHandleNumber();
    return GetEventResultStruct(name, *number, 0, EMPTY_STRING);
}

void TwainTask::SendUnwaited(const char* logName, CommandStruct* message) {
    SendOnEventChannel(message);
    delete message;
    LogDebug("%s end.", logName);
}

void TwainTask::OnBitmapChangedEvent(CTwainClient::SOnBitmapChanged record) {
    long long number = 0;
    CommandStruct* message = StartUnwaitedMessage("OnBitmapChanged", "OnBitmapChangedEvent", &number);
    LogDebug("OnBitmapChangedEvent working. handle = %lld.", number);
    StageValue(message, record.indexes);
    StageValue(message, static_cast<int>(record.changeType));
    StageValue(message, record.currentIndex);
    StageValue(message, record.imageCount);
    AddResultParam<int>(message, record.currentWidth, true, 0, EMPTY_STRING);
    SendUnwaited("OnBitmapChangedEvent", message);
}

void TwainTask::OnPercentDoneEvent(CTwainClient::SOnPercentDone record) {
    long long number = 0;
    CommandStruct* message = StartUnwaitedMessage("OnPercentDone", "OnPercentDoneEvent", &number);
    LogDebug("OnPercentDoneEvent working.handle = %lld.", number);
    StageValue(message, record.percent);
    StageValue(message, record.status);
    StageValue(message, record.isTransfer);
    AddResultParam<std::string>(message, record.protocol, true, 0, EMPTY_STRING);
    SendUnwaited("OnPercentDoneEvent", message);
}

CommandStruct* TwainTask::DealWithEventEnd(const std::string& name, CommandStruct* command) {
    LogDebug("%s response begin.", name.c_str());
    if (command->m_aryValues.empty()) {
        LogErr("Invalidate parameter count. Need %d parameter, %d parameter actually.", 1, 0);
        LogDebug("%s response end.", name.c_str());
        return GetResultStruct<bool>(command->m_strName, false, nullptr, BRV_ERR_INVALID_PARAMETER_COUNT,
                                     BRV_InvalidParameterCountStr);
    }
    long long handle = JsonCommand::ConvertInt64(command->m_aryValues[0]);
    // The worker hears first: the raising thread still has to wake.
    SendHeldAcknowledgement(handle);
    if (SignalLiveHandle(handle)) {
        LogDebug("%s response end.", name.c_str());
        return nullptr;
    }
    LogErr("Invalid Event handle %d. %s end.", GetLastError(), name.c_str());
    return GetResultStruct<bool>(command->m_strName, false, nullptr, BRV_ERR_INVALID_PARAMETER_TYPE,
                                 BRV_InvalidParameterTypeStr);
}

CommandStruct* TwainTask::FileEventAcknowledgement(const char* name, CommandStruct* command) {
    LogDebug("%s Begin.", name);
    if (!command->m_aryValues.empty() && SignalLiveHandle(JsonCommand::ConvertInt64(command->m_aryValues[0]))) {
        LogDebug("%s finished.", name);
        LogDebug("%s end.", name);
        return nullptr;
    }
    if (command->m_aryValues.empty()) {
        LogErr("Invalidate parameter count. Need %d parameter, %d parameter actually.", 1, 0);
        LogDebug("%s end.", name);
    } else {
        LogErr("Invalid Event handle. %s end.", name);
    }
    return GetResultStruct<bool>(command->m_strName, false, nullptr, BRV_ERR_INVALID_PARAMETER_COUNT,
                                 BRV_InvalidParameterCountStr);
}

CommandStruct* TwainTask::OnPostLoad(CommandStruct* command) { return FileEventAcknowledgement("OnPostLoad", command); }

CommandStruct* TwainTask::OnGetFilePath(CommandStruct* command) {
    return FileEventAcknowledgement("OnGetFilePath", command);
}
