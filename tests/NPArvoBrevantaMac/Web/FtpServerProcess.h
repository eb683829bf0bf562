// The FTP tests' servers on 127.0.0.1, each a Python script of the tests started per test: the
// pyftpdlib server (ftp_server.py) and an HTTP CONNECT proxy (connect_proxy.py). Used by the
// FTP tests and the FTP benchmark; each goes when its object does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ftptest {

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A script that prints "PORT <n>" once it listens and runs until it is killed.
class ScriptServer {
public:
    ScriptServer(const char* script, std::vector<std::string> options) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         std::string(KV_SOURCE_DIR) + "/tests/NPArvoBrevantaMac/Web/" + script};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;  // made before the fork: the child only calls exec
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 2);
            close(out[0]);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
    }
    ~ScriptServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

inline std::string NextFolder(const std::string& folder, const char* name) {
    static int counter = 0;
    std::string made = folder + "/" + name + std::to_string(++counter);
    std::filesystem::create_directories(made);
    return made;
}

class FtpServer : public ScriptServer {
public:
    // folder: where the served root and the command journal go.
    FtpServer(const std::string& folder, std::vector<std::string> options)
        : FtpServer(NextFolder(folder, "root"), std::move(options), 0) {}

    const std::string& Root() const { return root_; }
    std::string Url(const std::string& name) const { return "ftp://127.0.0.1:" + std::to_string(Port()) + "/" + name; }
    // Every command received, one a line (PASS without its value).
    std::string Commands() const { return ReadText(root_ + ".commands"); }

private:
    static std::vector<std::string> With(const std::string& root, std::vector<std::string> options) {
        std::vector<std::string> all = {"--root", root, "--commands", root + ".commands"};
        all.insert(all.end(), options.begin(), options.end());
        return all;
    }
    FtpServer(std::string root, std::vector<std::string> options, int)
        : ScriptServer("ftp_server.py", With(root, std::move(options))), root_(std::move(root)) {}

    std::string root_;
};

class ConnectProxy : public ScriptServer {
public:
    explicit ConnectProxy(const std::string& folder)
        : ConnectProxy(NextFolder(folder, "proxy") + "/targets", 0) {}
    // The host:port of every tunnel asked for, one a line.
    std::string Targets() const { return ReadText(targets_); }

private:
    ConnectProxy(std::string targets, int) : ScriptServer("connect_proxy.py", {"--targets", targets}), targets_(targets) {}
    std::string targets_;
};

} // namespace ftptest
