// The open and save panels of the image operator, always shown from the main thread, and the
// file records made from what the user chose.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ImageOperator/ImageOperatorPanels.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/runloop/RunLoop.h"

namespace {

constexpr long kCancelled = -1032;
constexpr long kInvalidValue = -1034;
constexpr long kPanelFailed = -2115;
constexpr size_t kPathField = 1024;

// What a panel offers when the page names no type.
const std::vector<std::string>& DefaultTypes() {
    static const std::vector<std::string> types = {"pdf", "tiff", "tif", "png", "jpg", "jfif", "jpe", "jpeg", "bmp"};
    return types;
}

std::vector<std::string> FilterTypes(const char* filter) {
    std::vector<std::string> types;
    std::string text = filter ? filter : "";
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) types.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    if (types.empty()) return DefaultTypes();
    return types;
}

bool IsGiven(const char* text) { return text != nullptr && text[0] != '\0'; }

// The dialog runs on a thread of its own while this (the main) thread keeps serving its run
// loop, as a modal panel's own event loop does: calls that other threads hand to the main
// thread meanwhile (source manager calls, another window) are not held up by the open panel.
template <class Answer, class Show>
Answer RunModal(Show show) {
    Answer answer;
    std::atomic<bool> done{false};
    kv::runloop::ThreadLoop here = kv::runloop::CurrentThreadLoop();
    std::thread dialog([&] {
        answer = show();
        done.store(true);
        kv::runloop::Wake(here);
    });
    // The panel waits for the user as long as it takes; the limit only bounds each pump.
    while (!kv::runloop::RunUntil([&] { return done.load(); }, std::chrono::hours(1))) {
    }
    dialog.join();
    return answer;
}

}  // namespace

void GUICallback::ShowOpenPath() {
    if (pParam == nullptr || pParam->imageOperator == nullptr) return;
    // Bringing this process to the front and back has no counterpart here: the dialog is a
    // window of its own program.
    SMainCallbackParam& p = *pParam;
    p.result = p.imageOperator->GetOpenedPathOnMac(p.filter, p.filterIndex, p.defaultType, p.initialFolder, p.multiple,
                                                   p.secondFlag, p.flags, p.maxCount, p.fileList, p.quiet)
                   ? 1
                   : 0;
}

void GUICallback::ShowSavePath() {
    if (pParam == nullptr || pParam->imageOperator == nullptr) return;
    SMainCallbackParam& p = *pParam;
    p.result = p.imageOperator->GetSavedPathOnMac(p.filter, p.filterIndex, p.defaultType, p.initialFolder, p.multiple,
                                                  p.secondFlag, p.flags, p.pathBuffer, 0, 1)
                   ? 1
                   : 0;
}

bool CImageOperator::BuildImageFileInfoArray(const std::vector<std::string>& items,
                                             CArray<SImageFileInfo, SImageFileInfo>& files) {
    bool whole = true;
    for (const std::string& item : items) {
        // A longer path is left out rather than cut to the name of another file.
        if (item.size() >= sizeof(SImageFileInfo::m_szPath)) {
            whole = false;
            continue;
        }
        SImageFileInfo info{};
        info.m_nType = -1;
        std::memcpy(info.m_szPath, item.c_str(), item.size() + 1);
        files.Add(info);
    }
    return whole;
}

bool CImageOperator::GetOpenedPathOnMac(const char* filter, long filterIndex, const char* defaultType,
                                        const char* initialFolder, signed char multiple, signed char secondFlag,
                                        long flags, short maxCount, CArray<SImageFileInfo, SImageFileInfo>* files,
                                        signed char quiet) {
    CArray<SImageFileInfo, SImageFileInfo> ownList;
    CArray<SImageFileInfo, SImageFileInfo>& list = files ? *files : ownList;
    list.SetSize(0, -1);
    auto fail = [this](long code) {
        SetErrorCode(code);
        char text[kPathField] = "";
        m_TwainError.GetErrorString(text, m_nErrorCode, 0);
        OnFileSelected(0, -1, m_nErrorCode, text, "");
        return false;
    };
    if (!kv::runloop::IsMainThread()) {
        SMainCallbackParam param{filter,   static_cast<int32_t>(filterIndex), defaultType, initialFolder, multiple,
                                 secondFlag, static_cast<int32_t>(flags),     maxCount,    &list,         nullptr,
                                 quiet,    this,                              0};
        GUICallback callback(&param);
        if (!kv::runloop::PerformOnMainThread([&callback] { callback.ShowOpenPath(); }, true)) return fail(kPanelFailed);
        return param.result != 0;
    }

    kv::dialogs::OpenFilesRequest request;
    request.types = FilterTypes(filter);
    if (IsGiven(initialFolder)) request.initialFolder = initialFolder;
    request.multiple = multiple != 0;
    kv::dialogs::FilesAnswer answer =
        RunModal<kv::dialogs::FilesAnswer>([&request] { return kv::dialogs::ShowOpenPanel(request); });
    // No display, no dialog program or no choice: the user has not picked anything.
    if (answer.outcome != kv::dialogs::Outcome::Confirmed || answer.paths.empty()) return fail(kCancelled);
    if (!BuildImageFileInfoArray(answer.paths, list)) {
        list.SetSize(0, -1);
        return fail(kInvalidValue);
    }
    if (!quiet) RaiseOnGetFilePath(list);
    return true;
}

bool CImageOperator::GetSavedPathOnMac(const char* filter, long filterIndex, const char* defaultType,
                                       const char* initialFolder, signed char multiple, signed char secondFlag,
                                       long flags, char* path, short, signed char force) {
    if (!m_bShowFileDialog && !force) return true;
    if (path == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    if (!kv::runloop::IsMainThread()) {
        SMainCallbackParam param{filter,   static_cast<int32_t>(filterIndex), defaultType, initialFolder, multiple,
                                 secondFlag, static_cast<int32_t>(flags),     0,           nullptr,       path,
                                 0,        this,                              0};
        GUICallback callback(&param);
        if (!kv::runloop::PerformOnMainThread([&callback] { callback.ShowSavePath(); }, true)) {
            SetErrorCode(kPanelFailed);
            return false;
        }
        return param.result != 0 && m_nErrorCode == 0;
    }

    kv::dialogs::SaveFileRequest request;
    if (IsGiven(defaultType)) request.types = {defaultType};
    else request.types = FilterTypes(filter);
    if (IsGiven(initialFolder)) request.initialFolder = initialFolder;
    kv::dialogs::PathAnswer answer =
        RunModal<kv::dialogs::PathAnswer>([&request] { return kv::dialogs::ShowSavePanel(request); });
    // A cancelled panel saves nothing: the show-file-dialog setting spares the save its file
    // check, because the user picks the file, so the page's own path must not be written to
    // unasked.
    if (answer.outcome != kv::dialogs::Outcome::Confirmed || answer.path.empty()) {
        SetErrorCode(kCancelled);
        return false;
    }
    if (answer.path.size() >= kPathField) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    std::memcpy(path, answer.path.c_str(), answer.path.size() + 1);
    return true;
}
