/*
 * Turns the service's arguments, environment and configuration file into checked values. The work
 * folder has to be settled first: PrepareWorkFolder returns it with a trailing slash, and
 * ReadHostSettings relies on that slash when it appends file names. Failures of the command line
 * or the folder come back with a message in error, while unusable numbers in the configuration
 * fall back to defaults.
 */
#include "host/HostSettings.h"

#include "Pub/IniFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kv::host {

namespace {

bool ParsePort(const char* text, int& port) {
    if (!text || !*text) return false;
    char* end = nullptr;
    // strtol reports overflow through errno and does not reset it on success, so it is cleared
    // first.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // Trailing characters fail the whole text, so "80x" is refused, and port keeps its old value.
    if (errno != 0 || *end != '\0' || value < 0 || value > 65535) return false;
    port = static_cast<int>(value);
    return true;
}

std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// mkdir -p, the folders it makes private to the user.
bool MakeFolders(const std::string& folder, std::string& error) {
    std::string partial;
    size_t start = 0;
    while (start < folder.size()) {
        // Each round takes the prefix up to the next slash: "/a/b/" gives "" (skipped), "/a" and
        // "/a/b".
        size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        partial = folder.substr(0, slash);
        start = slash + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot make the work folder " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    // EEXIST also comes back for a plain file of that name, so the final path is checked to be a
    // folder.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "the work folder " + folder + " is not a folder";
        return false;
    }
    return true;
}

std::string Setting(const std::string& file, const char* key) {
    char value[4096] = {};
    GetPrivateProfileStringA("KS", key, "", value, sizeof value, file.c_str());
    std::string text = value;
    Trim(text, " \t\r\n");
    return text;
}

bool ParseUnsigned(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, so "-1" has to be refused by its first
    // character.
    if (errno != 0 || *end != '\0' || text[0] == '-') return false;
    value = parsed;
    return true;
}

}  // namespace

bool ParseServiceOptions(int argc, const char* const* argv, ServiceOptions& options, std::string& error) {
    for (int i = 0; i < argc; ++i) {
        std::string name = argv[i];
        // Options come in pairs, so a name at the end is reported as lacking its value even when
        // it is unknown. A repeated option takes its last value.
        if (i + 1 >= argc) {
            error = "missing value after " + name;
            return false;
        }
        const char* value = argv[++i];
        if (name == "--work-folder") {
            options.workFolder = value;
            if (options.workFolder.empty()) {
                error = "--work-folder needs a folder";
                return false;
            }
        } else if (name == "--module") {
            options.modulePath = value;
        } else if (name == "--port") {
            if (!ParsePort(value, options.port)) {
                error = std::string("not a port: ") + value;
                return false;
            }
        } else if (name == "--tls-port") {
            if (!ParsePort(value, options.tlsPort)) {
                error = std::string("not a port: ") + value;
                return false;
            }
        } else {
            error = "unknown option " + name;
            return false;
        }
    }
    return true;
}

std::string PrepareWorkFolder(const std::string& requested, std::string& error) {
    std::string folder;
    if (!requested.empty()) {
        std::error_code ec;
        folder = std::filesystem::absolute(requested, ec).lexically_normal().string();
        if (ec) {
            error = "cannot resolve the work folder " + requested;
            return {};
        }
        ::setenv("KOVRANE_WORK_FOLDER", folder.c_str(), 1);
    } else if (const char* variable = std::getenv("KOVRANE_WORK_FOLDER"); variable && *variable) {
        // A relative value here is refused below, whereas a relative XDG_DATA_HOME is passed over
        // in favour of HOME.
        folder = variable;
    } else if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        folder = std::string(data) + "/kovrane-service";
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        folder = std::string(home) + "/.local/share/kovrane-service";
    } else {
        error = "no work folder: neither KOVRANE_WORK_FOLDER, XDG_DATA_HOME nor HOME is set";
        return {};
    }
    if (folder[0] != '/') {
        error = "the work folder " + folder + " is not an absolute path";
        return {};
    }
    folder = WithSlash(folder);
    if (!MakeFolders(folder, error)) return {};
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        error = "the work folder " + folder + " cannot be written: " + std::strerror(errno);
        return {};
    }
    return folder;
}

std::string ExecutablePath() {
    char path[PATH_MAX] = {};
    // readlink writes no NUL, so the returned length sets the end of the string.
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return std::string(path, static_cast<size_t>(length));
}

HostSettings ReadHostSettings(const std::string& workFolder) {
    HostSettings settings;
    std::string const file = workFolder + "KSConfiguration.ini";
    auto resolve = [&](std::string path) {
        // A relative name such as "cert.pem" is put under the work folder; an empty one stays
        // empty, so that an unset file does not turn into the folder itself.
        if (!path.empty() && path[0] != '/') path = workFolder + path;
        return path;
    };
    settings.certificateFile = resolve(Setting(file, "SSLCertFile"));
    settings.keyFile = resolve(Setting(file, "SSLKeyFile"));

    std::uint64_t value = 0;
    // Zero and unparsable values keep the default, and large ones are capped: 3000000000 becomes
    // 2147483647.
    settings.maxRequestSize = kDefaultMaxRequestSize;
    // DistributeCommand takes an int length: a message must stay below 2 GB.
    if (ParseUnsigned(Setting(file, "MaxRequestSize"), value) && value > 0)
        settings.maxRequestSize = std::min<std::uint64_t>(value, INT_MAX);
    // The timeout follows the same rule with a cap of 86400 seconds, one day.
    settings.httpTimeoutSeconds = kDefaultHttpTimeoutSeconds;
    if (ParseUnsigned(Setting(file, "HttpTimeout"), value) && value > 0)
        settings.httpTimeoutSeconds = static_cast<unsigned>(std::min<std::uint64_t>(value, 86400));
    return settings;
}

}  // namespace kv::host
