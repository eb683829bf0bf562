// Loading and saving: files, the pasteboard, uploaded bytes and the file panel.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Base64/Base64.h"
#include "BrevantaService/TwainTaskCommandRows.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

using namespace commandrows;

namespace {

// A text as a JSON string in the replies' own form (UTF-8 kept).
std::string Quoted(const std::string& text) {
    // The styled text ends in a line break, which the loop strips so the result can stand in the
    // middle of a line.
    std::string quoted = JsonCommand::StyledText(Json::Value(text));
    while (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
    return quoted;
}

// Empty input answers the empty text without troubling the encoder. The encoded text belongs to
// the encoder, which ends with this function, so the caller gets a copy.
std::string Base64Of(const unsigned char* bytes, size_t length) {
    if (length == 0) return std::string();
    CBase64 encoder;
    encoder.Encode(const_cast<unsigned char*>(bytes), static_cast<unsigned>(length));
    const char* text = encoder.EncodedMessage();
    return text ? text : "";
}

// The bytes of a memory block.
std::vector<unsigned char> BlockBytes(void* block) {
    // The result is a copy, so the caller may free the block right after. A null block, or one
    // that cannot be locked, gives no bytes. The whole block is taken, which can be more than the
    // data put into it.
    std::vector<unsigned char> bytes;
    if (!block) return bytes;
    size_t size = GlobalSize(block);
    const auto* data = static_cast<const unsigned char*>(GlobalLock(block));
    if (data) bytes.assign(data, data + size);
    GlobalUnlock(block);
    return bytes;
}

// Its count and type errors answer the integer 0, its success a bool.
CommandStruct* LoadImageFromBase64Binary(TwainTask& task, CommandStruct* command) {
    return RunMethod<String, Int>(task, command, 0, [](CTwainClient& client, const char* text, int type) {
        // Only a 1 written by the engine counts as success; left untouched, it reads false.
        signed char out = 0;
        client.LoadImageFromBase64Binary(text, type, &out);
        return out == 1;
    });
}

// Answers width and height as one text, such as "1700,2200", or the empty text when the engine has
// no header for the index. A refusal answers the integer 0 instead.
CommandStruct* GetImageInfo(TwainTask& task, CommandStruct* command) {
    if (command->m_aryValues.empty()) return RefuseCount(task, command, 0, 1);
    short index = 0;
    if (!JsonCommand::ConvertShort(command->m_aryValues[0], &index)) return RefuseType(task, command, 0);
    tagBITMAPINFOHEADER header{};
    std::string text;
    if (Engine(task).GetBitmapInfoHeader(index, &header)) {
        // Room enough: two 32-bit numbers of at most 11 characters each, the comma and the end
        // mark make 24. A negative height, as a top-down bitmap has, keeps its sign.
        char size[32];
        std::snprintf(size, sizeof size, "%d,%d", static_cast<int>(header.biWidth), static_cast<int>(header.biHeight));
        text = size;
    }
    return Reply(task, command, text);
}

// The parameters describe the data (length, offset, type, path, and optionally position and
// total), while the data itself comes beside the command, raw or as Base64 according to
// m_bInputFlag. The steps are to convert, copy, decode if asked, check the sizes and only then
// call the engine; each refusal answers false.
CommandStruct* LoadImageFromBytes(TwainTask& task, CommandStruct* command) {
    auto& values = command->m_aryValues;
    if (values.size() < 4) return RefuseCount(task, command, false, 4);
    unsigned length = 0, offset = 0, position = 0, total = 0;
    int type = 0;
    std::string path;
    bool converted = JsonCommand::ConvertUInt(values[0], &length) && JsonCommand::ConvertUInt(values[1], &offset) &&
                     JsonCommand::ConvertInt(values[2], &type) && JsonCommand::ConvertString(values[3], &path);
    // Position and total are read only when there are exactly six parameters; with any other count
    // both stay 0.
    if (converted && values.size() == 6)
        converted = JsonCommand::ConvertUInt(values[4], &position) && JsonCommand::ConvertUInt(values[5], &total);
    if (!converted || command->m_pInputData == nullptr) return RefuseType(task, command, false);

    std::vector<unsigned char> received = BlockBytes(command->m_pInputData);
    // Cuts off what the block holds beyond the stated input length. A negative length counts as 0,
    // since the bare cast would turn it into a huge size.
    if (received.size() > static_cast<size_t>(command->m_nInputLength > 0 ? command->m_nInputLength : 0))
        received.resize(static_cast<size_t>(command->m_nInputLength > 0 ? command->m_nInputLength : 0));
    std::vector<unsigned char> decoded;
    const std::vector<unsigned char>* data = &received;
    if (command->m_bInputFlag) {
        CBase64 decoder;
        // Empty input skips the decoder and falls into the same refusal as text that does not
        // decode.
        unsigned count = received.empty() ? 0 : decoder.Decode(received.data(), static_cast<unsigned>(received.size()));
        const unsigned char* bytes = count ? decoder.DecodedMessage() : nullptr;
        if (count == 0 || bytes == nullptr) {
            LogErr("Received data %d cannot be decoded.", static_cast<int>(received.size()));
            return RefuseType(task, command, false, "Invalid parameter type.");
        }
        // The decoder ends with this block but its bytes are needed below, so they are copied into
        // a vector that lives as long as the function.
        decoded.assign(bytes, bytes + count);
        data = &decoded;
        // For Base64 the command's length gives way to the decoded count; the raw branch instead
        // requires that the two agree.
        length = count;
    } else if (received.size() != length) {
        LogErr("Need data len is %d, but received data len is %d.", static_cast<int>(length),
               static_cast<int>(received.size()));
        return RefuseType(task, command, false, "Invalid parameter type.");
    }
    // The page names both the offset and the length: their span must lie within what came, in
    // 64 bits, before the engine reads a byte.
    if (uint64_t{offset} + length > data->size()) {
        LogErr("Data offset %u with length %u reaches past the %u bytes received.", offset, length,
               static_cast<unsigned>(data->size()));
        return RefuseType(task, command, false, "Invalid parameter type.");
    }
    // A position has meaning only within a total, so without one it is dropped.
    if (total == 0) position = 0;
    signed char out = 0;
    // The engine gets the start of the data with the offset beside it, not a moved pointer, and
    // the full size as the last argument.
    Engine(task).LoadImageFromBytes(length, const_cast<unsigned char*>(data->data()), offset, type, path.c_str(), &out,
                                    position, total, data->size());
    return Reply(task, command, out == 1);
}

// The reply text of the panel's extended form: one member per line after a tab, no blank after
// the colons, each chosen path as Base64 of its UTF-8 bytes.
std::string FileDialogReplyText(TwainTask& task, const std::string& name, bool shown, void* block) {
    // Written by hand because the layout is fixed to the tab and line break; each text still goes
    // through Quoted for its escapes.
    std::string text = "{\n\t\"id\":" + Quoted(task.GetClientID()) + ",\n\t\"method\":" + Quoted(name) + ",";
    int code = 0;
    std::string description;
    std::vector<std::string> paths;
    // The block holds a 4-byte code, then the description and the path list, each behind its own
    // 4-byte length. Code 0, an empty description and the list "a|b" take 4 + 4 + 4 + 3 = 15
    // bytes.
    if (shown && block) {
        std::vector<unsigned char> bytes = BlockBytes(block);
        // Both readers advance this one cursor, and it never passes the block's size, which keeps
        // the subtraction in readText from wrapping.
        size_t at = 0;
        // Each length is cut to what the block holds.
        auto readInt = [&]() {
            // Copied byte by byte because a number after a text may sit at any address. With fewer
            // than 4 bytes left it reads 0 and the cursor goes to the end, so later reads come out
            // empty.
            int32_t value = 0;
            if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
            at = at + 4 <= bytes.size() ? at + 4 : bytes.size();
            return value;
        };
        auto readText = [&]() {
            // Read as unsigned, a length of -1 becomes 4294967295 and is then cut to the bytes
            // that remain.
            uint32_t length = static_cast<uint32_t>(readInt());
            size_t take = std::min<size_t>(length, bytes.size() - at);
            std::string piece(reinterpret_cast<const char*>(bytes.data()) + at, take);
            at += take;
            return piece;
        };
        // These three reads must follow the block's order, as each starts where the last one
        // stopped.
        code = readInt();
        description = readText();
        std::string list = readText();
        // A chosen name that holds "|" arrives as two entries; two "|" in a row make an empty
        // entry, written as the empty text.
        if (!list.empty()) {
            size_t start = 0;
            // The entry is stored before the test for the end, so the piece after the last bar
            // counts too: "a|" gives "a" and an empty entry.
            while (true) {
                size_t bar = list.find('|', start);
                paths.push_back(list.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
                if (bar == std::string::npos) break;
                start = bar + 1;
            }
        }
    } else {
        // Without a result to read, the code and description come from the engine's last error and
        // the path list stays empty.
        int engineCode = 0;
        Engine(task).GetErrorCode(&engineCode);
        code = engineCode;
        description = Engine(task).GetErrorStringAsUtf8();
    }
    // Freed whether or not the panel was shown; what is needed has been copied by now.
    if (block) GlobalFree(block);
    // A description with a zero byte in it is treated as binary and sent as Base64, any other as
    // plain text.
    const bool binaryDescription = description.find('\0') != std::string::npos;
    text += "\n\t\"exception\":" + std::to_string(code) + ",\n\t\"description\":" +
            Quoted(binaryDescription
                       ? Base64Of(reinterpret_cast<const unsigned char*>(description.data()), description.size())
                       : description) +
            ",\n\t\"result\":[";
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) text += ",";
        text += Quoted(Base64Of(reinterpret_cast<const unsigned char*>(paths[i].data()), paths[i].size()));
    }
    return text + "]\n}";
}

CommandStruct* ShowFileDialog(TwainTask& task, CommandStruct* command) {
    auto& values = command->m_aryValues;
    if (values.size() < 8) return RefuseCount(task, command, false, 8);
    signed char save = 0, multiple = 0, second = 0;
    std::string filter, defaultType, folder;
    int filterIndex = 0, flags = 0;
    if (!(JsonCommand::ConvertBOOL(values[0], &save) && JsonCommand::ConvertString(values[1], &filter) &&
          JsonCommand::ConvertInt(values[2], &filterIndex) && JsonCommand::ConvertString(values[3], &defaultType) &&
          JsonCommand::ConvertString(values[4], &folder) && JsonCommand::ConvertBOOL(values[5], &multiple) &&
          JsonCommand::ConvertBOOL(values[6], &second) && JsonCommand::ConvertInt(values[7], &flags)))
        return RefuseType(task, command, false);
    CTwainClient& client = Engine(task);
    // The last parameter also picks the form of the reply. Below 100 it goes to the engine as it
    // is and the answer is a bool; from 100 up the extended form is used and 100 is taken off, so
    // 103 reaches the engine as 3.
    if (flags < 100) {
        signed char out = 0;
        client.ShowFileDialog(save, filter.c_str(), filterIndex, defaultType.c_str(), folder.c_str(), multiple, second,
                              flags, &out);
        return Reply(task, command, out == 1);
    }
    void* block = nullptr;
    bool shown = client.ShowFileDialogEx(save, filter.c_str(), filterIndex, defaultType.c_str(), folder.c_str(),
                                         multiple, second, flags - 100, &block);
    // The finished text goes into m_strReply directly, not through Reply, because it already is
    // the complete answer. The caller receives the new struct.
    auto* reply = new CommandStruct;
    reply->m_strName = command->m_strName;
    reply->m_strReply = FileDialogReplyText(task, command->m_strName, shown, block);
    return reply;
}

}  // namespace

