// The row forms of the table-driven command groups: a property (get with no parameter, set with
// the first), a read-only value (parameters ignored), and a method with its converters. Each row
// names the engine call and the types its parameters convert to; one routine per form does the
// conversions, the count and type errors, the engine call and the reply.
//
// Types are named by their converter: Short, Int, Float, Double, BOOL, String. Each knows what it
// converts to, what the engine takes and hands back, and how it goes into a reply.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTaskCommands.h"
#include "Pub/MemoryBlocks.h"

namespace commandrows {

// The reply value of a number that the engine keeps as short or int.
template <class Engine>
struct SNumber {
    using Value = Engine;  // what the converter gives
    using Arg = Engine;    // what the engine takes
    using Out = Engine;    // what the engine's getter fills
    using Reply = int;     // what goes into the reply
    static Arg Pass(const Value& value) { return value; }
    static Reply FromOut(const Out& out) { return out; }
    static Reply One() { return 1; }
    static Reply Default() { return 0; }
};

struct Short : SNumber<short> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertShort(value, out); }
};

struct Int : SNumber<int> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertInt(value, out); }
};

template <class Engine>
struct SReal {
    using Value = Engine;
    using Arg = Engine;
    using Out = Engine;
    using Reply = Engine;
    static Arg Pass(const Value& value) { return value; }
    static Reply FromOut(const Out& out) { return out; }
    static Reply One() { return 1; }
    static Reply Default() { return 0; }
};

struct Float : SReal<float> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertFloat(value, out); }
};

struct Double : SReal<double> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertDouble(value, out); }
};

struct BOOL {
    using Value = signed char;
    using Arg = signed char;
    using Out = signed char;
    using Reply = bool;
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertBOOL(value, out); }
    static Arg Pass(const Value& value) { return value; }
    static Reply FromOut(const Out& out) { return out != 0; }
    static Reply One() { return true; }
    static Reply Default() { return false; }
};

struct String {
    using Value = std::string;
    using Arg = const char*;
    using Out = char*;  // a hand-back block, freed here
    using Reply = std::string;
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertString(value, out); }
    static Arg Pass(const Value& value) { return value.c_str(); }
    static Reply FromOut(const Out& out) {
        std::string text = out ? out : "";
        if (out) GlobalFree(out);
        return text;
    }
    // A text property answers the empty text for a set, as for a refused one.
    static Reply One() { return std::string(); }
    static Reply Default() { return std::string(); }
};

// What a row is, for the checks that need to know (the settings object of an acquisition runs
// property rows only).
enum class EKind { Method, Property, ReadOnly };

struct SRow {
    const char* name;
    EKind kind;
    TwainTask::CommandHandler handler;
};

// The rows as the dispatcher's group form.
SCommandGroup MakeGroup(const char* group, const std::vector<SRow>& rows);

inline CTwainClient& Engine(TwainTask& task) { return *task.GetTwainClient(); }

template <class T>
CommandStruct* Reply(TwainTask& task, CommandStruct* command, T value) {
    return task.GetResultStruct<T>(command->m_strName, std::move(value), nullptr, 0, EMPTY_STRING);
}

template <class T>
CommandStruct* Refuse(TwainTask& task, CommandStruct* command, T value, int code, const char* text) {
    return task.GetResultStruct<T>(command->m_strName, std::move(value), nullptr, code, text);
}

// -2202 with the row's default, logged the way the method's count asks.
template <class T>
CommandStruct* RefuseCount(TwainTask& task, CommandStruct* command, T value, size_t needed) {
    const int given = static_cast<int>(command->m_aryValues.size());
    if (needed >= 4)
        LogErr("Invalid parameter. Need %d parameter, command only contain %d", static_cast<int>(needed), given);
    else
        LogErr("Invalidate parameter count. Need %d parameter, %d parameter actually.", static_cast<int>(needed),
               given);
    return Refuse<T>(task, command, std::move(value), BRV_ERR_INVALID_PARAMETER_COUNT, BRV_InvalidParameterCountStr);
}

