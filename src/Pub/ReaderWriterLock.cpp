#include "Pub/ReaderWriterLock.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace {

void InitWake(pthread_cond_t* wake) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Timed waits count on the monotonic clock, which a change of the wall clock leaves alone.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(wake, &attributes);
    pthread_condattr_destroy(&attributes);
}

}  // namespace

CReaderWriterLockNonReentrance::CReaderWriterLockNonReentrance()
    : m_nWriterHandOvers(0), m_nWriterCount(0), m_nReaderCount(0), m_nWaitingReaderCount(0) {
    InitializeCriticalSection(&m_cs);
    InitWake(&m_writerWake);
    InitWake(&m_readerWake);
}

CReaderWriterLockNonReentrance::~CReaderWriterLockNonReentrance() {
    pthread_cond_destroy(&m_readerWake);
    pthread_cond_destroy(&m_writerWake);
    DeleteCriticalSection(&m_cs);
}

void CReaderWriterLockNonReentrance::EnterCS() { EnterCriticalSection(&m_cs); }

void CReaderWriterLockNonReentrance::LeaveCS() { LeaveCriticalSection(&m_cs); }

bool CReaderWriterLockNonReentrance::_Sleep(pthread_cond_t* wake, const timespec* deadline) {
    if (deadline == nullptr) {
        pthread_cond_wait(wake, &m_cs);
        return true;
    }
    return pthread_cond_timedwait(wake, &m_cs, deadline) != ETIMEDOUT;
}

void CReaderWriterLockNonReentrance::_WriterTakes() { ++m_nWriterCount; }

void CReaderWriterLockNonReentrance::_SignalWriter() {
    ++m_nWriterHandOvers;
    pthread_cond_signal(&m_writerWake);
}

int CReaderWriterLockNonReentrance::_ReaderWait(unsigned timeout) {
    ++m_nWaitingReaderCount;
    const bool forever = timeout == INFINITE_WAIT;
    const timespec deadline = forever ? timespec{} : MonotonicDeadlineAfter(timeout);
    // A reader woken after the last writer has left that finds a new writer in the lock
    // waits again; the writer count alone decides.
    bool inTime = true;
    while (m_nWriterCount != 0 && inTime) inTime = _Sleep(&m_readerWake, forever ? nullptr : &deadline);
    int result = FALSE;
    if (m_nWriterCount == 0) {
        ++m_nReaderCount;
        result = TRUE;
    }
    --m_nWaitingReaderCount;
    return result;
}

void CReaderWriterLockNonReentrance::_ReaderRelease() {
    if (m_nReaderCount <= 0) return;
    --m_nReaderCount;
    // Any writer still counted once the readers are gone is one that waits.
    if (m_nReaderCount == 0 && m_nWriterCount > 0) _SignalWriter();
}

int CReaderWriterLockNonReentrance::_WriterWaitAndLeaveCSIfSuccess(unsigned timeout) {
    ++m_nWriterCount;
    const bool forever = timeout == INFINITE_WAIT;
    const timespec deadline = forever ? timespec{} : MonotonicDeadlineAfter(timeout);
    bool inTime = true;
    while (m_nWriterHandOvers == 0 && inTime) inTime = _Sleep(&m_writerWake, forever ? nullptr : &deadline);
    // A hand-over that came with the end of the time is taken all the same.
    if (m_nWriterHandOvers > 0) {
        --m_nWriterHandOvers;
        LeaveCS();
        return TRUE;
    }

    --m_nWriterCount;
    if (m_nWriterCount > 0) return FALSE;
    m_nWriterHandOvers = 0;
    if (m_nReaderCount == 0) {
        _WriterTakes();
        LeaveCS();
        return TRUE;
    }
    // The readers that this writer kept out proceed.
    pthread_cond_broadcast(&m_readerWake);
    return FALSE;
}

