#include "ProcessCommunication/PipeCommunication.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BrevantaService/KSLog.h"
#include "ProcessCommunication/PipeFolder.h"
#include "Pub/PlatformLayer.h"

namespace {

using ReadLock = CAutoReadLockT<CReaderWriterLock>;
using WriteLock = CAutoWriteLockT<CReaderWriterLock>;
using Clock = std::chrono::steady_clock;

constexpr unsigned kDefaultWaitLimit = 30000;
constexpr int kListenBacklog = 0x7fffffff;

std::atomic<unsigned> g_waitLimit{kDefaultWaitLimit};
std::atomic<long long> g_expectedPeerUser{-1};

// Waits up to milliseconds for the events; EINTR waits on for the rest of the time.
// 1 when ready, 0 at the limit, -1 on a failure (errno set).
int PollFor(int descriptor, short events, unsigned milliseconds)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd entry{descriptor, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(std::min<long long>(left, 0x7fffffff)));
        if (ready > 0) return 1;
        if (ready == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A record that does not fit the socket's send room is handed over in turns: the writer waits
// until the reader has woken and drained part of it, again and again. A page's image and the
// engine state copies run to megabytes, so each end asks for room for a whole record (the
// kernel caps the request at its own maximum). A failure leaves the default room.
constexpr int kSendRoomBytes = 4 * 1024 * 1024;

void WidenSendRoom(int descriptor)
{
    int bytes = kSendRoomBytes;
    setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}

// What a read or write found, applied once the channel's shared lock is released (closing
// takes it exclusively, which a holder of the shared lock must not wait for).
struct SOutcome {
    bool ok = false;
    EnumIPCError type = IPC_ERROR_NONE;
    int error = 0;
    bool close = false;
};

bool FillAddress(const char* path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path, length + 1);
    return true;
}

} // namespace

// ---- CPipeCommunication ----

CPipeCommunication::CPipeCommunication()
    : m_nPathError(0), m_nLastError(0), m_nErrorType(IPC_ERROR_NONE), m_hPipe(-1), m_bConnected(false)
{
    m_szPath[0] = '\0';
    m_szFolder[0] = '\0';
}

CPipeCommunication::~CPipeCommunication() { Close(); }

void CPipeCommunication::SetWaitLimitForTests(unsigned milliseconds)
{
    g_waitLimit = milliseconds == 0 ? kDefaultWaitLimit : milliseconds;
}

unsigned CPipeCommunication::GetWaitLimit() { return g_waitLimit; }

void CPipeCommunication::SetExpectedPeerUserForTests(long long uid) { g_expectedPeerUser = uid; }

uid_t CPipeCommunication::GetExpectedPeerUser()
{
    long long expected = g_expectedPeerUser;
    return expected < 0 ? geteuid() : static_cast<uid_t>(expected);
}

void CPipeCommunication::SetPath(const char* name)
{
    m_szPath[0] = '\0';
    std::string folder = GetPipeFolder();
    if (folder.size() >= sizeof(m_szFolder)) {
        m_nPathError = ENAMETOOLONG;
        return;
    }
    std::memcpy(m_szFolder, folder.c_str(), folder.size() + 1);
    // The name comes from the worker's command line; as a path of its own it could point the
    // stale-file unlink anywhere.
    if (!IsValidChannelName(name)) {
        m_nPathError = EINVAL;
        if (g_enumLogLevel) Log(3, "invalid channel name: %s", name ? name : "(null)");
        return;
    }
    int written = std::snprintf(m_szPath, sizeof(m_szPath), "%s/%s", m_szFolder, name);
    if (written < 0 || static_cast<size_t>(written) >= sizeof(m_szPath)) {
        m_szPath[0] = '\0';
        m_nPathError = ENAMETOOLONG;
    }
}

bool CPipeCommunication::PathFitsAddress()
{
    sockaddr_un address;
    int error = m_szPath[0] == '\0' ? m_nPathError : 0;
    if (error == 0 && !FillAddress(m_szPath, &address)) error = ENAMETOOLONG;
    if (error == 0) return true;
    SetErrorNumber(error);
    if (g_enumLogLevel) Log(3, "socket path unusable (%d): %s", error, m_szPath[0] ? m_szPath : m_szFolder);
    return false;
}

void CPipeCommunication::SetError(EnumIPCError type, int error)
{
    WriteLock lock(&m_lock);
    m_nErrorType = type;
    if (error != 0) m_nLastError = error;
}

void CPipeCommunication::SetErrorNumber(int error)
{
    WriteLock lock(&m_lock);
    m_nLastError = error;
}

