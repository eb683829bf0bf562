// The dispatcher's life cycle, its checks and routing, the four queues and the running of one
// request.
#include "BrevantaService/TwainTask.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cstring>
#include <mutex>
#include <set>

#include "BrevantaService/CommandLogMask.h"
#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTaskCommands.h"
#include "MultiImageTWAIN/OperationNames.h"
#include "Pub/PlatformLayer.h"
#include "Pub/Util.h"

namespace {

bool SameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool StartsWith(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Names that any single file name can hold; longer ids are hashed so the folder name stays
// within the file system's limit.
constexpr size_t kMaxHexIdBytes = 100;

constexpr size_t kLongCommandText = 4096;

std::string Hex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
    return Hex(digest, length);
}

// The cache folders of this process's live dispatchers. The registry may make a dispatcher
// for a client id while the one it swept for that id still ends; the one that ends removes its
// folder with every file in it, so the new one must not share it.
std::mutex g_cacheFoldersLock;
std::set<std::string> g_cacheFoldersInUse;

// The client's folder, or, while a dispatcher still uses that, a sibling of its own: the name
// and "-2", "-3", ... (a client's own name never holds "-" after its prefix, so no other
// client's folder is named so).
std::string ClaimCacheFolder(const std::string& folder) {
    if (folder.empty()) return folder;
    std::lock_guard<std::mutex> hold(g_cacheFoldersLock);
    std::string claimed = folder;
    const std::string stem = folder.substr(0, folder.size() - 1);
    for (int next = 2; g_cacheFoldersInUse.count(claimed) != 0; ++next) claimed = stem + "-" + std::to_string(next) + "/";
    g_cacheFoldersInUse.insert(claimed);
    return claimed;
}

void ReleaseCacheFolder(const std::string& folder) {
    std::lock_guard<std::mutex> hold(g_cacheFoldersLock);
    g_cacheFoldersInUse.erase(folder);
}

}  // namespace

std::string TwainTask::CacheFolderForClient(const std::string& clientId) {
    // The id is the page's text: as a path it could climb out of the cache folder ("..",
    // "a/b") or name another client's folder, which the buffer removes when it ends. Its bytes
    // in hexadecimal are one plain name and differ whenever the ids differ; a long id takes its
    // SHA-256 instead, under a prefix the short form never has.
    std::string name;
    if (clientId.size() <= kMaxHexIdBytes)
        name = "id-" + Hex(reinterpret_cast<const unsigned char*>(clientId.data()), clientId.size());
    else
        name = "sha-" + Sha256Hex(clientId);
    std::string cache = GetCachePath();
    if (cache.empty()) return std::string();
    if (cache.back() != '/') cache += '/';
    return cache + name + "/";
}

TwainTask::TwainTask(const std::string& clientId) : m_strClientId(clientId) {
    MakeServiceUUID();
    m_pTwainClient = new CTwainClient();
    std::string folder = ClaimCacheFolder(CacheFolderForClient(clientId));
    if (folder.empty())
        LogErr("TwainTask: no cache folder for client [%s]", clientId.c_str());
    else if (!m_pTwainClient->SetImageCachingPath(folder.c_str()) && m_pTwainClient->GetImageCachingPath() != folder)
        ReleaseCacheFolder(folder);
    m_pEventChannel = new ProtocolParam(0, nullptr, "", 0, 0, "", WSI_PROTOCOL_HTTP, true, nullptr, nullptr, nullptr, 0,
                                        false);
    m_bRunning = true;
    AddAllFunctionMap();
    for (int queue = 0; queue < kQueueCount; ++queue) {
        try {
            m_aryQueues[queue].m_Thread = std::thread([this, queue] { ProcessCommand(static_cast<EnumCmdType>(queue)); });
        } catch (const std::system_error&) {
            LogErr("Create task process thread failed. Twain will not work!");
        }
    }
}

