#include "Pub/FileCalls.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "Pub/FolderLock.h"

namespace {

FILE* Stream(void* file) { return static_cast<FILE*>(file); }

constexpr std::size_t kReadChunk = 1u << 20;

std::string WithoutTrailingSlashes(const char* path) {
    std::string text(path);
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Removes the folder `name` in the folder parentFd with everything in it. Every step works
// relative to an open folder and never follows a symbolic link, so neither a link inside the
// tree nor an entry swapped for a link while we work can lead the removal outside it.
bool RemoveTreeAt(int parentFd, const char* name) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        close(fd);
        return false;
    }
    bool emptied = true;
    while (dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat info {};
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = false;
            break;
        }
        bool removed = S_ISDIR(info.st_mode) ? RemoveTreeAt(fd, entry->d_name) : unlinkat(fd, entry->d_name, 0) == 0;
        if (!removed) {
            emptied = false;
            break;
        }
    }
    closedir(folder);
    return emptied && unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

// A folder is stale when it was last changed two or more calendar days before today. A folder
// from yesterday stays also across the turn of a month or a year.
bool IsStale(const tm& changed, const _SYSTEMTIME& today) {
    using namespace std::chrono;
    auto day = [](int y, unsigned m, unsigned d) { return sys_days(year_month_day(year(y), month(m), std::chrono::day(d))); };
    auto then = day(changed.tm_year + 1900, static_cast<unsigned>(changed.tm_mon + 1), static_cast<unsigned>(changed.tm_mday));
    auto now = day(today.wYear, today.wMonth, today.wDay);
    return (now - then).count() > 1;
}

}  // namespace

// ---- streams ----

FILE* CreateFile(const char* path, unsigned access, unsigned /*share*/, void* /*security*/, unsigned disposition,
                 unsigned /*flags*/, FILE* /*templateFile*/) {
    if (path == nullptr) {
        return nullptr;
    }
    const bool write = (access & GENERIC_WRITE) != 0;
    if (disposition == TRUNCATE_EXISTING) {
        // Truncates only a file that is there: a missing one stays missing, and errno says so.
        int fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            return nullptr;
        }
        close(fd);
        return std::fopen(path, write ? "r+b" : "rb");
    }
    // The first open settles what happens on disk; the stream handed out is a second open.
    std::string mode = disposition == OPEN_EXISTING ? "r" : disposition == OPEN_ALWAYS ? "a" : "w";
    if (write) {
        mode += '+';
    }
    mode += 'b';
    if (disposition == CREATE_NEW) {
        mode += 'x';  // an existing file makes the open fail instead of being truncated
    }
    FILE* first = std::fopen(path, mode.c_str());
    if (first == nullptr) {
        return nullptr;
    }
    std::fclose(first);
    return std::fopen(path, write ? "r+b" : "rb");
}

int CloseHandle(FILE* stream) {
    if (stream == nullptr) {
        return TRUE;
    }
    return std::fclose(stream) == 0 ? TRUE : FALSE;
}

int ReadFile(void* file, void* buffer, unsigned count, unsigned* read, void* /*overlapped*/) {
    if (read != nullptr) {
        *read = 0;
    }
    if (file == nullptr || (buffer == nullptr && count > 0)) {
        return FALSE;
    }
    std::clearerr(Stream(file));
    std::size_t got = count == 0 ? 0 : std::fread(buffer, 1, count, Stream(file));
    if (read != nullptr) {
        *read = static_cast<unsigned>(got);
    }
    return std::ferror(Stream(file)) ? FALSE : TRUE;
}

int WriteFile(void* file, const void* data, unsigned count, unsigned* written, void* /*overlapped*/) {
    if (written != nullptr) {
        *written = 0;
    }
    if (file == nullptr || (data == nullptr && count > 0)) {
        return FALSE;
    }
    std::size_t put = count == 0 ? 0 : std::fwrite(data, 1, count, Stream(file));
    if (written != nullptr) {
        *written = static_cast<unsigned>(put);
    }
    return put == count ? TRUE : FALSE;
}

unsigned SetFilePointer(void* file, int offset, int* high, unsigned origin) {
    if (file == nullptr || origin > FILE_END) {
        return INVALID_SET_FILE_POINTER;
    }
    std::int64_t distance = offset;
    if (high != nullptr) {
        distance = static_cast<std::int64_t>(*high) * 4294967296LL + static_cast<std::uint32_t>(offset);
    }
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (fseeko(Stream(file), static_cast<off_t>(distance), kWhence[origin]) != 0) {
        return INVALID_SET_FILE_POINTER;
    }
    off_t position = ftello(Stream(file));
    if (position < 0) {
        return INVALID_SET_FILE_POINTER;
    }
    if (high != nullptr) {
        *high = static_cast<int>(static_cast<std::int64_t>(position) >> 32);
    }
    return static_cast<unsigned>(static_cast<std::uint64_t>(position) & 0xFFFFFFFFu);
}

