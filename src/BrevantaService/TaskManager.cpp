/*
 * Finds, changes and schedules the records of the owner's task array, taking the shared lock for
 * reading in lookups and for writing in edits. A record is known by its identifier and sequence id
 * together, and the array's order is the order of arrival, which the scheduling in GetTaskToDo
 * relies on. Lookups hand out copies, so a caller changes its copy and stores it back through
 * UpdateTask or AddOrUpdateTask.
 */
#include "BrevantaService/TaskManager.h"

#include "MultiImageTWAIN/OperationNames.h"

namespace {

using ReadLock = CAutoReadLockT<CReaderWriterLock>;
using WriteLock = CAutoWriteLockT<CReaderWriterLock>;

bool SameKey(const STask& a, const STask& b)
{
    return a.m_nIdentifier == b.m_nIdentifier && a.m_nSequenceId == b.m_nSequenceId;
}

bool IsImageTask(const STask& task)
{
    return IsImageOpration(static_cast<Plugin::EnumIdentifier>(task.m_nIdentifier));
}

} // namespace

bool CTaskManager::AddTask(const STask& task)
{
    WriteLock lock(m_pLock);
    return m_pTasks->Add(task) >= 0;
}

bool CTaskManager::UpdateTask(const STask& task)
{
    WriteLock lock(m_pLock);
    int at = FindTask(task);
    if (at < 0) return false;
    (*m_pTasks)[at] = task;
    return true;
}

bool CTaskManager::AddOrUpdateTask(const STask& task)
{
    WriteLock lock(m_pLock);
    int at = FindTask(task);
    if (at >= 0) {
        (*m_pTasks)[at] = task;
        return true;
    }
    return m_pTasks->Add(task) >= 0;
}

void CTaskManager::RemoveTask(const STask& task)
{
    WriteLock lock(m_pLock);
    int at = FindTask(task);
    // Only the record goes: the payload block and the events it names are not freed here, so the
    // caller must have taken or released them first.
    if (at >= 0) m_pTasks->RemoveAt(at);
}

void CTaskManager::RemoveAllTask()
{
    WriteLock lock(m_pLock);
    m_pTasks->SetSize(0);
}

void CTaskManager::ResetTask(const STask& task, EnumTaskStatus status, bool clearEvent)
{
    WriteLock lock(m_pLock);
    int at = FindTask(task);
    if (at < 0) return;
    STask& stored = (*m_pTasks)[at];
    stored.m_nStatus = status;
    if (clearEvent) stored.m_nEvent = BROKER_EVENT_NONE;
}

int CTaskManager::FindTask(const STask& task)
{
    for (int i = 0; i < m_pTasks->GetSize(); ++i) {
        if (SameKey((*m_pTasks)[i], task)) return i;
    }
    return -1;
}

STask CTaskManager::GetTask(int sequenceId, int identifier)
{
    ReadLock lock(m_pLock);
    for (int i = 0; i < m_pTasks->GetSize(); ++i) {
        const STask& stored = (*m_pTasks)[i];
        if (stored.m_nSequenceId == sequenceId && stored.m_nIdentifier == identifier) return stored;
    }
    return MakeEmptyTask();
}

STask CTaskManager::FindFirstInProcessTask(int identifier)
{
    ReadLock lock(m_pLock);
    // Records are appended at the end, so walking backwards meets the newest one first.
    for (int i = m_pTasks->GetSize() - 1; i >= 0; --i) {
        const STask& stored = (*m_pTasks)[i];
        if (stored.m_nIdentifier == identifier && stored.m_nInProcess == 1) return stored;
    }
    return MakeEmptyTask();
}

bool CTaskManager::IsSelectSourceTask()
{
    ReadLock lock(m_pLock);
    for (int i = 0; i < m_pTasks->GetSize(); ++i) {
        if ((*m_pTasks)[i].m_nIdentifier == Plugin::SelectSource) return true;
    }
    return false;
}

bool CTaskManager::HasScanTask()
{
    // The lookup takes the read lock itself, so none is held here.
    STask found = FindFirstInProcessTask(Plugin::EnableSource);
    return found.m_nIdentifier == Plugin::AcquireImage || found.m_nIdentifier == Plugin::EnableSource;
}

// Walks the list from the oldest record. With a running scan, a waiting TWAIN request and a
// waiting image save, the scan sets the flag, the request is passed over and the save is returned.
STask CTaskManager::GetTaskToDo()
{
    ReadLock lock(m_pLock);
    // Once a running TWAIN operation (usually a scan) has been passed, further TWAIN requests
    // wait for it; image and file work and answers still go ahead.
    bool behindTwainOperation = false;
    for (int i = 0; i < m_pTasks->GetSize(); ++i) {
        const STask& task = (*m_pTasks)[i];
        // Tested before the in-process rules, so these two get through even behind a running scan;
        // a startable record earlier in the list still goes first.
        if (task.m_nStatus == TASK_STATUS_ACTIVATE || task.m_nStatus == TASK_STATUS_EXIT) return task;
        bool inProcess = task.m_nInProcess == 1;
        bool acknowledged = task.m_nStatus == TASK_STATUS_ACKNOWLEDGED;
        if (!behindTwainOperation) {
            if (!inProcess || acknowledged) return task;
            // Running image work does not set the flag, so a TWAIN request behind it may still
            // start.
            if (!IsImageTask(task)) behindTwainOperation = true;
            continue;
        }
        if (acknowledged) return task;
        if (!inProcess && IsImageTask(task)) return task;
    }
    return MakeEmptyTask();
}

STask CTaskManager::TakeOwnHandle(const STask& received, bool ownsClientEvent)
{
    STask result = received;
    uint64_t own = 0;
    {
        ReadLock lock(m_pLock);
        for (int i = 0; i < m_pTasks->GetSize(); ++i) {
            const STask& stored = (*m_pTasks)[i];
            if (SameKey(stored, received)) {
                // The received field holds just the token 1, which would be a bad address if used
                // as a handle.
                own = ownsClientEvent ? stored.m_hClientEvent : stored.m_hWorkerEvent;
                break;
            }
        }
    }
    if (ownsClientEvent) {
        result.m_hClientEvent = own;
    } else {
        result.m_hWorkerEvent = own;
    }
    return result;
}
