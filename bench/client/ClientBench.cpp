// The service side of the worker, with a worker stand-in on a thread over the real socket:
//  - a forwarded TWAIN call (state copy out, the worker's state copy back, loaded, and the
//    acknowledgement) beside a bare AF_UNIX exchange of the same bytes;
//  - an A4 300 dpi 24-bit page sent by the "worker" as a scan image into the client's buffer,
//    beside a bare AF_UNIX transfer of the same bytes.
// At the end the ratios of the fastest repetitions are printed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "ImageEditor/Dib.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "ProcessCommunication/TaskChannel.h"
#include "Pub/MemoryBlocks.h"
#include "common/BareSockets.h"
#include "common/RatioReporter.h"

namespace {

constexpr int kA4Width = 2480;
constexpr int kA4Height = 3508;

std::vector<uint8_t> BlockBytes(void* block) {
    std::vector<uint8_t> bytes;
    if (block == nullptr) return bytes;
    auto* data = static_cast<uint8_t*>(GlobalLock(block));
    bytes.assign(data, data + GlobalSize(block));
    GlobalUnlock(block);
    GlobalFree(block);
    return bytes;
}

std::vector<uint8_t> WorkerStateBytes() {
    CBrowserAddOnBase worker(nullptr, BrowserAddOnWorker);
    return BlockBytes(worker.SaveTwainBaseforClient(1));
}

std::vector<uint8_t> A4Page() {
    return BlockBytes(DibCreate(kA4Width, kA4Height, 24, 11811, 11811, 0));
}

bool Send(CPipeCommunication* channel, STask task, int status, int event, const std::vector<uint8_t>* payload) {
    task.m_nStatus = status;
    task.m_nEvent = event;
    task.m_nPayloadLength = payload ? static_cast<uint32_t>(payload->size()) : 0;
    return SendTaskMessage(channel, task, payload ? payload->data() : nullptr);
}

// The worker stand-in: answers TWAIN requests with a state copy and scans with one image and
// the final event, reading the acknowledgements between.
class CWorkerStandIn {
public:
    explicit CWorkerStandIn(const char* channel)
        : m_listener(std::make_unique<CPipeCommunicationServer>(channel)),
          m_state(WorkerStateBytes()),
          m_page(A4Page()) {
        m_thread = std::thread([this] { Serve(); });
    }
    ~CWorkerStandIn() {
        m_stop = true;
        m_thread.join();
    }

private:
    bool Read(CPipeCommunication* channel, STask* task) {
        EnumTaskReceive got;
        while ((got = ReceiveTaskMessage(channel, task, GetTaskPayloadLimit())) == TASK_RECEIVE_NOTHING)
            if (m_stop) return false;
        if (got != TASK_RECEIVED) return false;
        if (task->m_pPayload) GlobalFree(TaskHandlePointer(task->m_pPayload));
        task->m_pPayload = 0;
        return true;
    }
    void Serve() {
        std::unique_ptr<CPipeCommunicationServer> channel(m_listener->Accept());
        if (!channel) return;
        STask task;
        while (Read(channel.get(), &task)) {
            if (task.m_nStatus != TASK_STATUS_REQUEST) continue;
            if (task.m_nIdentifier == Plugin::EnableSource) {
                // Images of a scan are not acknowledged; the final event is.
                if (!Send(channel.get(), task, TASK_STATUS_ANSWER, BROKER_EVENT_IMAGE, &m_page)) return;
                if (!Send(channel.get(), task, TASK_STATUS_ANSWER, BROKER_EVENT_POST_ALL_TRANSFERS, &m_state)) return;
            } else if (!Send(channel.get(), task, TASK_STATUS_ANSWER, BROKER_EVENT_NONE, &m_state)) {
                return;
            }
        }
    }