unsigned GetFileSize(void* file, unsigned* high) {
    if (file == nullptr) {
        return INVALID_FILE_SIZE;
    }
    off_t here = ftello(Stream(file));
    if (here < 0 || fseeko(Stream(file), 0, SEEK_END) != 0) {
        return INVALID_FILE_SIZE;
    }
    off_t size = ftello(Stream(file));
    fseeko(Stream(file), here, SEEK_SET);
    if (size < 0) {
        return INVALID_FILE_SIZE;
    }
    if (high != nullptr) {
        *high = static_cast<unsigned>(static_cast<std::uint64_t>(size) >> 32);
    }
    return static_cast<unsigned>(static_cast<std::uint64_t>(size) & 0xFFFFFFFFu);
}

int DeleteFile(const char* path) { return path != nullptr && unlink(path) == 0 ? TRUE : FALSE; }

unsigned GetFileAttributes(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    struct stat info {};
    if (stat(path, &info) == 0) {
        return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    }
    // A link whose target is gone still stands at the path.
    return lstat(path, &info) == 0 ? 0 : INVALID_FILE_ATTRIBUTES;
}

int SetFileAttributes(const char* /*path*/, unsigned /*attributes*/) { return TRUE; }

// ---- folders ----

int CreateDirectory(const char* path, void* /*security*/) {
    return path != nullptr && mkdir(path, 0777) == 0 ? TRUE : FALSE;
}

int RemoveDir(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return FALSE;
    }
    // "link/" would resolve the link: drop the slashes so that a link is never entered.
    return RemoveTreeAt(AT_FDCWD, WithoutTrailingSlashes(path).c_str()) ? TRUE : FALSE;
}

int RemoveUndeletedDir(const char* path) {
    if (path == nullptr) {
        return FALSE;
    }
    std::string parent = WithoutTrailingSlashes(path);
    std::size_t cut = parent.rfind('/');
    if (cut == std::string::npos) {
        return FALSE;
    }
    parent.resize(cut);
    _SYSTEMTIME today{};
    GetSystemTime(&today);
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = fd < 0 ? nullptr : fdopendir(fd);
    if (folder == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return TRUE;
    }
    while (dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat info {};
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_mtime == 0) {
            continue;
        }
        tm changed{};
        localtime_r(&info.st_mtime, &changed);
        if (!IsStale(changed, today)) {
            continue;
        }
        // A folder that a live process still holds is in use however old it looks (a client
        // connected for days); the clean-up holds the lock itself while it removes, so that
        // nobody takes the folder half-way through.
        int lock = TryLockFolderAt(fd, entry->d_name);
        if (lock < 0) {
            continue;
        }
        RemoveTreeAt(fd, entry->d_name);
        close(lock);
    }
    closedir(folder);
    return TRUE;
}

void DeleteFileOrDir(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    // Without its trailing slashes a link to a folder is seen as the link it is.
    std::string plain = WithoutTrailingSlashes(path);
    struct stat info {};
    if (lstat(plain.c_str(), &info) != 0) {
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        RemoveDir(plain.c_str());
        RemoveUndeletedDir(plain.c_str());
    } else {
        unlink(plain.c_str());
    }
}

// ---- whole files ----

