/*
 * Holds one client's dispatcher and decides when the client may be freed. A request is bracketed
 * by AddRef and Release, and in between ProcessCommand or GetImageDIP passes the work to the
 * TwainTask. The hold count, close flag and close time share m_lock. A client may go once nothing
 * holds it, both marks are set and its dispatcher is idle.
 */
#include "BrevantaService/VirtualTWAINAdapter.h"

#include <ctime>

#include "BrevantaService/CommandLogMask.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/ProtocolParam.h"
#include "BrevantaService/TwainTask.h"

namespace {

using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;
using ReadGuard = CAutoReadLockT<CReaderWriterLock>;

int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

VirtualTWAINAdapter::VirtualTWAINAdapter(const std::string& clientId) : m_strClientID(clientId)
{
    m_bValid = true;
    m_pTwainTask = new TwainTask(clientId);
    LogInfo("New twain client created. id = [%s]", m_strClientID.c_str());
}

VirtualTWAINAdapter::~VirtualTWAINAdapter()
{
    LogInfo("~VirtualTWAINAdapter: id = [%s], wsi = %d.", m_strClientID.c_str(), m_nSockID.load());
    m_bValid = false;
    // Finishes the client's queues: waits for a running command and its worker.
    delete m_pTwainTask;
    m_pTwainTask = nullptr;
}

void VirtualTWAINAdapter::AddRef()
{
    WriteGuard guard(&m_lock);
    ++m_nHoldCount;
    m_llCloseTime = 0;
}

// At the last release a client without the WebSocket mark flags itself closed, so it can be freed
// without any connection closing. A WebSocket client only gets back the close time that AddRef
// cleared; its flag stays as SetFreeFlag left it.
void VirtualTWAINAdapter::Release()
{
    WriteGuard guard(&m_lock);
    --m_nHoldCount;
    if (m_nHoldCount <= 0) {
        if (!m_bWebsocket) m_bCloseFlag = true;
        m_llCloseTime = Now();
    }
}

void VirtualTWAINAdapter::SetFreeFlag(bool closed)
{
    bool stopWebcam = false;
    {
        WriteGuard guard(&m_lock);
        if (m_bCloseFlag && !closed) LogInfo("client %s reconnected.", m_strClientID.c_str());
        m_bCloseFlag = closed;
        m_llCloseTime = closed ? Now() : 0;
        stopWebcam = closed;
    }
    // Outside the adapter's lock: stopping a capture waits for the camera.
    if (stopWebcam && m_bValid) m_pTwainTask->CloseWebcam();
}

bool VirtualTWAINAdapter::GetIfInUse()
{
    ReadGuard guard(&m_lock);
    return m_nHoldCount > 0;
}

bool VirtualTWAINAdapter::GetIfCanBeFree()
{
    {
        ReadGuard guard(&m_lock);
        if (m_nHoldCount > 0 || m_llCloseTime == 0 || !m_bCloseFlag) return false;
    }
    // A client marked as soon as its request was queued (an HTTP-only client) must not lose
    // the requests still waiting behind it: it is freed once its dispatcher has nothing left.
    if (m_pTwainTask->GetIfBusy()) return false;
    // The lock was given up while the dispatcher was asked, so a new hold or a cleared mark may
    // have come in between. The answer must rest on the state as it is now.
    ReadGuard guard(&m_lock);
    if (m_nHoldCount > 0 || m_llCloseTime == 0 || !m_bCloseFlag) return false;
    LogInfo("Client time to close [%s], time=%lld, close flag=%d", m_strClientID.c_str(),
            static_cast<long long>(m_llCloseTime), m_bCloseFlag ? 1 : 0);
    return true;
}

bool VirtualTWAINAdapter::ProcessCommand(ProtocolParam* request)
{
    LogInfo("Command accept by twain client [%s]!", m_strClientID.c_str());
    if (!m_bValid) {
        LogInfo("Server stoping, drop the command: %s.", MaskCommandTextForLog(request->m_strCommand).c_str());
        // The request is taken even when it is refused, so it is freed here.
        delete request;
        return false;
    }
    return m_pTwainTask->AddCommandQueue(request, request->m_bAsynchronous);
}

bool VirtualTWAINAdapter::GetImageDIP(short index, unsigned char* buffer, unsigned* size)
{
    LogInfo("Command accept by twain client [%s]!", m_strClientID.c_str());
    if (!m_bValid) return false;
    return m_pTwainTask->GetImageDIP(index, buffer, size);
}
