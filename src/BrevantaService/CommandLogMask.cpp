#include "BrevantaService/CommandLogMask.h"

#include <strings.h>

#include <json/json.h>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"

#include <memory>

namespace {

constexpr const char* kSecretCommands[] = {"FTPPassword", "SetPDFPassword"};
constexpr const char* kMask = "***";

// The first secret name that occurs in the text, without regard to case; null when none.
const char* SecretNameIn(const std::string& text) {
    for (const char* name : kSecretCommands)
        if (strcasestr(text.c_str(), name) != nullptr) return name;
    return nullptr;
}

void MaskElements(Json::Value& list, bool* masked) {
    if (!list.isArray()) {
        if (!list.isNull()) {
            list = kMask;
            *masked = true;
        }
        return;
    }
    for (Json::Value& element : list) {
        element = kMask;
        *masked = true;
    }
}

void MaskTree(Json::Value& value, bool* masked) {
    if (value.isArray()) {
        for (Json::Value& element : value) MaskTree(element, masked);
        return;
    }
    if (!value.isObject()) return;
    bool secretCommand = false;
    for (const char* key : {"method", "property", "event"}) {
        const Json::Value& name = value[key];
        if (name.isString() && IsSecretCommandName(name.asString())) secretCommand = true;
    }
    for (const std::string& key : value.getMemberNames()) {
        Json::Value& member = value[key];
        if (IsSecretCommandName(key)) {
            member = kMask;
            *masked = true;
        } else if (secretCommand && (key == "parameter" || key == "result")) {
            MaskElements(member, masked);
        } else {
            MaskTree(member, masked);
        }
    }
}

}  // namespace

bool IsSecretCommandName(const std::string& name) {
    for (const char* secret : kSecretCommands)
        if (strcasecmp(name.c_str(), secret) == 0) return true;
    return false;
}

std::string MaskCommandTextForLog(const std::string& text) {
    // Most texts name no secret: they are logged as they are, without a parse. A "\u" escape
    // could spell a name that the plain search misses, so such texts are parsed too.
    const char* secret = SecretNameIn(text);
    if (secret == nullptr && text.find("\\u") == std::string::npos) return text;

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        return secret ? std::string(secret) + " " + kMask : text;
    bool masked = false;
    MaskTree(root, &masked);
    if (!masked) return text;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, root);
}

bool CommandLogIsDue(int type) { return ((g_log_level_mem.load() | GetLogLevelInLocal()) & type) != 0; }