int ReadFile(void* file, unsigned char** data, int* length) {
    if (data != nullptr) {
        *data = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    if (file == nullptr || data == nullptr || length == nullptr) {
        return 1;
    }
    FILE* stream = Stream(file);
    // The length is an int: nothing beyond INT_MAX bytes can be answered.
    constexpr std::size_t kMaxLength = static_cast<std::size_t>(INT_MAX) - 1;
    std::size_t capacity = 64 * 1024;
    struct stat info {};
    if (fstat(fileno(stream), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            return 1;
        }
        if (S_ISREG(info.st_mode) && fseeko(stream, 0, SEEK_SET) == 0) {
            if (static_cast<std::uint64_t>(info.st_size) > kMaxLength) {
                return 1;
            }
            capacity = static_cast<std::size_t>(info.st_size);
        }
    }
    auto* buffer = static_cast<unsigned char*>(std::malloc(capacity + 1));
    if (buffer == nullptr) {
        return 1;
    }
    // The size found up front is only a first guess: a file that grows, shrinks or cannot tell
    // its size is read to its end, and only what was read is answered.
    std::size_t got = 0;
    for (;;) {
        if (got == capacity) {
            int next = std::fgetc(stream);
            if (next == EOF) {
                break;
            }
            std::size_t larger = capacity < kMaxLength / 2 ? capacity * 2 + 1 : kMaxLength;
            auto* grown = larger > capacity ? static_cast<unsigned char*>(std::realloc(buffer, larger + 1)) : nullptr;
            if (grown == nullptr) {
                std::free(buffer);
                return 1;
            }
            buffer = grown;
            capacity = larger;
            buffer[got++] = static_cast<unsigned char>(next);
            continue;
        }
        std::size_t chunk = capacity - got < kReadChunk ? capacity - got : kReadChunk;
        std::size_t read = std::fread(buffer + got, 1, chunk, stream);
        got += read;
        if (read < chunk) {
            break;
        }
    }
    buffer[got] = 0;
    *data = buffer;
    *length = static_cast<int>(got);
    return 0;
}

int ReadFileByName(const char* path, unsigned char** data, int* length) {
    if (data != nullptr) {
        *data = nullptr;
    }
    if (length != nullptr) {
        *length = 0;
    }
    FILE* stream = path == nullptr ? nullptr : std::fopen(path, "rb");
    if (stream == nullptr) {
        return FALSE;
    }
    int result = ReadFile(stream, data, length);
    std::fclose(stream);
    return result == 0 ? TRUE : FALSE;
}

int CopyFile(const char* source, const char* target, signed char /*failIfExists*/) {
    if (source == nullptr || target == nullptr) {
        return FALSE;
    }
    FILE* in = std::fopen(source, "rb");
    if (in == nullptr) {
        return FALSE;
    }
    struct stat from {};
    struct stat to {};
    // Opening the target would truncate the source itself.
    if (fstat(fileno(in), &from) != 0 || S_ISDIR(from.st_mode) ||
        (stat(target, &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino)) {
        std::fclose(in);
        return FALSE;
    }
    static_assert(kReadChunk > 0);
    auto* chunk = static_cast<unsigned char*>(std::malloc(kReadChunk));
    std::size_t read = chunk == nullptr ? 0 : std::fread(chunk, 1, kReadChunk, in);
    FILE* out = read == 0 ? nullptr : std::fopen(target, "wb");
    if (out == nullptr) {
        std::free(chunk);
        std::fclose(in);
        return FALSE;
    }
    bool complete = true;
    while (read > 0) {
        if (std::fwrite(chunk, 1, read, out) != read) {
            complete = false;
            break;
        }
        read = std::fread(chunk, 1, kReadChunk, in);
    }
    complete = complete && !std::ferror(in);
    complete = std::fclose(out) == 0 && complete;
    std::fclose(in);
    std::free(chunk);
    if (!complete) {
        // A partial copy must not pass for the file.
        unlink(target);
        return FALSE;
    }
    return TRUE;
}

// ---- strings ----

namespace {
int CopyBounded(char* target, const char* source, unsigned long size) {
    if (source == nullptr) {
        source = "";
    }
    std::size_t length = std::strlen(source);
    if (target != nullptr && size > 0) {
        std::size_t copied = length < size - 1 ? length : size - 1;
        std::memmove(target, source, copied);
        target[copied] = '\0';
    }
    return static_cast<int>(length);
}
}  // namespace

int lstrcpyn(char* target, const char* source, unsigned long size) { return CopyBounded(target, source, size); }

int lstrcpyn(unsigned char* target, const char* source, unsigned long size) {
    return CopyBounded(reinterpret_cast<char*>(target), source, size);
}

int lstrcpyn(char* target, const unsigned char* source, unsigned long size) {
    return CopyBounded(target, reinterpret_cast<const char*>(source), size);
}

unsigned char* strcpy(unsigned char* target, const char* source) {
    std::strcpy(reinterpret_cast<char*>(target), source);
    return target;
}

std::size_t strlen(const unsigned char* text) { return std::strlen(reinterpret_cast<const char*>(text)); }

int TrimRight(char* text, char ch) {
    if (text == nullptr) {
        return 0;
    }
    std::size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ch) {
        text[--length] = '\0';
    }
    return static_cast<int>(length);
}

int ReverseFindChar(const char* text, char ch) {
    if (text == nullptr) {
        return -1;
    }
    const char* last = std::strrchr(text, ch);
    // strrchr also finds the terminating zero, which is not a character of the text.
    return last == nullptr || ch == '\0' ? -1 : static_cast<int>(last - text);
}

int _vscprintf(const char* format, va_list arguments) {
    if (format == nullptr) {
        return -1;
    }
    va_list copy;
    va_copy(copy, arguments);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    return length;
}

long long _atoi64(const char* text) { return text == nullptr ? 0 : std::strtoll(text, nullptr, 10); }

// ---- libraries ----

void* LoadLibrary(const char* path) {
    // dlopen(nullptr) would answer the program itself.
    return path == nullptr ? nullptr : dlopen(path, RTLD_NOW);
}

void* GetProcAddress(void* library, const char* name) {
    return library == nullptr || name == nullptr ? nullptr : dlsym(library, name);
}

int FreeLibrary(void* library) {
    if (library != nullptr) {
        dlclose(library);
    }
    return TRUE;
}
