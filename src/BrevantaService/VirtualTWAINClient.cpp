/*
 * Routes each request to the adapter of the client its JSON names, and frees adapters that are no
 * longer wanted. DistributeCommand has GetWorkClient find or make the adapter, which comes back
 * held, queues the command on it and releases it. m_clientLock guards the client and connection
 * maps, which must agree with each other. Closing a connection only marks its clients; the sweep
 * thread later takes them out of the map under the lock and deletes them outside it. Sends and
 * requests also keep a lock-free activity time, from which GetWaitTimeout picks the host's polling
 * pace.
 */
#include "BrevantaService/VirtualTWAINClient.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "BrevantaService/CommandLogMask.h"
#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/ProtocolParam.h"
#include "BrevantaService/TwainTask.h"
#include "BrevantaService/TwainTaskMessages.h"
#include "BrevantaService/VirtualTWAINAdapter.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"
#include "Pub/Util.h"

CReaderWriterLock gClientLock;
std::atomic<VirtualTWAINClient*> VirtualTWAINClient::m_pVirtualTWAINClient{nullptr};
std::atomic<int32_t> VirtualTWAINClient::s_nLastActivity{1};

namespace {

using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;
using ReadGuard = CAutoReadLockT<CReaderWriterLock>;

// Milliseconds between two sweeps; WakeSweep cuts the pause short.
constexpr unsigned kSweepInterval = 500;
// Seconds of silence after which the host may poll the module less often.
constexpr int32_t kIdleSeconds = 30;

int32_t Now()
{
    return static_cast<int32_t>(std::time(nullptr));
}

}  // namespace

// The activity is noted even when there is no callback, in which case the result is 0 as for
// nothing sent.
signed char SendBack(SendBackFunc callback, int connectionId, void* hostContext, const char* text, const void* data,
                     unsigned length, const char* extra)
{
    VirtualTWAINClient::ResetTimeoutIfAny();
    if (!callback) return 0;
    return callback(connectionId, hostContext, text, data, length, extra);
}

// ---- the singleton ----

VirtualTWAINClient* VirtualTWAINClient::GetInstance()
{
    // The pointer changes only under the write lock of gClientLock; reading it needs no lock,
    // so that the requests of many connections do not queue up on it.
    if (VirtualTWAINClient* registry = m_pVirtualTWAINClient.load(std::memory_order_acquire)) return registry;
    WriteGuard guard(&gClientLock);
    // Checked again under the lock, because two threads may both have found no registry and only
    // the first may make one. The release store pairs with the acquire load above, so a thread
    // that sees the pointer also sees the finished object.
    if (!m_pVirtualTWAINClient.load(std::memory_order_relaxed))
        m_pVirtualTWAINClient.store(new VirtualTWAINClient(), std::memory_order_release);
    return m_pVirtualTWAINClient.load(std::memory_order_relaxed);
}

void VirtualTWAINClient::DeleteInstance()
{
    VirtualTWAINClient* registry = nullptr;
    {
        WriteGuard guard(&gClientLock);
        // The pointer is cleared before the delete, so a reply sent during the destruction finds
        // no registry and ResetTimeoutIfAny does nothing. A second call gets null and deletes
        // nothing.
        registry = m_pVirtualTWAINClient.exchange(nullptr, std::memory_order_acq_rel);
    }
    // Destroyed outside gClientLock: the clients' queue threads finish their commands first,
    // and the replies they send look the registry up.
    delete registry;
}

void VirtualTWAINClient::ResetTimeoutIfAny()
{
    // Only the process-wide time is written, never the registry itself: a reply may be sent
    // while the registry is being destroyed.
    if (m_pVirtualTWAINClient.load(std::memory_order_acquire)) s_nLastActivity.store(Now(), std::memory_order_relaxed);
}

