// Linked into every test program. A service object that was not pointed at kovrane-service
// starts its worker from the running executable with "scan" as the first argument; for a test
// program that would run every test again, each starting more workers, without end. Such a
// start ends here at once, before any test runs, and says why on standard error; the test that
// wanted the worker then fails on its own (no worker answers).

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

struct RefuseWorkerStart {
    RefuseWorkerStart() {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = line.find('\0');
        if (end == std::string::npos) return;
        if (std::strcmp(line.c_str() + end + 1, "scan") != 0) return;
        std::fprintf(stderr,
                     "%s was started as a scanning worker: the test did not point the service at "
                     "kovrane-service (SetExeFile).\n",
                     line.c_str());
        _exit(97);
    }
};

const RefuseWorkerStart g_refuse;

}  // namespace
