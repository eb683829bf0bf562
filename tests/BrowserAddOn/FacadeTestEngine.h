// An engine object for the facade's tests: it hands texts back as the worker's engine does,
// records every hand-back with its clearing flag, runs file operations in this process, and
// counts buffer notifications and the viewer refreshes among them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "BrowserAddOn/BrowserAddOnBase.h"
#include "Pub/MemoryBlocks.h"

class FacadeEngine : public CBrowserAddOnBase {
public:
    struct SHandBack {
        std::string text;
        signed char clear;
        bool hadOut;
    };

    explicit FacadeEngine(BrowserAddOnType type = BrowserAddOnService) : CBrowserAddOnBase(nullptr, type) {}

    void GenString(void** out, char* text, signed char clear) override {
        handBacks.push_back({text ? text : "(null)", clear, out != nullptr});
        if (!out || !text) return;
        if (void* block = NewStringBlock(text, clear)) *out = block;
    }
    void* SetString(const void* text, signed char clear) override {
        return NewStringBlock(static_cast<const char*>(text), clear);
    }
    unsigned char DoNonScanOperationInNewProcess(int, signed char, void* block) override {
        if (block) GlobalFree(block);
        return 0;
    }
    void OnBitmapChanged(void* bitmap, signed char flag) override {
        ++bitmapChanges;
        if (!m_bHoldViewerUpdate) ++viewerRefreshes;
        CBrowserAddOnBase::OnBitmapChanged(bitmap, flag);
    }

    void OnBitmapChanged2(short* indexes, short count, EnumBitmapChangedType kind, int currentIndex,
                          int imageCount) override {
        changeKinds.push_back(kind);
        CBrowserAddOnBase::OnBitmapChanged2(indexes, count, kind, currentIndex, imageCount);
    }
    void OnBeforeOperate(int identifier, const char* name) override {
        reports.push_back("before " + std::to_string(identifier) + " " + (name ? name : "(null)"));
    }
    void OnAfterOperate(int identifier, const char* name, signed char code, const char* text) override {
        reports.push_back("after " + std::to_string(identifier) + " " + (name ? name : "(null)") + " " +
                          std::to_string(code) + " " + (text ? text : "(null)"));
    }
    void OnAfterOperateEx(int identifier, int code, const char* text, const char* text2, int value,
                          const char* extra1, const char* extra2, const char* extra3, const char* extra4,
                          const char* extra5) override {
        auto show = [](const char* t) { return std::string(t ? t : "(null)"); };
        reports.push_back("after-ex " + std::to_string(identifier) + " " + std::to_string(code) + " " + show(text) +
                          " " + show(text2) + " " + std::to_string(value) + " " + show(extra1) + " " +
                          show(extra2) + " " + show(extra3) + " " + show(extra4) + " " + show(extra5));
    }

    std::vector<SHandBack> handBacks;
    std::vector<EnumBitmapChangedType> changeKinds;
    std::vector<std::string> reports;
    int bitmapChanges = 0;
    int viewerRefreshes = 0;
};

// The text of a handed-back block, which is freed; "(none)" when nothing came back.
inline std::string TakeText(void* block) {
    if (!block) return "(none)";
    std::string text(static_cast<const char*>(block));
    GlobalFree(block);
    return text;
}
