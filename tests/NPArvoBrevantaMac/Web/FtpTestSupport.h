// What the FTP client tests share: a recorder in the engine's place, the configuration and log
// files of the test program, random file bytes and a certificate for the TLS server.
#pragma once

#include <gtest/gtest.h>


#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "NPArvoBrevantaMac/Web/FTPClient.h"
#include "Pub/MemoryBlocks.h"
#include "tests/NPArvoBrevantaMac/Web/FtpServerProcess.h"
#include "tests/common/TestSupport.h"

namespace ftptest {

// Stands where the engine's transfer level will: records what the client hands it.
class RecordingEngine : public FTPClientOwner {
public:
    std::vector<short> progress;
    signed char cancelFlag = 0;
    // Consulted at every progress call; true sets the cancel flag.
    std::function<bool(short percent)> cancelWhen;
    long errorCode = 0;
    std::string customText;
    std::string responseText;
    int transferType = 1;
    std::string localFile;
    bool ssl = false;
    bool acceptImage = true;
    int openImageCalls = 0;
    signed char reportedPages = 0;
    int saveCalls = 0;
    std::vector<unsigned char> handedOver;
    std::string savedPath;

    void OnInternetTransferPercentage(short percent, signed char* cancel) override {
        progress.push_back(percent);
        if (cancel && cancelWhen && cancelWhen(percent)) *cancel = 1;
    }
    signed char* GetCancelTransferFlag() override { return &cancelFlag; }
    long GetErrorCode() override { return errorCode; }
    void SetErrorCode(long code) override { errorCode = code > 0 && code < 32768 ? -(1000 + code) : code; }
    void SetErrorString(const char* text) override { customText = text ? text : ""; }
    void SetResponseText(const char* text) override { responseText = text ? text : ""; }
    int GetTransferType() override { return transferType; }
    const char* GetLocalFilePath() override { return localFile.c_str(); }
    bool GetIfSSL() override { return ssl; }
    bool SaveDataToFile(const char* path, unsigned char* bytes, unsigned length) override {
        ++saveCalls;
        savedPath = path ? path : "";
        handedOver.assign(bytes, bytes + length);
        kvtest::WriteBytes(savedPath, handedOver);
        return true;
    }
    bool OpenImage(const unsigned char* bytes, unsigned length, signed char reportPages) override {
        ++openImageCalls;
        reportedPages = reportPages;
        handedOver.assign(bytes, bytes + length);
        return acceptImage;
    }
    int HandOvers() const { return openImageCalls + saveCalls; }
};

// A data block as the engine hands one to an upload.
inline unsigned char* Block(const std::vector<unsigned char>& bytes) {
    auto* block = static_cast<unsigned char*>(GlobalAlloc(0, bytes.size()));
    if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

inline std::vector<unsigned char> RandomBytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::vector<unsigned char> bytes(count);
    for (auto& b : bytes) b = static_cast<unsigned char>(generator());
    return bytes;
}

// The configuration and log files of the test program, emptied before every test.
class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_init_file = kvtest::TempPath("KSConfiguration.ini");
        g_log_file = kvtest::TempPath("brs.log");
        kvtest::WriteBytes(g_init_file, std::string("[KS]\nLogLevel=6\n"));
        kvtest::WriteBytes(g_log_file, std::string());
    }
    void TearDown() override { g_enumLogLevel = 0; }
    static void Set(const char* key, const std::string& value) { SetConfigurationToInitFile(key, value, nullptr); }
    static std::string LogText() {
        auto bytes = kvtest::ReadBytes(g_log_file);
        return std::string(bytes.begin(), bytes.end());
    }
};

// A certificate for 127.0.0.1, made once per test program by openssl.
inline const std::pair<std::string, std::string>& TestCertificate() {
    static const std::pair<std::string, std::string> files = [] {
        std::string cert = kvtest::TempPath("ftp-cert.pem"), key = kvtest::TempPath("ftp-key.pem");
        auto made = kvtest::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                  "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                  key + "' -out '" + cert + "'");
        EXPECT_EQ(made.status, 0) << made.out;
        return std::make_pair(cert, key);
    }();
    return files;
}

} // namespace ftptest
