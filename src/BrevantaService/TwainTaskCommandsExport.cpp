// The image exports to the page, as bytes beside the reply or as Base64 text, whole or fetched in
// slices. A sliced export keeps its data in the dispatcher under the export lock from its start
// to its last slice, a refused slice, the next start or the dispatcher's end.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "BrevantaService/TwainTaskCommandRows.h"
#include "Pub/MemoryBlocks.h"

using namespace commandrows;

namespace {

// The digest and the byte count joined by a semicolon, so 2500 bytes end in ";2500". The count
// tells the page how far its slices have to go.
std::string ChecksumText(const void* data, size_t size) {
    return TwainTask::GetMD5(data, static_cast<unsigned>(size)) + ";" + std::to_string(size);
}

// Must be called with the export lock held. Resetting the handle makes a second call harmless, and
// null is also what the slice branch reads as nothing kept.
void FreeExportBuffer(TwainTask& task) {
    if (task.m_hExportBuffer) GlobalFree(task.m_hExportBuffer);
    task.m_hExportBuffer = nullptr;
}

// Takes a type, an index and optionally a file name, offset and length. Offset 0 with a length of
// 0 or less starts an export; anything else asks for a slice of the kept block. With 2500 bytes
// kept and a length of 1000, the offsets 0, 1000 and 2000 answer 1000, 1000 and 500 bytes, and the
// last one frees the block.
CommandStruct* SaveSelectedImagesToBytes(TwainTask& task, CommandStruct* command) {
    auto& values = command->m_aryValues;
    const size_t count = values.size();
    if (count < 2) return RefuseCount(task, command, std::string(), 2);
    int type = 0;
    short index = 0;
    if (!JsonCommand::ConvertInt(values[0], &type) || !JsonCommand::ConvertShort(values[1], &index))
        return RefuseType(task, command, std::string());
    std::string path;
    if (count >= 3 && !JsonCommand::ConvertString(values[2], &path))
        return RefuseType(task, command, std::string(), "Invalid parameter 'filename'.");
    // These defaults make a call without an offset and length a start.
    int offset = 0, length = -1;
    if (count >= 4 && !JsonCommand::ConvertInt(values[3], &offset))
        return RefuseType(task, command, std::string(), "Invalid parameter 'offset'.");
    if (count >= 5 && !JsonCommand::ConvertInt(values[4], &length))
        return RefuseType(task, command, std::string(), "Invalid parameter 'length'.");

    // Taken after the parameters are converted, so a call refused for its types leaves a running
    // export alone. It is held to the end so that no other start can free the block while a slice
    // is copied.
    std::lock_guard<std::mutex> hold(task.m_ExportLock);
    std::string text;
    void* slice = nullptr;
    if (offset == 0 && length <= 0) {
        FreeExportBuffer(task);
        task.m_hExportBuffer = Engine(task).SaveSelectedImagesToBytes(type, index, path.c_str());
        const size_t size = task.m_hExportBuffer ? GlobalSize(task.m_hExportBuffer) : 0;
        // A caller that names an offset will fetch slices: it gets the checksum text only and the
        // block stays.
        if (count >= 4) {
            const void* bytes = task.m_hExportBuffer ? GlobalLock(task.m_hExportBuffer) : nullptr;
            text = ChecksumText(bytes, size);
            if (bytes) GlobalUnlock(task.m_hExportBuffer);
        } else if (task.m_hExportBuffer) {
            // Asked whole: the block itself goes beside the reply and nothing is kept.
            if (size > 0)
                slice = task.m_hExportBuffer;
            else
                GlobalFree(task.m_hExportBuffer);
            // The reply has the block now; a handle left here would let the next start free it a
            // second time.
            task.m_hExportBuffer = nullptr;
        }
    } else {
        const size_t size = task.m_hExportBuffer ? GlobalSize(task.m_hExportBuffer) : 0;
        // A negative offset would read before the kept block: refused like one past its end.
        if (!task.m_hExportBuffer || offset < 0 || static_cast<uint64_t>(offset) >= size) {
            LogErr("SaveSelectedImagesToBytes status is wrong, file handle is null. offset=%d, len=%d.", offset,
                   length);
            // A refused slice ends the export, so the page has to start again from offset 0 and no
            // length.
            FreeExportBuffer(task);
            return task.GetResultStruct<std::string>(command->m_strName, std::string(), nullptr,
                                                     BRV_ERR_INVALID_PARAMETER_TYPE, BRV_InvalidParameterTypeStr);
        }
        if (length > 0) {
            // The offset is already known to lie below the size, so the subtraction cannot wrap.
            // At offset 2000 of 2500 a length of 1000 is cut to 500.
            const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(length), size - static_cast<uint64_t>(offset));
            slice = GlobalAlloc(0u, static_cast<unsigned long>(take));
            // If no memory is had, the reply goes without bytes and the kept block stays, so the
            // same slice can be asked for again.
            if (slice) {
                const auto* bytes = static_cast<const unsigned char*>(GlobalLock(task.m_hExportBuffer));
                std::memcpy(GlobalLock(slice), bytes + offset, static_cast<size_t>(take));
                GlobalUnlock(slice);
                GlobalUnlock(task.m_hExportBuffer);
                // Reaching the end frees the block even if earlier slices were never fetched, so
                // the final slice has to be asked for last.
                if (static_cast<uint64_t>(offset) + take >= size) FreeExportBuffer(task);
            }
        }
    }
    return Reply(task, command, text, slice);
}

