// The engine state copy that goes with every forwarded TWAIN call: one engine's save and another
// engine's load of the block, in each direction, beside a memcpy of as many bytes in the same
// run. At the end the ratio ours / memcpy of the fastest repetitions is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Broker/Broker.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemoryBlocks.h"
#include "TWAINBase/TwainBase.h"
#include "bench/imagemodel/Ratios.h"

namespace {

// Engines with the capability lists full, a source list and the last scan's barcodes, as a
// forwarded call carries them.
std::unique_ptr<CTwainBase> MakeEngine() {
    auto e = std::make_unique<CTwainBase>();
    e->m_pBroker->Init(e.get(), nullptr, nullptr);
    for (int k = 0; k < CTwainBase::kMaxItems; ++k) {
        e->m_dItemValues[k] = k * 0.5;
        e->m_ItemFrames[k] = {0.0f, 0.0f, 8.5f, 11.0f};
        std::snprintf(e->m_szItemStrings[k], sizeof e->m_szItemStrings[k], "item %d", k);
    }
    e->m_nSourceCount = 12;
    for (int k = 0; k < 12; ++k)
        std::snprintf(e->m_SourceList[k].ProductName, sizeof e->m_SourceList[k].ProductName, "Scanner %d", k);
    e->m_nBarcodeCount = 2;
    e->m_pBarcodeText = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, 2 * CTwainBase::kBarcodeTextSlot));
    for (CTwainBase::SBarcodeInfo& list : e->m_BarcodeInfo) {
        list.m_pValues = static_cast<int32_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, 8));
        list.m_nCount = 2;
    }
    return e;
}

unsigned BlockBytes(void* block) { return static_cast<unsigned>(GlobalSize(block)); }

void BM_Ours_ServiceToWorker(benchmark::State& state) {
    g_enumLogLevel = 0;
    auto service = MakeEngine();
    auto worker = MakeEngine();
    for (auto _ : state) {
        void* block = service->SaveTwainBaseforServer();
        bool loaded = block != nullptr && worker->LoadTwainBaseforServer(block, BlockBytes(block));
        if (!loaded) state.SkipWithError("copy refused");
        GlobalFree(block);
    }
}

void BM_Ours_WorkerToService(benchmark::State& state) {
    g_enumLogLevel = 0;
    auto worker = MakeEngine();
    auto service = MakeEngine();
    for (auto _ : state) {
        void* block = worker->SaveTwainBaseforClient(7);
        bool loaded = block != nullptr && service->LoadTwainBaseforClient(block, BlockBytes(block));
        if (!loaded) state.SkipWithError("copy refused");
        GlobalFree(block);
    }
}

// A memcpy of as many bytes as the direction's block holds.
template <class Save>
void CopyReference(benchmark::State& state, Save save) {
    g_enumLogLevel = 0;
    auto engine = MakeEngine();
    void* block = save(*engine);
    auto* bytes = static_cast<unsigned char*>(block);
    std::vector<unsigned char> from(bytes, bytes + BlockBytes(block));
    GlobalFree(block);
    std::vector<unsigned char> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}

void BM_Ref_ServiceToWorker(benchmark::State& state) {
    CopyReference(state, [](CTwainBase& e) { return e.SaveTwainBaseforServer(); });
}

void BM_Ref_WorkerToService(benchmark::State& state) {
    CopyReference(state, [](CTwainBase& e) { return e.SaveTwainBaseforClient(7); });
}

BENCHMARK(BM_Ours_ServiceToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_ServiceToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_WorkerToService)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_WorkerToService)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) { return benchratio::RunWithRatios(argc, argv, benchratio::OursAgainstRef); }