template <class T>
CommandStruct* RefuseType(TwainTask& task, CommandStruct* command, T value) {
    LogErr("Invalid parameter type.");
    return Refuse<T>(task, command, std::move(value), BRV_ERR_INVALID_PARAMETER_TYPE, BRV_InvalidParameterTypeStr);
}

// Converts the first parameters in order; false at the first that does not convert.
template <class... Types, size_t... At>
bool ConvertAll(CommandStruct* command, std::tuple<typename Types::Value...>& values, std::index_sequence<At...>) {
    return (Types::Convert(command->m_aryValues[At], &std::get<At>(values)) && ...);
}

// The method routine: at least as many parameters as converters (-2202), each converted
// (-2201), both with the default of the result type; then the call and the reply, which carries
// the engine's own code.
template <class Result, class... Types>
TwainTask::CommandHandler Method(
    std::function<typename Result::Reply(CTwainClient&, typename Types::Arg...)> call) {
    return [call](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        constexpr size_t needed = sizeof...(Types);
        if (command->m_aryValues.size() < needed) return RefuseCount(task, command, Result::Default(), needed);
        std::tuple<typename Types::Value...> values;
        if (!ConvertAll<Types...>(command, values, std::index_sequence_for<Types...>{}))
            return RefuseType(task, command, Result::Default());
        typename Result::Reply result = std::apply(
            [&](const typename Types::Value&... value) { return call(Engine(task), Types::Pass(value)...); }, values);
        return Reply(task, command, std::move(result));
    };
}

// A method whose engine call answers success through its last argument: [bool].
template <class... Types>
TwainTask::CommandHandler Answer(void (CTwainClient::*operation)(typename Types::Arg..., signed char*)) {
    return Method<BOOL, Types...>([operation](CTwainClient& client, typename Types::Arg... args) {
        signed char out = 0;
        (client.*operation)(args..., &out);
        return out == 1;
    });
}

// A method whose engine call fills one value of the result type.
template <class Result, class... Types>
TwainTask::CommandHandler Fetch(void (CTwainClient::*operation)(typename Types::Arg..., typename Result::Out*)) {
    return Method<Result, Types...>([operation](CTwainClient& client, typename Types::Arg... args) {
        typename Result::Out out{};
        (client.*operation)(args..., &out);
        return Result::FromOut(out);
    });
}

template <class Type>
typename Type::Reply Read(CTwainClient& client, void (CTwainClient::*getter)(typename Type::Out*)) {
    typename Type::Out out{};
    (client.*getter)(&out);
    return Type::FromOut(out);
}

// The property routine. No parameter: the getter's value. Otherwise the first parameter
// converted and set, and 1 in the property's type whatever the setter did: a refusal shows only
// in the reply's code, which the setter leaves. A parameter that does not convert answers
// -2201 with the same 1 and sets nothing.
template <class Type, class SetResult>
TwainTask::CommandHandler Property(void (CTwainClient::*getter)(typename Type::Out*),
                                   SetResult (CTwainClient::*setter)(typename Type::Arg),
                                   const char* refusalLog = "Invalid parameter.") {
    return [getter, setter, refusalLog](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        CTwainClient& client = Engine(task);
        if (command->m_aryValues.empty()) return Reply(task, command, Read<Type>(client, getter));
        typename Type::Value value{};
        if (!Type::Convert(command->m_aryValues[0], &value)) {
            LogErr("%s", refusalLog);
            return Refuse(task, command, Type::One(), BRV_ERR_INVALID_PARAMETER_TYPE, BRV_InvalidParameterTypeStr);
        }
        (client.*setter)(Type::Pass(value));
        return Reply(task, command, Type::One());
    };
}

// A read-only value: the getter's value whatever the parameters.
template <class Type>
TwainTask::CommandHandler ReadOnly(void (CTwainClient::*getter)(typename Type::Out*)) {
    return [getter](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        return Reply(task, command, Read<Type>(Engine(task), getter));
    };
}

// The rows of the capability and the device groups, for the names a settings object may set.
std::vector<SRow> CapabilityRows();
std::vector<SRow> DeviceRows();

}  // namespace commandrows
