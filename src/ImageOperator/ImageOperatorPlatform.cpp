// The platform half of the image operator: decoding and encoding through the image classes
// and the save panel. Until that layer is built each call answers false with -2118, so that a
// save or load that needs it fails plainly instead of passing for done.
#include "ImageOperator/ImageOperator.h"

namespace {
constexpr long kNotAvailable = -2118;
}

bool CImageOperator::SaveImage(const char*, short) {
    SetErrorCode(kNotAvailable);
    return false;
}

bool CImageOperator::SaveImage(void** block, short, unsigned* size) {
    if (block) *block = nullptr;
    if (size) *size = 0;
    SetErrorCode(kNotAvailable);
    return false;
}

bool CImageOperator::OpenImage(const char*, bool) {
    SetErrorCode(kNotAvailable);
    return false;
}

bool CImageOperator::OpenImage(const unsigned char*, unsigned, signed char) {
    SetErrorCode(kNotAvailable);
    return false;
}

bool CImageOperator::LoadImageOnMac(const char*, int) {
    SetErrorCode(kNotAvailable);
    return false;
}

// Without the setting no panel is asked and the path stands.
bool CImageOperator::GetSavedFilePath(char*, short) {
    if (!m_bShowFileDialog) return true;
    SetErrorCode(kNotAvailable);
    return false;
}

bool CImageOperator::CopyDIBToClipBoard(void*) {
    SetErrorCode(kNotAvailable);
    return false;
}

bool CImageOperator::AddText(short, int, int, char const*, unsigned, unsigned, float, float, tagLOGFONT const*) {
    SetErrorCode(kNotAvailable);
    return false;
}
