// The source manager, the sources and acquisition: opening and choosing sources, an
// acquisition with its settings in one call, and a buffered image fetched for display.
#include <map>
#include <set>

#include "BrevantaService/TwainTaskCommandRows.h"

namespace commandrows {

namespace {

// The engine's current error, as a reply that adds values one by one must carry it.
struct SEngineError {
    int code = 0;
    std::string text;
};

SEngineError CurrentError(CTwainClient& client) {
    SEngineError error;
    client.GetErrorCode(&error.code);
    if (error.code != 0) error.text = client.GetErrorStringAsUtf8();
    return error;
}

// The names of the sources in list order, then the default source's name.
CommandStruct* GetSourceNames(TwainTask& task, CommandStruct* command) {
    CTwainClient& client = Engine(task);
    short count = 0;
    client.GetSourceCount(&count);
    if (count <= 0) return Reply(task, command, std::string());
    char* block = nullptr;
    client.GetDefaultSourceName(&block);
    const std::string defaultName = String::FromOut(block);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        block = nullptr;
        client.SourceNameItems(i, &block);
        names.push_back(String::FromOut(block));
    }
    const SEngineError error = CurrentError(client);
    CommandStruct* reply = Refuse(task, command, names[0], error.code, error.text.c_str());
    for (size_t i = 1; i < names.size(); ++i)
        task.AddResultParam<std::string>(reply, names[i], false, error.code, error.text);
    task.AddResultParam<std::string>(reply, defaultName, false, error.code, error.text);
    return reply;
}

// The settings that an acquisition's settings object may name: the property rows of the
// capability and device groups. Anything else a page names there (file deletes, saves, the
// worker's end, another acquisition) would run with the page's arguments under the cover of a
// scan, and a nested acquisition would recurse without bound.
const std::set<std::string>& AcquisitionSettings() {
    static const std::set<std::string> names = [] {
        std::set<std::string> made;
        for (const auto& rows : {CapabilityRows(), DeviceRows()})
            for (const SRow& row : rows)
                if (row.kind == EKind::Property) made.insert(row.name);
        return made;
    }();
    return names;
}

// Runs one command of the table as a page would, with the value as its only parameter (none
// when null); the reply is not wanted.
void RunInner(TwainTask& task, const std::string& name, Json::Value* value) {
    CommandStruct inner;
    inner.m_strName = name;
    if (value) inner.m_aryValues.push_back(value);
    delete task.Function(&inner);
}

CommandStruct* AcquireImage(TwainTask& task, CommandStruct* command) {
    CTwainClient& client = Engine(task);
    client.SetAcquireEventFire(-1);
    if (!command->m_aryValues.empty()) {
        // Ascending byte order of the names: the order in which the settings are applied.
        std::map<std::string, Json::Value*> settings;
        if (!JsonCommand::ConvertObject(command->m_aryValues[0], &settings)) return RefuseType(task, command, false);
        const auto take = [&settings](const char* key) -> Json::Value* {
            auto found = settings.find(key);
            if (found == settings.end()) return nullptr;
            Json::Value* value = found->second;
            settings.erase(found);
            return value;
        };
        if (Json::Value* index = take("SelectSourceByIndex")) {
            RunInner(task, "SelectSourceByIndex", index);
            RunInner(task, "OpenSource", nullptr);
        }
        if (Json::Value* mask = take("EnableEvents")) {
            int events = 0;
            if (JsonCommand::ConvertInt(mask, &events)) client.SetAcquireEventFire(events);
            delete mask;
        }
        for (auto& [name, value] : settings) {
            if (AcquisitionSettings().count(name) == 0) {
                LogErr("AcquireImage: \"%s\" is not a setting of the acquisition and is skipped.", name.c_str());
                delete value;
                continue;
            }
            RunInner(task, name, value);
        }
    }
    signed char out = 0;
    client.AcquireImage(&out);
    if (out != 1) LogErr("AcquireImage failed.");
    return Reply(task, command, out == 1);
}

// One parameter, or four and more: the image as it is at its own size. Two: the display mode.
// Three: the width and the height of the PNG.
CommandStruct* GetImageByIndex(TwainTask& task, CommandStruct* command) {
    const std::vector<Json::Value*>& values = command->m_aryValues;
    if (values.empty()) return RefuseCount(task, command, false, 1);
    short index = 0;
    int mode = 0, width = -1, height = -1;
    bool converted = JsonCommand::ConvertShort(values[0], &index);
    if (values.size() == 2) converted = converted && JsonCommand::ConvertInt(values[1], &mode);
    if (values.size() == 3)
        converted = converted && JsonCommand::ConvertInt(values[1], &width) && JsonCommand::ConvertInt(values[2], &height);
    if (!converted) return RefuseType(task, command, false);
    void* png = Engine(task).GetPNGFile(index, mode, width, height);
    // The reply takes the block and frees it once it has been sent.
    return task.GetResultStruct<bool>(command->m_strName, png != nullptr, png, 0, EMPTY_STRING);
}

std::vector<SRow> SourceRows() {
    using C = CTwainClient;
    constexpr EKind M = EKind::Method;
    return {
        {"GetImageByIndex", M, &GetImageByIndex},
        {"AcquireImage", M, &AcquireImage},
        {"EnableSource", M, Answer(&C::EnableSource)},
        {"CancelAllPendingTransfers", M, Answer(&C::CancelAllPendingTransfers)},
        {"CloseSource", M, Answer(&C::CloseSource)},
        // The engine ends the worker with the close, whatever the close answered.
        {"CloseSourceManager", M, Answer(&C::CloseSourceManager)},
        {"DisableSource", M, Answer(&C::DisableSource)},
        {"FeedPage", M, Answer(&C::FeedPage)},
        {"GetDeviceType", M, Fetch<Int>(&C::GetDeviceType)},
        {"GetSourceNames", M, &GetSourceNames},
        {"GetSourceNameItems", M, Fetch<String, Int>(&C::SourceNameItems)},
        {"OpenSource", M, Answer(&C::OpenSource)},
        {"OpenSourceManager", M, Answer(&C::OpenSourceManager)},
        {"ResetImageLayout", M, Answer(&C::ResetImageLayout)},
        {"RewindPage", M, Answer(&C::RewindPage)},
        {"SelectSource", M, Answer(&C::SelectSource)},
        {"SelectSourceByIndex", M, Answer<Short>(&C::SelectSourceByIndex)},
        {"SetFileXferInfo", M, Answer<String, Int>(&C::SetFileXferInfo)},
        {"SetImageLayout", M, Answer<Float, Float, Float, Float>(&C::SetImageLayout, ECountLog::LongFromFour)},
    };
}

}  // namespace

}  // namespace commandrows

SCommandGroup SourceCommandGroup() { return commandrows::MakeGroup("sources", commandrows::SourceRows()); }
