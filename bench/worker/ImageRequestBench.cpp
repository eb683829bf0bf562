// The service side answering a worker's image request with an A4 300 dpi 24-bit DIB from its
// buffer, beside a bare AF_UNIX exchange of the same bytes (the 59-byte request, then the
// 59-byte answer record and the DIB, read into a fresh block as the worker's reader does).
// The service side is the real client engine, with a save of its image under way; a worker
// stand-in on the real socket asks for the image again and again, then lets the save end.
// At the end the throughput ratio of the fastest repetitions is printed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "ImageEditor/Dib.h"
#include "ImageOperator/OperationParam.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "ProcessCommunication/TaskChannel.h"
#include "Pub/MemoryBlocks.h"
#include "common/BareSockets.h"
#include "common/RatioReporter.h"

namespace {

constexpr int kA4Width = 2480;
constexpr int kA4Height = 3508;

void* A4Dib()
{
    return DibCreate(kA4Width, kA4Height, 24, 11811, 11811, 0);
}

size_t A4Size()
{
    void* dib = A4Dib();
    size_t size = GlobalSize(dib);
    GlobalFree(dib);
    return size;
}

// The client with one A4 image and a BMP save of it handed to the stand-in, which holds the
// request open while the benchmark asks for the image.
class CRequestRig {
public:
    CRequestRig()
    {
        SetExeFile("/bin/true");
        m_client = std::make_unique<CTwainClient>();
        m_client->m_bShowFileDialog = 0;
        m_client->CImageOperator::AddImage(A4Dib(), TaskFromDefault);
        m_listener = std::make_unique<CPipeCommunicationServer>(m_client->GetSocketName());
        m_save = std::async(std::launch::async, [this] {
            return m_client->CImageOperator::SaveAsBMPFile("/dev/null", 0);
        });
        m_channel.reset(m_listener->Accept());
        if (!m_channel) return;
        STask task;
        while (ReceiveTaskMessage(m_channel.get(), &task, GetTaskPayloadLimit()) == TASK_RECEIVE_NOTHING) {
        }
        m_request = task;
        // The save's tokens, so that its result is taken.
        void* block = TaskHandlePointer(task.m_pPayload);
        CImageOperator reader(0);
        SOperationParam record;
        InitOperationParam(record);
        m_ready = block != nullptr && reader.LoadOperationParam(block, task.m_nPayloadLength, record, nullptr);
        m_nAnswerToken = record.m_nAnswerToken;
        m_nReplyToken = record.m_nReplyToken;
        FreeParameter(&record);
        if (block) GlobalFree(block);
        m_request.m_pPayload = 0;
    }
    ~CRequestRig()
    {
        if (m_channel) {
            SPDFInfo info{};
            void* result = BuildOperationResult(m_request.m_nSequenceId, -1, 0, false, info, "", nullptr, 0,
                                                m_nAnswerToken, m_nReplyToken);
            STask answer = m_request;
            answer.m_nStatus = TASK_STATUS_RESULT;
            answer.m_nPayloadLength = result ? static_cast<uint32_t>(GlobalSize(result)) : 0;
            SendTaskMessage(m_channel.get(), answer, result ? GlobalLock(result) : nullptr);
            if (result) GlobalFree(result);
        }
        if (m_save.valid()) m_save.wait();
        m_client.reset();
    }
    bool Ready() const { return m_ready; }

    // One image request and its answer; false when the answer is not the image.
    bool AskForTheImage()
    {
        STask ask = m_request;
        ask.m_nStatus = TASK_STATUS_ANSWER;
        ask.m_nEvent = BROKER_EVENT_NONE;
        ask.m_nIndex = 0;
        ask.m_nPayloadLength = 0;
        if (!SendTaskMessage(m_channel.get(), ask, nullptr)) return false;
        STask answer;
        EnumTaskReceive got;
        while ((got = ReceiveTaskMessage(m_channel.get(), &answer, GetTaskPayloadLimit())) == TASK_RECEIVE_NOTHING) {
        }
        void* dib = TaskHandlePointer(answer.m_pPayload);
        bool good = got == TASK_RECEIVED && answer.m_nStatus == TASK_STATUS_ACKNOWLEDGED && dib != nullptr &&
                    answer.m_nPayloadLength == A4Size();
        if (dib) GlobalFree(dib);
        return good;
    }

private:
    std::unique_ptr<CTwainClient> m_client;
    std::unique_ptr<CPipeCommunicationServer> m_listener;
    std::unique_ptr<CPipeCommunicationServer> m_channel;
    std::future<bool> m_save;
    STask m_request = MakeEmptyTask();
    uint64_t m_nAnswerToken = 0;
    uint64_t m_nReplyToken = 0;
    bool m_ready = false;
};

CRequestRig* g_rig = nullptr;

void ImageRequestAnswered(benchmark::State& state)
{
    if (g_rig == nullptr) g_rig = new CRequestRig;
    if (!g_rig->Ready()) {
        state.SkipWithError("the save did not reach the stand-in");
        return;
    }
    for (auto _ : state) {
        if (!g_rig->AskForTheImage()) {
            state.SkipWithError("the image request was not answered with the image");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * int64_t(A4Size()));
}

using benchbare::ReadAll;
using benchbare::WriteAll;

void BareRequestAnswered(benchmark::State& state)
{
    void* dib = A4Dib();
    std::vector<uint8_t> answer(sizeof(STask) + GlobalSize(dib));
    std::memcpy(answer.data() + sizeof(STask), GlobalLock(dib), GlobalSize(dib));
    GlobalUnlock(dib);
    GlobalFree(dib);
    benchbare::SocketPair pair([&](int far) {
        std::vector<uint8_t> request(sizeof(STask));
        while (ReadAll(far, request.data(), request.size()) && WriteAll(far, answer.data(), answer.size())) {
        }
    });
    if (!pair.Open()) {
        state.SkipWithError("socketpair");
        return;
    }
    std::vector<uint8_t> request(sizeof(STask), 0), record(sizeof(STask));
    const size_t size = answer.size() - sizeof(STask);
    for (auto _ : state) {
        WriteAll(pair.Near(), request.data(), request.size());
        ReadAll(pair.Near(), record.data(), record.size());
        // The receiver's own block, as the worker's reader makes one.
        void* block = GlobalAlloc(0, size);
        ReadAll(pair.Near(), static_cast<uint8_t*>(GlobalLock(block)), size);
        GlobalUnlock(block);
        GlobalFree(block);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(size));
}

BENCHMARK(ImageRequestAnswered)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BareRequestAnswered)->Unit(benchmark::kMillisecond)->Repetitions(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchbare::TempFolder folder("kvir");
    if (!folder.Made()) return 1;
    // Both sides allocate a 26 MB block per answer. With the allocator's defaults a freed block
    // at the top of the heap goes back to the system and every answer faults its pages in
    // again, or not, depending on where earlier blocks happen to lie; the same settings for
    // both keep the comparison to the exchange itself.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    benchratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    delete g_rig;
    g_rig = nullptr;
    auto& t = reporter.times;
    if (t.count("ImageRequestAnswered") && t.count("BareRequestAnswered"))
        std::printf("A4 300 dpi image request answered by the service, throughput against bare AF_UNIX: %.0f %% "
                    "(goal at least 50 %%)\n",
                    100.0 * t["BareRequestAnswered"] / t["ImageRequestAnswered"]);
    benchmark::Shutdown();
    return 0;
}
