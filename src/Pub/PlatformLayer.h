// Windows-style synchronisation, thread, time and process calls over POSIX. Every call is a
// free function with the Windows name and argument list; arguments that mean nothing here are
// accepted and ignored. Waits answer WAIT_SIGNALLED, WAIT_TIMED_OUT or WAIT_FAILED_RESULT
// (WinTypes.h); INFINITE_WAIT waits for ever.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdio>

#include "Pub/WinTypes.h"

// The seed that makes generated event and semaphore names differ between runs of the host.
extern int g_iGlobalSeed;
void SetGlobalSeed(int seed);

// Events: a named semaphore inside a small record. Created exclusively with mode 0600; unnamed
// events get a generated name, which is removed from the system again at once (the event lives
// on in this process alone). The semaphore of a closed event with a generated name is kept,
// drained, for the next such event of this process, which then starts as asked without a new
// name being made. A manual-reset event stays signalled until ResetEvent. A wait
// sleeps until a set or its time is up; it answers WAIT_TIMED_OUT only once the whole time
// asked for has passed.
void* CreateEvent(void* security, signed char manualReset, signed char initialState, const char* name);
int SetEvent(void* event);
int ResetEvent(void* event);
int WaitForEvent(void* event, unsigned milliseconds);
void CloseEvent(void* event);
// An event for this process alone under a name of the caller's, which goes again as soon as the
// event exists: a kept semaphore serves it as it serves a generated name; otherwise the
// semaphore is created exclusively under name (cut at 31 characters) and the name is removed at
// once. Null, with the failure printed as CreateEvent prints it, when the name cannot be made.
void* CreateEventUnderPassingName(signed char manualReset, signed char initialState, const char* name);
// How many semaphores of closed events this process keeps for reuse.
std::size_t KeptEventSemaphores();

// Counting semaphores; the handle is the named semaphore itself. A generated name is removed
// at once, as an event's is.
void* CreateSemaphore(void* security, int initialCount, int maximumCount, const char* name);
int ReleaseSemaphore(void* semaphore, int count, int* previous);
// Answers 0 when it took the semaphore; a finite wait answers -1 when its time has passed.
int WaitForSemaphone(void* semaphore, unsigned milliseconds);
void CloseSemaphore(void* semaphore);

// Critical sections: plain, non-recursive mutexes.
typedef pthread_mutex_t CRITICAL_SECTION;
void InitializeCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

int InterlockedIncrement(int* value);
int InterlockedDecrement(int* value);

// Threads. A thread handle is the address of a malloc'd cell holding the thread; a cell that a
// caller passes must come from malloc and hold at least THREAD_HANDLE_CELL_SIZE bytes.
constexpr std::size_t THREAD_HANDLE_CELL_SIZE = sizeof(pthread_t);
void* CreateThread(void* security, unsigned long stackSize, void* (*routine)(void*), void* argument,
                   unsigned flags, unsigned* threadId, void* handleCell);
int WaitForThread(void* thread, unsigned milliseconds);
int TerminateThread(void* thread, int code);
void CloseThread(void* thread);
void ThreadExit();
// Unique among the live threads of the system (the kernel's thread id).
unsigned GetCurrentThreadId();

// Milliseconds since the machine started, in 1/60-second steps; wraps after 2^32 ms.
unsigned GetTickCount();
void Sleep(unsigned milliseconds);
// The point on the monotonic clock that lies the given time from now, for timed condition waits.
timespec MonotonicDeadlineAfter(unsigned milliseconds);
// The local time, milliseconds included; the day of week stays 0.
int GetSystemTime(_SYSTEMTIME* time);

unsigned GetCurrentProcessId();
int GetLastError();
// The resident size of this process in bytes; 0 when it cannot be read.
unsigned long long GetCurrentProcessVirtualMemSize();
int TerminateProcess(void* process, int code);
void* GetCurrentProcess();
void* GetModuleHandle(const char* name);
// A handle of this layer needs no closing; a stream does (FileCalls.cpp closes it).
int CloseHandle(void* handle);
int CloseHandle(FILE* stream);
int CloseHandle(std::nullptr_t);
int IsBadReadPtr(const void* address, unsigned long size);
