/*
 * Keeps ImageMagick's types out of callers' sight by handing pages around as void pointers. Start
 * has to run before a page is made, and Stop ends the life of all pages at once through the shared
 * list, so callers don't free them. Quantising works on a clone, which lets one page serve
 * repeated runs.
 */
#include "MagickReference.h"

#include <magick/MagickCore.h>

#include <vector>

namespace magickref {

namespace {
std::vector<Image*> g_pages;
}

void Start(const char* program) {
    MagickCoreGenesis(program, MagickFalse);
    SetMagickResourceLimit(ThreadResource, 1);
}

void Stop() {
    // The images are destroyed while the library is still up; MagickCoreTerminus then tears down
    // what they depend on.
    for (Image* page : g_pages) DestroyImage(page);
    g_pages.clear();
    MagickCoreTerminus();
}

void* MakePage(const uint8_t* rgb, int width, int height) {
    ExceptionInfo* e = AcquireExceptionInfo();
    Image* page = ConstituteImage(static_cast<size_t>(width), static_cast<size_t>(height), "RGB", CharPixel, rgb, e);
    DestroyExceptionInfo(e);
    if (page) g_pages.push_back(page);
    return page;
}

bool Quantize256(void* page, bool dither) {
    ExceptionInfo* e = AcquireExceptionInfo();
    // Zero columns and rows keep the page's own size. The clone is made inside the call, so a
    // benchmark of Quantize256 times it too.
    Image* copy = CloneImage(static_cast<Image*>(page), 0, 0, MagickTrue, e);
    DestroyExceptionInfo(e);
    if (!copy) return false;
    QuantizeInfo info;
    GetQuantizeInfo(&info);
    info.number_colors = 256;
    info.dither = dither ? MagickTrue : MagickFalse;
    info.dither_method = dither ? FloydSteinbergDitherMethod : NoDitherMethod;
    const bool ok = QuantizeImage(&info, copy) == MagickTrue;
    DestroyImage(copy);
    return ok;
}

}  // namespace magickref
