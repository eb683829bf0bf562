// Barcode reading with its one-line reply, and the barcode and add-on version texts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "Base64/Base64.h"
#include "BrevantaService/TwainTaskCommandRows.h"

using namespace commandrows;

namespace {

// Quotes and escapes through the JSON writer, then cuts the line breaks the writer may put at the
// end, so the text can sit inside a larger reply.
std::string JsonString(const std::string& text) {
    std::string quoted = JsonCommand::StyledText(Json::Value(text));
    while (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
    return quoted;
}

// Reads the result block front to back; every length is cut to what the block still holds.
class BlockReader {
public:
    // Only points into the caller's block, so the block must stay allocated while the reader is in
    // use.
    BlockReader(const unsigned char* data, std::size_t size) : m_pData(data), m_nSize(size) {}

    template <class T>
    T Number() {
        // Starts at zero so that a short block gives zeros for what is missing: with 2 bytes left,
        // an Int copies those 2 and its other 2 stay zero.
        T value{};
        std::size_t take = std::min<std::size_t>(sizeof value, Left());
        std::memcpy(&value, m_pData + m_nAt, take);
        m_nAt += take;
        return value;
    }
    int32_t Int() { return Number<int32_t>(); }
    float Float() { return Number<float>(); }
    std::string Bytes(int32_t length) {
        // A zero or negative length gives an empty text; a length of 50 with 10 bytes left gives
        // those 10 and leaves none.
        std::size_t take = length <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), Left());
        std::string bytes(reinterpret_cast<const char*>(m_pData + m_nAt), take);
        m_nAt += take;
        return bytes;
    }
    // Can't wrap below zero, since both readers advance by no more than this.
    std::size_t Left() const { return m_nSize - m_nAt; }

private:
    const unsigned char* m_pData;
    std::size_t m_nSize;
    std::size_t m_nAt = 0;
};

// A text with a zero byte goes out as the Base64 of its bytes; isBase64 tells which.
std::string TextOrBase64(const std::string& bytes, bool* isBase64) {
    *isBase64 = bytes.find('\0') != std::string::npos;
    if (!*isBase64) return JsonString(bytes);
    CBase64 coder;
    // The encoder takes a pointer to writable bytes, so it works on a copy.
    std::string copy = bytes;
    coder.Encode(reinterpret_cast<unsigned char*>(copy.data()), static_cast<unsigned>(copy.size()));
    const char* text = coder.EncodedMessage();
    return JsonString(text ? text : "");
}

// Block order: code, description length and bytes, result count; then for each result its format,
// content length and bytes, point count and float pairs. Each length is read as the argument of
// Bytes, so before the bytes it measures. The "result" array is left open for the caller to close.
void AppendBlock(std::string& reply, BlockReader& block) {
    const int32_t code = block.Int();
    bool base64 = false;
    const std::string description = TextOrBase64(block.Bytes(block.Int()), &base64);
    reply += "\"exception\":" + std::to_string(code) + ",\"description\":" + description + ",\"result\":[";
    const int32_t count = block.Int();
    // The count comes from the block and may promise more than it holds, so the loop also ends
    // when the bytes run out; a negative count gives no results.
    for (int32_t i = 0; i < count && block.Left() > 0; ++i) {
        if (i > 0) reply += ",";
        const int32_t format = block.Int();
        const std::string content = TextOrBase64(block.Bytes(block.Int()), &base64);
        reply += "{\"content\":" + content + ",\"format\":" + std::to_string(format) +
                 ",\"contentType\":" + (base64 ? "1" : "0") + ",\"point\":[";
        const int32_t points = block.Int();
        for (int32_t p = 0; p < points && block.Left() > 0; ++p) {
            char pair[96];
            // Read in two statements because the order in which call arguments are evaluated is
            // not fixed, and x comes first in the block.
            const double x = block.Float();
            const double y = block.Float();
            // The points form one flat list: (12.5, 40) then (3, 4) gives
            // 12.500000,40.000000,3.000000,4.000000.
            std::snprintf(pair, sizeof pair, "%s%f,%f", p > 0 ? "," : "", x, y);
            reply += pair;
        }
        reply += "]}";
    }
}

// Writes the reply text itself instead of using the task's reply builder. Refused parameters
// answer 0, and parameters after the sixth are ignored.
CommandStruct* ReadBarcode(TwainTask& task, CommandStruct* command) {
    if (CommandStruct* refused = CountRefusal<int>(task, command, 6)) return refused;
    short index = 0;
    int left = 0, top = 0, right = 0, bottom = 0, formats = 0;
    if (!Read(command, 0, &index) || !Read(command, 1, &left) || !Read(command, 2, &top) ||
        !Read(command, 3, &right) || !Read(command, 4, &bottom) || !Read(command, 5, &formats))
        return TypeRefusal<int>(task, command);
    // 0 reads to the image's edge.
    if (right == 0) right = -1;
    if (bottom == 0) bottom = -1;
    CTwainClient* client = task.GetTwainClient();
    void* result = nullptr;
    const bool ok = client->ReadBarcode(index, left, top, right, bottom, formats, &result);
    try {
        std::string reply = "{\"id\":" + JsonString(task.GetClientID()) + ",\"method\":" +
                            JsonString(command->m_strName) + ",";
        // Success without a block is answered like a failure: the engine's own code and text with
        // an empty result list.
        if (ok && result) {
            BlockReader block(static_cast<const unsigned char*>(result), GlobalSize(result));
            AppendBlock(reply, block);
        } else {
            int code = 0;
            client->GetErrorCode(&code);
            reply += "\"exception\":" + std::to_string(code) +
                     ",\"description\":" + JsonString(client->GetErrorStringAsUtf8()) + ",\"result\":[";
        }
        if (result) GlobalFree(result);
        // Closes the "result" array that both branches leave open.
        reply += "]\n}";
        auto* answer = new CommandStruct;
        answer->m_strName = command->m_strName;
        answer->m_strReply = std::move(reply);
        return answer;
    } catch (const std::bad_alloc&) {
        if (result) GlobalFree(result);
        // When memory runs out while the text is built, the reply shrinks to 1 or 0 for the
        // engine's success.
        return task.GetResultStruct<signed char>(command->m_strName, ok ? 1 : 0, nullptr, 0, "");
    }
}

CommandStruct* GetAddOnVersion(TwainTask& task, CommandStruct* command) {
    if (CommandStruct* refused = CountRefusal<std::string>(task, command, 1)) return refused;
    std::string name;
    if (!Read(command, 0, &name)) return TypeRefusal<std::string>(task, command);
    char* block = nullptr;
    task.GetTwainClient()->GetAddOnVersion(name.c_str(), &block);
    // A null block, as when the engine fills nothing in, reads as the empty text.
    return task.GetResultStruct<std::string>(command->m_strName, TakeText(block), nullptr, 0, "");
}

}  // namespace

SCommandGroup BarcodeCommandGroup() {
    return SCommandGroup{"barcode",
                         {
                             {"ReadBarcode", ReadBarcode},
                             {"BarcodeVersion", ReadOnly<String>(&CTwainClient::GetBarcodeVersion)},
                             {"GetAddOnVersion", GetAddOnVersion},
                         }};
}
