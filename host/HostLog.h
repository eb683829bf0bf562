// The host's own log lines, on standard error (the service's journal when it runs as a user
// service). The module keeps its own log files in the work folder.
#pragma once

namespace kv::host {

enum class LogLevel { Error, Info };

void HostLog(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kv::host
