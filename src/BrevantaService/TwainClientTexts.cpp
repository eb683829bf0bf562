// Texts that leave the client object: the string hand-back every getter of the engine uses,
// the error code and message, the browser type, and the texts of the load and file-path events.
#include <cstring>
#include <string>

#include "Base64/Base64.h"
#include "BrevantaService/TwainClient.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

namespace {

constexpr long kOutOfMemory = 2;
constexpr unsigned kErrorTextSize = 1024;

// Standard Base64 of a text's bytes; "" for a null or empty text. Texts are UTF-8 already.
std::string Base64Of(const char* text) {
    if (text == nullptr || text[0] == '\0') return {};
    CBase64 encoder;
    unsigned length = encoder.Encode(reinterpret_cast<unsigned char*>(const_cast<char*>(text)),
                                     static_cast<unsigned>(std::strlen(text)));
    const char* encoded = encoder.EncodedMessage();
    return encoded ? std::string(encoded, length) : std::string();
}

}  // namespace

void* CTwainClient::SetString(const void* text, signed char resetError) {
    return NewStringBlock(static_cast<const char*>(text), resetError);
}

void CTwainClient::GenString(void** out, char* text, signed char resetError) {
    if (out == nullptr || text == nullptr) return;
    char* copy = static_cast<char*>(NewStringBlock(text, resetError));
    if (copy == nullptr) return;
    char* converted = CUtil::AsciiToUTF8(copy);
    if (converted == nullptr) {
        GlobalFree(copy);
        SetErrorCode(kOutOfMemory);
        return;
    }
    if (converted != copy) GlobalFree(copy);
    *out = converted;
}

void CTwainClient::GetErrorCode(int* out) {
    if (out) *out = m_nErrorCode;
}

void CTwainClient::GetErrorString(char** out) {
    if (out == nullptr) return;
    char text[kErrorTextSize] = {};
    m_TwainError.GetErrorString(text, m_nErrorCode, m_nHTTPStatus);
    // The code stays for the caller to read next.
    GenString(reinterpret_cast<void**>(out), text, 0);
}

std::string CTwainClient::GetErrorStringAsUtf8() {
    char* text = nullptr;
    GetErrorString(&text);
    if (text == nullptr) return {};
    std::string result(text);
    GlobalFree(text);
    return result;
}

void CTwainClient::SetBrowserType(int type) { m_nBrowserType = type; }

int CTwainClient::GetBrowserType() { return m_nBrowserType.load(); }

std::string CTwainClient::MakeLoadText(const char* folder, const char* fileName, int imageType) {
    std::string text = Base64Of(folder);
    if (!text.empty()) text += ',';
    text += Base64Of(fileName);
    text += ',';
    text += std::to_string(imageType);
    return text;
}

std::string CTwainClient::MakeFilePathText(signed char flag, int count, int index, const char* folder,
                                           const char* fileName) {
    std::string text = std::to_string(static_cast<int>(flag));
    text += ',';
    text += std::to_string(count);
    text += ',';
    text += std::to_string(index);
    text += ',';
    text += Base64Of(folder);
    text += ',';
    text += Base64Of(fileName);
    return text;
}
