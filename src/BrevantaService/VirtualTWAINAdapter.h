// One browser client of the service: its dispatcher, the count of requests being handed to it
// right now, and the marks that tell the registry's sweep when it may be freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Pub/ReaderWriterLock.h"

class TwainTask;
class ProtocolParam;

class VirtualTWAINAdapter {
public:
    explicit VirtualTWAINAdapter(const std::string& clientId);
    ~VirtualTWAINAdapter();
    VirtualTWAINAdapter(const VirtualTWAINAdapter&) = delete;
    VirtualTWAINAdapter& operator=(const VirtualTWAINAdapter&) = delete;

    void AddRef();
    void Release();
    void SetFreeFlag(bool closed);
    void SetWebsocket(bool websocket) { m_bWebsocket = websocket; }
    bool GetWebsocket() const { return m_bWebsocket; }
    std::string GetClientID() const { return m_strClientID; }
    int GetSockID() const { return m_nSockID; }
    void SetSockID(int sock) { m_nSockID = sock; }

    bool GetIfInUse();
    bool GetIfCanBeFree();

    // Takes the request.
    bool ProcessCommand(ProtocolParam* request);
    // On entry *size is the buffer's capacity when a buffer is given.
    bool GetImageDIP(short index, unsigned char* buffer, unsigned* size);

    // The connection of the client's latest WebSocket request, 0 before one; read and written
    // only under the registry's client lock.
    int GetLatestConnection() const { return m_nLatestConnection; }
    void SetLatestConnection(int connection) { m_nLatestConnection = connection; }

    TwainTask* GetTwainTask() const { return m_pTwainTask; }

private:
    // Written without the lock by the one request that sets them, read by others: atomic.
    std::atomic<int> m_nSockID{0};
    std::string m_strClientID;
    TwainTask* m_pTwainTask = nullptr;
    std::atomic<bool> m_bValid{false};
    int m_nHoldCount = 0;
    CReaderWriterLock m_lock;
    int64_t m_llCloseTime = 0;
    bool m_bCloseFlag = false;
    std::atomic<bool> m_bWebsocket{false};
    int m_nLatestConnection = 0;
};
