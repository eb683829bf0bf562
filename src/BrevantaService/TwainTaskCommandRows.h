// The row forms of the table-driven command groups: a property (get with no parameter, set with
// the first), a read-only value (parameters ignored), and a method with its converters. Each row
// names the engine call and the types its parameters convert to; one routine per form does the
// conversions, the count and type errors, the engine call and the reply. Handlers written out
// by hand use the same converters and refusals.
//
// Types are named by their converter: Short (and ShortCode, which answers unsigned), Int, UInt,
// UChar, Float, Double, BOOL, Flag, String. Each knows what it converts to, what the engine takes
// and hands back, and how it goes into a reply.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"
#include "BrevantaService/TwainTaskCommands.h"
#include "BrevantaService/TwainTaskMessages.h"
#include "Pub/MemoryBlocks.h"

namespace commandrows {

// A number that the engine keeps in Engine; Reply is what goes into the reply.
template <class Engine, class ReplyType = int>
struct SNumber {
    using Value = Engine;  // what the converter gives
    using Arg = Engine;    // what the engine takes
    using Out = Engine;    // what the engine's getter fills
    using Reply = ReplyType;
    static Arg Pass(const Value& value) { return value; }
    static Reply FromOut(const Out& out) { return out; }
    static Reply One() { return 1; }
    static Reply Default() { return 0; }
};

struct Short : SNumber<short> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertShort(value, out); }
};

// A 16-bit code of an unsigned field (TIFF compression codes go up to 32773): read and passed
// on as Short, answered as the code.
struct ShortCode : Short {
    static Reply FromOut(const Out& out) { return static_cast<unsigned short>(out); }
};

struct Int : SNumber<int> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertInt(value, out); }
};

struct UInt : SNumber<unsigned, unsigned> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertUInt(value, out); }
};

struct UChar : SNumber<unsigned char> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertUChar(value, out); }
};

// Reals answer in their own type.
template <class Engine>
using SReal = SNumber<Engine, Engine>;

struct Float : SReal<float> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertFloat(value, out); }
};

struct Double : SReal<double> {
    static bool Convert(Json::Value* value, Value* out) { return JsonCommand::ConvertDouble(value, out); }
};

// A flag that reads as true whenever the engine's value is not 0.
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

