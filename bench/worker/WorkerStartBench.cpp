// From the start of a worker to its first answer: posix_spawn of the host in "scan" mode with
// the module, connecting to the worker's socket, one request (answered at once: it carries no
// state copy) and its answer; then a forced exit and the reaping. Beside it, in the same run,
// a bare posix_spawn of a program that only dlopens the module and writes one byte to a socket
// of ours. The ratio ours / bare of the fastest repetitions is printed at the end.
#include <benchmark/benchmark.h>

#include "common/RatioReporter.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/TaskRecord.h"
#include "ProcessCommunication/PipeFolder.h"

extern char** environ;

namespace {

pid_t Spawn(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

bool ReadWhole(int descriptor, void* buffer, size_t length)
{
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        pollfd p{descriptor, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        ssize_t got = read(descriptor, at, length);
        if (got <= 0) return false;
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

int g_counter = 0;

void Ours(benchmark::State& state)
{
    const std::string folder = GetPipeFolder();
    for (auto _ : state) {
        const std::string channel = "kovranescan_bench_" + std::to_string(getpid()) + "_" + std::to_string(++g_counter);
        const std::string path = folder + "/" + channel;
        pid_t pid = Spawn({KV_HOST_EXE, "scan", channel, "1", "1", "0", KV_MODULE_SO});
        if (pid < 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = AddressOf(path);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        STask request = MakeEmptyTask();
        request.m_nIdentifier = 266;
        request.m_nSequenceId = 1;
        STask answer;
        bool ok = write(descriptor, &request, sizeof request) == static_cast<ssize_t>(sizeof request) &&
                  ReadWhole(descriptor, &answer, sizeof answer) && answer.m_nSequenceId == 1;
        STask exit = MakeEmptyTask();
        exit.m_nStatus = TASK_STATUS_FORCED_EXIT;
        exit.m_nSequenceId = 2;
        if (write(descriptor, &exit, sizeof exit) != static_cast<ssize_t>(sizeof exit)) kill(pid, SIGKILL);
        close(descriptor);
        waitpid(pid, nullptr, 0);
        if (!ok) {
            state.SkipWithError("no answer from the worker");
            break;
        }
    }
}

void Bare(benchmark::State& state)
{
    const std::string path = GetPipeFolder() + "/bench-bare-" + std::to_string(getpid());
    unlink(path.c_str());
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = AddressOf(path);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
        state.SkipWithError("no listener");
        close(listener);
        return;
    }
    for (auto _ : state) {
        pid_t pid = Spawn({KV_BARE_START_EXE, path, KV_MODULE_SO});
        if (pid < 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        pollfd p{listener, POLLIN, 0};
        bool ok = poll(&p, 1, 10000) == 1;
        char byte = 0;
        if (ok) {
            int connection = accept(listener, nullptr, nullptr);
            ok = connection >= 0 && ReadWhole(connection, &byte, 1);
            if (connection >= 0) close(connection);
        }
        waitpid(pid, nullptr, 0);
        if (!ok) {
            state.SkipWithError("no byte from the bare start");
            break;
        }
    }
    close(listener);
    unlink(path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    char folder[] = "/tmp/kvwsb-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    setenv("TEMP", folder, 1);
    const std::string work = std::string(folder) + "/work";
    const std::string sane = std::string(folder) + "/sane";
    std::system(("mkdir -p -m 700 '" + work + "' '" + sane + "'").c_str());
    setenv("KOVRANE_WORK_FOLDER", work.c_str(), 1);
    // No scanner back end to enumerate: the start is the module's, not the device list's.
    setenv("SANE_CONFIG_DIR", sane.c_str(), 1);
    int error = 0;
    if (!PreparePipeFolder(GetPipeFolder(), &error)) return 1;

    benchmark::RegisterBenchmark("WorkerStart/Ours", Ours)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
    benchmark::RegisterBenchmark("WorkerStart/Bare", Bare)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5);
    benchmark::Initialize(&argc, argv);
    benchratio::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ours = reporter.times.find("WorkerStart/Ours");
    auto bare = reporter.times.find("WorkerStart/Bare");
    if (ours != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
        std::printf("worker start to first answer / bare posix_spawn plus dlopen = %.2f\n", ours->second / bare->second);
    benchmark::Shutdown();
    return std::system((std::string("rm -rf ") + folder).c_str()) == 0 ? 0 : 1;
}
