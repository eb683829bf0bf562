#include "host/ServiceMode.h"

#include <cstring>

int main(int argc, char** argv) {
    const char** args = const_cast<const char**>(argv);
    if (argc > 1 && std::strcmp(argv[1], "scan") == 0) return kv::host::RunWorker(argc, args);
    return kv::host::RunService(argc - 1, args + 1);
}
