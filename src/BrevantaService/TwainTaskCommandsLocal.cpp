// The local commands: PDF conversion and its settings, files and folders that the page names,
// TIFF pages, printing, the client's worker and the language of the permission prompt. The
// engine checks whether the page may touch local files; these handlers only read parameters
// and write replies. File sizes and file contents come back as result blocks, whose replies are
// written here by hand.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "Base64/Base64.h"
#include "BrevantaService/ResultBlockReader.h"
#include "BrevantaService/TwainTaskCommandRows.h"
#include "Pub/MemoryBlocks.h"

using namespace commandrows;

namespace {

// The code whose text is the engine's custom text: a failed merge leaves its reason there.
constexpr int kCustomTextCode = -2126;

// A method that answers the engine's count as an int; its count and type errors answer false.
template <class... Types>
TwainTask::CommandHandler CountMethod(bool (CTwainClient::*operation)(typename Types::Arg..., int*)) {
    return [operation](TwainTask& task, CommandStruct* command) -> CommandStruct* {
        constexpr size_t needed = sizeof...(Types);
        if (command->m_aryValues.size() < needed) return RefuseCount(task, command, false, needed);
        std::tuple<typename Types::Value...> values;
        if (!ConvertAll<Types...>(command, values, std::index_sequence_for<Types...>{}))
            return RefuseType(task, command, false);
        int count = 0;
        std::apply([&](const typename Types::Value&... value) {
            (Engine(task).*operation)(Types::Pass(value)..., &count);
        }, values);
        return Reply(task, command, count);
    };
}

// The path of a one-path command, or false (with the refusal in *refusal) when it is missing
// or is no text.
template <class T>
bool PathParameter(TwainTask& task, CommandStruct* command, T fallback, std::string* path, CommandStruct** refusal) {
    if (command->m_aryValues.empty()) {
        *refusal = RefuseCount(task, command, fallback, 1);
        return false;
    }
    if (!String::Convert(command->m_aryValues[0], path)) {
        *refusal = RefuseType(task, command, fallback);
        return false;
    }
    return true;
}

// ---- the hand-built replies ----

std::string Base64Text(const std::string& bytes) {
    if (bytes.empty()) return std::string();
    CBase64 encoder;
    const unsigned length =
        encoder.Encode(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                       static_cast<unsigned>(bytes.size()));
    const char* text = encoder.EncodedMessage();
    if (text == nullptr && length > 0) throw std::bad_alloc();
    return text ? std::string(text, length) : std::string();
}

// A JSON string in the replies' own form (UTF-8 kept).
std::string JsonString(const std::string& text) {
    std::string quoted = JsonCommand::StyledText(Json::Value(text));
    while (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
    return quoted;
}

// A text of a result block: as it is, or, when it holds a zero byte, as the Base64 of its bytes
// (a JSON string would end there for many readers).
std::string BlockText(const std::string& bytes) {
    return JsonString(bytes.find('\0') == std::string::npos ? bytes : Base64Text(bytes));
}

enum class EBlockValue {
    SizeText,     // the size text, as a text of the block
    ContentBase64 // the Base64 text of the file's content; nothing for an empty one
};

std::string HandBuiltText(TwainTask& task, const std::string& name, bool done, void* block, EBlockValue kind) {
    std::string text = "{\n\t\"id\":" + JsonString(task.GetClientID()) + ",\n\t\"method\":" + JsonString(name) + ",";
    int code = 0;
    std::string description;
    std::string value;
    if (done && block) {
        CResultBlockReader reader(block);
        code = reader.Number();
        description = reader.Piece();
        const std::string content = reader.Piece();
        if (kind == EBlockValue::SizeText) {
            // A file that could not be measured has no size: its code and text say why.
            if (code == 0) value = BlockText(content);
        } else if (!content.empty()) {
            value = JsonString(Base64Text(content));
        }
    } else {
        Engine(task).GetErrorCode(&code);
        description = Engine(task).GetErrorStringAsUtf8();
    }
    text += "\n\t\"exception\":" + std::to_string(code) + ",\n\t\"description\":" + BlockText(description) +
            ",\n\t\"result\":[" + value + "]\n}";
    return text;
}

// The reply written from the engine's answer; the block is freed here.
CommandStruct* HandBuiltReply(TwainTask& task, CommandStruct* command, bool done, void* block, EBlockValue kind) {
    CommandStruct* reply = nullptr;
    try {
        std::string text = HandBuiltText(task, command->m_strName, done, block, kind);
        reply = new CommandStruct;
        reply->m_strName = command->m_strName;
        reply->m_strReply = std::move(text);
    } catch (const std::bad_alloc&) {
        // A file too large for its text still gets an answer: the engine's flag.
        delete reply;
        reply = nullptr;
    }
    if (block) GlobalFree(block);
    if (reply == nullptr) return Reply(task, command, done ? 1 : 0);
    return reply;
}

CommandStruct* GetFileSize(TwainTask& task, CommandStruct* command) {
    std::string path;
    CommandStruct* refusal = nullptr;
    if (!PathParameter(task, command, false, &path, &refusal)) return refusal;
    void* block = nullptr;
    const bool done = Engine(task).GetFileSize(path.c_str(), &block);
    return HandBuiltReply(task, command, done, block, EBlockValue::SizeText);
}

CommandStruct* EncodeAsBase64(TwainTask& task, CommandStruct* command) {
    std::string path;
    CommandStruct* refusal = nullptr;
    if (!PathParameter(task, command, 0, &path, &refusal)) return refusal;
    // The image type is read only when it is the one parameter after the path.
    int type = 0;
    if (command->m_aryValues.size() == 2) {
        if (!Int::Convert(command->m_aryValues[1], &type))
            type = -1;
        else if (type == 5)
            type = 6;
    }
    void* block = nullptr;
    const bool done = Engine(task).EncodeAsBase64(path.c_str(), type, &block);
    return HandBuiltReply(task, command, done, block, EBlockValue::ContentBase64);
}

// ---- the other commands of their own ----

// The file's bytes go beside the reply.
CommandStruct* GetFile(TwainTask& task, CommandStruct* command) {
    std::string path;
    CommandStruct* refusal = nullptr;
    if (!PathParameter(task, command, false, &path, &refusal)) return refusal;
    void* block = Engine(task).SaveSelectedImagesToBytes(0, 0, path.c_str());
    if (block == nullptr) return Reply(task, command, false);
    LogDebug("GetImageByIndex image file handle succeed.");
    // An empty file was read whole: there are just no bytes to send.
    if (GlobalSize(block) == 0) {
        GlobalFree(block);
        block = nullptr;
    }
    return task.GetResultStruct<bool>(command->m_strName, true, block, 0, EMPTY_STRING);
}

// A merge answers with its flag and, in the description, the reason that a failed merge left;
// a merge that works has no reason and so answers the flag, "Unknown error." and the product,
// which pages may expect.
CommandStruct* MergeTiff(TwainTask& task, CommandStruct* command) {
    auto& values = command->m_aryValues;
    if (values.size() < 2) return RefuseCount(task, command, false, 2);
    std::string files, target;
    if (!String::Convert(values[0], &files) || !String::Convert(values[1], &target))
        return RefuseType(task, command, false);
    CTwainClient& client = Engine(task);
    signed char merged = 0;
    client.MergeTiff(files.c_str(), target.c_str(), &merged);
    int code = 0;
    client.GetErrorCode(&code);
    const std::string reason = client.m_TwainError.GetErrorString(kCustomTextCode, 0);
    return task.GetResultStruct<signed char>(command->m_strName, merged, nullptr, code, reason);
}

}  // namespace

SCommandGroup LocalCommandGroup() {
    using C = CTwainClient;
    constexpr EKind M = EKind::Method;
    return MakeGroup(
        "local",
        {
            {"ConvertPDFToImage", M, Answer<String, Float>(&C::ConvertPDFToImage)},
            {"SetPDFResolution", M, Answer<Float>(&C::SetPDFResolution)},
            {"SetPDFConvertMode", M, Answer<Int>(&C::SetPDFConvertMode)},
            {"GetPDFConvertMode", M, ReadOnly<Int>(&C::GetPDFConvertMode)},
            // Write-only: no command reads the password back.
            {"SetPDFPassword", M, Answer<String>(&C::SetPDFPassword)},
            {"IsTextBasedPDF", M, Answer<String>(&C::IsTextBasedPDF)},
            {"BRVCopyFile", M, Answer<String, String>(&C::BRVCopyFile)},
            {"BRVDeleteFile", M, Answer<String>(&C::BRVDeleteFile)},
            {"BRVDeleteFolder", M, Answer<String>(&C::BRVDeleteFolder)},
            {"FolderExists", M, Answer<String>(&C::FolderExists)},
            {"GetFile", M, &GetFile},
            {"GetFileSize", M, &GetFileSize},
            {"EncodeAsBase64", M, &EncodeAsBase64},
            {"TiffPageCount", M, CountMethod<String>(&C::TiffPageCount)},
            {"SplitTiff", M, CountMethod<String, Int, String>(&C::SplitTiff)},
            {"MergeTiff", M, &MergeTiff},
            {"PrintEx", M, Method<BOOL, BOOL>([](C& client, signed char showDialog) { return client.PrintEx(showDialog); })},
            {"CloseWorkerProcess", M, Answer<>(&C::CloseWorkerProcess)},
            {"SetLanguageForSecurity", M, Answer<Int>(&C::SetLanguageForSecurity)},
        });
}