TwainTask::~TwainTask() {
    LogDebug("~TwainTask: id = [%s]", m_strClientId.c_str());
    WaitforCommandFinish();
    // The folder is free for a later dispatcher of the client only once the engine that removes
    // it has gone.
    const std::string folder = m_pTwainClient->GetImageCachingPath();
    delete m_pTwainClient;
    m_pTwainClient = nullptr;
    ReleaseCacheFolder(folder);
    LogDebug("~TwainTask: pTwainClient deleted! Scanning progress exit.");
    delete m_pEventChannel;
    m_pEventChannel = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_HandleLock);
        for (auto& entry : m_mapLiveHandles) CloseEvent(entry.second);
        m_mapLiveHandles.clear();
    }
    if (m_hExportBuffer) GlobalFree(m_hExportBuffer);
    if (m_hRecognitionResult) GlobalFree(m_hRecognitionResult);
}

void TwainTask::WaitforCommandFinish() {
    if (m_bStopped) return;
    m_bStopped = true;
    m_bRunning = false;
    UnsubscribeEngineEvents();
    m_pTwainClient->CancelAllPendingOperationAndExit();
    for (SQueue& queue : m_aryQueues) {
        std::deque<ProtocolParam*> dropped;
        {
            std::lock_guard<std::mutex> hold(queue.m_Lock);
            dropped.swap(queue.m_aryRequests);
        }
        queue.m_Wake.notify_all();
        for (ProtocolParam* request : dropped) delete request;
        // A command that runs finishes first.
        if (queue.m_Thread.joinable()) queue.m_Thread.join();
    }
    LogDebug("wait end.");
}

std::string TwainTask::GetPageScriptVersion() {
    std::lock_guard<std::mutex> hold(m_VersionLock);
    return m_strPageScriptVersion;
}

bool TwainTask::IsEvent(const std::string& name) { return Plugin::FindEventIndex(name.c_str()) >= 0; }

int TwainTask::RouteOf(const std::string& name, bool asynchronous, bool* runNow, bool debug) {
    *runNow = false;
    static const char* const longNonScan[] = {"ReadBarcode", "ShowFileDialog", "EncodeAsBase64", "GetFileSize",
                                              "OCRRecognize", "ScrivoRecognize", "recognize"};
    for (const char* entry : longNonScan)
        if (SameText(name, entry)) return CMD_LONG_NON_SCAN;
    if (SameText(name, "AcquireImage")) return CMD_ACQUIRE_AND_FILE;
    if (StartsWith(name, "Load") || StartsWith(name, "Save") || StartsWith(name, "FtpDownload"))
        return CMD_ACQUIRE_AND_FILE;
    if (SameText(name, "BRVDeleteFile") || SameText(name, "CaptureImage")) return CMD_ACQUIRE_AND_FILE;
    if (!asynchronous) {
        if (debug) LogDebug("Command is synchronous command.");
        return CMD_SYNCHRONOUS;
    }
    if (IsEvent(name)) {
        if (debug) LogDebug("Called method is event and will be executed right now! Event = [%s].", name.c_str());
        *runNow = true;
        return CMD_ASYNCHRONOUS;
    }
    if (debug) LogDebug("Called method is asynchronous command.");
    static const char* const immediate[] = {"ActiveUI", "TiffPageCount", "BRVCopyFile", "SplitTiff",
                                            "MergeTiff", "SetCancel",     "SetSelectedImages"};
    for (const char* entry : immediate) {
        if (SameText(name, entry)) {
            *runNow = true;
            return CMD_ASYNCHRONOUS;
        }
    }
    return CMD_ASYNCHRONOUS;
}

bool TwainTask::RefuseRequest(ProtocolParam* request, int code, const char* text) {
    const std::string name = request->m_pCommand ? request->m_pCommand->m_strName : std::string();
    CommandStruct* reply = GetResultStruct<bool>(name, false, nullptr, code, text);
    bool sent = SendBackResult(request, reply);
    delete reply;
    delete request;
    return sent;
}

