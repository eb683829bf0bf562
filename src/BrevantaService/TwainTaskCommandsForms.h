// The shapes that most setting and transfer commands share, written once: a method checks its
// parameter count and converts its parameters in order; a property is read with no parameter
// and set from the first. Replies carry the engine's code and text unless a check failed.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"
#include "BrevantaService/TwainTaskCommands.h"
#include "BrevantaService/TwainTaskMessages.h"
#include "Pub/MemoryBlocks.h"

namespace CommandForms {

// Null when the command has at least need parameters; otherwise the refusal with -2202 and
// the given result (false unless told).
template <class T = bool>
CommandStruct* CountRefusal(TwainTask& task, CommandStruct* command, std::size_t need, T result = T{}) {
    if (command->m_aryValues.size() >= need) return nullptr;
    LogErr("Invalidate parameter count. Need %d parameter, %d parameter actually.", static_cast<int>(need),
           static_cast<int>(command->m_aryValues.size()));
    return task.GetResultStruct<T>(command->m_strName, result, nullptr, BRV_ERR_INVALID_PARAMETER_COUNT,
                                   BRV_InvalidParameterCountStr);
}

// A parameter that did not convert: -2201 with the given result (false unless told).
template <class T = bool>
CommandStruct* TypeRefusal(TwainTask& task, CommandStruct* command, T result = T{}) {
    LogErr("Invalid parameter type.");
    return task.GetResultStruct<T>(command->m_strName, result, nullptr, BRV_ERR_INVALID_PARAMETER_TYPE,
                                   BRV_InvalidParameterTypeStr);
}

// The converters by the parameter's type.
inline bool Read(CommandStruct* command, std::size_t at, std::string* out) {
    return JsonCommand::ConvertString(command->m_aryValues[at], out);
}
inline bool Read(CommandStruct* command, std::size_t at, short* out) {
    return JsonCommand::ConvertShort(command->m_aryValues[at], out);
}
inline bool Read(CommandStruct* command, std::size_t at, int* out) {
    return JsonCommand::ConvertInt(command->m_aryValues[at], out);
}
inline bool Read(CommandStruct* command, std::size_t at, signed char* out) {
    return JsonCommand::ConvertBOOL(command->m_aryValues[at], out);
}

// A text the engine handed back as a new block: copied and the block freed.
inline std::string TakeText(char* block) {
    std::string text = block ? block : "";
    if (block) GlobalFree(static_cast<void*>(block));
    return text;
}

// The reply of a method whose result is the engine's success flag.
inline CommandStruct* FlagReply(TwainTask& task, CommandStruct* command, signed char ok) {
    return task.GetResultStruct<bool>(command->m_strName, ok == 1, nullptr, 0, "");
}

// A Boolean property.
inline TwainTask::CommandHandler BoolProperty(void (CTwainClient::*get)(signed char*),
                                              void (CTwainClient::*set)(signed char)) {
    return [get, set](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        CTwainClient* client = task.GetTwainClient();
        if (command->m_aryValues.empty()) {
            signed char value = 0;
            (client->*get)(&value);
            return task.GetResultStruct<bool>(command->m_strName, value == 1, nullptr, 0, "");
        }
        signed char value = 0;
        if (!Read(command, 0, &value)) {
            LogErr("Invalid parameter.");
            return task.GetResultStruct<bool>(command->m_strName, true, nullptr, BRV_ERR_INVALID_PARAMETER_TYPE,
                                              BRV_InvalidParameterTypeStr);
        }
        (client->*set)(value);
        return task.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, "");
    };
}

// A number property (short or int): a set answers 1.
template <class T, class R>
TwainTask::CommandHandler NumberProperty(void (CTwainClient::*get)(T*), R (CTwainClient::*set)(T)) {
    return [get, set](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        CTwainClient* client = task.GetTwainClient();
        if (command->m_aryValues.empty()) {
            T value{};
            (client->*get)(&value);
            return task.GetResultStruct<T>(command->m_strName, value, nullptr, 0, "");
        }
        T value{};
        if (!Read(command, 0, &value)) {
            LogErr("Invalid parameter.");
            return task.GetResultStruct<T>(command->m_strName, static_cast<T>(1), nullptr,
                                           BRV_ERR_INVALID_PARAMETER_TYPE, BRV_InvalidParameterTypeStr);
        }
        (client->*set)(value);
        return task.GetResultStruct<T>(command->m_strName, static_cast<T>(1), nullptr, 0, "");
    };
}

// A text property: a set answers "". A null getter makes it write-only: a read answers ""
// and never asks the engine for the stored text.
inline TwainTask::CommandHandler TextProperty(void (CTwainClient::*get)(char**),
                                              void (CTwainClient::*set)(const char*)) {
    return [get, set](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        CTwainClient* client = task.GetTwainClient();
        if (command->m_aryValues.empty()) {
            std::string text;
            if (get) {
                char* block = nullptr;
                (client->*get)(&block);
                text = TakeText(block);
            }
            return task.GetResultStruct<std::string>(command->m_strName, text, nullptr, 0, "");
        }
        std::string text;
        if (!Read(command, 0, &text)) {
            LogErr("Invalid parameter type.");
            return task.GetResultStruct<std::string>(command->m_strName, std::string(), nullptr,
                                                     BRV_ERR_INVALID_PARAMETER_TYPE, BRV_InvalidParameterTypeStr);
        }
        (client->*set)(text.c_str());
        return task.GetResultStruct<std::string>(command->m_strName, std::string(), nullptr, 0, "");
    };
}

}  // namespace CommandForms

namespace CommandForms {

// A read-only text: parameters are ignored.
inline TwainTask::CommandHandler TextValue(void (CTwainClient::*get)(char**)) {
    return [get](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        char* block = nullptr;
        (task.GetTwainClient()->*get)(&block);
        return task.GetResultStruct<std::string>(command->m_strName, TakeText(block), nullptr, 0, "");
    };
}

// A method without parameters whose result is the engine's flag.
inline TwainTask::CommandHandler FlagMethod(void (CTwainClient::*call)(signed char*)) {
    return [call](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        signed char ok = 0;
        (task.GetTwainClient()->*call)(&ok);
        return FlagReply(task, command, ok);
    };
}

// A method of one parameter whose result is the engine's flag.
template <class T, class P>
TwainTask::CommandHandler OneParameterFlagMethod(void (CTwainClient::*call)(P, signed char*)) {
    return [call](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        if (CommandStruct* refused = CountRefusal(task, command, 1)) return refused;
        T value{};
        if (!Read(command, 0, &value)) return TypeRefusal(task, command);
        signed char ok = 0;
        if constexpr (std::is_same_v<T, std::string>)
            (task.GetTwainClient()->*call)(value.c_str(), &ok);
        else
            (task.GetTwainClient()->*call)(value, &ok);
        return FlagReply(task, command, ok);
    };
}

}  // namespace CommandForms
