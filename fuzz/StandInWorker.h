// The worker as the command target sees it: a stand-in for the service side's bridge to the
// worker process (the engine object's worker routes), compiled into the target in place of the
// real bridge. Nothing is started and nothing waits. A file or encoding operation is answered at
// once with the next answer of the input, read back through the engine's own result reader
// exactly as a worker's record would be; without one it fails as a worker that went away. TWAIN
// operations fail the same way (closes succeed, as with no worker). Every permission question is
// answered "no answer".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvfuzz {

// One answer of the stand-in worker: the operation's code, its text and its data block.
struct SWorkerAnswer {
    int32_t code = 0;
    std::string text;
    std::vector<uint8_t> data;
};

// Queues the answer of the next operation that has none yet.
void AddWorkerAnswer(SWorkerAnswer answer);
void ClearWorkerAnswers();
// How many requests reached the stand-in since the process began.
uint64_t WorkerRequestCount();

}  // namespace kvfuzz