bool CPipeCommunication::PeerIsExpectedUser(int descriptor)
{
    ucred peer;
    socklen_t size = sizeof(peer);
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        if (g_enumLogLevel) Log(3, "peer credentials of fd %d unknown: %d", descriptor, errno);
        return false;
    }
    uid_t expected = GetExpectedPeerUser();
    if (peer.uid == expected) return true;
    if (g_enumLogLevel)
        Log(3, "peer of fd %d runs as user %u, not %u: refused", descriptor, static_cast<unsigned>(peer.uid),
            static_cast<unsigned>(expected));
    return false;
}

bool CPipeCommunication::SyncRecieve(void* buffer, unsigned length, unsigned* received, unsigned retries)
{
    if (received != nullptr) *received = 0;
    if (retries == 0) retries = 1;
    SOutcome outcome;
    unsigned got = 0;
    {
        ReadLock lock(&m_lock);
        int descriptor = m_hPipe;
        if (descriptor < 0) return false;
        unsigned limit = GetWaitLimit();
        unsigned char* bytes = static_cast<unsigned char*>(buffer);
        unsigned emptyAttempts = 0;
        // The readiness wait comes only when nothing is there yet: a record already waiting is
        // read at once.
        bool waited = false;
        outcome.ok = true;
        while (got < length) {
            ssize_t count = recv(descriptor, bytes + got, length - got, MSG_DONTWAIT);
            if (count > 0) {
                got += static_cast<unsigned>(count);
                continue;
            }
            if (count == 0) {
                // End of stream: the peer is gone, and waiting out a retry budget would only
                // hide it.
                if (g_enumLogLevel) Log(0, "peer closed fd: %d", descriptor);
                outcome = {false, IPC_ERROR_BROKEN, ECONNRESET, true};
                break;
            }
            int error = errno;
            if (error == EINTR) continue;
            if (!IsWouldBlock(error)) {
                if (g_enumLogLevel) Log(3, "read failed: %d", error);
                outcome = {false, IPC_ERROR_BROKEN, error, true};
                break;
            }
            if (got == 0 && !waited) {
                waited = true;
                int ready = PollFor(descriptor, POLLIN, limit);
                if (ready == 0) {
                    outcome = {false, IPC_ERROR_TIMEOUT, 0, false};
                    break;
                }
                if (ready < 0) {
                    if (g_enumLogLevel) Log(3, "CanRead Select failed: %d", errno);
                    outcome = {false, IPC_ERROR_NONE, errno, false};
                    break;
                }
                continue;
            }
            if (got == 0) {
                if (++emptyAttempts >= retries) {
                    outcome = {false, IPC_ERROR_TIMEOUT, 0, false};
                    break;
                }
                PollFor(descriptor, POLLIN, 1);
                continue;
            }
            // Within a record every wait is bounded too: a peer that stops mid-record is as
            // good as gone.
            int more = PollFor(descriptor, POLLIN, limit);
            if (more <= 0) {
                int stalled = more == 0 ? ETIMEDOUT : errno;
                if (g_enumLogLevel) Log(3, "read failed: %d", stalled);
                outcome = {false, IPC_ERROR_BROKEN, stalled, true};
                break;
            }
        }
    }
    if (received != nullptr) *received = got;
    if (outcome.type != IPC_ERROR_NONE || outcome.error != 0) SetError(outcome.type, outcome.error);
    if (outcome.close) Close();
    return outcome.ok;
}

bool CPipeCommunication::SyncSend(void* data, unsigned length, unsigned* sent, unsigned retries)
{
    iovec part{data, length};
    unsigned long long total = 0;
    bool ok = SyncSendParts(&part, 1, &total, retries);
    if (sent != nullptr) *sent = static_cast<unsigned>(total);
    return ok;
}

