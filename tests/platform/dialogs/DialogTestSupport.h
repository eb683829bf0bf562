// Environments for dialog tests: the scripted responder with a script of the test's own, or a
// stand-in zenity on PATH that records its arguments and answers as the test says.
#pragma once

#include "common/TestSupport.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// Sets environment variables for one scope and puts the old values back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        ::unsetenv(name.c_str());
    }

private:
    void Save(const std::string& name) {
        if (saved_.count(name)) return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A responder script in a fresh folder, named by KV_TEST_DIALOGS while the object lives.
class ScriptedResponder {
public:
    explicit ScriptedResponder(const std::string& name, const std::vector<std::string>& answers = {}) {
        folder_ = TempPath(name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        script_ = folder_ + "/script";
        SetAnswers(answers);
        env_.Set("KV_TEST_DIALOGS", script_);
    }
    void SetAnswers(const std::vector<std::string>& answers) {
        std::string text;
        for (const std::string& a : answers) text += a + "\n";
        WriteBytes(script_, text);
    }
    void AddAnswer(const std::string& answer) {
        std::ofstream out(script_, std::ios::app | std::ios::binary);
        out << answer << "\n";
    }
    // Every dialog recorded so far, oldest first.
    std::vector<Json::Value> Records() const {
        std::vector<Json::Value> records;
        std::ifstream in(script_ + ".record", std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            Json::Value v;
            std::istringstream s(line);
            Json::CharReaderBuilder b;
            std::string errors;
            if (Json::parseFromStream(b, s, &v, &errors)) records.push_back(v);
        }
        return records;
    }
    const std::string& Folder() const { return folder_; }

private:
    ScopedEnvironment env_;
    std::string folder_;
    std::string script_;
};

// A stand-in zenity in a folder that is the whole PATH: it writes its arguments, each ended by
// a NUL byte, to a file, prints what the test set and exits with the test's status.
class StandInZenity {
public:
    explicit StandInZenity(const std::string& name, bool withDisplay = true) {
        folder_ = TempPath(name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ + "/bin");
        args_ = folder_ + "/args";
        WriteBytes(folder_ + "/bin/zenity",
                   "#!/bin/sh\n"
                   "printf '%s\\0' \"$@\" > \"$KV_STANDIN_ARGS\"\n"
                   "if [ -n \"$KV_STANDIN_SLEEP\" ]; then exec /bin/sleep \"$KV_STANDIN_SLEEP\"; fi\n"
                   "printf '%s' \"$KV_STANDIN_OUT\"\n"
                   "exit \"${KV_STANDIN_EXIT:-0}\"\n");
        ::chmod((folder_ + "/bin/zenity").c_str(), 0755);
        env_.Unset("KV_TEST_DIALOGS");
        env_.Set("PATH", folder_ + "/bin");
        env_.Set("KV_STANDIN_ARGS", args_);
        env_.Unset("KV_STANDIN_SLEEP");
        if (withDisplay) {
            env_.Set("DISPLAY", ":99");
        } else {
            env_.Unset("DISPLAY");
        }
        env_.Unset("WAYLAND_DISPLAY");
        Answer("", 0);
    }
    void Answer(const std::string& out, int status) {
        env_.Set("KV_STANDIN_OUT", out);
        env_.Set("KV_STANDIN_EXIT", std::to_string(status));
    }
    void SleepFor(int seconds) { env_.Set("KV_STANDIN_SLEEP", std::to_string(seconds)); }
    bool WasStarted() const { return std::filesystem::exists(args_); }
    std::vector<std::string> Arguments() const {
        std::vector<std::string> args;
        std::vector<uint8_t> bytes = ReadBytes(args_);
        std::string current;
        for (uint8_t b : bytes) {
            if (b == 0) {
                args.push_back(current);
                current.clear();
            } else {
                current += static_cast<char>(b);
            }
        }
        return args;
    }
    // The value of the first "--name=value" argument, or nullopt.
    std::optional<std::string> Option(const std::string& name) const {
        std::string prefix = "--" + name + "=";
        for (const std::string& a : Arguments()) {
            if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
        }
        return std::nullopt;
    }
    const std::string& Folder() const { return folder_; }

private:
    ScopedEnvironment env_;
    std::string folder_;
    std::string args_;
};

} // namespace kvtest
