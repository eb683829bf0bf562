// The worker channel over a Unix-domain stream socket. The worker listens on a socket file in
// the current user's private folder (PipeFolder.h) and accepts one connection; the service
// side connects to it. Both ends check that the peer runs as the same user.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include "ProcessCommunication/ProcessCommunication.h"
#include "Pub/ReaderWriterLock.h"

class CPipeCommunication : public CProcessCommunication {
public:
    CPipeCommunication();
    ~CPipeCommunication() override;
    CPipeCommunication(const CPipeCommunication&) = delete;
    CPipeCommunication& operator=(const CPipeCommunication&) = delete;

    bool SyncRecieve(void* buffer, unsigned length, unsigned* received, unsigned retries) override;
    bool SyncSend(void* data, unsigned length, unsigned* sent, unsigned retries) override;
    bool AsyncRecieve(void* buffer, unsigned length, void (*done)(unsigned, unsigned)) override;
    bool AsyncSend(void* data, unsigned length, void (*done)(unsigned, unsigned)) override;

    // Writes the parts in order as one message, looping on partial sends, with no copy into a
    // buffer of its own. Same results as SyncSend.
    bool SyncSendParts(const iovec* parts, int count, unsigned long long* sent, unsigned retries);

    void Close();
    void FlushFileBuffers();
    int GetErrorCode();
    EnumIPCError GetErrorType();
    const char* GetPath() const { return m_szPath; }
    bool HasDescriptor();
    // Records a broken connection with the system error number and closes the channel: for
    // callers that find the stream out of step (a record that cannot be taken).
    void Break(int error);

    // The waits that the channel bounds (the readiness wait of a receive, every further wait
    // within a record, and the accept), 30 s; tests shorten them. Process-wide.
    static void SetWaitLimitForTests(unsigned milliseconds);
    static unsigned GetWaitLimit();
    // The user id a peer must have: this process's effective one unless a test changes it
    // (-1 restores it).
    static void SetExpectedPeerUserForTests(long long uid);
    static uid_t GetExpectedPeerUser();

protected:
    // The folder, a slash and the name; an empty path when the name is no single path
    // component or the path does not fit (never cut).
    void SetPath(const char* name);
    // False, with ENAMETOOLONG logged and recorded, when the path does not fit a socket address.
    bool PathFitsAddress();
    void SetError(EnumIPCError type, int error);
    void SetErrorNumber(int error);
    // Whether the peer of descriptor runs as the expected user (logged when not).
    bool PeerIsExpectedUser(int descriptor);

    char m_szPath[1024];
    char m_szFolder[1024];
    // Why the path is empty: EINVAL for a name that is no single path component, ENAMETOOLONG.
    int m_nPathError;
    int m_nLastError;
    EnumIPCError m_nErrorType;
    CReaderWriterLock m_lock;
    int m_hPipe;
    bool m_bConnected;
};

// The service side's end.
class CPipeCommunicationClient : public CPipeCommunication {
public:
    explicit CPipeCommunicationClient(const char* name);

    // Tries to connect for up to milliseconds, in 10 ms steps. A listener of another user, a
    // folder that is not private, or a path that does not fit a socket address fail at once.
    bool Connect(unsigned milliseconds) override;
    bool Restart() override;
    bool IsConnected();
};

// The worker's end: with a name, the listening socket; without one (from Accept), the accepted
// connection.
class CPipeCommunicationServer : public CPipeCommunication {
public:
    explicit CPipeCommunicationServer(const char* name);

    bool Connect(unsigned milliseconds) override;
    bool Restart() override;
    // Waits up to 30 s for a connection of this user (others are closed and the wait goes on);
    // the caller owns the answer. Null on failure.
    CPipeCommunicationServer* Accept();

private:
    bool CreatePipe();
};
