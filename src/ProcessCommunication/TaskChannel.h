// Task records on the worker channel, the same for both directions: one STask followed
// directly by its payload length's worth of bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "BrevantaService/TaskRecord.h"

class CPipeCommunication;

enum EnumTaskReceive : int {
    TASK_RECEIVED = 0,
    // Nothing arrived within the wait (or the wait itself failed); the channel is still open.
    TASK_RECEIVE_NOTHING = 1,
    // The connection broke, or what came cannot be taken; the channel is closed.
    TASK_RECEIVE_BROKEN = 2,
    // The record arrived whole but its payload could not be allocated: its bytes were read and
    // dropped, so the stream is still in step. The record has no payload.
    TASK_RECEIVE_PAYLOAD_DROPPED = 3,
};

// Upper bound of one payload, from the configuration key "MaxTaskPayloadMB" of section "KS"
// (2,048 MB when missing or not a positive number).
uint64_t GetTaskPayloadLimit();

// Sends the record and payload (task.m_nPayloadLength bytes; null only for length 0) as one
// message. The caller holds its side's send lock, so messages never interleave. Handles go out
// as tokens and the payload field as 0.
bool SendTaskMessage(CPipeCommunication* channel, const STask& task, const void* payload);

// Reads one message. On TASK_RECEIVED the payload field holds a new memory block of the
// payload length that the caller frees (0 for length 0); handle fields hold the wire's tokens,
// which the receiver replaces with its own handles (CTaskManager::TakeOwnHandle). A length
// above payloadLimit closes the connection before anything is allocated. With a spare block
// (see MakeTouchedBlock) of exactly the payload's length, the payload is read into it and
// *spare becomes null; a spare of any other length stays the caller's.
EnumTaskReceive ReceiveTaskMessage(CPipeCommunication* channel, STask* task, uint64_t payloadLimit,
                                   void** spare = nullptr);

// A memory block of length bytes with every page of it already touched: reading a large payload
// into fresh memory costs a page fault per page, about 0.4 ms for a scanned page's 1 MB on a
// virtual machine, which a reader can pay ahead while it has nothing to read. Null without memory.
void* MakeTouchedBlock(uint32_t length);

// The completion event of a record, a manual-reset event used only through its handle in this
// process. makeName gives its name, and is asked again (up to four times) when a name cannot be
// made, as when a killed process of the same id left it behind. The name goes as soon as the
// event exists, so a process killed while it waits leaves nothing in the system's semaphore
// folder; the semaphore of a closed event is kept for a later one, which then needs no new
// name (makeName is still asked once). Null when no event could be made.
void* CreateTaskEvent(const std::function<std::string()>& makeName);
