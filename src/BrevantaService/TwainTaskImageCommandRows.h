// The row forms of the image command groups (files, exports, editing and the buffer): a method
// with its converters and its own error result, a property (read with no parameter, set from the
// first) and a read-only value. One routine per form does the count and type checks, the engine
// call and the reply; the commands with algorithms of their own use the same refusals.
//
// Converters are named for the parameter type they read: Short, Int, UInt, Float, BOOL, UChar,
// String.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"
#include "BrevantaService/TwainTaskCommands.h"

namespace imagerows {

template <class T, bool (*ConvertFn)(Json::Value*, T*)>
struct SConverter {
    using Value = T;
    static bool Convert(Json::Value* value, T* out) { return ConvertFn(value, out); }
};

using Short = SConverter<short, &JsonCommand::ConvertShort>;
using Int = SConverter<int, &JsonCommand::ConvertInt>;
using UInt = SConverter<unsigned, &JsonCommand::ConvertUInt>;
using Float = SConverter<float, &JsonCommand::ConvertFloat>;
using BOOL = SConverter<signed char, &JsonCommand::ConvertBOOL>;
using UChar = SConverter<unsigned char, &JsonCommand::ConvertUChar>;
using String = SConverter<std::string, &JsonCommand::ConvertString>;

// What the engine takes for a converted value: a text as its characters, anything else as it is.
inline const char* Pass(const std::string& text) { return text.c_str(); }
template <class T>
T Pass(T value) {
    return value;
}

inline CTwainClient& Engine(TwainTask& task) { return *task.GetTwainClient(); }

// The reply with the engine's own code and text beside the value.
template <class T>
CommandStruct* Reply(TwainTask& task, CommandStruct* command, T value, void* data = nullptr) {
    return task.GetResultStruct<T>(command->m_strName, std::move(value), data, 0, EMPTY_STRING);
}

template <class T>
CommandStruct* RefuseType(TwainTask& task, CommandStruct* command, T value, const char* log = "Invalid parameter type.") {
    LogErr("%s", log);
    return task.GetResultStruct<T>(command->m_strName, std::move(value), nullptr, BRV_ERR_INVALID_PARAMETER_TYPE,
                                   BRV_InvalidParameterTypeStr);
}

template <class T>
CommandStruct* RefuseCount(TwainTask& task, CommandStruct* command, T value, size_t needed) {
    LogErr("Invalidate parameter count. Need %d parameter, %d parameter actually.", static_cast<int>(needed),
           static_cast<int>(command->m_aryValues.size()));
    return task.GetResultStruct<T>(command->m_strName, std::move(value), nullptr, BRV_ERR_INVALID_PARAMETER_COUNT,
                                   BRV_InvalidParameterCountStr);
}

template <class... Types, size_t... At>
bool ConvertAll(CommandStruct* command, std::tuple<typename Types::Value...>& values, std::index_sequence<At...>) {
    return (Types::Convert(command->m_aryValues[At], &std::get<At>(values)) && ...);
}

// A method: at least as many parameters as converters (-2202), each converted in order (-2201),
// both answered with fallback; then call(engine, values...) gives the reply's value.
template <class... Types, class Fallback, class Call>
TwainTask::CommandHandler Method(Fallback fallback, Call call) {
    return [fallback, call](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        constexpr size_t needed = sizeof...(Types);
        if (command->m_aryValues.size() < needed) return RefuseCount(task, command, fallback, needed);
        std::tuple<typename Types::Value...> values;
        if (!ConvertAll<Types...>(command, values, std::index_sequence_for<Types...>{}))
            return RefuseType(task, command, fallback);
        auto result = std::apply([&](auto&... value) { return call(Engine(task), value...); }, values);
        return Reply(task, command, result);
    };
}

// A method whose engine call answers success through its last argument: [bool].
template <class... Types, class Operation>
TwainTask::CommandHandler Answer(Operation operation) {
    return Method<Types...>(false, [operation](CTwainClient& client, auto&... value) {
        signed char out = 0;
        (client.*operation)(Pass(value)..., &out);
        return out == 1;
    });
}

// A method whose engine call fills one value of type Out: [value], errors 0.
template <class Out, class... Types, class Operation>
TwainTask::CommandHandler Fetch(Operation operation) {
    return Method<Types...>(Out{}, [operation](CTwainClient& client, auto&... value) {
        Out out{};
        (client.*operation)(Pass(value)..., &out);
        return out;
    });
}

// No parameter: the getter's value. Otherwise the first parameter converted and set, answered
// with 1 in the property's own type whatever the setter did (its code is in the reply); one
// that does not convert answers -2201 with the same 1 and sets nothing.
template <class Type, class Getter, class Setter>
TwainTask::CommandHandler Property(Getter getter, Setter setter) {
    using V = typename Type::Value;
    return [getter, setter](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        CTwainClient& client = Engine(task);
        if (command->m_aryValues.empty()) {
            V value{};
            (client.*getter)(&value);
            return Reply(task, command, value);
        }
        V value{};
        if (!Type::Convert(command->m_aryValues[0], &value)) return RefuseType(task, command, V(1), "Invalid parameter.");
        (client.*setter)(value);
        return Reply(task, command, V(1));
    };
}

// A value read whatever the parameters.
template <class Out, class Getter>
TwainTask::CommandHandler ReadOnly(Getter getter) {
    return [getter](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        Out value{};
        (Engine(task).*getter)(&value);
        return Reply(task, command, value);
    };
}

}  // namespace imagerows
