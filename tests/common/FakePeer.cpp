#include "tests/common/FakePeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace kvtest {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool WaitReadable(int descriptor, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{descriptor, POLLIN, 0};
        int ready = poll(&entry, 1, MillisecondsLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool FillAddress(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

STask FakeTask(int identifier, int sequenceId, int status, uint32_t payloadLength)
{
    STask task = MakeEmptyTask();
    task.m_nIdentifier = identifier;
    task.m_nSequenceId = sequenceId;
    task.m_nStatus = status;
    task.m_nPayloadLength = payloadLength;
    return task;
}

std::vector<uint8_t> PatternBytes(size_t length, unsigned seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed + i / 251) & 0xff);
    return bytes;
}

bool IsPattern(const uint8_t* data, size_t length, unsigned seed)
{
    for (size_t i = 0; i < length; ++i) {
        if (data[i] != static_cast<uint8_t>((i * 7 + seed + i / 251) & 0xff)) return false;
    }
    return true;
}

std::unique_ptr<CFakePeer> CFakePeer::Listen(const std::string& path)
{
    sockaddr_un address;
    if (!FillAddress(path, &address)) return nullptr;
    std::string folder = path.substr(0, path.rfind('/'));
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ignored);
        if (mkdir(folder.c_str(), 0700) == 0) chmod(folder.c_str(), 0700);
    }
    unlink(path.c_str());
    std::unique_ptr<CFakePeer> peer(new CFakePeer);
    peer->m_path = path;
    peer->m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer->m_listener < 0) return nullptr;
    if (bind(peer->m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return nullptr;
    if (listen(peer->m_listener, 4) != 0) return nullptr;
    return peer;
}

std::unique_ptr<CFakePeer> CFakePeer::Connect(const std::string& path, int timeoutMs)
{
    sockaddr_un address;
    if (!FillAddress(path, &address)) return nullptr;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) return nullptr;
        if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            std::unique_ptr<CFakePeer> peer(new CFakePeer);
            peer->m_connection = descriptor;
            peer->m_path = path;
            return peer;
        }
        close(descriptor);
        if (MillisecondsLeft(deadline) == 0) return nullptr;
        usleep(5000);
    }
}

CFakePeer::~CFakePeer()
{
    Close();
    StopServing();
    if (m_listener >= 0) close(m_listener);
}

bool CFakePeer::Accept(int timeoutMs)
{
    if (m_listener < 0) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!WaitReadable(m_listener, deadline)) return false;
    m_connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    return m_connection >= 0;
}

