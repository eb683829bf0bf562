// Reader/writer locks that prefer writers. The inner class counts readers and writers under a
// critical section and parks waiting threads on two conditions of that section; the outer one
// keeps a depth record per holding thread, so that a thread may take the lock again, or move
// from reading to writing, without blocking itself. A lock lives in the memory of one process
// and is only ever used there, so its waits need nothing from the system beyond the mutex and
// its conditions: nothing is made or named when a thread has to wait, and a hand-over cannot
// be lost for want of a resource.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "Pub/PlatformLayer.h"
#include "ZWindow/Array.h"

class CReaderWriterLockNonReentrance {
public:
    CReaderWriterLockNonReentrance();
    ~CReaderWriterLockNonReentrance();
    CReaderWriterLockNonReentrance(const CReaderWriterLockNonReentrance&) = delete;
    CReaderWriterLockNonReentrance& operator=(const CReaderWriterLockNonReentrance&) = delete;

    // Times in milliseconds; INFINITE_WAIT never gives up, 0 only tries.
    int AcquireReaderLock(unsigned timeout);
    void ReleaseReaderLock();
    int AcquireWriterLock(unsigned timeout);
    void ReleaseWriterLock();
    void DowngradeFromWriterLock();
    int UpgradeToWriterLock(unsigned timeout);

protected:
    void EnterCS();
    void LeaveCS();
    // Each of these expects the critical section held on entry.
    int _ReaderWait(unsigned timeout);
    void _ReaderRelease();
    int _WriterWaitAndLeaveCSIfSuccess(unsigned timeout);
    int _UpgradeToWriterLockAndLeaveCS(unsigned timeout);
    void _WriterRelease(signed char downgrade);
    // Counts a writer that takes the lock without waiting.
    void _WriterTakes();
    // Hands the lock to one waiting writer.
    void _SignalWriter();
    // Sleeps on wake with the critical section given up meanwhile, until woken or, when there
    // is one, the deadline (monotonic clock); false once the deadline has passed.
    bool _Sleep(pthread_cond_t* wake, const struct timespec* deadline);

    CRITICAL_SECTION m_cs;
    // Waiting writers sleep here; each hand-over lets one of them through.
    pthread_cond_t m_writerWake;
    // Waiting readers sleep here until the last writer has left; then all of them proceed.
    pthread_cond_t m_readerWake;
    // Hand-overs to waiting writers not yet taken; a writer that starts waiting after a
    // hand-over still finds it. None is kept once no writer is counted.
    int m_nWriterHandOvers;
    // Writers holding the lock or waiting for it; any of them keeps new readers out.
    int m_nWriterCount;
    int m_nReaderCount;
    int m_nWaitingReaderCount;
};

class CReaderWriterLock : public CReaderWriterLockNonReentrance {
public:
    struct SThreadStateInfo {
        unsigned m_nThreadId;
        // Read levels in the low 16 bits, WRITE_LEVEL for each write level.
        unsigned m_nDepth;
    };
    static constexpr unsigned WRITE_LEVEL = 0x10000;

    CReaderWriterLock() = default;
    ~CReaderWriterLock();

    int AcquireReaderLock(unsigned timeout);
    void ReleaseReaderLock();
    int AcquireWriterLock(unsigned timeout);
    void ReleaseWriterLock();

protected:
    // Takes the critical section and finds the thread's record (null when it has none).
    SThreadStateInfo* EnterAndFindState(unsigned threadId, int* index);
    bool AddState(unsigned threadId, unsigned depth);
    void RemoveState(int index);
    void ReleaseLevel(bool write);

    CArray<SThreadStateInfo*, SThreadStateInfo*> m_aryThreadStates;
};

// Scope guards. The guarded block never runs without the lock: a refused acquisition (which
// an unlimited wait gives only when memory for the thread's record runs out) is retried.
template <class LOCK, bool WRITE>
class CAutoLockT {
public:
    explicit CAutoLockT(LOCK* lock) : m_pLock(lock) {
        if (m_pLock == nullptr) return;
        while (!(WRITE ? m_pLock->AcquireWriterLock(INFINITE_WAIT) : m_pLock->AcquireReaderLock(INFINITE_WAIT))) {
            Sleep(1);
        }
    }
    ~CAutoLockT() {
        if (m_pLock == nullptr) return;
        if (WRITE) {
            m_pLock->ReleaseWriterLock();
        } else {
            m_pLock->ReleaseReaderLock();
        }
    }
    CAutoLockT(const CAutoLockT&) = delete;
    CAutoLockT& operator=(const CAutoLockT&) = delete;

private:
    LOCK* m_pLock;
};

template <class LOCK>
class CAutoReadLockT : public CAutoLockT<LOCK, false> {
public:
    using CAutoLockT<LOCK, false>::CAutoLockT;
};

template <class LOCK>
class CAutoWriteLockT : public CAutoLockT<LOCK, true> {
public:
    using CAutoLockT<LOCK, true>::CAutoLockT;
};

// A fixed set of locks, one of which is picked per key.
class CArrayedReaderWriterLock {
public:
    // A count of 0 makes one lock, so that every key still finds one.
    explicit CArrayedReaderWriterLock(unsigned char count);
    ~CArrayedReaderWriterLock();
    CArrayedReaderWriterLock(const CArrayedReaderWriterLock&) = delete;
    CArrayedReaderWriterLock& operator=(const CArrayedReaderWriterLock&) = delete;

    // The lock at key modulo the count (unsigned 64-bit remainder).
    CReaderWriterLock* GetReaderWriterLock(uint64_t key) const;
    unsigned char GetCount() const { return m_nCount; }

private:
    unsigned char m_nCount;
    CReaderWriterLock* m_pLocks;
};