VirtualTWAINClient::VirtualTWAINClient()
{
    s_nLastActivity.store(1, std::memory_order_relaxed);
    // Held until the thread's handle is stored: the sweep begins by taking the same lock, so it
    // cannot run on a half-built registry. If the thread cannot be made, requests still work, but
    // marked clients stay until the registry is destroyed.
    WriteGuard guard(&m_clientLock);
    m_hSweepThread = CreateThread(nullptr, 0, &VirtualTWAINClient::CloseClientThread, this, 0, nullptr, nullptr);
    if (!m_hSweepThread) LogErr("Create close client thread failed.");
}

VirtualTWAINClient::~VirtualTWAINClient()
{
    // The clients are moved out under the lock and deleted only after the sweep thread has ended,
    // so no adapter can be freed twice. The wait itself must be made without the lock, since the
    // sweep needs it to see m_bStop.
    std::map<std::string, VirtualTWAINAdapter*> clients;
    {
        WriteGuard guard(&m_clientLock);
        clients.swap(m_mapClients);
        m_mapConnections.clear();
        m_bStop = true;
    }
    WakeSweep();
    if (m_hSweepThread) {
        WaitForThread(m_hSweepThread, INFINITE_WAIT);
        CloseThread(m_hSweepThread);
        m_hSweepThread = nullptr;
    }
    // Outside the client lock, as in the sweep: each waits for its client's queue threads.
    for (auto& entry : clients) CloseClientInner(entry.second);
}

// ---- requests ----

signed char VirtualTWAINClient::DistributeCommand(int connectionId, void* hostContext, const char* text,
                                                  int browserType, SendBackFunc sendBack, int socketId,
                                                  std::vector<unsigned char> data, const char* origin)
{
    // Empty data leaves the block null. Otherwise the bytes are copied into a block that goes to
    // the request, together with its length.
    void* block = nullptr;
    if (!data.empty()) {
        block = GlobalAlloc(GMEM_ZEROINIT_FLAG, data.size());
        if (!block) {
            LogErr("not enough memory.");
            return 0;
        }
        std::memcpy(GlobalLock(block), data.data(), data.size());
        GlobalUnlock(block);
    }
    auto* request = new ProtocolParam(connectionId, hostContext, text ? text : "", browserType, socketId,
                                      origin ? origin : "", WSI_PROTOCOL_WEBSOCKET, true, &SendBack, sendBack, block,
                                      static_cast<int>(data.size()), false);
    return DistributeCommand(request);
}

// Answers with the result -1 and the given error, then frees the request, so the caller must not
// touch it afterwards. Returns 1 when the reply was sent.
signed char VirtualTWAINClient::AnswerRefused(ProtocolParam* request, int code, const char* description)
{
    JsonCommand command(request->m_strCommand);
    Json::Value result(-1);
    std::vector<Json::Value*> values{&result};
    std::string const text =
        JsonCommand::Encode(command.GetClientID(), command.GetFunctionName(), values, false, code, description);
    signed char const sent = request->Sendback(text.c_str(), nullptr, 0, nullptr) ? 1 : 0;
    delete request;
    return sent;
}

signed char VirtualTWAINClient::DistributeCommand(ProtocolParam* request)
{
    // Zero stands for a request in progress and keeps GetWaitTimeout at its short answer until
    // ResetTimeout stores the time at the end.
    s_nLastActivity.store(0, std::memory_order_relaxed);
    LogInfo("Receive Command: %s", MaskCommandTextForLog(request->m_strCommand).c_str());
    signed char result = 0;
    if (request->m_nBrowserType == 0) {
        LogErr("Invalid browser type. Browser Type = [%d]", request->m_nBrowserType);
        result = AnswerRefused(request, BRV_ERR_INVALID_BROWSER, BRV_InvalidBrowserStr);
    } else if (VirtualTWAINAdapter* adapter = GetWorkClient(request)) {
        // GetWorkClient has attached m_pCommand by now. Both marks must be set before the Release
        // below: without the WebSocket mark, the last Release would flag the client closed and the
        // sweep would free it.
        if (strcasecmp(request->m_pCommand->m_strName.c_str(), "ActiveUI") == 0) {
            adapter->SetFreeFlag(false);
            adapter->SetWebsocket(true);
        }
        // The request belongs to the adapter from here on and may already be gone when the call
        // returns. The hold is kept until the command is queued, so the sweep cannot delete the
        // adapter in the middle of the call.
        result = adapter->ProcessCommand(request) ? 1 : 0;
        adapter->Release();
    } else {
        LogErr("Create twain client failed. Command ignored. cmd = [%s]", MaskCommandTextForLog(request->m_strCommand).c_str());
        result = AnswerRefused(request, BRV_ERR_COMMAND_EXCEPTION, BRV_CommandExceptionStr);
    }
    ResetTimeout();
    return result;
}

