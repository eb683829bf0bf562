// The channel between a client's service side and its worker process: an abstract byte
// channel, and its Unix-domain socket form (PipeCommunication.h).
#pragma once

enum EnumIPCError : int {
    IPC_ERROR_NONE = 0,
    IPC_ERROR_TIMEOUT = 1,
    IPC_ERROR_BROKEN = 2,
};

class CProcessCommunication {
public:
    virtual ~CProcessCommunication() = default;
    virtual bool Connect(unsigned milliseconds) = 0;
    // Reads, or writes, the whole length; retries bounds the attempts that find nothing to do.
    virtual bool SyncRecieve(void* buffer, unsigned length, unsigned* received, unsigned retries) = 0;
    virtual bool SyncSend(void* data, unsigned length, unsigned* sent, unsigned retries) = 0;
    virtual bool AsyncRecieve(void* buffer, unsigned length, void (*done)(unsigned, unsigned)) = 0;
    virtual bool AsyncSend(void* data, unsigned length, void (*done)(unsigned, unsigned)) = 0;
    virtual bool Restart() = 0;
};
