/*
 * Loads a shared library and fills a table of function pointers from its exports. LoadModule
 * clears both outputs, opens the library and resolves names through Find, which gathers the
 * missing ones in one message. The handle is stored after the required lookups succeed; otherwise
 * the library is closed and the table reset.
 */
#include "host/ModuleLibrary.h"

#include <dlfcn.h>

namespace kv::host {

namespace {

template <class Fn>
bool Find(void* handle, const char* name, Fn& target, std::string& error) {
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        // An empty error starts the sentence and a later miss extends it: the module lacks the
        // export "DoAction", "GetPorts". LoadModule then adds the path.
        if (error.empty()) error = "the module lacks the export \"";
        else error += ", \"";
        error += name;
        error += "\"";
        return false;
    }
    target = reinterpret_cast<Fn>(symbol);
    return true;
}

}  // namespace

bool LoadModule(const std::string& path, bool allExports, ModuleLibrary& module, std::string& error) {
    error.clear();
    module = ModuleLibrary{};
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = "cannot load the module " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    bool ok = Find(handle, "StartWorkerInNewProcess", module.startWorkerInNewProcess, error);
    if (allExports) {
        // Every lookup runs, so that the message names all missing exports at once.
        ok &= Find(handle, "DoAction", module.doAction, error);
        ok &= Find(handle, "CloseWebSocket", module.closeWebSocket, error);
        ok &= Find(handle, "GetWaitTimeout", module.getWaitTimeout, error);
        ok &= Find(handle, "GetAlias", module.getAlias, error);
        ok &= Find(handle, "GetVersionDesc", module.getVersionDesc, error);
        ok &= Find(handle, "GetPorts", module.getPorts, error);
        ok &= Find(handle, "DistributeCommand", module.distributeCommand, error);
        ok &= Find(handle, "GetImage", module.getImage, error);
        ok &= Find(handle, "SetImage", module.setImage, error);
        ok &= Find(handle, "Reserved", module.reserved, error);
    }
    if (!ok) {
        error += " (" + path + ")";
        dlclose(handle);
        // Pointers found before the miss would now lead into a closed library.
        module = ModuleLibrary{};
        return false;
    }
    module.handle = handle;
    module.path = path;
    return true;
}

}  // namespace kv::host
