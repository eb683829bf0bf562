// What a worker image operation reports while it runs: decoded images, finished loads and
// chosen paths (the load event), progress (the status event) and its requests for the service
// side's buffer images (the input event). Each goes out on the operation's own record and waits
// for the service side's answer; none carries an error code, since the service side ends the
// worker on any code in an event record and the operation's code travels in its result block.
#include <cstdint>
#include <cstring>

#include "BrevantaService/KSLog.h"
#include "ImageEditor/Dib.h"
#include "KovraneScanning/TwainServer.h"
#include "Pub/MemoryBlocks.h"

namespace {

// Copies a text of an event record into an event payload's field, cut to its size.
void CopyText(char* field, const char* text, size_t length)
{
    std::memset(field, 0, kTaskTextMax + 1);
    if (text == nullptr) return;
    if (length > static_cast<size_t>(kTaskTextMax)) length = kTaskTextMax;
    std::memcpy(field, text, length);
}

void CopyText(char* field, const char* text)
{
    CopyText(field, text, text != nullptr ? std::strlen(text) : 0);
}

// A DIB the service side answered an image request with, checked before the engine reads it.
bool IsReadableDib(void* block)
{
    if (block == nullptr) return false;
    void* bytes = GlobalLock(block);
    bool good = bytes != nullptr && DibCheck(bytes, static_cast<int64_t>(GlobalSize(block))) == DIB_OK;
    if (bytes != nullptr) GlobalUnlock(block);
    return good;
}

// Sends one event of an image operation on its record and waits for its acknowledgement; the
// payload is freed afterwards.
void SendOperationEvent(CTwainServer& server, STask& task, EnumBrokerEvent event, void* payload, unsigned length)
{
    task.m_nStatus = TASK_STATUS_ANSWER;
    task.m_nEvent = event;
    task.m_pPayload = 0;
    task.m_nPayloadLength = payload != nullptr ? length : 0;
    server.m_pTaskManager->UpdateTask(task);
    server.SendBack(task, payload, 0);
    if (payload != nullptr) GlobalFree(payload);
}

} // namespace

void CTwainServer::OnLoadImage(void* recordPointer, void* taskPointer)
{
    auto* record = static_cast<SOperationParam*>(recordPointer);
    const auto* key = static_cast<const STask*>(taskPointer);
    STask task = m_pTaskManager->GetTask(key->m_nSequenceId, key->m_nIdentifier);
    void* dib = record->m_pData;
    record->m_pData = nullptr;
    if (task.m_nSequenceId == -1) {
        if (dib != nullptr) GlobalFree(dib);
        return;
    }
    task.m_nStatus = TASK_STATUS_ANSWER;
    task.m_nPayloadLength = 0;
    task.m_pPayload = 0;
    task.m_nEvent = BROKER_EVENT_NONE;
    m_pTaskManager->UpdateTask(task);

    const int identifier = task.m_nIdentifier;
    if (identifier == Plugin::LoadFile || identifier == Plugin::LoadImageFromBytesInProcess) {
        if (dib != nullptr) {
            task.m_nEvent = BROKER_EVENT_IMAGE;
            task.m_nFrom = record->m_nImageOrigin;
            task.m_nPayloadLength = static_cast<uint32_t>(GlobalSize(dib));
            m_pTaskManager->UpdateTask(task);
            SendBack(task, dib, 0);
            GlobalFree(dib);
            dib = nullptr;
        } else {
            FireOnPostLoad(record, task);
        }
    } else if (identifier == Plugin::ShowFileDialog) {
        FireOnGetFilePath(record, task);
    }
    if (dib != nullptr) GlobalFree(dib);

    task = m_pTaskManager->GetTask(key->m_nSequenceId, key->m_nIdentifier);
    if (task.m_nSequenceId == -1) return;
    task.m_nPayloadLength = 0;
    task.m_nEvent = BROKER_EVENT_NONE;
    m_pTaskManager->UpdateTask(task);
}

