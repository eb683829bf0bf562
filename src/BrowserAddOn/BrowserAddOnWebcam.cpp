// The camera operations over the webcam manager, and the picture properties of the TWAIN
// source through the capability shortcuts.
#include "BrowserAddOn/BrowserAddOnBase.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Passes camera requests to the webcam manager and picture settings to the TWAIN wrapper, turning
// the manager's answers into list texts. Each list holds the available entries in index order,
// followed by the current one, and goes out through HandBackList. Failures in the manager are
// copied into the engine's own error state by CopyWebcamError, because the two keep separate
// codes. GetWebcamError reads the manager first and falls back on the engine.
constexpr int kNameBuffer = 1024;

// A list text goes into the reply's JSON as it stands, so an entry is written as a JSON string:
// a quote or a control character in a device's name must not end the string early.
void AppendQuoted(std::string& text, const char* entry) {
    text += '"';
    // A null entry is written as an empty string, so callers can pass on a failed lookup without
    // testing it.
    for (const char* p = entry ? entry : ""; *p; ++p) {
        // Where char is signed, bytes of 0x80 and above are negative and would pass the
        // control-character test below; the unsigned value lets UTF-8 text through unchanged.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            text += escaped;
        } else {
            text += static_cast<char>(c);
        }
    }
    text += '"';
}

void AppendSeparator(std::string& text, int position) {
    // Position 0 gets no separator, so the list neither starts nor ends with a comma.
    if (position > 0) text += ", ";
}

void AppendNumber(std::string& text, int value) {
    // The longest int text, -2147483648, needs 12 bytes with its terminator.
    char number[16];
    std::snprintf(number, sizeof number, "%d", value);
    text += number;
}

} // namespace

void CBrowserAddOnBase::CopyWebcamError() {
    SetErrorCode(m_WebCamManager.m_nErrorCode);
    m_TwainError.SetErrorString(m_WebCamManager.GetErrStr());
}

// Cameras A and B with B current give "A", "B", "B": the last entry is the selection, not another
// device. With no cameras the text stays empty.
void CBrowserAddOnBase::GetWebcamSourceList(void** out, signed char) {
    SetErrorCode(0);
    short count = 0;
    if (!m_WebCamManager.GetDataSourceCount(&count)) {
        CopyWebcamError();
        return;
    }
    std::string text;
    char name[kNameBuffer];
    for (short i = 0; i < count; ++i) {
        std::memset(name, 0, sizeof name);
        if (!m_WebCamManager.GetDataSourceName(i, name, sizeof name)) {
            CopyWebcamError();
            // A name that can't be read is still listed, as an empty string, so that positions in
            // the list keep matching the manager's indexes. The copied error remains set even if
            // later names succeed.
            name[0] = 0;
        }
        AppendSeparator(text, i);
        AppendQuoted(text, name);
    }
    if (count > 0) {
        std::memset(name, 0, sizeof name);
        if (!m_WebCamManager.GetCurrentSourceName(name, sizeof name)) {
            CopyWebcamError();
            name[0] = 0;
        }
        text += ", ";
        AppendQuoted(text, name);
    }
    HandBackList(out, text);
}

bool CBrowserAddOnBase::SelectWebcam(const char* name) {
    SetErrorCode(0);
    if (m_WebCamManager.SelectSource(name)) return true;
    CopyWebcamError();
    return false;
}

bool CBrowserAddOnBase::CaptureImage(signed char showUI, SWebcamUserData* userData) {
    SetErrorCode(0);
    // The choice about the user interface is handed over before the source is enabled, so that it
    // is in place when the source starts.
    m_WebCamManager.SetIfShowUI(showUI != 0);
    m_WebCamManager.EnableSource(userData);
    return true;
}

void CBrowserAddOnBase::GetMediaType(void** out, signed char) {
    SetErrorCode(0);
    int count = m_WebCamManager.GetMediaTypeListCount();
    std::string text;
    for (int i = 0; i < count; ++i) {
        // These strings are only borrowed from the manager, unlike the resolution texts, which
        // have to be freed.
        const char* entry = m_WebCamManager.GetMediaTypeByIndex(i);
        if (!entry) CopyWebcamError();
        AppendSeparator(text, i);
        AppendQuoted(text, entry);
    }
    if (count > 0) {
        text += ", ";
        AppendQuoted(text, m_WebCamManager.GetCurrentMediaType());
    }
    HandBackList(out, text);
}

bool CBrowserAddOnBase::SetMediaType(const char* type) {
    SetErrorCode(0);
    if (m_WebCamManager.SelectMediaType(type)) return true;
    CopyWebcamError();
    return false;
}

