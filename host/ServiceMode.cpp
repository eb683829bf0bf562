#include "host/ServiceMode.h"

#include "host/Connections.h"
#include "host/HostLog.h"
#include "host/HostSettings.h"
#include "host/Server.h"

#include "platform/runloop/RunLoop.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

namespace kv::host {

namespace {

// How long the shut-down waits for the module calls already under way before it destroys
// the module's clients anyway.
constexpr auto kDrainLimit = std::chrono::seconds(10);

int StartFailure(const std::string& message) {
    std::fprintf(stderr, "kovrane-service: %s\n", message.c_str());
    return 1;
}

std::string ModuleBeside(const std::string& executable) {
    size_t slash = executable.rfind('/');
    return (slash == std::string::npos ? std::string("./") : executable.substr(0, slash + 1)) + "ArvoBrevantaCtrl.so";
}

// Stop accepting; close every WebSocket, whose executor then calls CloseWebSocket after the
// commands it already had; let those calls end; then stop and destroy the module's clients
// and end the application loop.
void ShutDown(Server& server, ServiceContext& context) {
    context.stopping.store(true);
    server.StopAccepting();
    for (auto& peer : Connections().WebSockets()) peer->Close();
    auto const deadline = std::chrono::steady_clock::now() + kDrainLimit;
    while (Connections().WebSocketCount() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!context.pool.WaitIdle(std::max(left, std::chrono::milliseconds(0))))
        HostLog(LogLevel::Error, "module calls still running after %lld s; stopping anyway",
                static_cast<long long>(kDrainLimit.count()));
    context.moduleClosed.store(true);
    context.module.doAction(kActionStopSweep, nullptr, nullptr, 0);
    context.module.doAction(kActionDestroyClients, nullptr, nullptr, 0);
    kv::runloop::AppStop();
}

}  // namespace

int RunService(int argc, const char* const* argv) {
    kv::runloop::RecordMainThread();
    ServiceOptions options;
    std::string error;
    if (!ParseServiceOptions(argc, argv, options, error))
        return StartFailure(error + "\nusage: kovrane-service [--work-folder DIR] [--port N] [--tls-port N] [--module PATH]");
    std::string const workFolder = PrepareWorkFolder(options.workFolder, error);
    if (workFolder.empty()) return StartFailure(error);
    std::string const executable = ExecutablePath();
    if (executable.empty()) return StartFailure("cannot find the executable's own path");

    ServiceContext context;
    std::string const modulePath = options.modulePath.empty() ? ModuleBeside(executable) : options.modulePath;
    if (!LoadModule(modulePath, true, context.module, error)) return StartFailure(error);
    context.settings = ReadHostSettings(workFolder);

    std::random_device random;
    int const seed = static_cast<int>(std::uniform_int_distribution<int>(1, 0x7fffffff)(random));
    // The module answers 0 when it cannot set up its work folder, log and configuration.
    if (context.module.doAction(kActionStart, executable.c_str(), modulePath.c_str(), seed) != 1)
        return StartFailure("the module did not start (" + modulePath + "); see the messages above");
    int ports[2] = {0, 0};
    context.module.getPorts(0, ports);
    char version[64] = {};
    if (context.module.getVersionDesc(nullptr) <= static_cast<int>(sizeof version)) context.module.getVersionDesc(version);
    HostLog(LogLevel::Info, "module %s (%s), work folder %s", modulePath.c_str(), version, workFolder.c_str());

    Server server(context, std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    int const port = server.OpenPlain(options.port >= 0 ? options.port : ports[0], error);
    if (port < 0) return StartFailure(error);
    int tlsPort = 0;
    if (context.settings.certificateFile.empty() || context.settings.keyFile.empty()) {
        HostLog(LogLevel::Info, "TLS port closed: \"SSLCertFile\" and \"SSLKeyFile\" are not both set in %s",
                (workFolder + "KSConfiguration.ini").c_str());
    } else {
        tlsPort = server.OpenTls(options.tlsPort >= 0 ? options.tlsPort : ports[1], context.settings.certificateFile,
                                 context.settings.keyFile, error);
        if (tlsPort < 0) {
            HostLog(LogLevel::Error, "TLS port closed: %s", error.c_str());
            tlsPort = 0;
        }
    }
    // The first line of standard output names the ports, so that a caller that asked for
    // free ones learns which.
    std::printf("ports %d %d\n", port, tlsPort);
    std::fflush(stdout);
    HostLog(LogLevel::Info, "listening on port %d (HTTP, WebSocket) and %d (HTTPS, WSS; 0: closed)", port, tlsPort);

    server.Start([&server, &context] { ShutDown(server, context); });
    kv::runloop::AppRun();
    server.Stop();
    context.pool.Stop();
    HostLog(LogLevel::Info, "stopped");
    return 0;
}

int RunWorker(int argc, const char** argv) {
    kv::runloop::RecordMainThread();
    // The command line the module starts its worker with: the executable, "scan", the channel
    // name, "1", "1", the log switch and the module path.
    if (argc < 7) {
        std::fprintf(stderr, "kovrane-service: scan needs the channel, two flags, the log switch and the module path\n");
        return 1;
    }
    ModuleLibrary module;
    std::string error;
    if (!LoadModule(argv[6], false, module, error)) return StartFailure(error);
    int const result = module.startWorkerInNewProcess(argc, argv);
    if (result != 0) {
        std::fprintf(stderr, "kovrane-service: the worker did not start (%d)\n", result);
        return 1;
    }
    kv::runloop::AppRun();
    return 0;
}

}  // namespace kv::host