bool TwainTask::AddCommandQueue(ProtocolParam* request, bool asynchronous) {
    if (request == nullptr) return false;
    // Asked once for the request's debug lines: every request passes here, and each asking
    // costs the level check.
    const bool debug = CommandLogIsDue(LOG_TYPE_DEBUG);
    if (debug) LogDebug("cmd = %s", MaskCommandTextForLog(request->m_strCommand).c_str());
    request->m_llSequence = ++m_nCommandCounter;
    if (debug) LogDebug("Get the number.%lld command.", static_cast<long long>(request->m_llSequence));
    EngineSetBrowserType(request->m_nBrowserType);
    if (!EngineSetDomain(request->m_strOrigin)) return RefuseRequest(request, BRV_ERR_ORIGIN_REFUSED, BRV_OriginRefusedStr);

    const std::string name = request->m_pCommand ? request->m_pCommand->m_strName : std::string();
    const std::string version = GetPageScriptVersion();
    if (!version.empty() && !SameText(name, "VersionInfo") && !SameText(name, "ActiveUI") &&
        CUtil::GetStringPos(BRV_SupportedVersions, version.c_str(), 0) < 0)
        return RefuseRequest(request, BRV_ERR_INCOMPATIBLE, BRV_InCompatibleStr);

    if (request->m_nSocket != 0) m_pTwainClient->SetClientSock(request->m_nSocket);

    bool runNow = false;
    int queue = RouteOf(name, asynchronous, &runNow, debug);
    if (!runNow) {
        PushTaskWithThreadSafety(static_cast<EnumCmdType>(queue), request, debug);
        return true;
    }
    bool debugNow = debug;
    bool result = Function(request, debugNow);
    delete request;
    return result;
}

void TwainTask::PushTaskWithThreadSafety(EnumCmdType queue, ProtocolParam* request) {
    // Asked before the queue's lock is taken, so that the queue thread does not wait for it.
    PushTaskWithThreadSafety(queue, request, CommandLogIsDue(LOG_TYPE_DEBUG));
}

void TwainTask::PushTaskWithThreadSafety(EnumCmdType queue, ProtocolParam* request, bool debug) {
    SQueue& q = m_aryQueues[queue];
    {
        std::lock_guard<std::mutex> hold(q.m_Lock);
        if (m_bRunning) {
            q.m_aryRequests.push_back(request);
            request = nullptr;
            if (debug) LogDebug("Command suceessfully added.");
        }
    }
    if (request == nullptr) {
        q.m_Wake.notify_one();
        return;
    }
    if (debug) LogDebug("Server stoping, drop the command: %s.", MaskCommandTextForLog(request->m_strCommand).c_str());
    delete request;
}

ProtocolParam* TwainTask::PopTaskWithThreadSafety(EnumCmdType queue, bool wait, bool& debug) {
    SQueue& q = m_aryQueues[queue];
    if (wait && debug) LogDebug("Checking command queue...");
    ProtocolParam* request = nullptr;
    size_t waiting = 0;
    {
        std::unique_lock<std::mutex> hold(q.m_Lock);
        if (wait)
            q.m_Wake.wait(hold, [&] { return !q.m_aryRequests.empty() || !m_bRunning || GetIfServiceStopped(); });
        waiting = q.m_aryRequests.size();
        // Once the dispatcher stops, what is still queued is dropped, never run.
        if (!q.m_aryRequests.empty() && m_bRunning) {
            request = q.m_aryRequests.front();
            q.m_aryRequests.pop_front();
            ++m_nRunningQueued;
        }
    }
    // Asked once the wait is over (the level may have changed while the thread slept), and
    // with the queue's lock given back, so that a request being queued does not wait for it.
    debug = CommandLogIsDue(LOG_TYPE_DEBUG);
    if (wait && debug) LogDebug("wait end, queue(%d) size: %d", static_cast<int>(queue), static_cast<int>(waiting));
    if (request && debug)
        LogDebug("Get new command from the queue. cmd = [%s].", MaskCommandTextForLog(request->m_strCommand).c_str());
    return request;
}

void TwainTask::ProcessCommand(EnumCmdType queue) {
    LogDebug("command thread(%d) working...", static_cast<int>(queue));
    // Each step of a request asks once: the answer after a command serves the line before the
    // next wait.
    bool debug = CommandLogIsDue(LOG_TYPE_DEBUG);
    while (m_bRunning && !GetIfServiceStopped()) ProcessOneCommand(queue, true, debug);
    LogDebug("command thread(%d) stop...", static_cast<int>(queue));
}

