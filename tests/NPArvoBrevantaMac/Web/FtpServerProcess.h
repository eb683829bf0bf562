// A pyftpdlib server on 127.0.0.1 started from the tests' own script (ftp_server.py), for the
// FTP tests and the FTP benchmark. It goes when the object does.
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

class FtpServer {
public:
    // folder: where the served root and the command journal go.
    FtpServer(const std::string& folder, std::vector<std::string> options) {
        static int counter = 0;
        root_ = folder + "/root" + std::to_string(++counter);
        std::filesystem::create_directories(root_);
        commands_ = root_ + ".commands";
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/tests/NPArvoBrevantaMac/Web/ftp_server.py",
                                         "--root", root_, "--commands", commands_};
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
    ~FtpServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    int Port() const { return port_; }
    const std::string& Root() const { return root_; }
    std::string Url(const std::string& name) const { return "ftp://127.0.0.1:" + std::to_string(port_) + "/" + name; }
    std::string Commands() const {
        std::ifstream in(commands_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string root_;
    std::string commands_;
};

} // namespace ftptest
