// The host tests' fixture: a service of the build in a work folder of the test's own, in front
// of the stand-in module, and the journal in which the stand-in writes every call it got.
#pragma once

#include "tests/common/TestSupport.h"
#include "tests/host/client/HostClient.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kvtest::host {

using Fields = std::vector<std::string>;

inline Fields SplitTabs(const std::string& line) {
    Fields fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) fields.push_back(field);
    return fields;
}

// Waits until done answers true or the limit passes; done's last answer.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

inline bool ProcessGone(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return true;
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
    return true;
}

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        work_ = kvtest::TempPath(name + "_" + std::to_string(++counter));
    }

    // Starts the service in front of the stand-in module; ini is the configuration file's text.
    bool StartService(const std::string& ini = {}, const std::string& module = KV_STANDIN_MODULE) {
        ServiceProcess::Options options;
        options.workFolder = work_;
        options.module = module;
        options.ini = ini;
        return service_.Start(options);
    }

    std::vector<Fields> Journal(const std::string& kind = {}) const {
        std::vector<Fields> lines;
        std::ifstream in(work_ + "/standin-journal.txt");
        std::string line;
        while (std::getline(in, line)) {
            Fields fields = SplitTabs(line);
            if (kind.empty() || (!fields.empty() && fields[0] == kind)) lines.push_back(fields);
        }
        return lines;
    }

    // The journal's "Distribute" lines whose command text contains the tag.
    std::vector<Fields> Distributed(const std::string& tag) const {
        std::vector<Fields> found;
        for (auto& fields : Journal("Distribute"))
            if (fields.size() > 8 && fields[8].find(tag) != std::string::npos) found.push_back(fields);
        return found;
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(service_.Port()) + path; }

    std::string work_;
    ServiceProcess service_;
};

// A command of the stand-in module.
inline std::string Command(const std::string& method, const std::string& parameters = {}, const std::string& id = "c1") {
    return "{\"id\":\"" + id + "\",\"method\":\"" + method + "\",\"parameter\":[" + parameters + "]}";
}

// Journal fields of a "Distribute" line.
enum DistributeField { kConnection = 1, kIsWebSocket, kBrowser, kSocket, kOrigin, kDataLength, kThread, kText };

}  // namespace kvtest::host