// On success the adapter comes back held and the caller must call Release once; on null no hold is
// left. The request stays the caller's in both cases.
VirtualTWAINAdapter* VirtualTWAINClient::GetWorkClient(ProtocolParam* request)
{
    JsonCommand command(request->m_strCommand);
    std::string const clientId = command.GetClientID();
    if (clientId.empty()) {
        LogErr("Invalid json command format. cmd = [%s]", MaskCommandTextForLog(request->m_strCommand).c_str());
        return nullptr;
    }
    request->m_strCmdId = command.GetCmdId();
    request->m_bCmdIdKnown = true;
    VirtualTWAINAdapter* adapter = AddNewClient(clientId, request->m_nConnection);
    if (!adapter) {
        LogErr("Cannot distribute command to right client. Invalid json format.");
        return nullptr;
    }
    if (request->m_eProtocol != WSI_PROTOCOL_HTTP) {
        LogInfo("Websocket command. fd = %d.", request->m_nSocket);
        // A request that the client's site check will refuse must not take the client over:
        // the page's events would go to its socket, and its close would end the page's client.
        TwainTask* task = adapter->GetTwainTask();
        if (task == nullptr || task->AcceptsOrigin(request->m_strOrigin)) {
            adapter->SetSockID(request->m_nSocket);
            // Looked up under the read lock first, so a client that keeps sending on one
            // connection does not take the write lock for every request.
            if (!ConnectionRecorded(adapter, request->m_nConnection)) {
                WriteGuard guard(&m_clientLock);
                RecordConnection(adapter, request->m_nConnection);
            }
        }
    }
    CommandStruct* parsed = GetCommandStruct(&command);
    if (!parsed) {
        LogErr("Json command parse failed. Invalid json command. json = [%s].", MaskCommandTextForLog(request->m_strCommand).c_str());
        // Gives back the hold that AddNewClient took. A client made just for this unusable command
        // has no WebSocket mark, so this release also flags it closed and the sweep removes it.
        adapter->Release();
        return nullptr;
    }
    parsed->m_nInputLength = request->m_nInputLength;
    // The input data moves from the request to the command, so that only one of them owns it.
    parsed->m_pInputData = request->DetachInputData();
    parsed->m_bInputFlag = request->m_bHttp;
    request->AttachCommand(parsed);
    LogDebug("Json command parse succeed.");
    return adapter;
}

// The caller owns the result. Null means there was no command or its type is COMMAND_NONE.
CommandStruct* VirtualTWAINClient::GetCommandStruct(JsonCommand* command)
{
    if (!command || command->GetCommandType() == JsonCommand::COMMAND_NONE) return nullptr;
    auto* parsed = new CommandStruct();
    parsed->m_strName = command->GetFunctionName();
    int const count = command->GetParameterCount();
    for (int i = 0; i < count; ++i) parsed->m_aryValues.push_back(command->GetParameter(i));
    return parsed;
}

// ---- clients ----

