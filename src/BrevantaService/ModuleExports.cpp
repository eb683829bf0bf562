// The module's exports for the service process: start-up and shut-down, the fixed answers the
// host asks for, and the hand-over of every request to the client registry.
#include <cstring>
#include <string>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/VirtualTWAINClient.h"
#include "Pub/PlatformLayer.h"
#include "host/ModuleExports.h"

namespace {

constexpr const char kVersionText[] = "13, 2, 0, 1023";
constexpr const char kAlias[4] = {'b', 'r', 'v', '\0'};

enum EnumAction { ACTION_START = 0, ACTION_STOP_SWEEP = 2, ACTION_DESTROY_CLIENTS = 3 };

std::string VersionDesc()
{
    std::string digits;
    for (const char* c = kVersionText; *c; ++c) {
        if (*c != ',' && *c != ' ') digits += *c;
    }
    return "brv_" + digits;
}

}  // namespace

extern "C" int DoAction(int type, const char* exePath, const char* modulePath, int seed)
{
    switch (type) {
    case ACTION_START:
        // Without its work folder the module has nowhere for its configuration, logs and
        // cache; the host must not go on as if it had started (the reason is on stderr).
        if (!InitProgramInfo()) return 0;
        if (modulePath) SetModulePath(modulePath);
        if (exePath) SetExeFile(exePath);
        SetGlobalSeed(seed);
        return 1;
    case ACTION_STOP_SWEEP:
        VirtualTWAINClient::GetInstance()->SetStop();
        return 1;
    case ACTION_DESTROY_CLIENTS:
        VirtualTWAINClient::DeleteInstance();
        return 1;
    default:
        return 0;
    }
}

extern "C" void CloseWebSocket(int connectionId)
{
    std::string const closed = VirtualTWAINClient::GetInstance()->CloseClient(connectionId);
    LogInfo("brv_command, client is closing %s.", closed.c_str());
}

extern "C" int GetWaitTimeout(void)
{
    return VirtualTWAINClient::GetInstance()->GetWaitTimeout();
}

extern "C" int GetAlias(int* out)
{
    if (out) std::memcpy(out, kAlias, sizeof kAlias);
    return static_cast<int>(sizeof kAlias);
}

extern "C" int GetVersionDesc(char* out)
{
    std::string const text = VersionDesc();
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size() + 1);
}

extern "C" int GetPorts(char flag, int* ports)
{
    if (ports) {
        ports[0] = flag == 1 ? 18623 : 18622;
        ports[1] = flag == 1 ? 18996 : 18995;
    }
    return 2;
}

extern "C" int DistributeCommand(int connectionId, void* hostContext, int isWebSocket, const char* text,
                                 const char* httpBody, const void* data, int dataLength, int browserType,
                                 SendBackFunc sendBack, int socketId, const char* origin)
{
    VirtualTWAINClient* registry = VirtualTWAINClient::GetInstance();
    if (!isWebSocket) {
        return registry->DistributeHttpCommand(connectionId, hostContext, text, httpBody, browserType, sendBack,
                                               socketId, origin);
    }
    // The host's attachment lives only for this call; the request keeps its own copy.
    std::vector<unsigned char> copy;
    if (data && dataLength > 0) {
        auto const* bytes = static_cast<const unsigned char*>(data);
        copy.assign(bytes, bytes + dataLength);
    }
    return registry->DistributeCommand(connectionId, hostContext, text, browserType, sendBack, socketId,
                                       std::move(copy), origin);
}

extern "C" int GetImage(const char* url, void* buffer, unsigned* size)
{
    return VirtualTWAINClient::GetInstance()->GetImage(url, buffer, size);
}

extern "C" int SetImage(void)
{
    return 0;
}

extern "C" int Reserved(void)
{
    return 0;
}