void TwainTask::ProcessOneCommand(EnumCmdType queue, bool wait) {
    bool debug = wait && CommandLogIsDue(LOG_TYPE_DEBUG);
    ProcessOneCommand(queue, wait, debug);
}

void TwainTask::ProcessOneCommand(EnumCmdType queue, bool wait, bool& debug) {
    ProtocolParam* request = PopTaskWithThreadSafety(queue, wait, debug);
    if (request == nullptr) return;
    // Counted as running until its reply and its held-back events have gone out.
    struct SRunning {
        std::atomic<int>& m_nCount;
        ~SRunning() { --m_nCount; }
    } running{m_nRunningQueued};
    if (debug)
        LogDebug("Pop command : %s(%lld)", MaskCommandTextForLog(request->m_strCommand).c_str(),
                 static_cast<long long>(request->m_llSequence));
    const bool held = queue == CMD_ACQUIRE_AND_FILE;
    if (held) {
        std::lock_guard<std::mutex> hold(m_CacheLock);
        m_bCacheEvents = !request->m_bAsynchronous;
    }
    Function(request, debug);
    delete request;
    if (!held) return;
    {
        std::lock_guard<std::mutex> hold(m_CacheLock);
        m_bCacheEvents = false;
    }
    for (;;) {
        SEventFuncInfo info;
        size_t listed = 0;
        {
            std::lock_guard<std::mutex> hold(m_CacheLock);
            if (m_aryCachedEvents.empty()) break;
            listed = m_aryCachedEvents.size();
            info = m_aryCachedEvents.front();
            m_aryCachedEvents.pop_front();
        }
        LogDebug("ProcessOneCommand: send cached event back %s (%d)", info.m_strText.c_str(), static_cast<int>(listed));
        (this->*info.m_pRaiser)(info.m_strText);
    }
}

bool TwainTask::GetIfBusy() {
    if (m_nRunningQueued.load() > 0) return true;
    for (SQueue& q : m_aryQueues) {
        std::lock_guard<std::mutex> hold(q.m_Lock);
        if (!q.m_aryRequests.empty()) return true;
    }
    // A request taken out while the queues were looked at is counted by now.
    return m_nRunningQueued.load() > 0;
}

void TwainTask::SetParam(ProtocolParam* request) {
    if (request == nullptr || request->m_eProtocol != WSI_PROTOCOL_WEBSOCKET) return;
    // Events read only the command's "id" and "cmdId"; a long command (an upload's Base64
    // text) is kept as just those two, since every event message copies the channel.
    std::string command = request->m_strCommand;
    std::string cmdId = request->m_strCmdId;
    const bool cmdIdKnown = request->m_bCmdIdKnown;
    if (command.size() > kLongCommandText) {
        JsonCommand parsed(command);
        Json::Value kept(Json::objectValue);
        kept["id"] = parsed.GetClientID();
        kept["cmdId"] = parsed.GetCmdId();
        command = JsonCommand::StyledText(kept);
    }
    std::lock_guard<std::mutex> hold(m_ChannelLock);
    m_pEventChannel->m_nSocket = request->m_nSocket;
    m_pEventChannel->m_nConnection = request->m_nConnection;
    m_pEventChannel->m_pCallback = request->m_pCallback;
    m_pEventChannel->m_pSendBack = request->m_pSendBack;
    m_pEventChannel->m_strCommand = std::move(command);
    m_pEventChannel->m_strCmdId = std::move(cmdId);
    m_pEventChannel->m_bCmdIdKnown = cmdIdKnown;
    m_pEventChannel->m_pContext = request->m_pContext;
}

ProtocolParam* TwainTask::SnapshotEventChannel() {
    std::lock_guard<std::mutex> hold(m_ChannelLock);
    const ProtocolParam& c = *m_pEventChannel;
    auto* channel = new ProtocolParam(c.m_nConnection, c.m_pContext, c.m_strCommand, c.m_nBrowserType, c.m_nSocket,
                                      c.m_strOrigin, c.m_eProtocol, c.m_bAsynchronous, c.m_pSendBack, c.m_pCallback,
                                      nullptr, 0, c.m_bHttp);
    channel->m_strCmdId = c.m_strCmdId;
    channel->m_bCmdIdKnown = c.m_bCmdIdKnown;
    return channel;
}

