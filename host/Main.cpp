#include "host/ServiceMode.h"

#include <malloc.h>

#include <cstring>

int main(int argc, char** argv) {
    // Page images of a few MB come and go every page, in both modes. glibc's own thresholds
    // would hand each one to mmap or trim it back to the kernel once freed, so every page
    // paid for its memory afresh in page faults. Fixed at the top of glibc's own sliding range
    // instead: blocks up to 32 MB come from the heap, and up to 64 MB free at its top is kept.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    const char** args = const_cast<const char**>(argv);
    if (argc > 1 && std::strcmp(argv[1], "scan") == 0) return kv::host::RunWorker(argc, args);
    return kv::host::RunService(argc - 1, args + 1);
}
