// The hand-over of one panel call to the main thread: the calling thread fills the argument
// record, and the callback object runs the operator's panel method with it on the main thread,
// writing the method's answer back into the record. Neither owns the other; the caller keeps
// both until the main thread has finished with them.
#pragma once

#include <cstdint>

#include "ImageOperator/ImageOperator.h"

struct SMainCallbackParam {
    const char* filter;
    int32_t filterIndex;
    const char* defaultType;
    const char* initialFolder;
    signed char multiple;
    signed char secondFlag;
    int32_t flags;
    int16_t maxCount;
    CArray<CImageOperator::SImageFileInfo, CImageOperator::SImageFileInfo>* fileList;
    char* pathBuffer;
    signed char quiet;
    CImageOperator* imageOperator;
    signed char result;
};

class GUICallback {
public:
    GUICallback() : pParam(nullptr) {}
    explicit GUICallback(SMainCallbackParam* param) : pParam(param) {}

    // Both run on the main thread; with no record they do nothing.
    void ShowOpenPath();
    // The save panel is shown even without the show-file-dialog setting: the caller has
    // already decided that it is wanted.
    void ShowSavePath();

private:
    SMainCallbackParam* pParam;
};
