// The two ways the executable runs: the service (WebSocket and HTTP for the module) and, with
// "scan" as its first argument, a worker process of the module.
#pragma once

namespace kv::host {

int RunService(int argc, const char* const* argv);
int RunWorker(int argc, const char** argv);

}  // namespace kv::host