CommandStruct* SaveSelectedImagesToBase64Binary(TwainTask& task, CommandStruct* command) {
    auto& values = command->m_aryValues;
    // With fewer than three parameters the whole text goes at once.
    const bool whole = values.size() < 3;
    // The defaults send a whole export into the start branch, and type -1 skips the size question
    // there.
    int type = -1, offset = 0, length = -1;
    if (!whole && !(JsonCommand::ConvertInt(values[0], &type) && JsonCommand::ConvertInt(values[1], &offset) &&
                    JsonCommand::ConvertInt(values[2], &length)))
        return RefuseType(task, command, std::string());

    std::lock_guard<std::mutex> hold(task.m_ExportLock);
    std::string& kept = task.m_strBase64Export;
    std::string text;
    CTwainClient& client = Engine(task);
    if (offset == 0 && length <= 0) {
        kept.clear();
        // Starts at 1 so that type -1 goes straight to the encoding; for a real type, a size of 0
        // from the engine leaves the reply's text empty.
        unsigned size = 1;
        if (type != -1) client.GetSelectedImagesSize(type, &size);
        if (size != 0) {
            char* encoded = nullptr;
            client.SaveSelectedImagesToBase64Binary(&encoded);
            if (encoded) {
                // Copied first, because the engine's buffer is this function's to free.
                kept = encoded;
                GlobalFree(encoded);
            }
            text = ChecksumText(kept.data(), kept.size());
        }
    } else if (kept.empty() || offset < 0 || static_cast<size_t>(offset) >= kept.size()) {
        // A negative offset would read before the kept text: refused like one past its end.
        LogErr("SaveSelectedImagesToBase64Binary status is wrong, file handle is null. offset=%d, len=%d.", offset,
               length);
        kept.clear();
        return task.GetResultStruct<std::string>(command->m_strName, std::string(), nullptr,
                                                 BRV_ERR_INVALID_PARAMETER_TYPE, BRV_InvalidParameterTypeStr);
    }
    // The start of a sliced export passes by here, so its reply keeps the checksum text; a whole
    // export replaces it with the Base64 itself.
    if (!kept.empty() && (whole || length > 0)) {
        if (whole) {
            text = kept;
            kept.clear();
        } else {
            // Slices are cut by character, not in groups of four, so the page has to join them
            // before decoding.
            const size_t take = std::min<size_t>(static_cast<size_t>(length), kept.size() - static_cast<size_t>(offset));
            text = kept.substr(static_cast<size_t>(offset), take);
            if (static_cast<size_t>(offset) + take >= kept.size()) kept.clear();
        }
    }
    return Reply(task, command, text);
}

}  // namespace

// Both handlers take the same lock but keep their data apart, so a byte export and a Base64 export
// can be under way side by side.
SCommandGroup ExportCommandGroup() {
    return SCommandGroup{"export",
                         {
                             {"SaveSelectedImagesToBytes", &SaveSelectedImagesToBytes},
                             {"SaveSelectedImagesToBase64Binary", &SaveSelectedImagesToBase64Binary},
                         }};
}
