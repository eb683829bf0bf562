// Reply and event texts, and their sending with the request's "cmdId".
#include <cstdio>
#include <cstring>

#include "BrevantaService/CommandLogMask.h"
#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainTask.h"
#include "MD5/MD5.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

namespace {

// The placeholder that GetStringResultStruct replaces by the handler's own JSON text.
constexpr const char* kPlaceholder = "0*%^Temp^%*0";

Json::Value ToJson(int value) { return Json::Value(value); }
Json::Value ToJson(short value) { return Json::Value(static_cast<int>(value)); }
// The engine's BOOL type: it goes out as the number 1 or 0, not as true or false.
Json::Value ToJson(signed char value) { return Json::Value(static_cast<int>(value)); }
Json::Value ToJson(bool value) { return Json::Value(value); }
// Kept unsigned, so 3000000000 does not turn negative.
Json::Value ToJson(unsigned value) { return Json::Value(static_cast<Json::UInt>(value)); }
// Widening keeps the float's exact value, so 0.1f is handed on as about 0.100000001490116.
Json::Value ToJson(float value) { return Json::Value(static_cast<double>(value)); }
Json::Value ToJson(double value) { return Json::Value(value); }
// A null pointer becomes an empty string, since a Json::Value cannot be built from a null text.
Json::Value ToJson(const char* value) { return Json::Value(value ? value : ""); }
Json::Value ToJson(const std::string& value) { return Json::Value(value); }

// The text as a JSON string literal in the reply's own form (UTF-8 kept, quotes, backslashes
// and control characters escaped).
std::string QuotedJson(const std::string& text) {
    // The writer may end its text with line breaks, which would split the line the literal is
    // inserted in. A break inside the text is already escaped, so the loop strips just the
    // writer's own.
    std::string quoted = JsonCommand::StyledText(Json::Value(text));
    while (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
    return quoted;
}

}  // namespace

// Builds a reply whose first value is the result. A nonzero code goes out with the given text, as
// the refusals do with -2201. Code 0 with an empty text means "ask the engine", so the engine call
// must come before this one. The caller owns the returned struct.
template <class T>
CommandStruct* TwainTask::GetResultStruct(const std::string& name, T value, void* data, int code,
                                          const std::string& text) {
    auto* reply = new CommandStruct;
    reply->m_strName = name;
    reply->m_aryValues.push_back(new Json::Value(ToJson(value)));
    reply->m_hBinaryResult = data;
    int replyCode = code;
    std::string description = text;
    // Here the text is data, not an error: true with "abc" gives the values true, "abc" and the
    // product text, with code 0 and no description. The engine's error is not asked for.
    if (code == 0 && !text.empty()) {
        reply->m_aryValues.push_back(new Json::Value(text));
        reply->m_aryValues.push_back(new Json::Value(BRV_ProductText));
        description.clear();
    } else if (code == 0) {
        replyCode = EngineErrorCode();
        description = replyCode != 0 ? EngineErrorText() : std::string();
    }
    // Encoded once the values are complete; a value pushed later is missing from the text until
    // AddResultParam encodes again.
    reply->m_strReply = JsonCommand::Encode(m_strClientId, name, reply->m_aryValues, false, replyCode, description);
    return reply;
}

// The template's body is in this file, so other files can link just the types listed here. A new
// type needs a row and a ToJson overload that fits it.
template CommandStruct* TwainTask::GetResultStruct<int>(const std::string&, int, void*, int, const std::string&);
template CommandStruct* TwainTask::GetResultStruct<bool>(const std::string&, bool, void*, int, const std::string&);
template CommandStruct* TwainTask::GetResultStruct<const char*>(const std::string&, const char*, void*, int,
                                                                const std::string&);
template CommandStruct* TwainTask::GetResultStruct<std::string>(const std::string&, std::string, void*, int,
                                                                const std::string&);
template CommandStruct* TwainTask::GetResultStruct<float>(const std::string&, float, void*, int, const std::string&);
template CommandStruct* TwainTask::GetResultStruct<double>(const std::string&, double, void*, int, const std::string&);
template CommandStruct* TwainTask::GetResultStruct<short>(const std::string&, short, void*, int, const std::string&);
template CommandStruct* TwainTask::GetResultStruct<signed char>(const std::string&, signed char, void*, int,
                                                                const std::string&);
template CommandStruct* TwainTask::GetResultStruct<unsigned>(const std::string&, unsigned, void*, int,
                                                             const std::string&);

// Places ready-made JSON in a reply without parsing it, so jsonText must itself be valid JSON. The
// engine's current error is included, as code 0 and an empty text are passed on.
CommandStruct* TwainTask::GetStringResultStruct(const std::string& name, const std::string& jsonText) {
    CommandStruct* reply = GetResultStruct<const char*>(name, kPlaceholder, nullptr, 0, EMPTY_STRING);
    const std::string quoted = std::string("\"") + kPlaceholder + "\"";
    size_t at = reply->m_strReply.find(quoted);
    // The quotes are replaced too: with [1,2] as jsonText the value becomes an array, not a string
    // holding one.
    if (at != std::string::npos) reply->m_strReply.replace(at, quoted.size(), jsonText);
    // The values still hold the placeholder, not jsonText. Encoding this reply again, as
    // AddResultParam does, would lose the inserted JSON.
    reply->ClearValues();
    return reply;
}

// Starts an event message with the handle as its first value, which the page sends back to
// acknowledge it. Unlike in GetResultStruct, code 0 stays 0 and the engine is not asked.
CommandStruct* TwainTask::GetEventResultStruct(const std::string& name, long long handle, int code,
                                               const std::string& text) {
    auto* message = new CommandStruct;
    message->m_strName = name;
    char number[32];
    // Sent as a string because a JavaScript number cannot hold every 64-bit integer exactly. The
    // longest has 20 characters, so 32 bytes leave room for the terminator.
    std::snprintf(number, sizeof number, "%lld", handle);
    message->m_aryValues.push_back(new Json::Value(number));
    message->m_strReply = JsonCommand::Encode(m_strClientId, name, message->m_aryValues, true, code, text);
    return message;
}

// Appends a value and rebuilds the whole text, so values staged before it are included, and code
// and text replace the ones encoded earlier. OnPercentDone stages three values after the handle
// and adds the last here: five values, encoded together.
template <class T>
bool TwainTask::AddResultParam(CommandStruct* reply, T value, bool isEvent, int code, const std::string& text) {
    if (reply == nullptr) return false;
    reply->m_aryValues.push_back(new Json::Value(ToJson(value)));
    reply->m_strReply = JsonCommand::Encode(m_strClientId, reply->m_strName, reply->m_aryValues, isEvent, code, text);
    return true;
}

template bool TwainTask::AddResultParam<int>(CommandStruct*, int, bool, int, const std::string&);
template bool TwainTask::AddResultParam<std::string>(CommandStruct*, std::string, bool, int, const std::string&);
template bool TwainTask::AddResultParam<bool>(CommandStruct*, bool, bool, int, const std::string&);

bool TwainTask::SendBackResult(ProtocolParam* request, CommandStruct* reply) {
    return SendBackResult(request, reply, CommandLogIsDue(LOG_TYPE_DEBUG));
}

// Sends a copy of the reply's text with the request's cmdId added; the reply is neither changed
// nor freed. A missing client id is logged but does not stop the sending.
bool TwainTask::SendBackResult(ProtocolParam* request, CommandStruct* reply, bool debug) {
    if (request == nullptr || reply == nullptr || request->m_pCallback == nullptr || request->m_nConnection == 0) {
        if (debug) LogDebug("Invalid send back handle. Function must be call in wesocket!");
        return false;
    }
    // The command is parsed again just when its id was not already read.
    const std::string cmdId =
        request->m_bCmdIdKnown ? request->m_strCmdId : JsonCommand(request->m_strCommand).GetCmdId();
    if (debug && JsonCommand(request->m_strCommand).GetClientID().empty())
        LogDebug("Invalid json command format. cmd = [%s][%d].", MaskCommandTextForLog(request->m_strCommand).c_str(),
                 request->m_nConnection);
    std::string text = reply->m_strReply;
    size_t close = text.rfind('}');
    // Finds the line break before the closing brace, so the id lands after the last member and the
    // brace keeps its own line. A text without such a break goes out without cmdId. The test for 0
    // keeps close - 1 from wrapping round to a search of the whole text.
    size_t lineBreak = close == std::string::npos || close == 0 ? std::string::npos : text.rfind('\n', close - 1);
    if (close != std::string::npos && lineBreak != std::string::npos) {
        // The page's id is written as a JSON string: inserted as it came, a quote in it would
        // end the string early and break the whole reply.
        text.insert(lineBreak, ",\n\t\"cmdId\" : " + QuotedJson(cmdId));
    }
    if (debug) LogDebug("result json = [%s].", MaskCommandTextForLog(text).c_str());
    const void* data = nullptr;
    unsigned length = 0;
    if (reply->m_hBinaryResult) {
        length = static_cast<unsigned>(GlobalSize(reply->m_hBinaryResult));
        // The pointer holds while the block is locked, so the unlock must follow Sendback.
        // Unlocking does not free the block, which stays with the reply.
        data = GlobalLock(reply->m_hBinaryResult);
    }
    bool sent = request->Sendback(text.c_str(), data, length, nullptr);
    if (reply->m_hBinaryResult) GlobalUnlock(reply->m_hBinaryResult);
    return sent;
}

std::string TwainTask::GetMD5(const void* data, unsigned length) {
    // No data gives an empty string, not the digest of an empty input.
    if (data == nullptr || length == 0) return std::string();
    CMD5 md5;
    md5.MD5Initialize();
    md5.MD5Update(static_cast<unsigned char*>(const_cast<void*>(data)), length);
    unsigned char digest[16];
    md5.MD5Final(digest);
    // 16 bytes make 32 hex digits; the 33rd byte stays zero and ends the string.
    unsigned char text[33] = {};
    CUtil::ConvertBinaryArrayToHexStr(digest, 16, text);
    return reinterpret_cast<char*>(text);
}