    std::unique_ptr<CPipeCommunicationServer> m_listener;
    std::vector<uint8_t> m_state;
    std::vector<uint8_t> m_page;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A client with its stand-in worker, connected.
struct SClientRig {
    SClientRig() {
        SetExeFile("/bin/true");
        client = std::make_unique<CTwainClient>();
        client->m_bIfShowUI = 0;
        worker = std::make_unique<CWorkerStandIn>(client->GetSocketName());
    }
    ~SClientRig() {
        client.reset();
        worker.reset();
    }
    std::unique_ptr<CTwainClient> client;
    std::unique_ptr<CWorkerStandIn> worker;
};

using benchbare::ReadAll;
using benchbare::WriteAll;

void ForwardedCall(benchmark::State& state) {
    SClientRig rig;
    rig.client->CapSetName(0x1118);
    for (auto _ : state) {
        if (!rig.client->CapGet()) {
            state.SkipWithError("the forwarded call failed");
            break;
        }
    }
}

// The same bytes as one forwarded call: the request with the service's state copy, the answer
// with the worker's, and the acknowledgement.
void BareRoundTrip(benchmark::State& state) {
    CTwainClient engine;
    std::vector<uint8_t> request = BlockBytes(engine.SaveTwainBaseforServer());
    std::vector<uint8_t> answer = WorkerStateBytes();
    request.insert(request.begin(), sizeof(STask), 0);
    answer.insert(answer.begin(), sizeof(STask), 0);
    benchbare::SocketPair pair([&](int far) {
        std::vector<uint8_t> in(request.size()), ack(sizeof(STask));
        while (ReadAll(far, in.data(), in.size()) && WriteAll(far, answer.data(), answer.size()) &&
               ReadAll(far, ack.data(), ack.size())) {
        }
    });
    if (!pair.Open()) {
        state.SkipWithError("socketpair");
        return;
    }
    std::vector<uint8_t> back(answer.size()), ack(sizeof(STask), 0);
    for (auto _ : state) {
        WriteAll(pair.Near(), request.data(), request.size());
        ReadAll(pair.Near(), back.data(), back.size());
        WriteAll(pair.Near(), ack.data(), ack.size());
    }
}

void PageIntoBuffer(benchmark::State& state) {
    SClientRig rig;
    for (auto _ : state) {
        if (!rig.client->EnableSource() || rig.client->GetHowManyImages() != 1) {
            state.SkipWithError("the scan failed");
            break;
        }
        state.PauseTiming();
        rig.client->RemoveAllImages();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(DibSize(*reinterpret_cast<const tagBITMAPINFOHEADER*>(
                                                         A4Page().data()))));
}

void BarePage(benchmark::State& state) {
    std::vector<uint8_t> page = A4Page();
    benchbare::SocketPair pair([&](int far) {
        std::vector<uint8_t> go(1);
        while (ReadAll(far, go.data(), 1) && WriteAll(far, page.data(), page.size())) {
        }
    });
    if (!pair.Open()) {
        state.SkipWithError("socketpair");
        return;
    }
    for (auto _ : state) {
        uint8_t go = 1;
        WriteAll(pair.Near(), &go, 1);
        // The receiver's own copy, as a page block is.
        std::vector<uint8_t> received(page.size());
        ReadAll(pair.Near(), received.data(), received.size());
        benchmark::DoNotOptimize(received.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(page.size()));
}

BENCHMARK(ForwardedCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BareRoundTrip)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(PageIntoBuffer)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BarePage)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchbare::TempFolder folder("kvcb");
    if (!folder.Made()) return 1;
    benchmark::Initialize(&argc, argv);
    benchratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    if (t.count("ForwardedCall") && t.count("BareRoundTrip"))
        std::printf("forwarded TWAIN call / bare AF_UNIX round trip of the same bytes: %.2fx (goal at most 3x)\n",
                    t["ForwardedCall"] / t["BareRoundTrip"]);
    if (t.count("PageIntoBuffer") && t.count("BarePage"))
        std::printf("A4 300 dpi page into the buffer, throughput against bare AF_UNIX: %.0f %% (goal at least 50 %%)\n",
                    100.0 * t["BarePage"] / t["PageIntoBuffer"]);
    benchmark::Shutdown();
    return 0;
}