bool CPipeCommunication::SyncSendParts(const iovec* parts, int count, unsigned long long* sent, unsigned retries)
{
    if (sent != nullptr) *sent = 0;
    if (retries == 0) retries = 1;
    std::vector<iovec> left;
    for (int i = 0; i < count; ++i) {
        if (parts[i].iov_len > 0) left.push_back(parts[i]);
    }
    SOutcome outcome;
    unsigned long long total = 0;
    {
        ReadLock lock(&m_lock);
        int descriptor = m_hPipe;
        if (descriptor < 0) return false;
        unsigned limit = GetWaitLimit();
        unsigned emptyAttempts = 0;
        size_t first = 0;
        outcome.ok = true;
        while (first < left.size()) {
            msghdr message{};
            message.msg_iov = left.data() + first;
            message.msg_iovlen = std::min<size_t>(left.size() - first, 1024);
            // MSG_NOSIGNAL: a peer that has gone makes the write fail instead of ending the process.
            ssize_t written = sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written > 0) {
                total += static_cast<unsigned long long>(written);
                size_t done = static_cast<size_t>(written);
                while (first < left.size() && done >= left[first].iov_len) {
                    done -= left[first].iov_len;
                    ++first;
                }
                if (first < left.size()) {
                    left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
                    left[first].iov_len -= done;
                }
                continue;
            }
            int error = written == 0 ? EAGAIN : errno;
            if (error == EINTR) continue;
            if (!IsWouldBlock(error)) {
                if (g_enumLogLevel) Log(3, "write failed: %d", error);
                outcome = {false, IPC_ERROR_BROKEN, error, true};
                break;
            }
            if (++emptyAttempts >= retries) {
                outcome = {false, IPC_ERROR_TIMEOUT, 0, false};
                break;
            }
            int ready = PollFor(descriptor, POLLOUT, limit);
            if (ready <= 0) {
                int stalled = ready == 0 ? ETIMEDOUT : errno;
                if (g_enumLogLevel) Log(3, "write failed: %d", stalled);
                outcome = {false, IPC_ERROR_BROKEN, stalled, true};
                break;
            }
        }
    }
    if (sent != nullptr) *sent = total;
    if (outcome.type != IPC_ERROR_NONE || outcome.error != 0) SetError(outcome.type, outcome.error);
    if (outcome.close) Close();
    return outcome.ok;
}

bool CPipeCommunication::AsyncRecieve(void*, unsigned, void (*)(unsigned, unsigned)) { return false; }

bool CPipeCommunication::AsyncSend(void*, unsigned, void (*)(unsigned, unsigned)) { return false; }

void CPipeCommunication::Close()
{
    {
        // Wakes a thread that waits on the descriptor, so that it lets go of the shared lock.
        ReadLock lock(&m_lock);
        if (m_hPipe >= 0) shutdown(m_hPipe, SHUT_RDWR);
    }
    WriteLock lock(&m_lock);
    m_bConnected = false;
    if (m_hPipe >= 0) {
        if (g_enumLogLevel) Log(0, "close fd: %d", m_hPipe);
        close(m_hPipe);
        m_hPipe = -1;
    }
}

void CPipeCommunication::Break(int error)
{
    SetError(IPC_ERROR_BROKEN, error);
    Close();
}

void CPipeCommunication::FlushFileBuffers()
{
    ReadLock lock(&m_lock);
}

int CPipeCommunication::GetErrorCode()
{
    ReadLock lock(&m_lock);
    return m_nLastError;
}

EnumIPCError CPipeCommunication::GetErrorType()
{
    ReadLock lock(&m_lock);
    return m_nErrorType;
}

bool CPipeCommunication::HasDescriptor()
{
    ReadLock lock(&m_lock);
    return m_hPipe >= 0;
}

// ---- CPipeCommunicationClient ----

CPipeCommunicationClient::CPipeCommunicationClient(const char* name) { SetPath(name); }

bool CPipeCommunicationClient::Connect(unsigned milliseconds)
{
    Close();
    sockaddr_un address;
    if (!PathFitsAddress() || !FillAddress(m_szPath, &address)) {
        SetError(IPC_ERROR_TIMEOUT, 0);
        return false;
    }
    // A folder that is there but not ours is refused at once; a missing one may still come.
    int folderError = 0;
    if (!CheckPipeFolder(m_szFolder, &folderError) && folderError != ENOENT) {
        SetError(IPC_ERROR_TIMEOUT, folderError);
        return false;
    }
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        SetErrorNumber(errno);
        if (g_enumLogLevel) Log(3, "socket failed: %d", errno);
        return false;
    }
    if (g_enumLogLevel) Log(0, "create fd: %d", descriptor);
    WidenSendRoom(descriptor);
    {
        WriteLock lock(&m_lock);
        m_hPipe = descriptor;
    }
    unsigned spent = 0;
    for (;;) {
        int result = connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        int error = result == 0 ? 0 : errno;
        if (result == 0 || error == EISCONN) {
            // Whoever made the folder or listens in it must be this user.
            bool trusted = CheckPipeFolder(m_szFolder, &folderError);
            if (!trusted) error = folderError;
            if (trusted && !PeerIsExpectedUser(descriptor)) {
                trusted = false;
                error = EPERM;
            }
            if (!trusted) {
                Close();
                SetError(IPC_ERROR_TIMEOUT, error);
                return false;
            }
            if (g_enumLogLevel) Log(0, "connected fd: %d", descriptor);
            WriteLock lock(&m_lock);
            m_bConnected = true;
            return true;
        }
        SetErrorNumber(error);
        if (g_enumLogLevel) Log(0, "connect failed: %d", error);
        bool closed;
        {
            // A Close from another thread (the owner going away) ends the wait at once; the
            // closed descriptor could never connect.
            ReadLock lock(&m_lock);
            closed = m_hPipe != descriptor;
        }
        if (closed || spent >= milliseconds) {
            SetError(IPC_ERROR_TIMEOUT, error);
            return false;
        }
        unsigned step = std::min(10u, milliseconds - spent);
        Sleep(step);
        spent += step;
    }
}

