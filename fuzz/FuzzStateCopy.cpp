// An engine state block as either side receives it: the service side's settings on a worker's
// engine, then the worker's state on a service-side engine. The length field is set to the
// input's size, so that cut and grown inputs get past it to the body reader; an input that
// begins with the packed form's mark is left as it is, for the unpacking to read. A block that
// loads is written out again from the engine it filled, hostile counts and all.
#include "fuzz/FuzzTargets.h"

#include "Broker/Broker.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemoryBlocks.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainStateCopyPacking.h"

#include <cstring>
#include <memory>
#include <vector>

int kvfuzz::FuzzStateCopy(const uint8_t* data, size_t size) {
    if (size < 8 || size > 0xFFFFFFFFu) return 0;
    std::vector<unsigned char> bytes(data, data + size);
    uint64_t const total = size;
    if (!IsPackedStateCopy(data, size)) std::memcpy(bytes.data(), &total, sizeof total);
    int const logSwitch = g_enumLogLevel;
    for (int direction = 0; direction < 2; ++direction) {
        auto engine = std::make_unique<CTwainBase>();
        engine->m_pBroker->Init(engine.get(), nullptr, nullptr);
        bool const loaded = direction == 0
                                ? engine->LoadTwainBaseforServer(bytes.data(), static_cast<unsigned>(size))
                                : engine->LoadTwainBaseforClient(bytes.data(), static_cast<unsigned>(size));
        // The block may have turned the log on.
        g_enumLogLevel = logSwitch;
        if (!loaded) continue;
        void* copy = direction == 0 ? engine->SaveTwainBaseforServer() : engine->SaveTwainBaseforClient(1);
        if (copy) GlobalFree(copy);
    }
    return 0;
}

KV_FUZZ_ENTRY(FuzzStateCopy)