VirtualTWAINAdapter* VirtualTWAINClient::AddNewClient(const std::string& clientId, int /*connectionId*/)
{
    // A known client, the usual case, is found and held under the read lock, so that the
    // requests of different clients pass one another; the sweep, which frees only clients that
    // nothing holds, takes the write lock. The line is written once the lock is given back.
    VirtualTWAINAdapter* known = nullptr;
    {
        ReadGuard guard(&m_clientLock);
        auto const found = m_mapClients.find(clientId);
        if (found != m_mapClients.end()) {
            known = found->second;
            known->AddRef();
        }
    }
    if (known) {
        LogInfo("Twain client [%s] exists. Processing the command right now.", clientId.c_str());
        return known;
    }
    WriteGuard guard(&m_clientLock);
    // Searched again, because another request may have added the client after the read lock was
    // given back. Without this, a second adapter would replace the first in the map and the first
    // would never be freed.
    auto const found = m_mapClients.find(clientId);
    if (found != m_mapClients.end()) {
        LogInfo("Twain client [%s] exists. Processing the command right now.", clientId.c_str());
        found->second->AddRef();
        return found->second;
    }
    LogInfo("Command from new client [%s]. Create a new twain client!", clientId.c_str());
    auto* adapter = new VirtualTWAINAdapter(clientId);
    m_mapClients[clientId] = adapter;
    // The connection is recorded by the WebSocket requests themselves (RecordConnection): the
    // connection of a client's first request may be an HTTP one, which never closes as a
    // WebSocket does, and a later client on that connection must not take the entry over.
    adapter->AddRef();
    LogInfo("Twain Client [%s] added, total: %d", clientId.c_str(), static_cast<int>(m_mapClients.size()));
    return adapter;
}

bool VirtualTWAINClient::ConnectionRecorded(VirtualTWAINAdapter* adapter, int connectionId)
{
    ReadGuard guard(&m_clientLock);
    if (adapter->GetLatestConnection() != connectionId) return false;
    auto const entry = m_mapConnections.find(connectionId);
    // The adapter's own number is not enough: CloseClient drops the map entry but leaves the
    // number, so a client that returns on the same connection has to be recorded again.
    return entry != m_mapConnections.end() && entry->second.count(adapter->GetClientID()) != 0;
}

void VirtualTWAINClient::RecordConnection(VirtualTWAINAdapter* adapter, int connectionId)
{
    int const previous = adapter->GetLatestConnection();
    if (previous == connectionId) {
        m_mapConnections[connectionId].insert(adapter->GetClientID());
        return;
    }
    // Must come before SetLatestConnection, since it finds the old entry by the adapter's latest
    // connection. When a client moves from connection 3 to 5, it is first taken out of the set for
    // 3, then the number becomes 5 and it joins the set for 5. In the other order it would stay
    // listed under 3, and the close of 3 would end it.
    ForgetConnection(adapter);
    adapter->SetLatestConnection(connectionId);
    m_mapConnections[connectionId].insert(adapter->GetClientID());
}

void VirtualTWAINClient::ForgetConnection(VirtualTWAINAdapter* adapter)
{
    auto const entry = m_mapConnections.find(adapter->GetLatestConnection());
    if (entry == m_mapConnections.end()) return;
    entry->second.erase(adapter->GetClientID());
    // An emptied set is dropped, so the map holds no connections without clients.
    if (entry->second.empty()) m_mapConnections.erase(entry);
}

// Marks the clients and deletes none. If connection 7 carries "a" and "b", both are marked and the
// result is "a, b". A client still in use is marked as well, but its hold count keeps the sweep
// away until the last Release.
std::string VirtualTWAINClient::CloseClient(int connectionId)
{
    WriteGuard guard(&m_clientLock);
    std::string closed;
    auto const entry = m_mapConnections.find(connectionId);
    if (entry == m_mapConnections.end()) return closed;
    std::set<std::string> const clientIds = std::move(entry->second);
    m_mapConnections.erase(entry);
    for (std::string const& clientId : clientIds) {
        auto const found = m_mapClients.find(clientId);
        if (found == m_mapClients.end()) continue;
        VirtualTWAINAdapter* adapter = found->second;
        if (adapter->GetIfInUse()) {
            LogInfo("Client is in use, will be auto closed later, id = [%s], wsi = [%d].", clientId.c_str(),
                    adapter->GetSockID());
        }
        adapter->SetFreeFlag(true);
        if (!closed.empty()) closed += ", ";
        closed += clientId;
    }
    return closed;
}

