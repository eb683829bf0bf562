// Process-wide settings: the work folder and its sub-folders, the configuration file
// "KSConfiguration.ini" (section "KS") and the switches read from it at start-up.
// The same code runs in the service and in each worker process; a process-wide flag tells
// which of the two this process is, and selects the log file.
#pragma once

#include <string>

// The largest size a log file reaches before it moves to "<name>.1": the "LogFileMaxSize" key
// in bytes, read at start-up.
constexpr long long kDefaultLogFileMaxSize = 10LL * 1024 * 1024;
extern long long g_log_file_max_size;

// Filled once by InitProgramInfo, before other threads exist; read without a lock afterwards.
extern std::string g_work_path;   // ends in "/"; empty until InitProgramInfo has run
extern std::string g_log_path;    // work folder + "log/"
extern std::string g_cache_path;  // work folder + "cache/"
extern std::string g_init_file;   // work folder + "KSConfiguration.ini"
extern char g_szIniFile[1024];    // the same path, for calls that take a character buffer
extern std::string g_log_file;    // the service's log: log folder + "brs.log"
extern std::string g_logs_file;   // a worker's log: log folder + "brss.log"
extern std::string g_strSecurityExceptionFile;  // work folder + "brevanta.exception"
extern std::string g_exe_file;
extern std::string g_module_path;

// The permission switches default to on and the cross-origin switch to off: with the
// opposite defaults any web page could read, overwrite and delete the user's files. The
// configuration file can still turn each of them the other way.
extern signed char g_bEnableScannerAccessAuth;
extern signed char g_bEnableFileAccessAuth;
extern signed char g_bEnableWebcamAccessAuth;
extern signed char g_bEnableCORSAll;
extern signed char gIfScanningProcess;
extern signed char g_bServiceStopped;

// Start-up: the work folder ($KOVRANE_WORK_FOLDER, else "kovrane-service" in the user's data
// folder, $XDG_DATA_HOME or ~/.local/share, made with mode 0700), its "log" and "cache"
// folders, the configuration file and the switches. Runs once per process; later calls answer
// at once. False, after a message on stderr, when the work folder cannot be made or written:
// the process has then nowhere to keep its configuration, logs and cache and must not start.
bool InitProgramInfo();

void SetExeFile(const char* path);
void SetModulePath(const std::string& path);
std::string GetExeFile();
std::string GetModulePath();
std::string GetCachePath();
std::string GetSecurityExceptionFile();

signed char GetEnableScannerAccessAuth();
signed char GetEnableFileAccessAuth();
signed char GetEnableWebcamAccessAuth();
signed char GetEnableCORSAll();
signed char GetIfServiceStopped();

void SetIfScanningProcess(bool scanning);
bool GetIfScanningProcess();

// The value of key in section (null: "KS"), or defaultValue (null: "") when the key is missing.
std::string GetConfigurationfromInitFile(const std::string& key, const char* defaultValue,
                                         const char* section);
// The boolean form: TRUE when the value found, or the default, equals "TRUE" in any case.
int GetConfigurationfromInitFile(const std::string& key, const char* defaultValue);

int SetConfigurationToInitFile(const std::string& key, const std::string& value,
                               const char* section);
int SetConfigurationToInitFile(const std::string& key, int value, const char* section);

// The "LogLevel" key of section "KS"; 6 when it is missing.
int GetLogLevelInLocal();
