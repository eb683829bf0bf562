#include "KovraneScanning/WorkerSettings.h"

#include <cstdlib>
#include <string>

#include "BrevantaService/KSConfig.h"

unsigned GetWorkerWaitLimit(const char* key, unsigned defaultSeconds)
{
    std::string value = GetConfigurationfromInitFile(key, "", nullptr);
    char* end = nullptr;
    long seconds = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || end == value.c_str() || *end != '\0' || seconds <= 0 || seconds > 86400)
        seconds = static_cast<long>(defaultSeconds);
    return static_cast<unsigned>(seconds) * 1000u;
}