int VirtualTWAINClient::GetClientCount()
{
    ReadGuard guard(&m_clientLock);
    return static_cast<int>(m_mapClients.size());
}

// ---- the close sweep ----

void* VirtualTWAINClient::CloseClientThread(void* argument)
{
    auto* registry = static_cast<VirtualTWAINClient*>(argument);
    for (;;) {
        std::vector<VirtualTWAINAdapter*> freed;
        {
            WriteGuard guard(&registry->m_clientLock);
            // Read before sweeping, while the list is still empty, so leaving here loses no client
            // that was already taken out of the map.
            if (registry->m_bStop) break;
            registry->SweepOnce(freed);
        }
        for (VirtualTWAINAdapter* adapter : freed) registry->CloseClientInner(adapter);
        std::unique_lock<std::mutex> pause(registry->m_SweepLock);
        // The condition is tested before waiting, so a stop signalled during the sweep ends the
        // pause at once.
        registry->m_SweepWake.wait_for(pause, std::chrono::milliseconds(kSweepInterval),
                                       [registry] { return registry->m_bSweepStopping; });
    }
    LogInfo("Close client thread stopped.");
    return nullptr;
}

// The caller holds the write lock, so no request can find and hold a client between the check and
// its removal from the map. The clients are only collected here, because deleting one waits for
// its queue threads.
void VirtualTWAINClient::SweepOnce(std::vector<VirtualTWAINAdapter*>& freed)
{
    for (auto entry = m_mapClients.begin(); entry != m_mapClients.end();) {
        VirtualTWAINAdapter* adapter = entry->second;
        if (!adapter->GetIfCanBeFree()) {
            ++entry;
            continue;
        }
        // Otherwise the old connection would still list the id, and its close would mark a later
        // client that uses the same id.
        ForgetConnection(adapter);
        freed.push_back(adapter);
        entry = m_mapClients.erase(entry);
    }
}

void VirtualTWAINClient::CloseClientInner(VirtualTWAINAdapter* adapter)
{
    // Copied because the last log line is written after the adapter is gone.
    std::string const clientId = adapter->GetClientID();
    int const sock = adapter->GetSockID();
    LogInfo("to close client id = [%s], wsi = [%d], inuse:%d free:%d.", clientId.c_str(), sock,
            adapter->GetIfInUse() ? 1 : 0, 1);
    delete adapter;
    LogInfo("Client closed, id = [%s], wsi = [%d].", clientId.c_str(), sock);
}

// ---- activity ----

int VirtualTWAINClient::GetWaitTimeout()
{
    int32_t const last = s_nLastActivity.load(std::memory_order_relaxed);
    // With a last activity at 1000, the answer is still 1 at 1030 and becomes 100 at 1031. The
    // starting value 1 counts as long past and gives 100; 0 gives 1.
    return last != 0 && Now() - last > kIdleSeconds ? 100 : 1;
}

void VirtualTWAINClient::ResetTimeout()
{
    s_nLastActivity.store(Now(), std::memory_order_relaxed);
}

// Ends the sweep without waiting for its thread; the clients stay until the destructor. m_bStop
// must be set before the wake, because once m_bSweepStopping is true the pause no longer holds,
// and a sweep that did not see m_bStop would loop without rest.
void VirtualTWAINClient::SetStop()
{
    {
        WriteGuard guard(&m_clientLock);
        m_bStop = true;
    }
    WakeSweep();
}

void VirtualTWAINClient::WakeSweep()
{
    {
        // Set under the lock the sweep pauses with, so the change cannot fall between its test of
        // the condition and its wait, where the notification would be missed.
        std::lock_guard<std::mutex> hold(m_SweepLock);
        m_bSweepStopping = true;
    }
    m_SweepWake.notify_all();
}
