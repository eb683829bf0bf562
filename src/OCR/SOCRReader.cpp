#include "OCR/SOCRReader.h"

#include "OCR/OCRReader.h"

int CSOCRTaskManager::GetTaskCount()
{
    CAutoReadLockT<CReaderWriterLock> guard(&m_Lock);
    return m_Tasks.GetSize();
}

CSOCRReader::CSOCRReader() : CAddOnBase(AddOn_OCR), m_TaskManager(m_aryTasks) {}

CSOCRReader::~CSOCRReader() = default;

void* CSOCRReader::SOCRRecognize(const char*, const char*)
{
    SetError("%s", COCRReader::kNotImplemented);
    return nullptr;
}
