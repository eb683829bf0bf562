// The process-wide client registry: finds or makes the adapter of the client that a request
// names, keeps it alive while the request is handed to its dispatcher, and frees clients
// marked closed in a sweep thread. Also the HTTP routes and the image export, which turn a
// host request into a command for a client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Pub/ReaderWriterLock.h"
#include "host/ModuleExports.h"

class CommandStruct;
class JsonCommand;
class ProtocolParam;
class VirtualTWAINAdapter;

// Taken to make and to destroy the registry (VirtualTWAINClient::m_pVirtualTWAINClient).
extern CReaderWriterLock gClientLock;

// The send-back wrapper that every answering request keeps: notes the activity, then calls the
// host's callback.
signed char SendBack(SendBackFunc callback, int connectionId, void* hostContext, const char* text, const void* data,
                     unsigned length, const char* extra);

class VirtualTWAINClient {
public:
    static VirtualTWAINClient* GetInstance();
    static void DeleteInstance();
    // Notes the activity on the registry when there is one; never makes it, so that a reply
    // sent while the registry is being destroyed does not bring it back.
    static void ResetTimeoutIfAny();

    virtual ~VirtualTWAINClient();
    VirtualTWAINClient(const VirtualTWAINClient&) = delete;
    VirtualTWAINClient& operator=(const VirtualTWAINClient&) = delete;

    // Takes the request.
    signed char DistributeCommand(ProtocolParam* request);
    signed char DistributeCommand(int connectionId, void* hostContext, const char* text, int browserType,
                                  SendBackFunc sendBack, int socketId, std::vector<unsigned char> data,
                                  const char* origin);
    signed char DistributeHttpCommand(int connectionId, void* hostContext, const char* url, const char* body,
                                      int browserType, SendBackFunc sendBack, int socketId, const char* origin);
    // On entry *size is the buffer's capacity when a buffer is given.
    signed char GetImage(const char* url, void* buffer, unsigned* size);
    signed char DistributeCommandForGetImage(ProtocolParam* request, short index, void* buffer, unsigned* size);

    VirtualTWAINAdapter* GetWorkClient(ProtocolParam* request);
    CommandStruct* GetCommandStruct(JsonCommand* command);
    VirtualTWAINAdapter* AddNewClient(const std::string& clientId, int connectionId);
    // Marks every client whose latest WebSocket request came on the connection; their ids,
    // separated by ", " ("" when none).
    std::string CloseClient(int connectionId);

    int GetWaitTimeout();
    void ResetTimeout();
    void SetStop();

    // The number of clients the registry holds.
    int GetClientCount();

    // Written only under the write lock of gClientLock.
    static std::atomic<VirtualTWAINClient*> m_pVirtualTWAINClient;

private:
    VirtualTWAINClient();

    static void* CloseClientThread(void* registry);
    void SweepOnce(std::vector<VirtualTWAINAdapter*>& freed);
    void CloseClientInner(VirtualTWAINAdapter* adapter);
    void WakeSweep();
    // Under the client lock: the client's latest WebSocket request came on the connection.
    void RecordConnection(VirtualTWAINAdapter* adapter, int connectionId);
    void ForgetConnection(VirtualTWAINAdapter* adapter);
    // Under the read lock: the connection is recorded for the client as its latest already.
    bool ConnectionRecorded(VirtualTWAINAdapter* adapter, int connectionId);
    // The registry's own error reply (no "cmdId"), sent through the request and freeing it.
    signed char AnswerRefused(ProtocolParam* request, int code, const char* description);

    bool m_bStop = false;
    std::map<std::string, VirtualTWAINAdapter*> m_mapClients;
    // Connection id to the clients whose latest WebSocket request came on it. A connection may
    // carry several clients; each client is listed under one connection at most.
    std::map<int, std::set<std::string>> m_mapConnections;
    CReaderWriterLock m_clientLock;
    void* m_hSweepThread = nullptr;
    // Wakes the sweep from its pause when the registry stops, so that its end (and the
    // module's unload) does not wait for the pause to run out.
    std::mutex m_SweepLock;
    std::condition_variable m_SweepWake;
    bool m_bSweepStopping = false;
    // Seconds since the epoch of the last send or distribution; 0 while a request is being
    // distributed; 1 after the registry is made. One word, so no lock: every request and every
    // reply writes it, and a lock here made the requests of all clients wait for one another.
    // Process-wide rather than the registry's own, so that a reply sent while the registry is
    // destroyed writes nothing that goes with it.
    static std::atomic<int32_t> s_nLastActivity;
};