// A flag that reads as true only when the engine's value is exactly 1.
struct Flag : BOOL {
    static Reply FromOut(const Out& out) { return out == 1; }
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

// ---- replies and refusals ----

// The reply with the engine's own code and text beside the value; data, when given, goes as the
// binary result.
template <class T>
CommandStruct* Reply(TwainTask& task, CommandStruct* command, T value, void* data = nullptr) {
    return task.GetResultStruct<T>(command->m_strName, std::move(value), data, 0, EMPTY_STRING);
}

template <class T>
CommandStruct* Refuse(TwainTask& task, CommandStruct* command, T value, int code, const char* text) {
    return task.GetResultStruct<T>(command->m_strName, std::move(value), nullptr, code, text);
}

// How a count refusal is logged: every group logs the plain line; the source and capability
// groups log the long one for methods that need four or more parameters.
enum class ECountLog { Plain, LongFromFour };

// -2202 with the row's default.
template <class T>
CommandStruct* RefuseCount(TwainTask& task, CommandStruct* command, T value, size_t needed,
                           ECountLog log = ECountLog::Plain) {
    const int given = static_cast<int>(command->m_aryValues.size());
    if (log == ECountLog::LongFromFour && needed >= 4)
        LogErr("Invalid parameter. Need %d parameter, command only contain %d", static_cast<int>(needed), given);
    else
        LogErr("Invalidate parameter count. Need %d parameter, %d parameter actually.", static_cast<int>(needed),
               given);
    return Refuse<T>(task, command, std::move(value), BRV_ERR_INVALID_PARAMETER_COUNT, BRV_InvalidParameterCountStr);
}

// -2201 with the row's default.
template <class T>
CommandStruct* RefuseType(TwainTask& task, CommandStruct* command, T value, const char* log = "Invalid parameter type.") {
    LogErr("%s", log);
    return Refuse<T>(task, command, std::move(value), BRV_ERR_INVALID_PARAMETER_TYPE, BRV_InvalidParameterTypeStr);
}

// For handlers written out: null when the command has at least need parameters, otherwise the
// count refusal with the given result (false unless told).
template <class T = bool>
CommandStruct* CountRefusal(TwainTask& task, CommandStruct* command, size_t need, T result = T{}) {
    if (command->m_aryValues.size() >= need) return nullptr;
    return RefuseCount(task, command, std::move(result), need);
}

// A parameter that did not convert: -2201 with the given result (false unless told).
template <class T = bool>
CommandStruct* TypeRefusal(TwainTask& task, CommandStruct* command, T result = T{}) {
    return RefuseType(task, command, std::move(result));
}

// Parameter at of the command by the converter of its type.
inline bool Read(CommandStruct* command, size_t at, std::string* out) {
    return String::Convert(command->m_aryValues[at], out);
}
inline bool Read(CommandStruct* command, size_t at, short* out) { return Short::Convert(command->m_aryValues[at], out); }
inline bool Read(CommandStruct* command, size_t at, int* out) { return Int::Convert(command->m_aryValues[at], out); }
inline bool Read(CommandStruct* command, size_t at, signed char* out) {
    return BOOL::Convert(command->m_aryValues[at], out);
}

// A text the engine handed back as a new block: copied and the block freed.
inline std::string TakeText(char* block) { return String::FromOut(block); }

// The reply of a method whose result is the engine's success flag.
inline CommandStruct* FlagReply(TwainTask& task, CommandStruct* command, signed char ok) {
    return Reply(task, command, ok == 1);
}

// ---- the routines ----

// Converts the first parameters in order; false at the first that does not convert.
template <class... Types, size_t... At>
bool ConvertAll(CommandStruct* command, std::tuple<typename Types::Value...>& values, std::index_sequence<At...>) {
    return (Types::Convert(command->m_aryValues[At], &std::get<At>(values)) && ...);
}

// The method routine: at least as many parameters as converters (-2202), each converted
// (-2201), both answered with fallback; then call(engine, converted values...) gives the reply's
// value, which carries the engine's own code.
template <class... Types, class Fallback, class Call>
CommandStruct* RunMethod(TwainTask& task, CommandStruct* command, const Fallback& fallback, const Call& call,
                         ECountLog log = ECountLog::Plain) {
    constexpr size_t needed = sizeof...(Types);
    if (command->m_aryValues.size() < needed) return RefuseCount(task, command, fallback, needed, log);
    std::tuple<typename Types::Value...> values;
    if (!ConvertAll<Types...>(command, values, std::index_sequence_for<Types...>{}))
        return RefuseType(task, command, fallback);
    auto result = std::apply(
        [&](const typename Types::Value&... value) { return call(Engine(task), Types::Pass(value)...); }, values);
    return Reply(task, command, std::move(result));
}

// A method row whose errors answer the default of its result type.
template <class Result, class... Types>
TwainTask::CommandHandler Method(std::function<typename Result::Reply(CTwainClient&, typename Types::Arg...)> call,
                                 ECountLog log = ECountLog::Plain) {
    return [call, log](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        return RunMethod<Types...>(task, command, Result::Default(), call, log);
    };
}

// A method whose engine call answers success through its last argument: [bool].
template <class... Types>
TwainTask::CommandHandler Answer(void (CTwainClient::*operation)(typename Types::Arg..., signed char*),
                                 ECountLog log = ECountLog::Plain) {
    return Method<BOOL, Types...>(
        [operation](CTwainClient& client, typename Types::Arg... args) {
            signed char out = 0;
            (client.*operation)(args..., &out);
            return out == 1;
        },
        log);
}

// A method whose engine call fills one value of the result type.
template <class Result, class... Types>
TwainTask::CommandHandler Fetch(void (CTwainClient::*operation)(typename Types::Arg..., typename Result::Out*),
                                ECountLog log = ECountLog::Plain) {
    return Method<Result, Types...>(
        [operation](CTwainClient& client, typename Types::Arg... args) {
            typename Result::Out out{};
            (client.*operation)(args..., &out);
            return Result::FromOut(out);
        },
        log);
}

// What a refused set logs: text properties name the type, the others only the parameter.
template <class Type>
constexpr const char* SetRefusalLog() {
    return std::is_same_v<Type, String> ? "Invalid parameter type." : "Invalid parameter.";
}

// The getter's value; a property without a getter (write-only) reads as the type's default.
template <class Type>
typename Type::Reply Get(CTwainClient& client, void (CTwainClient::*getter)(typename Type::Out*)) {
    if (getter == nullptr) return Type::Default();
    typename Type::Out out{};
    (client.*getter)(&out);
    return Type::FromOut(out);
}

// The property routine. No parameter: the getter's value. Otherwise the first parameter
// converted and set, and 1 in the property's type whatever the setter did: a refusal shows only
// in the reply's code, which the setter leaves. A parameter that does not convert answers
// -2201 with the same 1 and sets nothing. The setter may be a member of one of the engine's base
// classes.
template <class Type, class SetResult, class Setter>
TwainTask::CommandHandler Property(void (CTwainClient::*getter)(typename Type::Out*),
                                   SetResult (Setter::*setter)(typename Type::Arg),
                                   const char* refusalLog = SetRefusalLog<Type>()) {
    return [getter, setter, refusalLog](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        CTwainClient& client = Engine(task);
        if (command->m_aryValues.empty()) return Reply(task, command, Get<Type>(client, getter));
        typename Type::Value value{};
        if (!Type::Convert(command->m_aryValues[0], &value)) return RefuseType(task, command, Type::One(), refusalLog);
        (client.*setter)(Type::Pass(value));
        return Reply(task, command, Type::One());
    };
}

// A read-only value: the getter's value whatever the parameters.
template <class Type>
TwainTask::CommandHandler ReadOnly(void (CTwainClient::*getter)(typename Type::Out*)) {
    return [getter](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        return Reply(task, command, Get<Type>(Engine(task), getter));
    };
}

// The rows of the capability and the device groups, for the names a settings object may set.
std::vector<SRow> CapabilityRows();
std::vector<SRow> DeviceRows();

}  // namespace commandrows