uid_t CFakePeer::PeerUser() const
{
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (getsockopt(m_connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return static_cast<uid_t>(-1);
    return peer.uid;
}

bool CFakePeer::WriteAll(const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t written = send(m_connection, bytes, length, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool CFakePeer::SendRecord(const STask& task, const void* payload)
{
    if (!WriteAll(&task, sizeof(task))) return false;
    return task.m_nPayloadLength == 0 || WriteAll(payload, task.m_nPayloadLength);
}

bool CFakePeer::SendInPieces(const STask& task, const void* payload, int pieces, int pauseMs)
{
    std::vector<uint8_t> message(sizeof(task) + task.m_nPayloadLength);
    std::memcpy(message.data(), &task, sizeof(task));
    if (task.m_nPayloadLength > 0) std::memcpy(message.data() + sizeof(task), payload, task.m_nPayloadLength);
    size_t at = 0;
    for (int i = 0; i < pieces; ++i) {
        size_t end = i == pieces - 1 ? message.size() : message.size() * (i + 1) / pieces;
        if (end > at && !WriteAll(message.data() + at, end - at)) return false;
        at = end;
        if (i < pieces - 1) usleep(static_cast<useconds_t>(pauseMs) * 1000);
    }
    return true;
}

bool CFakePeer::SendRaw(const void* data, size_t length) { return WriteAll(data, length); }

bool CFakePeer::SendHeaderCut(const STask& task, size_t bytes)
{
    return WriteAll(&task, bytes < sizeof(task) ? bytes : sizeof(task));
}

bool CFakePeer::SendAndCloseMidPayload(const STask& task, size_t bytes)
{
    std::vector<uint8_t> payload = PatternBytes(bytes);
    bool ok = WriteAll(&task, sizeof(task)) && WriteAll(payload.data(), payload.size());
    Close();
    return ok;
}

void CFakePeer::Close()
{
    if (m_connection >= 0) {
        shutdown(m_connection, SHUT_RDWR);
        close(m_connection);
        m_connection = -1;
    }
}

bool CFakePeer::ReadRaw(std::vector<uint8_t>* out, size_t length, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    out->assign(length, 0);
    size_t got = 0;
    while (got < length) {
        if (!WaitReadable(m_connection, deadline)) return false;
        ssize_t count = recv(m_connection, out->data() + got, length - got, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        got += static_cast<size_t>(count);
    }
    return true;
}

bool CFakePeer::ReadRecord(SReceivedTask* out, int timeoutMs)
{
    std::vector<uint8_t> header;
    if (!ReadRaw(&header, sizeof(STask), timeoutMs)) return false;
    std::memcpy(&out->task, header.data(), sizeof(STask));
    out->payload.clear();
    if (out->task.m_nPayloadLength == 0) return true;
    return ReadRaw(&out->payload, out->task.m_nPayloadLength, timeoutMs);
}

void CFakePeer::Serve(const SRules& rules)
{
    m_server = std::thread([this, rules] {
        for (;;) {
            SReceivedTask arrived;
            if (!ReadRecord(&arrived, 60000)) return;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(arrived);
            }
            if (rules.neverAnswer) continue;
            STask answer = arrived.task;
            const STask& in = arrived.task;
            bool isEvent = in.m_nEvent >= BROKER_EVENT_PRE_TRANSFER && in.m_nEvent <= BROKER_EVENT_OPERATE_STATUS;
            if (isEvent && rules.acknowledgeEvents) {
                answer.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
                answer.m_nPayloadLength = 0;
                SendRecord(answer);
            } else if (in.m_nEvent == BROKER_EVENT_NONE && in.m_nIndex >= 0 && in.m_nStatus == TASK_STATUS_ANSWER &&
                       !rules.imageDib.empty()) {
                answer.m_nStatus = TASK_STATUS_ACKNOWLEDGED;
                answer.m_nPayloadLength = static_cast<uint32_t>(rules.imageDib.size());
                SendRecord(answer, rules.imageDib.data());
            } else if (in.m_nStatus == TASK_STATUS_REQUEST && rules.echoRequests) {
                answer.m_nStatus = TASK_STATUS_ANSWER;
                SendRecord(answer, arrived.payload.data());
            }
        }
    });
}

void CFakePeer::StopServing()
{
    if (m_server.joinable()) m_server.join();
}

std::vector<SReceivedTask> CFakePeer::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

bool CFakePeer::WaitForReceived(size_t count, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_received.size() >= count) return true;
        }
        if (MillisecondsLeft(deadline) == 0) return false;
        usleep(2000);
    }
}

// ---- CFakePeerProcess ----

CFakePeerProcess::CFakePeerProcess(std::vector<std::string> arguments)
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    arguments.insert(arguments.begin(), KV_FAKE_PEER_EXE);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    m_output = pipe_ends[0];
}

CFakePeerProcess::~CFakePeerProcess()
{
    if (m_pid > 0) {
        Kill();
        Wait(5000);
    }
    if (m_output >= 0) close(m_output);
}

bool CFakePeerProcess::WaitForLine(const std::string& line, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t found = m_buffer.find(line + "\n");
        if (found != std::string::npos) {
            m_buffer.erase(0, found + line.size() + 1);
            return true;
        }
        if (m_output < 0 || !WaitReadable(m_output, deadline)) return false;
        char chunk[256];
        ssize_t count = read(m_output, chunk, sizeof(chunk));
        if (count <= 0) return false;
        m_buffer.append(chunk, static_cast<size_t>(count));
    }
}

int CFakePeerProcess::Wait(int timeoutMs)
{
    if (m_pid <= 0) return -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (MillisecondsLeft(deadline) == 0) return -1;
        usleep(2000);
    }
}

void CFakePeerProcess::Kill()
{
    if (m_pid > 0) kill(m_pid, SIGKILL);
}

}  // namespace kvtest
