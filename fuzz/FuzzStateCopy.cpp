// An engine state block as either side receives it: the service side's settings on a worker's
// engine, then the worker's state on a service-side engine. The length field is set to the
// input's size, so that cut and grown inputs get past it to the body reader; an input that
// begins with the packed form's mark is left as it is, for the unpacking to read. A block that
// loads is written out again from the engine it filled, hostile counts and all.
//
// The block's other form (the packed form of a plain input, the plain copy of a packed one) is
// loaded too, into an engine of its own: it must load or be refused as the input is, and two
// engines that loaded must save the same copy, plain and packed as it is written alike.
#include "fuzz/FuzzTargets.h"

#include "Broker/Broker.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemoryBlocks.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainStateCopyPacking.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes TakeBlock(void* block) {
    if (block == nullptr) return {};
    auto* bytes = static_cast<unsigned char*>(block);
    Bytes copy(bytes, bytes + GlobalSize(block));
    GlobalFree(block);
    return copy;
}

// The packed form of plain bytes, or the plain copy of packed ones; empty when there is none.
Bytes OtherForm(const Bytes& bytes) {
    Bytes other;
    if (IsPackedStateCopy(bytes.data(), bytes.size())) {
        if (!UnpackStateCopy(bytes.data(), bytes.size(), &other)) other.clear();
        return other;
    }
    void* block = GlobalAlloc(0, bytes.size());
    if (block == nullptr) return other;
    std::memcpy(block, bytes.data(), bytes.size());
    other = TakeBlock(PackStateCopy(block));
    if (!IsPackedStateCopy(other.data(), other.size())) other.clear();
    return other;
}

struct SLoaded {
    std::unique_ptr<CTwainBase> engine;
    bool loaded = false;
};

SLoaded Load(int direction, Bytes bytes) {
    SLoaded result;
    result.engine = std::make_unique<CTwainBase>();
    result.engine->m_pBroker->Init(result.engine.get(), nullptr, nullptr);
    int const logSwitch = g_enumLogLevel;
    auto const size = static_cast<unsigned>(bytes.size());
    result.loaded = direction == 0 ? result.engine->LoadTwainBaseforServer(bytes.data(), size)
                                   : result.engine->LoadTwainBaseforClient(bytes.data(), size);
    // The block may have turned the log on.
    g_enumLogLevel = logSwitch;
    return result;
}

} // namespace

int kvfuzz::FuzzStateCopy(const uint8_t* data, size_t size) {
    if (size < 8 || size > 0xFFFFFFFFu) return 0;
    Bytes bytes(data, data + size);
    uint64_t const total = size;
    if (!IsPackedStateCopy(data, size)) std::memcpy(bytes.data(), &total, sizeof total);
    Bytes const other = OtherForm(bytes);
    for (int direction = 0; direction < 2; ++direction) {
        SLoaded input = Load(direction, bytes);
        if (!other.empty()) {
            SLoaded twin = Load(direction, other);
            if (twin.loaded != input.loaded) __builtin_trap();
            if (input.loaded) {
                Bytes const packed = TakeBlock(direction == 0 ? input.engine->SavePackedTwainBaseforServer()
                                                              : input.engine->SavePackedTwainBaseforClient(1));
                void* plain = direction == 0 ? twin.engine->SaveTwainBaseforServer()
                                             : twin.engine->SaveTwainBaseforClient(1);
                if (packed != TakeBlock(PackStateCopy(plain))) __builtin_trap();
                continue;
            }
        }
        if (!input.loaded) continue;
        void* copy = direction == 0 ? input.engine->SaveTwainBaseforServer() : input.engine->SaveTwainBaseforClient(1);
        if (copy) GlobalFree(copy);
    }
    return 0;
}

KV_FUZZ_ENTRY(FuzzStateCopy)
