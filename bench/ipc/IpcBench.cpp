// The worker channel: one record round trip, bare and with a 26 MB payload, ours (framing,
// channel classes, a new block for each payload received) beside a bare AF_UNIX write and read
// of the same bytes over the same kind of socket, in the same run. Each side runs an echo
// thread that sends back what it got. At the end the ratio ours / bare of the fastest
// repetitions is printed.
#include <benchmark/benchmark.h>

#include "common/RatioReporter.h"
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProcessCommunication/PipeCommunication.h"
#include "ProcessCommunication/PipeFolder.h"
#include "ProcessCommunication/TaskChannel.h"
#include "Pub/MemoryBlocks.h"

namespace {

// BarePair sizes both of its buffers by this value, so no length registered in main may exceed it.
constexpr uint32_t kLargePayload = 26 * 1024 * 1024;

// The payload itself is not attached here. It goes beside the record, and m_nPayloadLength tells
// the bare echo thread how many bytes follow.
STask Request(uint32_t length)
{
    STask task = MakeEmptyTask();
    task.m_nIdentifier = 506;
    task.m_nSequenceId = 1;
    task.m_nPayloadLength = length;
    return task;
}

// Ours: the service side's client and the worker's accepted connection, which echoes.
class OursPair {
public:
    OursPair()
    {
        std::string name = GenerateChannelName();
        m_server = std::make_unique<CPipeCommunicationServer>(name.c_str());
        m_client = std::make_unique<CPipeCommunicationClient>(name.c_str());
        // Accept runs on a thread of its own so that this one can connect meanwhile. The join
        // guarantees that m_accepted is set before the echo thread starts using it.
        std::thread acceptor([&] { m_accepted.reset(m_server->Accept()); });
        m_client->Connect(5000);
        acceptor.join();
        m_echo = std::thread([this] {
            for (;;) {
                STask task;
                // Any result other than TASK_RECEIVED ends the thread, which is how it stops once
                // the client has closed its end.
                if (ReceiveTaskMessage(m_accepted.get(), &task, GetTaskPayloadLimit()) != TASK_RECEIVED) return;
                void* payload = TaskHandlePointer(task.m_pPayload);
                SendTaskMessage(m_accepted.get(), task, payload);
                // The received block belongs to this loop and is freed only after the reply has
                // been sent from it. A bare record gives a null pointer, with nothing to free.
                if (payload) GlobalFree(payload);
            }
        });
    }
    ~OursPair()
    {
        // The echo thread waits in a receive, so the client must close first. Joining before that
        // would wait forever, and destroying m_echo unjoined would end the process.
        m_client->Close();
        m_echo.join();
    }
    bool RoundTrip(const STask& task, const void* payload)
    {
        if (!SendTaskMessage(m_client.get(), task, payload)) return false;
        STask answer;
        if (ReceiveTaskMessage(m_client.get(), &answer, GetTaskPayloadLimit()) != TASK_RECEIVED) return false;
        if (answer.m_pPayload) GlobalFree(TaskHandlePointer(answer.m_pPayload));
        return true;
    }

private:
    std::unique_ptr<CPipeCommunicationServer> m_server;
    std::unique_ptr<CPipeCommunicationClient> m_client;
    std::unique_ptr<CPipeCommunicationServer> m_accepted;
    std::thread m_echo;
};

// A stream write may take only part of the bytes, so the loop moves on by what was taken. A length
// of zero succeeds without a call.
bool WriteAll(int descriptor, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(descriptor, bytes, length);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A read of zero bytes means that the peer has ended the stream. It counts as failure even when
// part of the data has arrived, and it is what lets the echo thread leave its loop.
bool ReadAll(int descriptor, void* data, size_t length)
{
    char* bytes = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = read(descriptor, bytes, length);
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The reference: the same bytes written and read with plain calls on a connected AF_UNIX
// stream, into buffers made once.
class BarePair {
public:
    BarePair()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, m_ends);
        m_echo = std::thread([this] {
            // Made once, before the loop, so that its allocation is not repeated for each message.
            // Record and payload lie next to each other, so the reply is one WriteAll.
            std::vector<char> buffer(sizeof(STask) + kLargePayload);
            for (;;) {
                STask task;
                if (!ReadAll(m_ends[1], &task, sizeof(task))) return;
                std::memcpy(buffer.data(), &task, sizeof(task));
                // The record had to come first because it holds this length. With 0 the call
                // returns at once and the reply is the record alone.
                if (!ReadAll(m_ends[1], buffer.data() + sizeof(task), task.m_nPayloadLength)) return;
                if (!WriteAll(m_ends[1], buffer.data(), sizeof(task) + task.m_nPayloadLength)) return;
            }
        });
        m_back.resize(sizeof(STask) + kLargePayload);
    }
    ~BarePair()
    {
        // The shutdown gives the echo thread's read an end of stream. Both descriptors stay open
        // until the join, so the thread never works on a closed one.
        shutdown(m_ends[0], SHUT_RDWR);
        m_echo.join();
        close(m_ends[0]);
        close(m_ends[1]);
    }
    bool RoundTrip(const std::vector<char>& message)
    {
        // The whole message is written before any reply is read. This cannot lock up, because the
        // echo thread takes in the full message before it starts to answer.
        return WriteAll(m_ends[0], message.data(), message.size()) &&
               ReadAll(m_ends[0], m_back.data(), message.size());
    }

private:
    int m_ends[2] = {-1, -1};
    std::thread m_echo;
    std::vector<char> m_back;
};

void Ours(benchmark::State& state, uint32_t length)
{
    OursPair pair;
    std::vector<char> payload(length, 'p');
    STask task = Request(length);
    for (auto _ : state) {
        if (!pair.RoundTrip(task, payload.data())) state.SkipWithError("round trip failed");
    }
    // Times 2 because the record and its payload travel out and back in each iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * (sizeof(STask) + length));
}

void Bare(benchmark::State& state, uint32_t length)
{
    BarePair pair;
    STask task = Request(length);
    std::vector<char> message(sizeof(STask) + length, 'p');
    // The record replaces the first sizeof(STask) filler bytes, giving the layout that the echo
    // thread reads: record, then payload.
    std::memcpy(message.data(), &task, sizeof(task));
    for (auto _ : state) {
        if (!pair.RoundTrip(message)) state.SkipWithError("round trip failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * message.size());
}

using benchratio::RatioReporter;

}  // namespace

int main(int argc, char** argv)
{
    char folder[] = "/tmp/kv_ipc_bench_XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    // Set before any pair or thread exists, so that code in this process that finds its temporary
    // folder through these variables gets the private one, which is removed at the end.
    setenv("TMPDIR", folder, 1);
    unsetenv("TEMP");
    unsetenv("TMP");
    struct Size {
        const char* name;
        uint32_t length;
    };
    const Size sizes[] = {{"Bare record", 0}, {"26 MB payload", kLargePayload}};
    for (const auto& size : sizes) {
        benchmark::RegisterBenchmark((std::string("RoundTrip/") + size.name + "/Ours").c_str(), Ours, size.length)
            ->Unit(size.length ? benchmark::kMillisecond : benchmark::kMicrosecond)
            ->Repetitions(5);
        benchmark::RegisterBenchmark((std::string("RoundTrip/") + size.name + "/Bare").c_str(), Bare, size.length)
            ->Unit(size.length ? benchmark::kMillisecond : benchmark::kMicrosecond)
            ->Repetitions(5);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& size : sizes) {
        std::string base = std::string("RoundTrip/") + size.name + "/";
        // The names must match the registered ones exactly. A case without a recorded time, such
        // as one filtered out on the command line, prints no ratio. Times of 12 and 8 would print
        // 1.50.
        auto ours = reporter.times.find(base + "Ours");
        auto bare = reporter.times.find(base + "Bare");
        if (ours != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
            std::printf("%-14s ours / bare AF_UNIX = %.2f\n", size.name, ours->second / bare->second);
    }
    benchmark::Shutdown();
    std::string cleanup = std::string("rm -rf ") + folder;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
