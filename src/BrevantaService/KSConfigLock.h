// The lock that serialises the configuration file and the log files within a process:
// shared for configuration reads, exclusive for configuration writes and for every log line.
// It is re-entrant, so a failed configuration write may log while holding it.
#pragma once

#include "Pub/ReaderWriterLock.h"

namespace ksconfig {

// Made on first use, so that a log line written while other files are still being
// initialised finds it ready.
CReaderWriterLock& WriteLogLock();

// How many forks lie between the first process and the calling one. A descriptor kept open
// for the log belongs to the process that opened it; a forked child, which shares it, opens
// its own. Cheaper to ask on every line than the process id.
unsigned ForkGeneration();

}  // namespace ksconfig