int CReaderWriterLockNonReentrance::_UpgradeToWriterLockAndLeaveCS(unsigned timeout) {
    int result = FALSE;
    if (timeout != 0) {
        --m_nReaderCount;
        if (_WriterWaitAndLeaveCSIfSuccess(timeout)) return TRUE;
        // The read level given up for the wait is taken back.
        if (m_nWriterCount > 0) {
            _ReaderWait(INFINITE_WAIT);
            if (m_nReaderCount == 1) {
                m_nReaderCount = 0;
                _WriterTakes();
                result = TRUE;
            }
        } else {
            ++m_nReaderCount;
        }
    }
    LeaveCS();
    return result;
}

void CReaderWriterLockNonReentrance::_WriterRelease(signed char downgrade) {
    if (m_nWriterCount <= 0) return;
    if (downgrade) ++m_nReaderCount;
    --m_nWriterCount;
    if (m_nWriterCount == 0) {
        // Every reader waiting at this moment proceeds.
        m_nWriterHandOvers = 0;
        if (m_nWaitingReaderCount > 0) pthread_cond_broadcast(&m_readerWake);
    } else if (!downgrade) {
        // Hand the lock to one waiting writer, before any waiting reader.
        _SignalWriter();
    }
}

int CReaderWriterLockNonReentrance::AcquireReaderLock(unsigned timeout) {
    EnterCS();
    int result = TRUE;
    if (m_nWriterCount == 0) {
        ++m_nReaderCount;
    } else if (timeout == 0) {
        result = FALSE;
    } else {
        result = _ReaderWait(timeout);
    }
    LeaveCS();
    return result;
}

void CReaderWriterLockNonReentrance::ReleaseReaderLock() {
    EnterCS();
    _ReaderRelease();
    LeaveCS();
}

int CReaderWriterLockNonReentrance::AcquireWriterLock(unsigned timeout) {
    EnterCS();
    if (m_nWriterCount == 0 && m_nReaderCount == 0) {
        _WriterTakes();
        LeaveCS();
        return TRUE;
    }
    if (timeout != 0 && _WriterWaitAndLeaveCSIfSuccess(timeout)) return TRUE;
    LeaveCS();
    return FALSE;
}

void CReaderWriterLockNonReentrance::ReleaseWriterLock() {
    EnterCS();
    _WriterRelease(FALSE);
    LeaveCS();
}

void CReaderWriterLockNonReentrance::DowngradeFromWriterLock() {
    EnterCS();
    _WriterRelease(TRUE);
    LeaveCS();
}

int CReaderWriterLockNonReentrance::UpgradeToWriterLock(unsigned timeout) {
    EnterCS();
    if (m_nReaderCount == 1) {
        m_nReaderCount = 0;
        _WriterTakes();
        LeaveCS();
        return TRUE;
    }
    return _UpgradeToWriterLockAndLeaveCS(timeout);
}

CReaderWriterLock::~CReaderWriterLock() {
    for (int i = 0; i < m_aryThreadStates.m_nSize; ++i) delete m_aryThreadStates.m_pData[i];
    m_aryThreadStates.SetSize(0);
}

CReaderWriterLock::SThreadStateInfo* CReaderWriterLock::EnterAndFindState(unsigned threadId, int* index) {
    EnterCS();
    for (int i = 0; i < m_aryThreadStates.m_nSize; ++i) {
        if (m_aryThreadStates.m_pData[i]->m_nThreadId == threadId) {
            *index = i;
            return m_aryThreadStates.m_pData[i];
        }
    }
    *index = -1;
    return nullptr;
}

bool CReaderWriterLock::AddState(unsigned threadId, unsigned depth) {
    SThreadStateInfo* state = new (std::nothrow) SThreadStateInfo{threadId, depth};
    if (state == nullptr) return false;
    if (m_aryThreadStates.Add(state) < 0) {
        delete state;
        return false;
    }
    return true;
}

void CReaderWriterLock::RemoveState(int index) {
    delete m_aryThreadStates.m_pData[index];
    m_aryThreadStates.RemoveAt(index);
}

