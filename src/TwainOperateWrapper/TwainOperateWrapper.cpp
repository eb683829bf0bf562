#include "TwainOperateWrapper/TwainOperateWrapper.h"

#include <cmath>

namespace {

// Capability numbers of the shortcuts.
constexpr unsigned short kXferCount = 1;
constexpr unsigned short kPixelType = 257;
constexpr unsigned short kUnits = 258;
constexpr unsigned short kFeederEnabled = 4098;
constexpr unsigned short kFeederLoaded = 4099;
constexpr unsigned short kAutoFeed = 4103;
constexpr unsigned short kFeedPage = 4105;
constexpr unsigned short kRewindPage = 4106;
constexpr unsigned short kIndicators = 4107;
constexpr unsigned short kPaperDetectable = 4109;
constexpr unsigned short kUIControllable = 4110;
constexpr unsigned short kDeviceOnline = 4111;
constexpr unsigned short kAutoScan = 4112;
constexpr unsigned short kDuplex = 4114;
constexpr unsigned short kDuplexEnabled = 4115;
constexpr unsigned short kCameraPreviewUI = 4129;
constexpr unsigned short kAutoBright = 4352;
constexpr unsigned short kBrightness = 4353;
constexpr unsigned short kContrast = 4355;
constexpr unsigned short kXResolution = 4376;
constexpr unsigned short kYResolution = 4377;
constexpr unsigned short kPixelFlavor = 4383;
constexpr unsigned short kSupportedSizes = 4386;
constexpr unsigned short kBitDepth = 4395;
constexpr unsigned short kImageDataSet = 4398;
constexpr unsigned short kAutoDiscardBlankPages = 4404;
constexpr unsigned short kBorderDetection = 4432;
constexpr unsigned short kDeskew = 4433;

constexpr int kEnumeration = 4;
constexpr int kOneValue = 5;
constexpr int kRange = 6;

// TWBP_AUTO and TWBP_DISABLE.
constexpr double kDiscardAuto = -1;
constexpr double kDiscardDisable = -2;

// The value without its fraction; a value a source gives beyond the 64-bit range (or not a
// number) must not reach an integer conversion, whose result would be undefined.
int64_t Whole(double value) {
    if (!std::isfinite(value)) return 0;
    value = std::trunc(value);
    if (value <= -9.2e18) return INT64_MIN;
    if (value >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(value);
}

short Short(double value) { return static_cast<short>(static_cast<uint16_t>(static_cast<uint64_t>(Whole(value)))); }

}  // namespace

CTwainOperateWrapper::CTwainOperateWrapper(signed char showProgressBar) : CImageOperator(showProgressBar) {
    m_nJPEGQuality = 80;
    m_nTIFFCompression = 0;
    m_nPDFCompression = 0;
    m_bTiffMultiPage = 0;
}

bool CTwainOperateWrapper::GetCapablibilityOneValue(unsigned short capability, double* value) {
    if (!CapSetName(capability) || !CapGet()) return false;
    CapSetName(capability);
    double found = 0;
    if (m_Capability.ConType == kEnumeration) {
        // The current index is the source's word; one outside the items read leaves the
        // cleared value.
        int count = m_EnumHeader.numItems < kMaxItems ? m_EnumHeader.numItems : kMaxItems;
        int at = m_EnumHeader.currentIndex;
        if (at >= 0 && at < count) found = m_dItemValues[at];
    } else if (m_Capability.ConType == kRange) {
        found = m_Range.currentValue;
    } else {
        found = m_dValue;
    }
    *value = found;
    return true;
}

bool CTwainOperateWrapper::SetCapablibilityOneValue(unsigned short capability, double value) {
    if (m_nImageCaptureDriverType != ICDT_TWAIN) {
        // The second back end takes the value without a read. Its naming may fail, and then
        // the model still names the previous capability, which must not receive this value.
        CapSetName(capability);
        if (m_Capability.Cap != capability) return false;
        m_dValue = value;
        m_Capability.ConType = kOneValue;
        return CapSet();
    }
    if (!CapSetName(capability) || !CapGet()) return false;
    CapSetType(kOneValue);
    m_dValue = value;
    return CapSet();
}

bool CTwainOperateWrapper::GetBool(unsigned short capability, bool* out) {
    double value = 0;
    if (!GetCapablibilityOneValue(capability, &value)) return false;
    *out = value != 0;
    return true;
}

bool CTwainOperateWrapper::GetShort(unsigned short capability, short* out) {
    double value = 0;
    bool done = GetCapablibilityOneValue(capability, &value);
    *out = Short(value);
    return done;
}

bool CTwainOperateWrapper::GetFloat(unsigned short capability, float* out) {
    double value = 0;
    bool done = GetCapablibilityOneValue(capability, &value);
    *out = static_cast<float>(value);
    return done;
}

bool CTwainOperateWrapper::GetXferCount(short* count) {
    // The count is asked as the current value, and the one value taken whatever the container.
    bool done = CapSetName(kXferCount) && CapGetCurrent();
    *count = done ? Short(m_dValue) : 0;
    return done;
}

bool CTwainOperateWrapper::SetXferCount(short count) { return SetCapablibilityOneValue(kXferCount, count); }
bool CTwainOperateWrapper::GetPixelType(short* type) { return GetShort(kPixelType, type); }
bool CTwainOperateWrapper::SetPixelType(short type) { return SetCapablibilityOneValue(kPixelType, type); }
bool CTwainOperateWrapper::GetUnit(short* unit) { return GetShort(kUnits, unit); }
bool CTwainOperateWrapper::SetUnit(short unit) { return SetCapablibilityOneValue(kUnits, unit); }
bool CTwainOperateWrapper::GetIfFeederEnabled(bool* on) { return GetBool(kFeederEnabled, on); }
bool CTwainOperateWrapper::SetIfFeederEnabled(bool on) { return SetCapablibilityOneValue(kFeederEnabled, on); }
bool CTwainOperateWrapper::GetIfFeederLoaded(bool* loaded) { return GetBool(kFeederLoaded, loaded); }
bool CTwainOperateWrapper::GetIfAutoFeed(bool* on) { return GetBool(kAutoFeed, on); }
bool CTwainOperateWrapper::SetIfAutoFeed(bool on) { return SetCapablibilityOneValue(kAutoFeed, on); }
bool CTwainOperateWrapper::FeedPage() { return SetCapablibilityOneValue(kFeedPage, 1); }
bool CTwainOperateWrapper::RewindPage() { return SetCapablibilityOneValue(kRewindPage, 1); }
bool CTwainOperateWrapper::GetIfShowIndicator(bool* on) { return GetBool(kIndicators, on); }
bool CTwainOperateWrapper::SetIfShowIndicator(bool on) { return SetCapablibilityOneValue(kIndicators, on); }
bool CTwainOperateWrapper::GetIfPaperDetectable(bool* detectable) { return GetBool(kPaperDetectable, detectable); }
bool CTwainOperateWrapper::GetIfUIControllable(bool* controllable) { return GetBool(kUIControllable, controllable); }
bool CTwainOperateWrapper::GetIfDeviceOnline(bool* online) { return GetBool(kDeviceOnline, online); }
bool CTwainOperateWrapper::GetIfAutoScan(bool* on) { return GetBool(kAutoScan, on); }
bool CTwainOperateWrapper::SetIfAutoScan(bool on) { return SetCapablibilityOneValue(kAutoScan, on); }

bool CTwainOperateWrapper::GetDuplex(long* duplex) {
    bool done = CapSetName(kDuplex) && CapGet();
    *duplex = done ? static_cast<long>(Whole(m_dValue)) : 0;
    return done;
}

bool CTwainOperateWrapper::GetIfDuplexEnabled(bool* on) { return GetBool(kDuplexEnabled, on); }
bool CTwainOperateWrapper::SetIfDuplexEnabled(bool on) { return SetCapablibilityOneValue(kDuplexEnabled, on); }
bool CTwainOperateWrapper::GetIfAutoBright(bool* on) { return GetBool(kAutoBright, on); }
bool CTwainOperateWrapper::SetIfAutoBright(bool on) { return SetCapablibilityOneValue(kAutoBright, on); }
bool CTwainOperateWrapper::GetBrightness(float* brightness) { return GetFloat(kBrightness, brightness); }
bool CTwainOperateWrapper::SetBrightness(float brightness) { return SetCapablibilityOneValue(kBrightness, brightness); }
bool CTwainOperateWrapper::GetContrast(float* contrast) { return GetFloat(kContrast, contrast); }
bool CTwainOperateWrapper::SetContrast(float contrast) { return SetCapablibilityOneValue(kContrast, contrast); }
bool CTwainOperateWrapper::GetResolution(float* resolution) { return GetFloat(kXResolution, resolution); }

bool CTwainOperateWrapper::SetResolution(float resolution) {
    if (!SetCapablibilityOneValue(kXResolution, resolution)) return false;
    return SetCapablibilityOneValue(kYResolution, resolution);
}

bool CTwainOperateWrapper::GetPixelFlavor(short* flavor) { return GetShort(kPixelFlavor, flavor); }
bool CTwainOperateWrapper::SetPixelFlavor(short flavor) { return SetCapablibilityOneValue(kPixelFlavor, flavor); }
bool CTwainOperateWrapper::GetPageSize(short* size) { return GetShort(kSupportedSizes, size); }
bool CTwainOperateWrapper::SetPageSize(short size) { return SetCapablibilityOneValue(kSupportedSizes, size); }
bool CTwainOperateWrapper::GetBitDepth(short* depth) { return GetShort(kBitDepth, depth); }
bool CTwainOperateWrapper::SetBitDepth(short depth) { return SetCapablibilityOneValue(kBitDepth, depth); }

bool CTwainOperateWrapper::GetIfAutoDiscardBlankpages(bool* on) {
    if (!CapSetName(kAutoDiscardBlankPages) || !CapGet()) return false;
    *on = m_dValue == kDiscardAuto;
    return true;
}

bool CTwainOperateWrapper::SetIfAutoDiscardBlankpages(bool on) {
    if (!CapSetName(kAutoDiscardBlankPages) || !CapSetType(kOneValue)) return false;
    m_dValue = on ? kDiscardAuto : kDiscardDisable;
    return CapSet();
}

bool CTwainOperateWrapper::GetIfAutomaticBorderDetection(bool* on) { return GetBool(kBorderDetection, on); }
bool CTwainOperateWrapper::SetIfAutomaticBorderDetection(bool on) {
    return SetCapablibilityOneValue(kBorderDetection, on);
}
bool CTwainOperateWrapper::GetIfAutomaticDeskew(bool* on) { return GetBool(kDeskew, on); }
bool CTwainOperateWrapper::SetIfAutomaticDeskew(bool on) { return SetCapablibilityOneValue(kDeskew, on); }

int CTwainOperateWrapper::GetDeviceType() {
    double value = 0;
    bool camera = GetCapablibilityOneValue(kCameraPreviewUI, &value) && value != 0;
    if (!camera) {
        value = 0;
        camera = GetCapablibilityOneValue(kImageDataSet, &value) && value != 0;
    }
    if (!camera) {
        double units = 0;
        if (!GetCapablibilityOneValue(kUnits, &units)) units = 0;
        if (Short(units) == -1) {
            camera = true;
        } else if (!SetCapablibilityOneValue(kUnits, 0)) {
            camera = true;
        } else {
            SetCapablibilityOneValue(kUnits, units);
        }
    }

    double feeder = 0;
    bool feederRead = GetCapablibilityOneValue(kFeederEnabled, &feeder);
    if (!feederRead) feeder = 0;
    double ignored = 0;
    bool autoFeed = GetCapablibilityOneValue(kAutoFeed, &ignored);
    bool takesOn = SetCapablibilityOneValue(kFeederEnabled, 1);
    bool takesOff = SetCapablibilityOneValue(kFeederEnabled, 0);
    SetCapablibilityOneValue(kFeederEnabled, feeder);

    if (camera) return 1;
    if (!feederRead || !takesOn) return 2;
    if (takesOff) return autoFeed ? 3 : 5;
    return autoFeed ? 4 : 6;
}
