/*
 * Makes the empty and the wire form of a task record, and turns the three event infos into payload
 * bytes and back. The bytes carry no field names or types, so each reader must take the fields in
 * the order and widths its writer used. Writers collect the bytes in a growing buffer and Finish
 * hands the block to the caller; readers work directly on the caller's bytes.
 */
#include "BrevantaService/TaskRecord.h"

#include <cstring>

#include "Pub/MemBuffer.h"

STask MakeEmptyTask()
{
    STask task;
    // A zeroed status equals TASK_STATUS_REQUEST, so an empty record is recognised by its sequence
    // id of -1, not by its status.
    std::memset(&task, 0, sizeof(task));
    task.m_nSequenceId = -1;
    task.m_nEvent = BROKER_EVENT_NONE;
    task.m_nIndex = -1;
    return task;
}

STask TaskForWire(const STask& task)
{
    STask wire = task;
    wire.m_hClientEvent = task.m_hClientEvent != 0 ? 1 : 0;
    wire.m_hWorkerEvent = task.m_hWorkerEvent != 0 ? 1 : 0;
    // The payload length stays as it is, because the receiver needs it to know how many bytes
    // follow.
    wire.m_pPayload = 0;
    return wire;
}

namespace {

// Texts longer than a reader keeps are cut here already, so the payload stays small.
bool WriteText(CMemBuffer& out, const char* text)
{
    if (text == nullptr) return out.WriteString(nullptr, 0) != 0;
    // The bounded count also stops the scan at 1,023 bytes when a field has no terminator.
    size_t length = strnlen(text, kTaskTextMax);
    return out.WriteString(text, static_cast<int>(length)) != 0;
}

// The width comes from the field's type, so changing a field's type in an info struct changes the
// payload for both sides.
template <class T>
bool WriteValue(CMemBuffer& out, T value)
{
    return out.Write(&value, sizeof(value)) == sizeof(value);
}

template <class T>
bool ReadValue(CMemBuffer& in, T* value)
{
    return in.Read(value, sizeof(*value)) == sizeof(*value);
}

// A text longer than the field keeps its first 1,023 bytes (the event still reaches the page)
// and the rest is stepped over, so the next field is read from its place. A length past the
// end of the bytes refuses the payload.
bool ReadText(CMemBuffer& in, char* field)
{
    // Set first, so a refused text still leaves a terminated, empty field.
    field[0] = '\0';
    uint32_t length = 0;
    if (in.Read(&length, sizeof(length)) != sizeof(length)) return false;
    // Counted after the length itself: in a 10-byte payload holding one text, 6 bytes are left,
    // and a stated length of 7 is refused.
    uint64_t left = in.GetLength() - in.GetPosition();
    if (length > left) return false;
    unsigned keep = length < static_cast<uint32_t>(kTaskTextMax) ? length : static_cast<unsigned>(kTaskTextMax);
    if (in.Read(field, keep) != keep) return false;
    field[keep] = '\0';
    // Moves on from the current position: a text of 1,500 bytes keeps 1,023 and steps over 477, a
    // short one steps over 0.
    in.Seek(static_cast<int64_t>(length - keep), 1);
    return true;
}

void* Finish(CMemBuffer& out, bool written, unsigned* length)
{
    if (length != nullptr) *length = 0;
    if (!written) return nullptr;
    // Taken before the detach, while the buffer still holds the block.
    unsigned size = static_cast<unsigned>(out.GetLength());
    void* block = out.DetachEx();
    if (block != nullptr && length != nullptr) *length = size;
    return block;
}

// A reader over the caller's bytes, which it neither changes nor frees.
class CPayloadReader : public CMemBuffer {
public:
    // Null data counts as 0 bytes, so the first field read fails.
    CPayloadReader(const void* data, unsigned length)
        : CMemBuffer(static_cast<unsigned char*>(const_cast<void*>(data)), data ? length : 0, 0, 0)
    {
    }
};

} // namespace

void* WritePostLoadPayload(const SPostLoadInfo& info, unsigned* length)
{
    CMemBuffer out(256);
    bool ok = WriteText(out, info.szFolder) && WriteText(out, info.szFileName) &&
              WriteValue(out, info.nImageType) && WriteValue(out, info.nErrorCode) &&
              WriteText(out, info.szErrorText);
    return Finish(out, ok, length);
}

void* WriteFilePathPayload(const SFilePathInfo& info, unsigned* length)
{
    CMemBuffer out(256);
    bool ok = WriteValue(out, info.bSave) && WriteValue(out, info.nCount) && WriteValue(out, info.nIndex) &&
              WriteText(out, info.szFolder) && WriteText(out, info.szFileName);
    return Finish(out, ok, length);
}

void* WriteOperateStatusPayload(const SOperateStatusInfo& info, unsigned* length)
{
    CMemBuffer out(256);
    bool ok = WriteValue(out, info.nValue) && WriteText(out, info.szText);
    return Finish(out, ok, length);
}

bool ReadPostLoadPayload(const void* data, unsigned length, SPostLoadInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    CPayloadReader in(data, length);
    return ReadText(in, info->szFolder) && ReadText(in, info->szFileName) && ReadValue(in, &info->nImageType) &&
           ReadValue(in, &info->nErrorCode) && ReadText(in, info->szErrorText);
}

bool ReadFilePathPayload(const void* data, unsigned length, SFilePathInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    CPayloadReader in(data, length);
    // The flag takes one byte and the values are unpadded, so nCount starts at byte 1 and the
    // first text at byte 9, unlike in the struct.
    return ReadValue(in, &info->bSave) && ReadValue(in, &info->nCount) && ReadValue(in, &info->nIndex) &&
           ReadText(in, info->szFolder) && ReadText(in, info->szFileName);
}

bool ReadOperateStatusPayload(const void* data, unsigned length, SOperateStatusInfo* info)
{
    std::memset(info, 0, sizeof(*info));
    CPayloadReader in(data, length);
    // The shortest payload accepted is 8 bytes: the value and the length of an empty text.
    return ReadValue(in, &info->nValue) && ReadText(in, info->szText);
}
