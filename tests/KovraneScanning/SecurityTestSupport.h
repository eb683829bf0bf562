// Shared by the permission tests: a store file in a folder of the test's own, questions asked
// through the real window (answered by the scripted responder), and the Python witness.
#pragma once

#include "KovraneScanning/LocalSecurityAuth.h"
#include "KovraneScanning/SecurityPrompt.h"

#include "platform/dialogs/DialogTestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace kvtest {

// The ask callback of the store, as the worker answers it: the window is shown and its answer
// given back.
inline int AskThroughWindow(void*, const char* site, EnumSecurityAuthType type, EnumSecurityLang language) {
    int answer = -1;
    ShowDialog(nullptr, nullptr, site, type, language, &answer,
               [](void* context, int result) { *static_cast<int*>(context) = result; });
    return answer;
}

inline std::string StoreFolder(const std::string& name) {
    std::string folder = TempPath(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// The store as Python's struct module reads it: {user: {site: [file, scanner, camera]}}.
inline Json::Value DumpStore(const std::string& path) {
    ShellRun run = Shell(std::string("/usr/bin/python3 ") + KV_SECURITY_STORE_PY + " dump '" + path + "'");
    Json::Value value;
    std::istringstream in(run.out);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (run.status != 0 || !Json::parseFromStream(builder, in, &value, &errors)) return Json::Value("unreadable: " + run.out);
    return value["users"];
}

// Writes a store with Python from the JSON text {"users": {...}}.
inline bool WriteStore(const std::string& path, const std::string& json) {
    std::string input = path + ".json";
    WriteBytes(input, json);
    ShellRun run = Shell(std::string("/usr/bin/python3 ") + KV_SECURITY_STORE_PY + " write '" + path + "' < '" + input + "'");
    std::filesystem::remove(input);
    return run.status == 0;
}

inline Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, in, &value, &errors);
    return value;
}

// A test with a store file in a folder of its own and the scripted responder that answers the
// windows it shows, both named after the test.
class StoreTest : public ::testing::Test {
protected:
    explicit StoreTest(std::string folderPrefix = {}) : folderPrefix_(std::move(folderPrefix)) {}
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder_ = StoreFolder(folderPrefix_ + name);
        path_ = folder_ + "/brevanta.exception";
        responder_ = std::make_unique<ScriptedResponder>("dialogs_" + name);
    }
    size_t Windows() const { return responder_->Records().size(); }

    std::string folderPrefix_;
    std::string folder_;
    std::string path_;
    std::unique_ptr<ScriptedResponder> responder_;
};

} // namespace kvtest
