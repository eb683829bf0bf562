// The engine state copy that goes with every forwarded TWAIN call: one engine's save and another
// engine's load of the block, in each direction, beside a memcpy of as many bytes in the same
// run. At the end the ratio ours / memcpy of the fastest repetitions is printed. The Session
// cases take a session's state (few items and sources in use) in the packed form that crosses
// the worker channel, save and load apart, each beside a memcpy of the plain copy's bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Broker/Broker.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemoryBlocks.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainStateCopyPacking.h"
#include "bench/imagemodel/Ratios.h"

namespace {

// Engines with the capability lists full, a source list and the last scan's barcodes, as a
// forwarded call carries them.
std::unique_ptr<CTwainBase> MakeEngine() {
    auto e = std::make_unique<CTwainBase>();
    e->m_pBroker->Init(e.get(), nullptr, nullptr);
    // Fills each of the kMaxItems slots in all three lists: numbers, frames and strings. snprintf
    // cuts a text to its slot and always ends it with a zero.
    for (int k = 0; k < CTwainBase::kMaxItems; ++k) {
        e->m_dItemValues[k] = k * 0.5;
        e->m_ItemFrames[k] = {0.0f, 0.0f, 8.5f, 11.0f};
        std::snprintf(e->m_szItemStrings[k], sizeof e->m_szItemStrings[k], "item %d", k);
    }
    e->m_nSourceCount = 12;
    for (int k = 0; k < 12; ++k)
        std::snprintf(e->m_SourceList[k].ProductName, sizeof e->m_SourceList[k].ProductName, "Scanner %d", k);
    e->m_nBarcodeCount = 2;
    // One slot for each of the two barcodes counted above; count and block size must change
    // together. The block is zeroed, so both texts are empty strings.
    e->m_pBarcodeText = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, 2 * CTwainBase::kBarcodeTextSlot));
    for (CTwainBase::SBarcodeInfo& list : e->m_BarcodeInfo) {
        // 8 bytes hold two 32-bit values, matching the count of 2 set next.
        list.m_pValues = static_cast<int32_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, 8));
        list.m_nCount = 2;
    }
    return e;
}

// The save functions return only a handle, so the length the loaders ask for is read back from the
// global block.
unsigned BlockBytes(void* block) { return static_cast<unsigned>(GlobalSize(block)); }

// Two engines are built so that the load writes into a different object from the one saved.
// Building them is outside the timed loop.
void BM_Ours_ServiceToWorker(benchmark::State& state) {
    // This setting is global and a filter can run one case alone, so each case sets it itself
    // before making its engines.
    g_enumLogLevel = 0;
    auto service = MakeEngine();
    auto worker = MakeEngine();
    for (auto _ : state) {
        void* block = service->SaveTwainBaseforServer();
        // The null test comes first, so a failed save never reaches BlockBytes or the load.
        bool loaded = block != nullptr && worker->LoadTwainBaseforServer(block, BlockBytes(block));
        if (!loaded) state.SkipWithError("copy refused");
        // Each save returns a new block owned by the caller. Freeing it in the loop keeps memory
        // steady and makes allocation and release part of the measured time.
        GlobalFree(block);
    }
}

