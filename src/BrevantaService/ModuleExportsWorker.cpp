// The module's export for a process that the host started as a worker.
#include "BrevantaService/KSConfig.h"
#include "KovraneScanning/TwainServer.h"
#include "host/ModuleExports.h"

extern "C" int StartWorkerInNewProcess(int argc, const char** argv)
{
    SetIfScanningProcess(true);
    // A worker without its work folder has nowhere for its log and settings; the reason is on
    // standard error already.
    if (!InitProgramInfo()) return 1;
    return StartKovraneScanning(argc, argv);
}
