// Starting the worker process, the current user's names and home folder, and the origin by
// which a web site is known.
#pragma once

#include <cstdint>
#include <string>

// The Windows-style out argument of the worker start. When given, it receives the child's id
// and a process descriptor of it (a pidfd, or -1 when none could be had), which reaches that
// child alone, never a later process given the same id; the caller closes it.
struct _PPROCESS_INFORMATION {
    void* hProcess;
    void* hThread;
    uint32_t dwProcessId;
    uint32_t dwThreadId;
    int nProcessDescriptor;
};

// Starts executable with the argument vector executable, "scan", socketName, "1", "1", the
// global log switch and the module path. TRUE when the fork succeeded; only the first two
// arguments are used. Finished children are reaped, so none stays a zombie.
int CreateProcessAsCurrentLogonUser(char* executable, char* socketName, char*, char*, signed char, unsigned, char*,
                                    char*, _PPROCESS_INFORMATION*, signed char, unsigned);

// The login name of the process's user into a 1,024-byte buffer; without a login session the
// password database answers. Left as it was when neither knows the user.
void GetLoginUser(char* buffer);
// The current user's short name, or "".
std::string GetCurrentUserName();
// The current user's home folder, without a trailing "/"; "" when unknown.
std::string GetHomeDirectory();
// Every "\"~/" and ",~/" with the home folder in place of the "~".
std::string DealWithMacHomeDir(const std::string& text);
// Scheme, host (in its ASCII form) and port of a page address; "" when it is none.
std::string GetFullDomain(const std::string& url);
