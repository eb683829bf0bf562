// The handshake and the event acknowledgements.
#include <mutex>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTaskCommands.h"
#include "Pub/Util.h"

// Answers a page's handshake and acknowledges the engine's events. MakeServiceUUID fills one
// process-wide text, and ActiveUI returns it in each accepted handshake, so it has to run before
// the first handshake is answered. ActiveUI also records the page's script version under
// m_VersionLock. The table at the end ties command names to handlers, six of the event names
// sharing one that passes on the command's own name.
char gszServiceUUID[1024];

// The once_flag makes repeated or concurrent calls keep the first identifier; a thread that
// arrives during creation waits until it is done.
void MakeServiceUUID() {
    static std::once_flag made;
    std::call_once(made, [] { CUtil::CreateUUID(gszServiceUUID); });
}

CommandStruct* TwainTask::ActiveUI(CommandStruct* command) {
    std::string version;
    {
        std::lock_guard<std::mutex> hold(m_VersionLock);
        // Cleared before any parameter is read, so a first parameter that is not a string leaves
        // the version empty instead of keeping the previous one.
        m_strPageScriptVersion.clear();
    }
    const auto refuse = [&] {
        LogErr("Invalid parameter type.");
        return GetResultStruct<bool>(command->m_strName, false, nullptr, BRV_ERR_INVALID_PARAMETER_TYPE,
                                     BRV_InvalidParameterTypeStr);
    };
    if (command->m_aryValues.empty()) {
        // A handshake without parameters is stored below as "10.0;".
        version = "10.0";
    } else {
        if (!JsonCommand::ConvertString(command->m_aryValues[0], &version)) return refuse();
        // The session name is optional, and a third or later parameter is ignored.
        if (command->m_aryValues.size() >= 2) {
            std::string session;
            if (!JsonCommand::ConvertString(command->m_aryValues[1], &session)) {
                // The version stays as given, without its ";".
                std::lock_guard<std::mutex> hold(m_VersionLock);
                m_strPageScriptVersion = version;
                return refuse();
            }
            EngineSetSessionName(session);
        }
    }
    {
        // The lock is released before the engine is called, so readers of the version do not wait
        // for ActiveUI.
        std::lock_guard<std::mutex> hold(m_VersionLock);
        m_strPageScriptVersion = version + ";";
    }
    m_pTwainClient->ActiveUI();
    // Always code 0: the handshake answers the same whatever the engine's last error was.
    return GetResultStruct<bool>(command->m_strName, true, nullptr, 0, gszServiceUUID);
}

namespace {

TwainTask::CommandHandler Acknowledgement() {
    return [](TwainTask& task, CommandStruct* command) { return task.DealWithEventEnd(command->m_strName, command); };
}

}  // namespace

SCommandGroup SessionCommandGroup() {
    return SCommandGroup{"session",
                         {
                             {"OnPostTransfer", Acknowledgement()},
                             {"OnPreTransfer", Acknowledgement()},
                             {"OnPreAllTransfers", Acknowledgement()},
                             {"OnPostLoad", &TwainTask::OnPostLoad},
                             {"OnGetFilePath", &TwainTask::OnGetFilePath},
                             {"OnCaptureStart", Acknowledgement()},
                             {"OnCaptureError", Acknowledgement()},
                             {"OnCaptureSuccess", Acknowledgement()},
                             {"ActiveUI", &TwainTask::ActiveUI},
                         }};
}
