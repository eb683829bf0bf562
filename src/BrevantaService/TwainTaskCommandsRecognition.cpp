// The recognition commands: plain OCR with its hand-built reply and its held result, and the
// recognition add-on's requests from a page ("ScrivoRecognize") and from the HTTP route
// ("recognize"), which answer errors in the add-on's own one-line form.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "Base64/Base64.h"
#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainTaskCommandRows.h"
#include "Pub/PlatformLayer.h"
#include "Pub/Util.h"

using namespace commandrows;

namespace {

constexpr int kNoImage = -1035;
constexpr int kInvalidIndex = -1033;
constexpr const char* kNoImageText = "There is no image.";
constexpr const char* kInvalidIndexText = "Invalid index.";
constexpr size_t kOcrParameters = 13;
constexpr size_t kOcrNeeded = 5;
constexpr int kWorkerConnectMs = 30000;

std::string Quoted(const std::string& text) {
    std::string quoted = JsonCommand::StyledText(Json::Value(text));
    while (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
    return quoted;
}

// The request as one line when it is JSON that any reader takes: its line breaks between
// tokens become blanks (the same value), and a raw control character inside a string, which
// jsoncpp lets pass but other readers refuse, makes it no JSON. False when it is not JSON.
bool AsOneLineJson(const std::string& request, std::string* line) {
    std::string text = request;
    bool inString = false;
    bool escaped = false;
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (inString) {
            if (byte < 0x20) return false;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // A lone number or text is JSON as well.
    builder.settings_["strictRoot"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
    *line = std::move(text);
    return true;
}

// The command's input data as text: up to its length and its first zero byte.
std::string InputText(const CommandStruct* command) {
    if (command->m_pInputData == nullptr || command->m_nInputLength <= 0) return std::string();
    size_t length = std::min<size_t>(static_cast<size_t>(command->m_nInputLength), GlobalSize(command->m_pInputData));
    const auto* bytes = static_cast<const char*>(GlobalLock(command->m_pInputData));
    std::string text(bytes, strnlen(bytes, length));
    GlobalUnlock(command->m_pInputData);
    return text;
}

void LogCountRefusal(size_t needed, size_t given) {
    LogErr("Invalidate parameter count. Need %d parameter, %d parameter actually.", static_cast<int>(needed),
           static_cast<int>(given));
}

Json::Value* At(CommandStruct* command, size_t index) {
    return index < command->m_aryValues.size() ? command->m_aryValues[index] : nullptr;
}

// The private folder of one request's exports, made under the cache folder with mode 0700 and
// removed with its files when the request is done, whichever way it ended. A folder per request
// keeps requests of the same second apart and their images from other users.
class CExportFolder {
public:
    CExportFolder(CTwainClient& client) : m_Client(client) {
        std::string cache = GetCachePath();
        if (cache.empty()) return;
        std::error_code ignored;
        std::filesystem::create_directories(cache, ignored);
        if (cache.back() != '/') cache += '/';
        std::string pattern = cache + "recognition-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            LogErr("The folder for the recognition input could not be made in [%s] (%d).", cache.c_str(), errno);
            return;
        }
        m_strPath = pattern;
    }
    ~CExportFolder() {
        if (m_strPath.empty()) return;
        m_Client.BRVDeleteFolderInner(m_strPath.c_str());
        std::error_code ignored;
        if (std::filesystem::exists(m_strPath, ignored)) std::filesystem::remove_all(m_strPath, ignored);
    }
    CExportFolder(const CExportFolder&) = delete;
    CExportFolder& operator=(const CExportFolder&) = delete;

    bool Made() const { return !m_strPath.empty(); }
    // The file of the input at position item, named by the time of the request.
    std::string FileFor(const _SYSTEMTIME& time, size_t item) const {
        char name[128];
        std::snprintf(name, sizeof name, "%d_%d_%d_%d_%d_%d_%d.png", time.wYear, time.wMonth, time.wDay, time.wHour,
                      time.wMinute, time.wSecond, static_cast<int>(item));
        return m_strPath + "/" + name;
    }

private:
    CTwainClient& m_Client;
    std::string m_strPath;
};

}  // namespace

void TwainTask::FreeRecognitionResult() {
    std::lock_guard<std::mutex> hold(m_RecognitionLock);
    if (m_hRecognitionResult) GlobalFree(m_hRecognitionResult);
    m_hRecognitionResult = nullptr;
    m_nRecognitionLength = 0;
}

std::string TwainTask::GetErrorForScrivo(const std::string& request, int code, const std::string& message,
                                         const std::string& item) {
    // The request goes in as it stands only when it is JSON; any other text, and the message
    // and item, go in as JSON strings, so that the answer parses whatever the page sent.
    std::string requestJson;
    if (!AsOneLineJson(request, &requestJson)) requestJson = Quoted(request);
    std::string text = "{\"request\":" + requestJson + ",\"code\":\"" + std::to_string(code) +
                       "\",\"message\":" + Quoted(message);
    if (!item.empty())
        text += ",\"errorList\":[{\"input\":" + Quoted(item) + ",\"message\":" + Quoted(message) + ",\"page\":\"0\"}]";
    return text + "}";
}

CommandStruct* TwainTask::GetErrorCommandStructForScrivo(const std::string& name, const std::string& request, int code,
                                                         const std::string& message, const std::string& item) {
    auto* reply = new CommandStruct;
    reply->m_strName = name;
    reply->m_strReply = GetErrorForScrivo(request, code, message, item);
    return reply;
}

CommandStruct* TwainTask::ScrivoRecognizeInner(const std::string& name, const std::string& request,
                                               const std::string& id) {
    LogDebug("OCR Input:%s", request.c_str());
    {
        // An engine object of its own, with a worker of its own once it has the client's socket.
        CTwainClient recognizer;
        const int sock = m_pTwainClient->GetClientSock();
        recognizer.SetClientSock(sock);
        void* result = nullptr;
        recognizer.ScrivoRecognize(request.c_str(), id.c_str(), &result);
        if (result) GlobalFree(result);
        // Its worker ends with it only once it has connected: one still starting would go on
        // waiting for a client that is already gone.
        if (sock != 0) recognizer.GetIfServerReady(kWorkerConnectMs);
    }
    auto* reply = new CommandStruct;
    reply->m_strName = name;
    return reply;
}

CommandStruct* TwainTask::OCRRecognize(CommandStruct* command) {
    const std::string& name = command->m_strName;
    if (command->m_aryValues.size() < kOcrNeeded) {
        LogCountRefusal(kOcrNeeded, command->m_aryValues.size());
        return Refuse<int>(*this, command, 0, BRV_ERR_INVALID_PARAMETER_COUNT, BRV_InvalidParameterCountStr);
    }
    short source = 0, index = 0;
    std::string text1, text2, text3;
    int value1 = 0, value2 = 0, value3 = 0, value4 = 0, value5 = 0, value6 = 0, value7 = 0;
    signed char flag = 0;
    // A parameter short of the thirteen read does not convert, like one of the wrong type.
    if (!JsonCommand::ConvertShort(At(command, 0), &source) || !JsonCommand::ConvertShort(At(command, 1), &index) ||
        !JsonCommand::ConvertString(At(command, 2), &text1) || !JsonCommand::ConvertInt(At(command, 3), &value1) ||
        !JsonCommand::ConvertInt(At(command, 4), &value2) || !JsonCommand::ConvertInt(At(command, 5), &value3) ||
        !JsonCommand::ConvertInt(At(command, 6), &value4) || !JsonCommand::ConvertString(At(command, 7), &text2) ||
        !JsonCommand::ConvertBOOL(At(command, 8), &flag) || !JsonCommand::ConvertInt(At(command, 9), &value5) ||
        !JsonCommand::ConvertString(At(command, 10), &text3) || !JsonCommand::ConvertInt(At(command, 11), &value6) ||
        !JsonCommand::ConvertInt(At(command, 12), &value7))
        return RefuseType<int>(*this, command, 0);
    static_assert(kOcrParameters == 13);
    // 0 reaches to the image's edge.
    if (value3 == 0) value3 = -1;
    if (value4 == 0) value4 = -1;
    try {
        std::string reply = "{\n\t\"id\":" + Quoted(m_strClientId) + ",\n\t\"method\":" + Quoted(name) + ",";
        m_pTwainClient->OCRRecognize(source, index, text1.c_str(), value1, value2, value3, value4, text2.c_str(), flag,
                                     value5, text3.c_str(), value6, value7);
        int code = 0;
        m_pTwainClient->GetErrorCode(&code);
        reply += "\n\t\"exception\":" + std::to_string(code) + ",\n\t\"description\":" +
                 Quoted(m_pTwainClient->GetErrorStringAsUtf8()) + ",\n\t\"result\":[" + "]" + "\n\t}";
        auto* answer = new CommandStruct;
        answer->m_strName = name;
        answer->m_strReply = std::move(reply);
        return answer;
    } catch (const std::bad_alloc&) {
        return GetResultStruct<signed char>(name, 0, nullptr, 0, EMPTY_STRING);
    }
}

CommandStruct* TwainTask::GetOCRRestult(CommandStruct* command) {
    std::string text;
    {
        std::lock_guard<std::mutex> hold(m_RecognitionLock);
        if (m_hRecognitionResult && m_nRecognitionLength > 0) {
            const unsigned length = static_cast<unsigned>(
                std::min<unsigned long>(static_cast<unsigned long>(m_nRecognitionLength), GlobalSize(m_hRecognitionResult)));
            std::vector<unsigned char> bytes(length);
            std::memcpy(bytes.data(), GlobalLock(m_hRecognitionResult), length);
            GlobalUnlock(m_hRecognitionResult);
            CBase64 coder;
            coder.Encode(bytes.data(), length);
            const char* encoded = coder.EncodedMessage();
            text = encoded ? encoded : "";
        }
    }
    return Reply(*this, command, text);
}

CommandStruct* TwainTask::SaveOCRRestult(CommandStruct* command) {
    if (command->m_aryValues.empty()) return RefuseCount(*this, command, false, 1);
    std::string path;
    if (!JsonCommand::ConvertString(command->m_aryValues[0], &path)) return RefuseType(*this, command, false);
    // The engine gets a copy: the save goes on without holding off a recognition that frees
    // the held result.
    void* copy = nullptr;
    {
        std::lock_guard<std::mutex> hold(m_RecognitionLock);
        if (m_hRecognitionResult) {
            const unsigned long size = GlobalSize(m_hRecognitionResult);
            copy = GlobalAlloc(0u, size);
            if (copy && size > 0) {
                std::memcpy(GlobalLock(copy), GlobalLock(m_hRecognitionResult), size);
                GlobalUnlock(copy);
                GlobalUnlock(m_hRecognitionResult);
            }
        }
    }
    signed char out = 0;
    m_pTwainClient->SaveOCRRestult(path.c_str(), static_cast<unsigned char*>(copy), &out);
    if (copy) GlobalFree(copy);
    return Reply(*this, command, out == 1);
}

CommandStruct* TwainTask::SetOCRLanguage(CommandStruct* command) {
    if (command->m_aryValues.empty()) return RefuseCount(*this, command, std::string(), 1);
    std::string language;
    if (!JsonCommand::ConvertString(command->m_aryValues[0], &language))
        return RefuseType(*this, command, std::string());
    m_pTwainClient->SetOCRLanguage(language.c_str());
    return Reply(*this, command, std::string());
}

CommandStruct* TwainTask::ScrivoServerRecognize(CommandStruct* command) {
    FreeRecognitionResult();
    const std::string& name = command->m_strName;
    const std::string request = InputText(command);
    if (void* data = command->DetachInputData()) GlobalFree(data);
    if (command->m_aryValues.empty()) {
        LogCountRefusal(1, 0);
        return GetErrorCommandStructForScrivo(name, request, BRV_ERR_INVALID_PARAMETER_COUNT,
                                              BRV_InvalidParameterCountStr, "");
    }
    std::string unused;
    if (!JsonCommand::ConvertString(command->m_aryValues[0], &unused)) {
        LogErr("Invalid parameter type.");
        return GetErrorCommandStructForScrivo(name, request, BRV_ERR_INVALID_PARAMETER_TYPE,
                                              BRV_InvalidParameterTypeStr, "");
    }
    LogDebug("Scrivo input:%s", request.c_str());
    CommandStruct* reply = ScrivoRecognizeInner(name, request, "");
    const size_t lineFeed = reply->m_strReply.find('\n');
    if (lineFeed != std::string::npos) reply->m_strReply.erase(lineFeed, 1);
    return reply;
}

CommandStruct* TwainTask::ScrivoClientRecognize(CommandStruct* command) {
    FreeRecognitionResult();
    const std::string& name = command->m_strName;
    if (command->m_aryValues.empty()) return RefuseCount(*this, command, 0, 1);
    Json::Value* parameter = command->m_aryValues[0];
    Json::Value request = parameter ? *parameter : Json::Value();
    const std::string styled = JsonCommand::StyledText(request);
    std::string id, inputType;
    if (!request.isObject() || !JsonCommand::ConvertString(&request["id"], &id) ||
        !JsonCommand::ConvertString(&request["inputType"], &inputType)) {
        LogErr("Invalid parameter type.");
        return GetErrorCommandStructForScrivo(name, styled, BRV_ERR_INVALID_PARAMETER_TYPE,
                                              BRV_InvalidParameterTypeStr, "");
    }
    // Reading the members above made them null members where they were missing: the request
    // handed on is the one the page sent.
    request = *parameter;
    const Json::Value input = request.get("input", Json::Value());
    if (input.empty()) {
        LogErr("%s", kNoImageText);
        return GetErrorCommandStructForScrivo(name, styled, kNoImage, kNoImageText, "");
    }
    // An "input" that is no list counts as its one element.
    const Json::ArrayIndex count = input.isArray() ? input.size() : 1;
    auto element = [&](Json::ArrayIndex i) { return input.isArray() ? input[i] : input; };
    auto elementText = [&](Json::ArrayIndex i) {
        Json::Value value = element(i);
        std::string text;
        JsonCommand::ConvertString(&value, &text);
        return text;
    };
    const bool byIndex = inputType == "index";
    if (byIndex) {
        const short images = m_pTwainClient->GetHowManyImages();
        if (images <= 0) {
            std::string all;
            for (Json::ArrayIndex i = 0; i < count; ++i) all += (i > 0 ? "|" : "") + elementText(i);
            LogErr("%s", kNoImageText);
            return GetErrorCommandStructForScrivo(name, styled, kNoImage, kNoImageText, all);
        }
        if (count == 1) {
            const std::string only = elementText(0);
            const long index = std::strtol(only.c_str(), nullptr, 10);
            if (index < 0 || index >= images)
                return GetErrorCommandStructForScrivo(name, styled, kInvalidIndex, kInvalidIndexText, only);
        }
    }
    std::unique_ptr<CExportFolder> folder;
    if (byIndex) folder = std::make_unique<CExportFolder>(*m_pTwainClient);
    _SYSTEMTIME now{};
    GetSystemTime(&now);
    Json::Value files(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        if (byIndex) {
            Json::Value value = element(i);
            int index = -1;
            if (!JsonCommand::ConvertInt(&value, &index)) index = -1;
            if (index < 0 || !folder->Made()) continue;
            const std::string path = folder->FileFor(now, i);
            // A failed export still names its file: the add-on reports the missing input. An
            // index beyond the buffer's range has no image (cut to a short it would name another).
            if (index <= SHRT_MAX) m_pTwainClient->SaveAsPNGInner(path.c_str(), static_cast<short>(index));
            files.append(path);
        } else {
            const std::string text = elementText(i);
            if (!text.empty()) files.append(text);
        }
    }
    request["inputFile"] = files;
    return ScrivoRecognizeInner(name, JsonCommand::StyledText(request), id);
}

SCommandGroup RecognitionCommandGroup() {
    return MakeGroup("recognition",
                     {
                         {"OCRRecognize", EKind::Method, &TwainTask::OCRRecognize},
                         {"GetOCRRestult", EKind::ReadOnly, &TwainTask::GetOCRRestult},
                         {"SaveOCRRestult", EKind::Method, &TwainTask::SaveOCRRestult},
                         {"SetOCRLanguage", EKind::Method, &TwainTask::SetOCRLanguage},
                         {"recognize", EKind::Method, &TwainTask::ScrivoServerRecognize},
                         {"ScrivoRecognize", EKind::Method, &TwainTask::ScrivoClientRecognize},
                     });
}
