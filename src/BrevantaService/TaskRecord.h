// The task record: everything that passes between a client's service side and its worker
// process is one STask, followed on the socket by its payload. Both sides keep a copy of every
// record in flight in their task list and update it as answers arrive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TWAINBase/TaskFrom.h"

enum EnumTaskStatus : int32_t {
    TASK_STATUS_REQUEST = 0,
    TASK_STATUS_ANSWER = 1,
    TASK_STATUS_ACKNOWLEDGED = 2,
    TASK_STATUS_RESULT = 3,
    TASK_STATUS_ACTIVATE = 4,
    TASK_STATUS_ERROR = 5,
    TASK_STATUS_EXIT = 7,
    TASK_STATUS_HEARTBEAT = 8,
    TASK_STATUS_FORCED_EXIT = 9,
};

enum EnumBrokerEvent : int32_t {
    BROKER_EVENT_NONE = 11,
    BROKER_EVENT_PRE_TRANSFER = 12,
    BROKER_EVENT_POST_TRANSFER = 13,
    BROKER_EVENT_PRE_ALL_TRANSFERS = 14,
    BROKER_EVENT_POST_ALL_TRANSFERS = 15,
    BROKER_EVENT_TRANSFER_CANCELLED = 16,
    BROKER_EVENT_TRANSFER_ERROR = 17,
    BROKER_EVENT_SOURCE_UI_CLOSE = 18,
    BROKER_EVENT_IMAGE = 19,
    BROKER_EVENT_POST_LOAD = 21,
    BROKER_EVENT_FILE_PATH = 22,
    BROKER_EVENT_OPERATE_STATUS = 23,
};


// Packed, host byte order, copied as bytes in memory and on the socket. The handle and payload
// fields are 8 bytes whatever the size of an address. A handle means something only to the side
// that made it; on the wire it is a token (non-zero: set), never an address, and the payload
// field is the receiver's own block (0 on the wire).
#pragma pack(push, 1)
struct STask {
    int32_t m_nIdentifier;      // Plugin::EnumIdentifier; 0 in control records
    int32_t m_nSequenceId;      // -1: no record
    int32_t m_nStatus;          // EnumTaskStatus
    uint64_t m_hClientEvent;    // the service side's completion event
    uint64_t m_hWorkerEvent;    // the worker's acknowledgement event
    uint32_t m_nPayloadLength;  // bytes that follow the record on the socket
    uint64_t m_pPayload;        // address of the receiver's copy of the payload, 0 when none
    int32_t m_nEvent;           // EnumBrokerEvent
    int32_t m_nErrorCode;       // engine error code of the sender, 0 none
    int32_t m_nIndex;           // an image index asked for, or the permission answer; -1 none
    uint8_t m_bShowUI;
    int16_t m_nInProcess;       // 1 while the worker runs the task
    int32_t m_nFrom;            // EnumTaskFrom
};
#pragma pack(pop)

static_assert(sizeof(STask) == 59);
static_assert(offsetof(STask, m_nIdentifier) == 0);
static_assert(offsetof(STask, m_nSequenceId) == 4);
static_assert(offsetof(STask, m_nStatus) == 8);
static_assert(offsetof(STask, m_hClientEvent) == 12);
static_assert(offsetof(STask, m_hWorkerEvent) == 20);
static_assert(offsetof(STask, m_nPayloadLength) == 28);
static_assert(offsetof(STask, m_pPayload) == 32);
static_assert(offsetof(STask, m_nEvent) == 40);
static_assert(offsetof(STask, m_nErrorCode) == 44);
static_assert(offsetof(STask, m_nIndex) == 48);
static_assert(offsetof(STask, m_bShowUI) == 52);
static_assert(offsetof(STask, m_nInProcess) == 53);
static_assert(offsetof(STask, m_nFrom) == 55);

// What every lookup answers when nothing matches: sequence id -1, event 11, index -1, the rest 0.
STask MakeEmptyTask();

// Handle and payload fields as pointer-sized values, for the side that owns them.
inline uint64_t TaskHandle(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
inline void* TaskHandlePointer(uint64_t field) { return reinterpret_cast<void*>(static_cast<uintptr_t>(field)); }

// The copy of a record that goes on the wire: set handles become the token 1, the payload
// field 0.
STask TaskForWire(const STask& task);

// Texts in the event payloads are read, and written, up to this many bytes.
constexpr int kTaskTextMax = 1023;

// Event 21: a file has been loaded.
struct SPostLoadInfo {
    char szFolder[kTaskTextMax + 1];
    char szFileName[kTaskTextMax + 1];
    int32_t nImageType;  // the upload/download type code of the file (0 BMP ... 6 GIF)
    int32_t nErrorCode;
    char szErrorText[kTaskTextMax + 1];
};

// Event 22: the arguments of OnGetFilePath.
struct SFilePathInfo {
    uint8_t bSave;
    int32_t nCount;
    int32_t nIndex;
    char szFolder[kTaskTextMax + 1];
    char szFileName[kTaskTextMax + 1];
};

// Event 23: the arguments of OnOperateStatus.
struct SOperateStatusInfo {
    int32_t nValue;
    char szText[kTaskTextMax + 1];
};

// Writers answer a new memory block holding the payload and its length in *length, or null when
// memory ran out. Null texts are written as empty ones.
void* WritePostLoadPayload(const SPostLoadInfo& info, unsigned* length);
void* WriteFilePathPayload(const SFilePathInfo& info, unsigned* length);
void* WriteOperateStatusPayload(const SOperateStatusInfo& info, unsigned* length);

// Readers fill *info and answer false when the bytes end before the record does (the fields
// read so far are kept, the rest cleared). Texts are cut to 1,023 bytes and terminated.
bool ReadPostLoadPayload(const void* data, unsigned length, SPostLoadInfo* info);
bool ReadFilePathPayload(const void* data, unsigned length, SFilePathInfo* info);
bool ReadOperateStatusPayload(const void* data, unsigned length, SOperateStatusInfo* info);
