// The webcam commands. The lists come from the engine as comma-separated JSON values and go
// into the result array as they stand.
#include "BrevantaService/TwainTaskCommandRows.h"

using namespace commandrows;

namespace {

// Connects the webcam command names to handlers that read the page's parameters, call the engine
// and build the reply. Reads are made by RawList and RawOfProperty, which both end in RawReply,
// where the engine's text block becomes the result. SetProperty ends in FlagReply with the
// engine's success flag instead. CaptureImage stands alone because its reply cannot carry the
// outcome.
CommandStruct* RawReply(TwainTask& task, CommandStruct* command, char* block) {
    return task.GetStringResultStruct(command->m_strName, TakeText(block));
}

// Makes the handler for the reads without parameters; anything the page sends along is ignored.
// The member pointer is copied into the lambda, so it outlives this call.
TwainTask::CommandHandler RawList(void (CTwainClient::*get)(char**)) {
    return [get](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        char* block = nullptr;
        (task.GetTwainClient()->*get)(&block);
        return RawReply(task, command, block);
    };
}

// One property number in, its raw JSON out; the error answers hold "".
TwainTask::CommandHandler RawOfProperty(void (CTwainClient::*get)(int, char**)) {
    return [get](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        // Both refusals name std::string, so that a failed read answers with a text as a
        // successful one does, and not with the bool the setters use.
        if (CommandStruct* refused = CountRefusal<std::string>(task, command, 1)) return refused;
        int property = 0;
        if (!Read(command, 0, &property)) return TypeRefusal<std::string>(task, command);
        char* block = nullptr;
        (task.GetTwainClient()->*get)(property, &block);
        return RawReply(task, command, block);
    };
}

// Serves the video property and the camera control setters, which share one signature. The
// parameters are the property number, its value and the automatic flag. Value and flag are both
// passed on even when the flag is set, so which of them counts is left to the engine.
TwainTask::CommandHandler SetProperty(void (CTwainClient::*set)(int, int, signed char, signed char*)) {
    return [set](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        if (CommandStruct* refused = CountRefusal(task, command, 3)) return refused;
        int property = 0, value = 0;
        signed char automatic = 0;
        // All three must convert before the engine is called, so a bad flag does not leave a value
        // already applied.
        if (!Read(command, 0, &property) || !Read(command, 1, &value) || !Read(command, 2, &automatic))
            return TypeRefusal(task, command);
        signed char ok = 0;
        (task.GetTwainClient()->*set)(property, value, automatic, &ok);
        return FlagReply(task, command, ok);
    };
}

// The outcome comes as capture events, so the answer is true whatever happened, the count and
// type errors included.
CommandStruct* CaptureImage(TwainTask& task, CommandStruct* command) {
    if (CommandStruct* refused = CountRefusal(task, command, 1, true)) return refused;
    signed char show = 0;
    // A refused request returns before the engine is called, so its true is not followed by a
    // capture started here.
    if (!Read(command, 0, &show)) return TypeRefusal(task, command, true);
    task.GetTwainClient()->CaptureImage(show);
    return task.GetResultStruct<bool>(command->m_strName, true, nullptr, 0, "");
}

}  // namespace

// The casts spell out the exact signature wanted, which is what lets the compiler choose when a
// member name stands for several overloads. Adding an overload to a member that is bound without a
// cast can make its row ambiguous, most of all in the Answer rows.
SCommandGroup WebcamCommandGroup() {
    using C = CTwainClient;
    using TextCall = void (C::*)(const char*, signed char*);
    using IntCall = void (C::*)(int, signed char*);
    using ListCall = void (C::*)(char**);
    return SCommandGroup{
        "webcam",
        {
            {"GetWebcamSourceList", RawList(&C::GetWebcamSourceList)},
            {"SelectWebcam", Answer<String>(static_cast<TextCall>(&C::SelectWebcam))},
            {"CaptureImage", CaptureImage},
            {"StopCapture", Answer<>(&C::StopCapture)},
            {"GetMediaType", RawList(&C::GetMediaType)},
            {"SetMediaType", Answer<String>(static_cast<TextCall>(&C::SetMediaType))},
            {"GetResolution", RawList(static_cast<ListCall>(&C::GetResolution))},
            {"SetResolution", Answer<String>(static_cast<TextCall>(&C::SetResolution))},
            {"GetFrameRate", RawList(&C::GetFrameRate)},
            {"SetFrameRate", Answer<Int>(static_cast<IntCall>(&C::SetFrameRate))},
            {"GetWebcamVideoPropertySetting", RawOfProperty(&C::GetWebcamVideoPropertySetting)},
            {"GetWebcamVideoPropertyMoreSetting", RawOfProperty(&C::GetWebcamVideoPropertyMoreSetting)},
            {"SetWebcamVideoPropertySetting", SetProperty(&C::SetWebcamVideoPropertySetting)},
            {"GetWebcamCameraControlSetting", RawOfProperty(&C::GetWebcamCameraControlSetting)},
            {"GetWebcamCameraControlMoreSetting", RawOfProperty(&C::GetWebcamCameraControlMoreSetting)},
            {"SetWebcamCameraControlPropertySetting", SetProperty(&C::SetWebcamCameraControlPropertySetting)},
            {"SetVideoRotateMode", Answer<Int>(static_cast<IntCall>(&C::SetVideoRotateMode))},
        }};
}
