// The professional OCR add-on "Scrivo". Recognition is not available on this platform; the
// reader keeps the (empty) list of recognition jobs behind its task manager.
#pragma once

#include <cstdint>

#include "Pub/AddOnBase.h"
#include "Pub/ReaderWriterLock.h"
#include "ZWindow/Array.h"

// One recognition job: its id, four progress texts and whether it was cancelled.
struct SOCRTask {
    int32_t nTaskId;
    char szProgress[4][256];
    int8_t bCancel;
};

// The job list under its lock.
class CSOCRTaskManager {
public:
    explicit CSOCRTaskManager(CArray<SOCRTask>& tasks) : m_Tasks(tasks) {}
    int GetTaskCount();

private:
    CArray<SOCRTask>& m_Tasks;
    CReaderWriterLock m_Lock;
};

class CSOCRReader : public CAddOnBase {
public:
    CSOCRReader();
    ~CSOCRReader();

    // Answers null with the add-on error "Not implemented on Mac".
    void* SOCRRecognize(const char* request, const char* option);
    CSOCRTaskManager& GetTaskManager() { return m_TaskManager; }

private:
    CArray<SOCRTask> m_aryTasks;
    CSOCRTaskManager m_TaskManager;
};
