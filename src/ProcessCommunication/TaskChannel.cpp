/*
 * Carries task records over the worker channel: an STask header, then as many payload bytes as its
 * length field gives. Nothing in the stream marks where a record begins, so once a header is in,
 * the receiver either consumes the whole payload or leaves the channel closed. The payload limit
 * is passed in by the caller of the receive. The last two functions prepare what a task refers to:
 * a payload block and an event.
 */
#include "ProcessCommunication/TaskChannel.h"

#include <sys/uio.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "ProcessCommunication/PipeCommunication.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/PlatformLayer.h"

namespace {

constexpr unsigned kEveryAttempt = 0x7fffffff;
constexpr uint64_t kDefaultLimitMB = 2048;

// Reads and discards count bytes, so that the next record is read from its start.
bool DropBytes(CPipeCommunication* channel, uint32_t count)
{
    // 150000 bytes go in three reads: 65536, 65536 and 18928. A successful read fills the whole
    // part, so got needs no check.
    unsigned char scratch[64 * 1024];
    while (count > 0) {
        unsigned part = count < sizeof(scratch) ? count : static_cast<unsigned>(sizeof(scratch));
        unsigned got = 0;
        if (!channel->SyncRecieve(scratch, part, &got, kEveryAttempt)) return false;
        count -= part;
    }
    return true;
}

} // namespace

uint64_t GetTaskPayloadLimit()
{
    std::string value = GetConfigurationfromInitFile("MaxTaskPayloadMB", "2048", nullptr);
    char* end = nullptr;
    unsigned long long megabytes = std::strtoull(value.c_str(), &end, 10);
    // strtoull turns "-1" into a huge number instead of failing, hence the sign test. "64abc"
    // still counts as 64.
    if (end == value.c_str() || megabytes == 0 || value[0] == '-') megabytes = kDefaultLimitMB;
    // The length field is 32 bits wide; anything above 4 GB is no bound at all.
    if (megabytes > 4096) megabytes = 4096;
    return megabytes * 1024 * 1024;
}

bool SendTaskMessage(CPipeCommunication* channel, const STask& task, const void* payload)
{
    if (channel == nullptr) return false;
    if (payload == nullptr && task.m_nPayloadLength != 0) return false;
    STask wire = TaskForWire(task);
    iovec parts[2] = {{&wire, sizeof(wire)}, {const_cast<void*>(payload), task.m_nPayloadLength}};
    unsigned long long sent = 0;
    return channel->SyncSendParts(parts, 2, &sent, kEveryAttempt);
}

// On TASK_RECEIVED the caller owns the block in m_pPayload. A spare that is used is set to null in
// the caller's variable, even when the receive then fails.
EnumTaskReceive ReceiveTaskMessage(CPipeCommunication* channel, STask* task, uint64_t payloadLimit, void** spare)
{
    if (channel == nullptr || task == nullptr) return TASK_RECEIVE_BROKEN;
    *task = MakeEmptyTask();
    STask wire;
    unsigned got = 0;
    // One attempt only: an idle channel stays open and gives TASK_RECEIVE_NOTHING.
    if (!channel->SyncRecieve(&wire, sizeof(wire), &got, 1))
        return channel->HasDescriptor() ? TASK_RECEIVE_NOTHING : TASK_RECEIVE_BROKEN;
    // Whatever the peer put in these fields, here they are tokens and an empty payload.
    wire.m_hClientEvent = wire.m_hClientEvent != 0 ? 1 : 0;
    wire.m_hWorkerEvent = wire.m_hWorkerEvent != 0 ? 1 : 0;
    wire.m_pPayload = 0;
    uint32_t length = wire.m_nPayloadLength;
    if (length == 0) {
        *task = wire;
        return TASK_RECEIVED;
    }
    if (length > payloadLimit) {
        if (g_enumLogLevel)
            Log(3, "task %d/%d: payload of %u bytes is over the bound of %llu; closing", wire.m_nIdentifier,
                wire.m_nSequenceId, length, static_cast<unsigned long long>(payloadLimit));
        // The unread payload would otherwise be taken for the next header.
        channel->Break(EMSGSIZE);
        return TASK_RECEIVE_BROKEN;
    }
    void* block = nullptr;
    if (spare != nullptr && *spare != nullptr && GlobalSize(*spare) == length)
        block = std::exchange(*spare, nullptr);
    else
        block = GlobalAlloc(0, length);
    if (block == nullptr) {
        if (g_enumLogLevel)
            Log(3, "task %d/%d: no memory for a payload of %u bytes; dropped", wire.m_nIdentifier,
                wire.m_nSequenceId, length);
        if (!DropBytes(channel, length)) {
            // Skipped when the channel is already closed, so an error recorded then is not
            // overwritten.
            if (channel->HasDescriptor()) channel->Break(ETIMEDOUT);
            return TASK_RECEIVE_BROKEN;
        }
        wire.m_nPayloadLength = 0;
        *task = wire;
        return TASK_RECEIVE_PAYLOAD_DROPPED;
    }
    // The record has begun: a payload that does not follow is a broken connection.
    if (!channel->SyncRecieve(block, length, &got, kEveryAttempt)) {
        // This may be the former spare; the caller's pointer to it is already null, so it is freed
        // once.
        GlobalFree(block);
        if (channel->HasDescriptor()) channel->Break(ETIMEDOUT);
        return TASK_RECEIVE_BROKEN;
    }
    wire.m_pPayload = TaskHandle(block);
    *task = wire;
    return TASK_RECEIVED;
}

void* MakeTouchedBlock(uint32_t length)
{
    constexpr size_t kPage = 4096;
    auto* block = static_cast<unsigned char*>(GlobalAlloc(0, length));
    if (block == nullptr) return nullptr;
    // One write per page makes the system back it with memory now: 10000 bytes are touched at 0,
    // 4096 and 8192.
    for (size_t at = 0; at < length; at += kPage) block[at] = 0;
    return block;
}

void* CreateTaskEvent(const std::function<std::string()>& makeName)
{
    // The platform layer keeps at most 31 characters of a name.
    constexpr size_t kNameLimit = 31;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Each attempt asks for a fresh name. Names that differ only after the 31st character
        // become equal, so makeName must vary the earlier part.
        std::string name = makeName();
        if (name.size() > kNameLimit) name.resize(kNameLimit);
        void* event = CreateEventUnderPassingName(1, 0, name.c_str());
        if (event != nullptr) return event;
    }
    return nullptr;
}
