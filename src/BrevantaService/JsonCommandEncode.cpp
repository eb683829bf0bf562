#include <cstring>

#include "BrevantaService/JsonCommand.h"
#include "BrevantaService/JsonCommandNumbers.h"
#include "BrevantaService/KSLog.h"

namespace {

Json::Value ResultArray(const std::vector<Json::Value*>& results)
{
    Json::Value list(Json::arrayValue);
    for (const Json::Value* value : results)
        list.append(value ? *value : Json::Value());
    return list;
}

std::string QueryValue(const std::map<std::string, std::string>& params, const char* name)
{
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the bytes there are not
// one; *bad then receives how many of them form the longest valid beginning (at least 1).
size_t Utf8SequenceAt(const std::string& text, size_t at, size_t* bad)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // overlong below
        if (lead == 0xED)
            high = 0x9F; // surrogates above
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // beyond U+10FFFF
    }
    size_t valid = 1;
    while (length > 0 && valid < length && at + valid < text.size()) {
        unsigned char next = byte(at + valid);
        if (next < (valid == 1 ? low : 0x80) || next > (valid == 1 ? high : 0xBF))
            break;
        ++valid;
    }
    if (length > 0 && valid == length)
        return length;
    *bad = valid;
    return 0;
}

// A page's WebSocket drops a whole message for one byte that is not UTF-8, and texts here may
// carry file names in other encodings or system error texts: each ill-formed part (its longest
// valid beginning, or one byte) becomes U+FFFD. Only string contents can hold such bytes, since
// everything else the writer puts out is ASCII.
std::string ValidUtf8(std::string text)
{
    size_t at = 0;
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80)
        ++at;
    if (at == text.size())
        return text;
    std::string out = text.substr(0, at);
    out.reserve(text.size() + 16);
    while (at < text.size()) {
        size_t bad = 0;
        size_t length = Utf8SequenceAt(text, at, &bad);
        if (length > 0) {
            out.append(text, at, length);
            at += length;
        } else {
            out += "\xEF\xBF\xBD";
            at += bad;
        }
    }
    return out;
}

// The writer's settings, made once: building them is half the cost of writing a short reply.
// A builder is only read when it makes a writer, so threads share it.
Json::StreamWriterBuilder MakeWriterSettings(const char* indentation)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    builder["precision"] = 16;
    return builder;
}

const Json::StreamWriterBuilder& WriterSettings(bool indented)
{
    static const Json::StreamWriterBuilder compact = MakeWriterSettings("");
    static const Json::StreamWriterBuilder styled = MakeWriterSettings("   ");
    return indented ? styled : compact;
}

std::string CompactText(const Json::Value& value)
{
    return ValidUtf8(Json::writeString(WriterSettings(false), value));
}

} // namespace

std::string JsonCommand::StyledText(const Json::Value& value)
{
    std::string text = ValidUtf8(Json::writeString(WriterSettings(true), value));
    // The stream writer starts a member's multi-line array or object on a line of its own; the
    // reply form keeps the "[" or "{" after the " : ". No raw line break occurs inside a
    // written string, so " : " before a line break is always this case.
    const std::string colonBreak = " : \n";
    for (size_t pos = text.find(colonBreak); pos != std::string::npos; pos = text.find(colonBreak, pos)) {
        size_t open = text.find_first_not_of(' ', pos + colonBreak.size());
        if (open != std::string::npos && (text[open] == '[' || text[open] == '{'))
            text.erase(pos + 3, open - (pos + 3));
        pos += 3;
    }
    return text + "\n";
}

std::string JsonCommand::Encode(const std::string& id, const std::string& name,
                                const std::vector<Json::Value*>& results, bool isEvent, int code,
                                std::string description)
{
    Json::Value reply(Json::objectValue);
    reply["id"] = id;
    reply[isEvent ? "event" : "method"] = name;
    if (code != 0) {
        reply["exception"] = code;
        reply["description"] = description;
    }
    if (!results.empty())
        reply["result"] = ResultArray(results);
    return StyledText(reply);
}