bool TwainTask::SendOnEventChannel(CommandStruct* message) {
    ProtocolParam* channel = SnapshotEventChannel();
    bool sent = SendBackResult(channel, message);
    delete channel;
    return sent;
}

bool TwainTask::Function(ProtocolParam* request) {
    bool debug = CommandLogIsDue(LOG_TYPE_DEBUG);
    return Function(request, debug);
}

bool TwainTask::Function(ProtocolParam* request, bool& debug) {
    SetParam(request);
    unsigned now = GetTickCount();
    if (debug)
        LogDebug("2. Before command actually start cost: %ums. id = [%lld].", now - request->m_nCreateTick,
                 static_cast<long long>(request->m_llSequence));
    request->m_nStageTick = now;
    CommandStruct* reply = Function(request->m_pCommand, debug);
    now = GetTickCount();
    // Asked again: a command may run for minutes.
    debug = CommandLogIsDue(LOG_TYPE_DEBUG);
    const bool debugAfter = debug;
    if (debugAfter)
        LogDebug("3. Command process cost: %ums. cmd = [%s]. id = [%lld].", now - request->m_nStageTick,
                 request->m_pCommand ? request->m_pCommand->m_strName.c_str() : "",
                 static_cast<long long>(request->m_llSequence));
    request->m_nStageTick = now;
    bool result = false;
    if (reply) {
        result = SendBackResult(request, reply, debugAfter);
        delete reply;
    } else if (debugAfter) {
        LogDebug("No valid value to return. result = NULL.");
    }
    if (debugAfter)
        LogDebug("4. Command send back result cost: %ums. id = [%lld].\n", GetTickCount() - request->m_nStageTick,
                 static_cast<long long>(request->m_llSequence));
    return result;
}

CommandStruct* TwainTask::Function(CommandStruct* command) {
    return Function(command, CommandLogIsDue(LOG_TYPE_DEBUG));
}

CommandStruct* TwainTask::Function(CommandStruct* command, bool debug) {
    if (command == nullptr) return nullptr;
    CommandHandler handler;
    {
        std::lock_guard<std::mutex> hold(m_TableLock);
        auto found = m_mapCommands.find(command->m_strName);
        if (found != m_mapCommands.end()) handler = found->second;
    }
    if (!handler) {
        if (debug) LogDebug("Invalid function name: %s.", command->m_strName.c_str());
        return GetResultStruct<bool>(command->m_strName, false, nullptr, BRV_ERR_FUNCTION_NOT_FOUND, BRV_FunNotFoundStr);
    }
    if (debug) LogDebug("Twain function [%s] begin: ", command->m_strName.c_str());
    return handler(*this, command);
}

bool TwainTask::AddCommand(const std::string& name, CommandHandler handler) {
    std::lock_guard<std::mutex> hold(m_TableLock);
    return m_mapCommands.emplace(name, std::move(handler)).second;
}

void TwainTask::SetCommandForTests(const std::string& name, CommandHandler handler) {
    std::lock_guard<std::mutex> hold(m_TableLock);
    m_mapCommands[name] = std::move(handler);
}

bool TwainTask::HasCommand(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_TableLock);
    return m_mapCommands.count(name) != 0;
}

std::vector<std::string> TwainTask::GetCommandNames() const {
    std::lock_guard<std::mutex> hold(m_TableLock);
    std::vector<std::string> names;
    for (const auto& entry : m_mapCommands) names.push_back(entry.first);
    return names;
}

void TwainTask::AddAllFunctionMap() {
    for (const SCommandGroup& group : AllCommandGroups()) {
        for (const SCommandRow& row : group.rows) {
            if (!AddCommand(row.name, row.handler))
                LogErr("Command [%s] of group [%s] is listed twice; the first entry stays.", row.name, group.name);
        }
    }
    SubscribeEngineEvents();
}