int CReaderWriterLock::AcquireReaderLock(unsigned timeout) {
    unsigned self = GetCurrentThreadId();
    int index;
    SThreadStateInfo* state = EnterAndFindState(self, &index);
    if (state != nullptr) {
        // Nested reads pass even while writers wait, so they never deadlock; a full read
        // depth is refused rather than carried into the write levels.
        int result = (state->m_nDepth & 0xFFFF) == 0xFFFF ? FALSE : TRUE;
        if (result) ++state->m_nDepth;
        LeaveCS();
        return result;
    }
    int result = TRUE;
    if (m_nWriterCount == 0) {
        ++m_nReaderCount;
    } else if (timeout == 0) {
        result = FALSE;
    } else {
        result = _ReaderWait(timeout);
    }
    if (result && !AddState(self, 1)) {
        _ReaderRelease();
        result = FALSE;
    }
    LeaveCS();
    return result;
}

void CReaderWriterLock::ReleaseReaderLock() { ReleaseLevel(false); }

int CReaderWriterLock::AcquireWriterLock(unsigned timeout) {
    unsigned self = GetCurrentThreadId();
    int index;
    SThreadStateInfo* state = EnterAndFindState(self, &index);
    if (state != nullptr && state->m_nDepth >= WRITE_LEVEL) {
        int result = state->m_nDepth >= 0xFFFF0000u ? FALSE : TRUE;
        if (result) state->m_nDepth += WRITE_LEVEL;
        LeaveCS();
        return result;
    }
    if (state != nullptr) {
        if (m_nReaderCount == 1) {
            // The only reader becomes the writer at once; writers already waiting are served
            // after it has given the lock up entirely.
            m_nReaderCount = 0;
            _WriterTakes();
        } else if (!_UpgradeToWriterLockAndLeaveCS(timeout)) {
            return FALSE;
        } else {
            EnterCS();
        }
        state->m_nDepth += WRITE_LEVEL;
        LeaveCS();
        return TRUE;
    }
    if (m_nWriterCount == 0 && m_nReaderCount == 0) {
        _WriterTakes();
    } else if (timeout == 0) {
        LeaveCS();
        return FALSE;
    } else if (!_WriterWaitAndLeaveCSIfSuccess(timeout)) {
        LeaveCS();
        return FALSE;
    } else {
        EnterCS();
    }
    if (!AddState(self, WRITE_LEVEL)) {
        _WriterRelease(FALSE);
        LeaveCS();
        return FALSE;
    }
    LeaveCS();
    return TRUE;
}

void CReaderWriterLock::ReleaseWriterLock() { ReleaseLevel(true); }

void CReaderWriterLock::ReleaseLevel(bool write) {
    unsigned self = GetCurrentThreadId();
    int index;
    SThreadStateInfo* state = EnterAndFindState(self, &index);
    // A thread that holds no level of the kind it gives up changes nothing.
    bool holds = state != nullptr && (write ? state->m_nDepth >= WRITE_LEVEL : (state->m_nDepth & 0xFFFF) != 0);
    if (holds) {
        state->m_nDepth -= write ? WRITE_LEVEL : 1;
        unsigned depth = state->m_nDepth;
        if (depth == 0) RemoveState(index);
        if (!write) {
            if (depth == 0) _ReaderRelease();
        } else if (depth == 0) {
            _WriterRelease(FALSE);
        } else if (depth < WRITE_LEVEL) {
            // The last write level went while read levels remain.
            _WriterRelease(TRUE);
        }
    }
    LeaveCS();
}

CArrayedReaderWriterLock::CArrayedReaderWriterLock(unsigned char count)
    : m_nCount(count == 0 ? 1 : count), m_pLocks(new CReaderWriterLock[m_nCount]) {}

CArrayedReaderWriterLock::~CArrayedReaderWriterLock() {
    // Array deletion destroys the locks last to first.
    delete[] m_pLocks;
}

CReaderWriterLock* CArrayedReaderWriterLock::GetReaderWriterLock(uint64_t key) const {
    return &m_pLocks[key % m_nCount];
}