// Most rows convert their parameters and make one engine call. The named functions serve the
// commands that need more, such as input beside the command, a reply in a form of their own, or a
// refusal value of another type than the success.
SCommandGroup FilesCommandGroup() {
    using C = CTwainClient;
    return SCommandGroup{
        "files",
        {
            {"FileExists", Answer<String>(&C::FileExists)},
            {"LoadDibFromClipboard", Answer<>(&C::LoadDibFromClipboard)},
            {"LoadImage", Answer<String>(&C::LoadImage)},
            {"LoadImageEx", Answer<String, Int>(&C::LoadImageEx)},
            {"SaveAllAsMultiPageTIFF", Answer<String>(&C::SaveAllAsMultiPageTIFF)},
            {"SaveAllAsPDF", Answer<String>(&C::SaveAllAsPDF)},
            {"SaveAsBMP", Answer<String, Short>(&C::SaveAsBMP)},
            {"SaveAsJPEG", Answer<String, Short>(&C::SaveAsJPEG)},
            {"SaveAsPDF", Answer<String, Short>(&C::SaveAsPDF)},
            {"SaveAsPNG", Answer<String, Short>(&C::SaveAsPNG)},
            {"SaveAsTIFF", Answer<String, Short>(&C::SaveAsTIFF)},
            {"SaveAsGIF", Answer<String, Short>(&C::SaveAsGIF)},
            {"SaveSelectedImagesAsMultiPagePDF", Answer<String>(&C::SaveSelectedImagesAsMultiPagePDF)},
            {"SaveSelectedImagesAsMultiPageTIFF", Answer<String>(&C::SaveSelectedImagesAsMultiPageTIFF)},
            {"LoadImageFromBase64Binary", &LoadImageFromBase64Binary},
            {"GetImageInfo", &GetImageInfo},
            {"LoadImageFromBytes", &LoadImageFromBytes},
            {"ShowFileDialog", &ShowFileDialog},
        }};
}