bool CPipeCommunicationClient::Restart()
{
    Close();
    return true;
}

bool CPipeCommunicationClient::IsConnected()
{
    ReadLock lock(&m_lock);
    if (!m_bConnected || m_hPipe < 0) return false;
    sockaddr_un address;
    if (!FillAddress(m_szPath, &address)) return false;
    int result = connect(m_hPipe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    return result == 0 || errno == EISCONN;
}

// ---- CPipeCommunicationServer ----

CPipeCommunicationServer::CPipeCommunicationServer(const char* name)
{
    if (name == nullptr) return;
    SetPath(name);
    CreatePipe();
}

bool CPipeCommunicationServer::CreatePipe()
{
    if (!PathFitsAddress()) return false;
    sockaddr_un address;
    FillAddress(m_szPath, &address);
    int folderError = 0;
    if (!PreparePipeFolder(m_szFolder, &folderError)) {
        SetErrorNumber(folderError);
        if (g_enumLogLevel) Log(3, "socket failed: %d", folderError);
        return false;
    }
    // A socket file left by an earlier run; it can only be in our own private folder.
    if (unlink(m_szPath) != 0 && errno != ENOENT && g_enumLogLevel) Log(3, "unlink failed: %d", errno);
    int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        SetErrorNumber(errno);
        if (g_enumLogLevel) Log(3, "socket failed: %d", errno);
        return false;
    }
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        close(descriptor);
        SetErrorNumber(error);
        if (g_enumLogLevel) Log(3, "socket failed: %d", error);
        return false;
    }
    // Only this user may connect, before anyone can.
    if (chmod(m_szPath, 0600) != 0) {
        int error = errno;
        close(descriptor);
        unlink(m_szPath);
        SetErrorNumber(error);
        if (g_enumLogLevel) Log(3, "socket failed: %d", error);
        return false;
    }
    if (listen(descriptor, kListenBacklog) != 0) {
        int error = errno;
        close(descriptor);
        SetErrorNumber(error);
        if (g_enumLogLevel) Log(3, "listen failed: %d", error);
        return false;
    }
    WriteLock lock(&m_lock);
    m_hPipe = descriptor;
    return true;
}

bool CPipeCommunicationServer::Connect(unsigned) { return true; }

bool CPipeCommunicationServer::Restart()
{
    Close();
    if (m_szPath[0] == '\0') return false;
    return CreatePipe();
}

CPipeCommunicationServer* CPipeCommunicationServer::Accept()
{
    int listener;
    {
        ReadLock lock(&m_lock);
        listener = m_hPipe;
    }
    unsigned limit = GetWaitLimit();
    int error = EBADF;
    if (listener >= 0) {
        timeval timeout{static_cast<time_t>(limit / 1000), static_cast<suseconds_t>((limit % 1000) * 1000)};
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        auto deadline = Clock::now() + std::chrono::milliseconds(limit);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                error = ETIMEDOUT;
                break;
            }
            int ready = PollFor(listener, POLLIN, static_cast<unsigned>(left));
            if (ready == 0) {
                error = ETIMEDOUT;
                break;
            }
            if (ready < 0) {
                error = errno;
                break;
            }
            int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted < 0) {
                error = errno;
                if (error == EINTR || IsWouldBlock(error) || error == ECONNABORTED) continue;
                break;
            }
            // Another user's process reached the socket: it is dropped and the wait goes on.
            if (!PeerIsExpectedUser(accepted)) {
                close(accepted);
                continue;
            }
            WidenSendRoom(accepted);
            int on = 1;
            ioctl(listener, FIONBIO, &on);
            if (g_enumLogLevel) Log(0, "accepted fd: %d", accepted);
            auto* connection = new CPipeCommunicationServer(nullptr);
            connection->m_hPipe = accepted;
            return connection;
        }
    }
    SetErrorNumber(error);
    if (g_enumLogLevel) Log(3, "accept failed: %d", error);
    return nullptr;
}