// The opposite direction: the worker saves with the Client function and the service loads with its
// Client partner. Save and load must come from the same pair.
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
void CopyReference(benchmark::State& state, Save save, std::unique_ptr<CTwainBase> (*make)() = MakeEngine) {
    g_enumLogLevel = 0;
    auto engine = make();
    // The save runs once, only to learn the size and take real contents. The bytes move to a
    // vector so that the block can go before timing starts.
    void* block = save(*engine);
    auto* bytes = static_cast<unsigned char*>(block);
    std::vector<unsigned char> from(bytes, bytes + BlockBytes(block));
    GlobalFree(block);
    // Both buffers exist and have been written before the loop, so it measures the copy without
    // allocation or first-touch page faults.
    std::vector<unsigned char> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        // Nothing reads the target, so without these two calls the compiler could drop the memcpy.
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

// A session's state: a few capability items, three sources, no barcodes.
std::unique_ptr<CTwainBase> MakeSessionEngine() {
    auto e = std::make_unique<CTwainBase>();
    e->m_pBroker->Init(e.get(), nullptr, nullptr);
    // Values 75, 150 and so on up to 900 in the first 12 slots. The other slots keep what
    // construction and Init left there.
    for (int k = 0; k < 12; ++k) e->m_dItemValues[k] = 75.0 * (k + 1);
    std::snprintf(e->m_szItemStrings[0], sizeof e->m_szItemStrings[0], "Automatic Document Feeder");
    std::snprintf(e->m_szItemStrings[1], sizeof e->m_szItemStrings[1], "Flatbed");
    e->m_nSourceCount = 3;
    for (int k = 0; k < 3; ++k) {
        std::snprintf(e->m_SourceList[k].ProductName, sizeof e->m_SourceList[k].ProductName, "test:%d", k);
        std::snprintf(e->m_SourceList[k].Manufacturer, sizeof e->m_SourceList[k].Manufacturer, "Noname");
    }
    return e;
}

template <class Save>
void SessionSave(benchmark::State& state, Save save) {
    // Times the save and the release of its block, with no load.
    g_enumLogLevel = 0;
    auto engine = MakeSessionEngine();
    for (auto _ : state) {
        void* block = save(*engine);
        // A block in the plain form would make the comparison meaningless, so the form is checked
        // on every pass, after the null test.
        if (block == nullptr || !IsPackedStateCopy(block, BlockBytes(block))) state.SkipWithError("not packed");
        GlobalFree(block);
    }
}

template <class Save, class Load>
void SessionLoad(benchmark::State& state, Save save, Load load) {
    g_enumLogLevel = 0;
    auto writer = MakeSessionEngine();
    auto reader = MakeSessionEngine();
    // Saved once and loaded on every pass, so the case relies on a load leaving the block
    // unchanged. From the second pass on, the reader already holds the same state.
    void* block = save(*writer);
    for (auto _ : state) {
        if (!load(*reader, block)) state.SkipWithError("copy refused");
    }
    GlobalFree(block);
}

// The save and load cases share these two, so the loads read just the form whose saving is timed.
auto SaveToWorker = [](CTwainBase& e) { return e.SavePackedTwainBaseforServer(); };
auto SaveToService = [](CTwainBase& e) { return e.SavePackedTwainBaseforClient(7); };

void BM_Ours_SessionSave_ServiceToWorker(benchmark::State& state) { SessionSave(state, SaveToWorker); }
void BM_Ours_SessionSave_WorkerToService(benchmark::State& state) { SessionSave(state, SaveToService); }
void BM_Ours_SessionLoad_ServiceToWorker(benchmark::State& state) {
    // The loader is the one that BM_Ours_ServiceToWorker gives a plain block; it takes the packed
    // form through the same call.
    SessionLoad(state, SaveToWorker, [](CTwainBase& e, void* b) { return e.LoadTwainBaseforServer(b, BlockBytes(b)); });
}
void BM_Ours_SessionLoad_WorkerToService(benchmark::State& state) {
    SessionLoad(state, SaveToService, [](CTwainBase& e, void* b) { return e.LoadTwainBaseforClient(b, BlockBytes(b)); });
}

void SessionReference(benchmark::State& state, bool toWorker) {
    // These are the plain saves, not the packed ones, so the memcpy covers the unpacked size. The
    // flag is tested inside one lambda because two lambdas would have different types.
    auto save = [toWorker](CTwainBase& e) { return toWorker ? e.SaveTwainBaseforServer() : e.SaveTwainBaseforClient(7); };
    // Replaces the default MakeEngine, so the block comes from the same small state as the Session
    // cases.
    CopyReference(state, save, MakeSessionEngine);
}

// The save and load references of a direction do the same memcpy. They are separate so that each
// Ours case has a Ref case with the same remaining name.
void BM_Ref_SessionSave_ServiceToWorker(benchmark::State& state) { SessionReference(state, true); }
void BM_Ref_SessionSave_WorkerToService(benchmark::State& state) { SessionReference(state, false); }
void BM_Ref_SessionLoad_ServiceToWorker(benchmark::State& state) { SessionReference(state, true); }
void BM_Ref_SessionLoad_WorkerToService(benchmark::State& state) { SessionReference(state, false); }

// Each Ours case is followed by its Ref partner, both in the same time unit.
BENCHMARK(BM_Ours_ServiceToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_ServiceToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_WorkerToService)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_WorkerToService)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_SessionSave_ServiceToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_SessionSave_ServiceToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_SessionSave_WorkerToService)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_SessionSave_WorkerToService)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_SessionLoad_ServiceToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_SessionLoad_ServiceToWorker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_SessionLoad_WorkerToService)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ref_SessionLoad_WorkerToService)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) { return benchratio::RunWithRatios(argc, argv, benchratio::OursAgainstRef); }
