// The scanning module, loaded with dlopen, and the exports the host calls.
#pragma once

#include "host/ModuleExports.h"

#include <string>

namespace kv::host {

struct ModuleLibrary {
    void* handle = nullptr;
    std::string path;

    StartWorkerInNewProcessFn startWorkerInNewProcess = nullptr;
    DoActionFn doAction = nullptr;
    CloseWebSocketFn closeWebSocket = nullptr;
    GetWaitTimeoutFn getWaitTimeout = nullptr;
    GetAliasFn getAlias = nullptr;
    GetVersionDescFn getVersionDesc = nullptr;
    GetPortsFn getPorts = nullptr;
    DistributeCommandFn distributeCommand = nullptr;
    GetImageFn getImage = nullptr;
    SetImageFn setImage = nullptr;
    ReservedFn reserved = nullptr;
};

// Loads the module at path. With allExports every one of the eleven must be there (the
// service); otherwise only the worker's entry (the "scan" mode). On failure error says what
// is missing and the result is false; the library is then not kept loaded.
bool LoadModule(const std::string& path, bool allExports, ModuleLibrary& module, std::string& error);

}  // namespace kv::host