std::string JsonCommand::Encode(const std::string& session, const std::string& object,
                                const std::string& name, const std::vector<Json::Value*>& results,
                                bool isEvent, int code, std::string description)
{
    Json::Value reply(Json::objectValue);
    reply["session"] = session;
    reply["object"] = object;
    reply[isEvent ? "event" : "method"] = name;
    reply["exception"] = code;
    reply["description"] = code == 0 ? std::string("Successful") : description;
    if (!results.empty())
        reply["result"] = ResultArray(results);
    return StyledText(reply);
}

std::map<std::string, std::string> JsonCommand::GetURLParamters(const std::string& query)
{
    std::map<std::string, std::string> params;
    size_t start = 0;
    while (true) {
        size_t end = query.find('&', start);
        std::string piece = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t equals = piece.find('=');
        if (equals != std::string::npos)
            params.emplace(piece.substr(0, equals), piece.substr(equals + 1)); // the first one wins
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return params;
}

std::string JsonCommand::ParseURL(const std::string& query)
{
    std::map<std::string, std::string> params = GetURLParamters(query);
    if (params.empty())
        return "";
    std::string id = QueryValue(params, "id");
    std::string index = QueryValue(params, "index");
    if (id.empty()) {
        LogErr("Invalid url: id = [%s], index = [%s].", id.c_str(), index.c_str());
        return "";
    }
    Json::Value command(Json::objectValue);
    command["id"] = id;
    command["method"] = "GetImageByIndex";
    for (const char* name : {"index", "width", "height", "act"}) {
        std::string text = QueryValue(params, name);
        if (!text.empty())
            command["parameter"].append(JsonNumbers::TextToInt(text.c_str()));
    }
    std::string text = StyledText(command);
    LogDebug("Encode url succeed. cmd = [%s].", text.c_str());
    return text;
}

std::string JsonCommand::GetDiskFileJson(const std::string& path)
{
    Json::Value command(Json::objectValue);
    command["id"] = "0";
    command["method"] = "GetFile";
    command["parameter"].append(path);
    std::string text = StyledText(command);
    LogDebug("Encode url succeed. cmd = [%s].", text.c_str());
    return text;
}

std::string JsonCommand::EncodeURL(const std::string& query)
{
    std::map<std::string, std::string> params = GetURLParamters(query);
    std::string id = QueryValue(params, "id");
    std::string index = QueryValue(params, "index");
    std::string thumbnail = QueryValue(params, "thumbnail");
    if (id.empty() || index.empty() || thumbnail.empty()) {
        LogErr("Parsed id = [%s], index = [%s], thumbnail = [%s].", id.c_str(), index.c_str(),
               thumbnail.c_str());
        return "";
    }
    Json::Value command(Json::objectValue);
    command["id"] = id;
    command["method"] = "GetImageByIndex";
    command["parameter"].append(JsonNumbers::TextToInt(index.c_str()));
    command["parameter"].append(thumbnail == "true");
    return StyledText(command);
}

std::string JsonCommand::EncodeFun(const std::string& method, const std::string& query)
{
    std::map<std::string, std::string> params = GetURLParamters(query);
    if (params.empty()) {
        LogErr("Encode url failed. method=%s, params = [%s].", method.c_str(), query.c_str());
        return "";
    }
    std::string id = QueryValue(params, "id");
    if (id.empty())
        return "";
    // The id and method are quoted as JSON strings, and "p" goes in as a value of its own only
    // when it is one JSON value; anything else is quoted too, so no query can add members.
    std::string text = "{\"id\":" + CompactText(Json::Value(id)) + ",\"method\":" + CompactText(Json::Value(method));
    std::string p = QueryValue(params, "p");
    if (!p.empty()) {
        JsonCommand parameter(p);
        text += ",\"parameter\":" + CompactText(parameter.m_bParsed ? parameter.m_root : Json::Value(p));
    }
    text += "}";
    LogDebug("Encode url succeed. cmd = [%s].", text.c_str());
    return text;
}
