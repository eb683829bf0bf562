// Usage: kv_config_probe [scan] action...
// Actions: err:TEXT info:TEXT debug:TEXT log0:TEXT log3:TEXT mem:LEVEL throw:TEXT print
//          lines:COUNT (COUNT numbered info lines)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/Util.h"
#include "platform/runloop/RunLoop.h"

namespace {

// Queues a call that throws, then pumps until a call queued after it has run.
void QueueThrowingCall(const std::string& text) {
    namespace rl = kv::runloop;
    bool done = false;
    // The lambda holds its own copy of the text. The exception leaves the queued call itself, so
    // the loop that runs it has to deal with it; the start-up tests expect an error line and exit
    // status 0.
    rl::PerformOnThread(rl::CurrentThreadLoop(), [text] { throw std::runtime_error(text); }, false);
    rl::PerformOnThread(rl::CurrentThreadLoop(), [&done] { done = true; }, false);
    // The wait ends after ten seconds at the latest, and its result is not looked at.
    rl::RunUntil([&done] { return done; }, std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    // Only the first argument can be "scan"; further on it is an unknown action and ends the run
    // with 2.
    if (argc > 1 && strcmp(argv[1], "scan") == 0) {
        // Set before the start and before any action logs, since a worker's lines belong in
        // brss.log.
        SetIfScanningProcess(true);
        first = 2;
    }
    if (!InitProgramInfo()) return 3;  // as the host does: no work folder, no start
    for (int i = first; i < argc; ++i) {
        std::string action = argv[i];
        size_t colon = action.find(':');
        std::string verb = action.substr(0, colon);
        // Without a colon, npos + 1 would wrap to 0 and make "print" its own text. "err:a:b"
        // splits at the first colon into "err" and "a:b".
        std::string text = colon == std::string::npos ? "" : action.substr(colon + 1);
        if (verb == "err") LogErr("%s", text.c_str());
        else if (verb == "info") LogInfo("%s", text.c_str());
        else if (verb == "debug") LogDebug("%s", text.c_str());
        else if (verb == "log0") Log(0, "%s\r\n", text.c_str());
        else if (verb == "log3") Log(3, "%s", text.c_str());
        else if (verb == "throw") QueueThrowingCall(text);
        else if (verb == "lines") {
            for (int n = 0; n < atoi(text.c_str()); ++n) LogInfo("line %d of process %d", n, static_cast<int>(getpid()));
        }
        else if (verb == "mem") printf("changed=%d\n", ChangeLogLevel(atoi(text.c_str())));
        else if (verb == "print") {
            printf("work=%s\nlog=%s\ncache=%s\nini=%s\nexe=%s\nlogfile=%s\nlogsfile=%s\nsecurity=%s\n",
                   g_work_path.c_str(), g_log_path.c_str(), g_cache_path.c_str(), g_szIniFile, GetExeFile().c_str(),
                   g_log_file.c_str(), g_logs_file.c_str(), GetSecurityExceptionFile().c_str());
            char dll[1024];
            CUtil::GetDllPath(dll);
            printf("dll=%s\n", dll);
            // "switch" is not the level number: LogLevel=6 shows 1, LogLevel=1 shows 0.
            printf("switch=%d\nscanner=%d\nfile=%d\nwebcam=%d\ncors=%d\nstopped=%d\n", g_enumLogLevel,
                   GetEnableScannerAccessAuth(), GetEnableFileAccessAuth(), GetEnableWebcamAccessAuth(),
                   GetEnableCORSAll(), GetIfServiceStopped());
        } else {
            fprintf(stderr, "unknown action %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
