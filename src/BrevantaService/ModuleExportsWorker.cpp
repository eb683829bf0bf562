// The module's export for a process that the host started as a worker.
#include <cstdio>

#include "BrevantaService/KSConfig.h"
#include "KovraneScanning/TwainServer.h"
#include "host/ModuleExports.h"

extern "C" int StartWorkerInNewProcess(int argc, const char** argv)
{
    SetIfScanningProcess(true);
    // A service that went while the host loaded this module has left the worker nobody to
    // serve; its work folder may be gone too, and must not be made again.
    if (WorkerServiceIsGone(argc, argv)) {
        std::fprintf(stderr, "kovrane worker: the service that started it is gone\n");
        return 1;
    }
    // A worker without its work folder has nowhere for its log and settings; the reason is on
    // standard error already.
    if (!InitProgramInfo()) return 1;
    return StartKovraneScanning(argc, argv);
}
