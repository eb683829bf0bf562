// The debug lines of the cached images, written only while the global log switch is on.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "BrevantaService/KSLog.h"

__attribute__((format(printf, 1, 2))) inline void CacheLog(const char* format, ...)
{
    if (!g_enumLogLevel)
        return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    Log(LOG_TYPE_DEBUG, "%s", line);
}

// Block addresses in the lines' hexadecimal form.
inline unsigned long Hex(const void* block)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(block));
}
