// The save panel of the image operator. Until it is built it answers false with -2118 when the
// panel is asked for, so that a save that needs it fails plainly instead of passing for done.
#include "ImageOperator/ImageOperator.h"

namespace {
constexpr long kNotAvailable = -2118;
}

// Without the setting no panel is asked and the path stands.
bool CImageOperator::GetSavedFilePath(char*, short) {
    if (!m_bShowFileDialog) return true;
    SetErrorCode(kNotAvailable);
    return false;
}

