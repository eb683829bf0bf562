// Operations over a side's task list. The owner (the service side's client object or the
// worker) keeps the list and its lock and makes the manager with both; the manager owns
// neither. Records are copied in and out: nobody keeps a pointer into the list.
#pragma once

#include "BrevantaService/TaskRecord.h"
#include "Pub/ReaderWriterLock.h"
#include "ZWindow/Array.h"

class CTaskManager {
public:
    CArray<STask, STask>* m_pTasks;
    CReaderWriterLock* m_pLock;

    // False when the list could not grow.
    bool AddTask(const STask& task);
    // Overwrites the stored record with the same identifier and sequence id; false when none.
    bool UpdateTask(const STask& task);
    // Overwrites the stored record with the same key, or appends a copy; false when the list
    // could not grow.
    bool AddOrUpdateTask(const STask& task);
    // The others keep their order; nothing when absent.
    void RemoveTask(const STask& task);
    void RemoveAllTask();
    // Sets the stored record's status, and with clearEvent also its event to none.
    void ResetTask(const STask& task, EnumTaskStatus status, bool clearEvent);
    // Position of the record with the same key, -1 when absent. Takes no lock: its callers hold
    // the write lock.
    int FindTask(const STask& task);
    STask GetTask(int sequenceId, int identifier);
    // The newest in-process record with this identifier.
    STask FindFirstInProcessTask(int identifier);
    bool IsSelectSourceTask();
    // Whether a scan started by EnableSource is running.
    bool HasScanTask();
    // The record the worker handles next, or the empty record.
    STask GetTaskToDo();

    // A received record with the field of the handle this side made taken from its own copy of
    // the task (0 when it has none): what came over the wire is only a token. With
    // ownsClientEvent the client event is this side's (the service side), else the worker event.
    STask TakeOwnHandle(const STask& received, bool ownsClientEvent);
};
