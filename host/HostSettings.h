// What the service mode is started with: its command line, its work folder and the keys it
// reads from the work folder's configuration file.
#pragma once

#include <cstdint>
#include <string>

namespace kv::host {

struct ServiceOptions {
    std::string workFolder;  // --work-folder; empty: the variable or the default
    std::string modulePath;  // --module; empty: the module beside the executable
    int port = -1;           // --port; -1: the module's first port, 0: any free port
    int tlsPort = -1;        // --tls-port; likewise for the second
};

// Parses the service mode's arguments (argv[0] excluded). False with a message for anything
// it does not know.
bool ParseServiceOptions(int argc, const char* const* argv, ServiceOptions& options, std::string& error);

// Settles the work folder: --work-folder when given (made absolute and put into
// KOVRANE_WORK_FOLDER, so that the module and its workers use it too), else the variable, else
// the per-user data folder. Makes it with mode 0700 when missing and checks that it can be
// written. The folder, ending in "/", or empty with a message.
std::string PrepareWorkFolder(const std::string& requested, std::string& error);

// The absolute path of this executable (empty when it cannot be read).
std::string ExecutablePath();

struct HostSettings {
    std::string certificateFile;  // "SSLCertFile", resolved against the work folder
    std::string keyFile;          // "SSLKeyFile"
    std::uint64_t maxRequestSize = 0;
    unsigned httpTimeoutSeconds = 0;
};

// Large enough for a 200 MB upload in Base64 with its command around it.
constexpr std::uint64_t kDefaultMaxRequestSize = 300ull * 1024 * 1024;
constexpr unsigned kDefaultHttpTimeoutSeconds = 30;

// Reads section "KS" of the work folder's "KSConfiguration.ini"; missing or unusable values
// give the defaults.
HostSettings ReadHostSettings(const std::string& workFolder);

}  // namespace kv::host