void CBrowserAddOnBase::GetResolution(void** out, signed char) {
    SetErrorCode(0);
    int count = m_WebCamManager.GetResolutionListCount();
    std::string text;
    for (int i = 0; i < count; ++i) {
        // Each resolution text is a new array that passes to the caller; unique_ptr<char[]>
        // releases it with delete[] on every turn of the loop.
        std::unique_ptr<char[]> entry(m_WebCamManager.GetResolutionByIndex(i));
        if (!entry) CopyWebcamError();
        AppendSeparator(text, i);
        AppendQuoted(text, entry.get());
    }
    if (count > 0) {
        std::unique_ptr<char[]> current(m_WebCamManager.GetCurrentResolution());
        text += ", ";
        AppendQuoted(text, current.get());
    }
    HandBackList(out, text);
}

bool CBrowserAddOnBase::SetResolution(const char* resolution) {
    SetErrorCode(0);
    if (m_WebCamManager.SelectResolution(resolution)) return true;
    CopyWebcamError();
    return false;
}

void CBrowserAddOnBase::GetFrameRate(void** out, signed char) {
    SetErrorCode(0);
    int count = m_WebCamManager.GetFrameRateListCount();
    std::string text;
    // An empty list of rates is treated as an error here, while GetMediaType and GetResolution
    // hand back an empty text without copying one.
    if (count <= 0) {
        CopyWebcamError();
    } else {
        for (int i = 0; i < count; ++i) {
            AppendSeparator(text, i);
            // Rates are written as bare numbers, without quotes: 15 and 30 with 30 current give
            // 15, 30, 30.
            AppendNumber(text, m_WebCamManager.GetFrameRateByIndex(i));
        }
        text += ", ";
        AppendNumber(text, m_WebCamManager.GetCurrentFrameRate());
    }
    HandBackList(out, text);
}

bool CBrowserAddOnBase::SetFrameRate(int rate) {
    SetErrorCode(0);
    if (m_WebCamManager.SelectFrameRate(rate)) return true;
    CopyWebcamError();
    return false;
}

bool CBrowserAddOnBase::SetVideoRotateMode(int mode) {
    m_WebCamManager.SetVideoRotateMode(mode);
    CopyWebcamError();
    return false;
}

void CBrowserAddOnBase::GetWebcamError(int* code, char** text) {
    // The error code is deliberately not cleared first, as it may be the very value to report.
    int found = m_WebCamManager.m_nErrorCode;
    const char* message = m_WebCamManager.GetErrStr();
    // Without a message from the manager, the text is looked up by code. A nonzero manager code is
    // kept for that; only a zero one gives way to the engine's m_nErrorCode.
    if (!message || !*message) {
        if (found == 0) found = m_nErrorCode;
        message = m_TwainError.GetErrorString(found, m_nHTTPStatus);
    }
    if (code) *code = found;
    // The message may be the engine's own custom text, which the hand-back's clearing frees.
    std::string copy = message ? message : "";
    GenString(reinterpret_cast<void**>(text), copy.data(), 1);
}

void CBrowserAddOnBase::GetWebcamVideoPropertySetting(int, void**, signed char) {}

void CBrowserAddOnBase::GetWebcamVideoPropertyMoreSetting(int, void**, signed char) {}

void CBrowserAddOnBase::GetWebcamCameraControlSetting(int, void**, signed char) {}

void CBrowserAddOnBase::GetWebcamCameraControlMoreSetting(int, void**, signed char) {}

bool CBrowserAddOnBase::SetWebcamVideoPropertySetting(int, int, bool) { return true; }

bool CBrowserAddOnBase::SetWebcamCameraControlPropertySetting(int, int, bool) { return true; }

// Picture properties.

bool CBrowserAddOnBase::GetBrightness(float* brightness) {
    SetErrorCode(0);
    // The class name is needed: this method has the same name and parameter, so an unqualified
    // call would call itself without end. The same holds for the other brightness and contrast
    // methods.
    return CTwainOperateWrapper::GetBrightness(brightness);
}

bool CBrowserAddOnBase::SetBrightness(float brightness) {
    SetErrorCode(0);
    return CTwainOperateWrapper::SetBrightness(brightness);
}

bool CBrowserAddOnBase::GetContrast(float* contrast) {
    SetErrorCode(0);
    return CTwainOperateWrapper::GetContrast(contrast);
}

bool CBrowserAddOnBase::SetContrast(float contrast) {
    SetErrorCode(0);
    return CTwainOperateWrapper::SetContrast(contrast);
}

void CBrowserAddOnBase::GetIfAutoBrightness(signed char* on) {
    SetErrorCode(0);
    // The wrapper writes a bool while the caller supplies a signed char, so the value passes
    // through a local.
    bool value = false;
    bool read = GetIfAutoBright(&value);
    // A failed read reports 0, the same as switched off; the parameter alone can't tell them
    // apart.
    if (on) *on = read && value ? 1 : 0;
}

bool CBrowserAddOnBase::SetIfAutoBrightness(signed char on) {
    SetErrorCode(0);
    // Only exactly 1 switches it on. Other nonzero values such as -1 count as off, unlike showUI
    // in CaptureImage, where any nonzero value counts.
    return SetIfAutoBright(on == 1);
}
