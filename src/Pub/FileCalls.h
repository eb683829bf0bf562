// Windows-style file, folder, whole-file, string and library calls. A file handle is a stdio
// stream opened in binary mode; a library handle is what dlopen answers. Paths are UTF-8.
// Failures are reported by the result only (null stream, FALSE, INVALID_FILE_ATTRIBUTES, a
// short count); none of these calls logs.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "Pub/PlatformLayer.h"

constexpr unsigned GENERIC_READ = 0x80000000u;
constexpr unsigned GENERIC_WRITE = 0x40000000u;

// What CreateFile does to the file on disk.
constexpr unsigned CREATE_NEW = 1;         // fails when the file exists
constexpr unsigned CREATE_ALWAYS = 2;      // created or truncated
constexpr unsigned OPEN_EXISTING = 3;      // must exist
constexpr unsigned OPEN_ALWAYS = 4;        // created when missing, never truncated
constexpr unsigned TRUNCATE_EXISTING = 5;  // must exist; truncated

constexpr unsigned FILE_BEGIN = 0;
constexpr unsigned FILE_CURRENT = 1;
constexpr unsigned FILE_END = 2;
constexpr unsigned INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr unsigned INVALID_FILE_SIZE = 0xFFFFFFFFu;

constexpr unsigned INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr unsigned FILE_ATTRIBUTE_DIRECTORY = 0x10;

// The stream comes back at byte 0, opened "r+b" when access has GENERIC_WRITE, else "rb".
FILE* CreateFile(const char* path, unsigned access, unsigned share, void* security, unsigned disposition,
                 unsigned flags, FILE* templateFile);
// CloseHandle(FILE*) is declared with the other CloseHandle forms in PlatformLayer.h.
int ReadFile(void* file, void* buffer, unsigned count, unsigned* read, void* overlapped);
int WriteFile(void* file, const void* data, unsigned count, unsigned* written, void* overlapped);
// Offsets are 64-bit: with high given, the distance is high:offset and high receives the top
// half of the new position; the low half is answered. INVALID_SET_FILE_POINTER on failure.
unsigned SetFilePointer(void* file, int offset, int* high, unsigned origin);
// The low half of the size; high receives the top half when given. The position is kept.
unsigned GetFileSize(void* file, unsigned* high);
int DeleteFile(const char* path);
// INVALID_FILE_ATTRIBUTES when nothing is at the path, FILE_ATTRIBUTE_DIRECTORY for a folder,
// 0 for anything else and for an empty path.
unsigned GetFileAttributes(const char* path);
int SetFileAttributes(const char* path, unsigned attributes);

// TRUE only when it made the folder.
int CreateDirectory(const char* path, void* security);
// Removes a folder and everything in it. Symbolic links inside are removed, never followed;
// a path that is itself a symbolic link is not a folder and gives FALSE.
int RemoveDir(const char* path);
// Removes the folders beside path (in its parent) last changed before yesterday, except those
// whose folder lock (CFolderLock) a live process holds.
int RemoveUndeletedDir(const char* path);
// A folder goes with RemoveDir, followed by RemoveUndeletedDir on the same path; anything
// else (a symbolic link too) is unlinked. Nothing for null, "" or a missing path.
void DeleteFileOrDir(const char* path);

// Reads the whole stream from its start into a malloc'd buffer (freed with free) with a zero
// byte after the data; length is the number of bytes read. 0 on success, 1 for a null stream
// or no memory (data null, length 0).
int ReadFile(void* file, unsigned char** data, int* length);
// TRUE when the file was opened and read whole.
int ReadFileByName(const char* path, unsigned char** data, int* length);
// Copies source over target (failIfExists is ignored). FALSE for a source that cannot be
// opened or is empty, a target that cannot be written, or a target that is the source itself.
int CopyFile(const char* source, const char* target, signed char failIfExists);

// Copies at most size - 1 characters and a terminating zero; answers the length of source.
int lstrcpyn(char* target, const char* source, unsigned long size);
int lstrcpyn(unsigned char* target, const char* source, unsigned long size);
int lstrcpyn(char* target, const unsigned char* source, unsigned long size);
unsigned char* strcpy(unsigned char* target, const char* source);
std::size_t strlen(const unsigned char* text);
// Removes every trailing ch; answers the new length.
int TrimRight(char* text, char ch);
// The index of the last ch, or -1.
int ReverseFindChar(const char* text, char ch);
// The characters that formatting would produce, without the terminating zero.
int _vscprintf(const char* format, va_list arguments);
long long _atoi64(const char* text);

void* LoadLibrary(const char* path);
void* GetProcAddress(void* library, const char* name);
int FreeLibrary(void* library);
