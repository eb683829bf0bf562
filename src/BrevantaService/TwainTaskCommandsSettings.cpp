// The engine's error, log level and application identity, custom source data, custom TIFF
// tags, the capability help and label requests, and the limits.
#include "BrevantaService/TwainTaskCommandRows.h"

using namespace commandrows;

namespace {

// Reading the code leaves it as it is, so that a second read gives the same.
CommandStruct* ErrorCode(TwainTask& task, CommandStruct* command) {
    int code = 0;
    task.GetTwainClient()->GetErrorCode(&code);
    // The engine's code travels as the result value while the reply's own error code stays 0, so a
    // page that asks for the last error does not see the question itself reported as failed.
    return task.GetResultStruct<int>(command->m_strName, code, nullptr, 0, "");
}

CommandStruct* ErrorString(TwainTask& task, CommandStruct* command) {
    // Null until the engine writes it, so TakeText never receives an indeterminate pointer.
    char* block = nullptr;
    task.GetTwainClient()->GetErrorString(&block);
    // As with ErrorCode, the message is the value and the reply's own error fields stay at 0 and
    // empty.
    return task.GetResultStruct<std::string>(command->m_strName, TakeText(block), nullptr, 0, "");
}

// Reads no parameters and returns the engine's data as text, whereas the GetCustomDSData row takes
// one String.
CommandStruct* GetCustomDSDataEx(TwainTask& task, CommandStruct* command) {
    char* block = nullptr;
    task.GetTwainClient()->GetCustomDSDataEx(&block);
    return task.GetResultStruct<std::string>(command->m_strName, TakeText(block), nullptr, 0, "");
}

// The parameters are the tag number, the content and the base64 flag, in that order. The content
// is not decoded here: it goes to the engine as given, together with the flag that says how to
// take it.
CommandStruct* SetTiffCustomTag(TwainTask& task, CommandStruct* command) {
    // A null result means the count was accepted. This has to come before the reads below, which
    // pick parameters by position.
    if (CommandStruct* refused = CountRefusal(task, command, 3)) return refused;
    int tag = 0;
    std::string content;
    signed char isBase64 = 0;
    // The reads stop at the first one that fails, and the engine is called only when all three
    // have succeeded, so a refused request leaves the tags unchanged.
    if (!Read(command, 0, &tag) || !Read(command, 1, &content) || !Read(command, 2, &isBase64))
        return TypeRefusal(task, command);
    // Stays 0 unless the engine writes it.
    signed char ok = 0;
    task.GetTwainClient()->SetTiffCustomTag(tag, content.c_str(), isBase64, &ok);
    return FlagReply(task, command, ok);
}

CommandStruct* ClearTiffCustomTag(TwainTask& task, CommandStruct* command) {
    task.GetTwainClient()->ClearTiffCustomTag();
    // The engine call reports nothing back, so true means only that the request was passed on.
    return task.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, "");
}

// The path is converted and nothing is deleted: the answer is always false.
CommandStruct* DeleteFile(TwainTask& task, CommandStruct* command) {
    // The checks still come first, so a wrong count or an unreadable path gets a refusal built by
    // the helpers instead of the fixed answer below.
    if (CommandStruct* refused = CountRefusal(task, command, 1)) return refused;
    std::string path;
    if (!Read(command, 0, &path)) return TypeRefusal(task, command);
    return task.GetResultStruct<bool>(command->m_strName, false, nullptr, 0, "");
}

}  // namespace

// A Property row puts a getter and a setter under one command name, and an Answer row binds a
// single engine call whose parameter types are listed in the template arguments. Commands that
// need their own reply or parameter handling point to the functions above.
SCommandGroup SettingsCommandGroup() {
    using C = CTwainClient;
    return SCommandGroup{
        "settings",
        {
            {"ErrorCode", ErrorCode},
            {"ErrorString", ErrorString},
            // Any non-zero level switches the full log on; the engine does that.
            {"LogLevel", Property<Short>(&C::GetLogLevel, &C::SetLogLevel)},
            {"Manufacturer", Property<String>(&C::GetManufacturer, &C::SetManufacturer)},
            {"ProductFamily", Property<String>(&C::GetProductFamily, &C::SetProductFamily)},
            {"ProductName", Property<String>(&C::GetProductName, &C::SetProductName)},
            {"VersionInfo", Property<String>(&C::GetVersionInfo, &C::SetVersionInfo)},
            {"IfUseTwainDSM", Property<Flag>(&C::GetIfUseTwainDSM, &C::SetIfUseTwainDSM)},
            {"IfAllowLocalCache", Property<Flag>(&C::GetIfAllowLocalCache, &C::SetIfAllowLocalCache)},
            {"SetCustomDSData", Answer<String>(&C::SetCustomDSData)},
            {"SetCustomDSDataEx", Answer<String>(&C::SetCustomDSDataEx)},
            {"GetCustomDSData", Answer<String>(&C::GetCustomDSData)},
            {"GetCustomDSDataEx", GetCustomDSDataEx},
            {"SetTiffCustomTag", SetTiffCustomTag},
            {"ClearTiffCustomTag", ClearTiffCustomTag},
            {"CapGetHelp", Answer<>(&C::CapGetHelp)},
            {"CapGetLabel", Answer<>(&C::CapGetLabel)},
            {"CapGetLabels", Answer<>(&C::CapGetLabels)},
            {"SetOpenSourceTimeout", Answer<Int>(&C::SetOpenSourceTimeout)},
            {"BufferMemoryLimit", Property<Int>(&C::GetBufferMemoryLimit, &C::SetBufferMemoryLimit)},
            {"MaxUploadImageSize", Property<Int>(&C::GetMaxUploadImageSize, &C::SetMaxUploadImageSize)},
            {"IfDeleteFileFromTWAINCameraAfterAcquire",
             Property<Flag>(&C::GetIfDeleteFileFromTWAINCameraAfterAcquire,
                            &C::SetIfDeleteFileFromTWAINCameraAfterAcquire)},
            {"DeleteFile", DeleteFile},
        }};
}
