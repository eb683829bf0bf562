// The reference of the worker-start benchmark: a process that loads the module as the host's
// worker mode does, connects to the socket named on its command line, writes one byte and ends.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    void* module = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr || dlsym(module, "StartWorkerInNewProcess") == nullptr) {
        std::fprintf(stderr, "bare start: %s\n", dlerror());
        return 1;
    }
    int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
    if (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    char byte = 1;
    bool written = write(descriptor, &byte, 1) == 1;
    close(descriptor);
    return written ? 0 : 1;
}