void CTwainServer::FireOnPostLoad(void* recordPointer, STask& task)
{
    const auto* record = static_cast<const SOperationParam*>(recordPointer);
    SPostLoadInfo info{};
    CopyText(info.szFolder, record->m_pszInitialFolder);
    CopyText(info.szFileName, record->m_pszFilter);
    info.nImageType = record->m_nType;
    info.nErrorCode = record->m_nErrorCode;
    CopyText(info.szErrorText, record->m_pszErrorText);
    unsigned length = 0;
    void* payload = WritePostLoadPayload(info, &length);
    SendOperationEvent(*this, task, BROKER_EVENT_POST_LOAD, payload, length);
}

void CTwainServer::FireOnGetFilePath(void* recordPointer, STask& task)
{
    const auto* record = static_cast<const SOperationParam*>(recordPointer);
    SFilePathInfo info{};
    info.bSave = static_cast<uint8_t>(record->m_bReplace);
    info.nCount = record->m_nFileCount;
    info.nIndex = record->m_nValue;
    CopyText(info.szFolder, record->m_pszInitialFolder);
    CopyText(info.szFileName, record->m_pszFilter);
    unsigned length = 0;
    void* payload = WriteFilePathPayload(info, &length);
    SendOperationEvent(*this, task, BROKER_EVENT_FILE_PATH, payload, length);
}

void CTwainServer::OnStatus(void* recordPointer, void* taskPointer)
{
    const auto* record = static_cast<const SOperationParam*>(recordPointer);
    const auto* key = static_cast<const STask*>(taskPointer);
    STask task = m_pTaskManager->GetTask(key->m_nSequenceId, key->m_nIdentifier);
    if (task.m_nSequenceId == -1) return;
    SOperateStatusInfo info{};
    info.nValue = record->m_nFlags;
    CopyText(info.szText, static_cast<const char*>(record->m_pData), record->m_nLength);
    unsigned length = 0;
    void* payload = WriteOperateStatusPayload(info, &length);
    SendOperationEvent(*this, task, BROKER_EVENT_OPERATE_STATUS, payload, length);

    task = m_pTaskManager->GetTask(key->m_nSequenceId, key->m_nIdentifier);
    if (task.m_nSequenceId == -1) return;
    task.m_nPayloadLength = 0;
    task.m_nEvent = BROKER_EVENT_NONE;
    m_pTaskManager->UpdateTask(task);
}

void CTwainServer::OnGetInputDIB(void* recordPointer, void* taskPointer)
{
    auto* record = static_cast<SOperationParam*>(recordPointer);
    const auto* key = static_cast<const STask*>(taskPointer);
    void* placeholder = record->m_pData;
    // Unanswered, the engine gets no image.
    record->m_pData = nullptr;
    STask task = m_pTaskManager->GetTask(key->m_nSequenceId, key->m_nIdentifier);
    if (task.m_nSequenceId == -1 || placeholder == nullptr || GlobalSize(placeholder) != 4) return;
    int32_t index = -1;
    std::memcpy(&index, GlobalLock(placeholder), sizeof index);
    GlobalUnlock(placeholder);

    task.m_nStatus = TASK_STATUS_ANSWER;
    task.m_nEvent = BROKER_EVENT_NONE;
    task.m_nIndex = index;
    task.m_pPayload = 0;
    task.m_nPayloadLength = 0;
    m_pTaskManager->UpdateTask(task);
    if (!SendBack(task, nullptr, 0)) return;

    // The answer's payload is the image; the record is taken back to its plain form.
    void* dib = nullptr;
    {
        CAutoWriteLockT<CReaderWriterLock> hold(m_pStateLock);
        task = m_pTaskManager->GetTask(key->m_nSequenceId, key->m_nIdentifier);
        if (task.m_nSequenceId == -1) return;
        dib = TaskHandlePointer(task.m_pPayload);
        task.m_pPayload = 0;
        task.m_nPayloadLength = 0;
        task.m_nIndex = -1;
        m_pTaskManager->UpdateTask(task);
    }
    if (dib != nullptr && !IsReadableDib(dib)) {
        LogErr("CTwainServer: the image answered for index %d is no DIB; the operation gets none", index);
        GlobalFree(dib);
        dib = nullptr;
    }
    record->m_pData = dib;
}
