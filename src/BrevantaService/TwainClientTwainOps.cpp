// The client's TWAIN operations and capability shortcuts: each runs the engine operation of its
// name, which hands its identifier to the worker with the engine state and loads the state that
// comes back. The service side never calls the data source manager itself.
#include <cstring>

#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientConventions.h"

using namespace ClientOps;

namespace {

// Left by SetTransferMode for a mode other than 0 or 1.
constexpr long kInvalidValue = -1034;

// A source identity's product name: the field need not carry its zero when it came from a worker's
// state copy.
std::string ListedName(const char* name) { return name ? std::string(name, strnlen(name, sizeof(TW_STR32))) : ""; }

}  // namespace

// The base class is named in the call because this method has the same name: the qualified call
// reaches the engine's operation and does not come back here. The other operations below do the
// same.
void CTwainClient::OpenSourceManager(signed char* out) {
    Perform(*this, out, [this] { return CBrowserAddOnBase::OpenSourceManager(); });
}

// The answer tells of the close alone. The notification that follows does not change it.
void CTwainClient::CloseSourceManager(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CloseSourceManager(); });
    // The worker ends even when the close failed: a worker whose source manager could not be
    // closed is of no further use, and a new one starts clean with the next operation.
    NotifyServerExist(true);
}

void CTwainClient::SelectSource(signed char* out) {
    Perform(*this, out, [this] { return CBrowserAddOnBase::SelectSource(); });
}

void CTwainClient::SelectSourceByIndex(short index, signed char* out) {
    Perform(*this, out, [this, index] { return CBrowserAddOnBase::SelectSourceByIndex(index); });
}

void CTwainClient::OpenSource(signed char* out) {
    Perform(*this, out, [this] { return CBrowserAddOnBase::OpenSource(); });
}

// Called without a kind, unlike StopCapture, which passes the camera kind to the same engine
// operation.
void CTwainClient::CloseSource(signed char* out) {
    Perform(*this, out, [this] { return CBrowserAddOnBase::CloseSource(); });
}

void CTwainClient::DisableSource(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::DisableSource(); });
}

void CTwainClient::CancelAllPendingTransfers(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CancelAllPendingXfers(); });
    // The scan runs in the worker: the request marks it cancelled there. The answer is the local
    // step's, which already stopped what this process runs.
    DoOperationInNewProcess(Plugin::CancelAllPendingTransfers, 1);
}

// The engine writes the text through out itself, so there is no separate success flag to answer.
void CTwainClient::GetDefaultSourceName(char** out) {
    CBrowserAddOnBase::GetDefaultSourceName(reinterpret_cast<void**>(out));
}

void CTwainClient::GetSourceCount(short* count) {
    // The result of the engine call is not looked at. Starting from 0 means that a call which
    // writes nothing is reported as no sources.
    short found = 0;
    CBrowserAddOnBase::GetSourceCount(&found);
    Put(count, found);
}

void CTwainClient::SourceNameItems(int index, char** out) {
    // Cleared before the fetch, so a code that is there afterwards comes from this fetch.
    ClearError(*this);
    // ListedName turns a null into "" and stops at the size of the TW_STR32 field. A name that
    // fills all 34 bytes without a zero gives 34 characters instead of reading on into the next
    // field.
    std::string name = ListedName(CTwainBase::GetDataSourceName(index));
    // A failed fetch keeps its code: "" then tells no name, not an empty one.
    HandBack(*this, out, name, false);
}

void CTwainClient::CapIfSupported(int mask, signed char* out) {
    Perform(*this, out, [this, mask] { return CTwainBase::CapIfSupported(mask); });
}

// The capability calls take no identifier or value, so the capability must already be chosen in
// the engine state when they run. What was read is found in that state afterwards; out tells only
// whether the operation worked.
void CTwainClient::CapGetCurrent(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CapGetCurrent(); });
}

void CTwainClient::CapGetDefault(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CapGetDefault(); });
}

void CTwainClient::CapGet(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CapGet(); });
}

// The value to set also comes from the engine state, so it has to be placed there before this
// call.
void CTwainClient::CapSet(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CapSet(); });
}

void CTwainClient::CapReset(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CapReset(); });
}

void CTwainClient::CapGetHelp(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CapGetHelp(); });
}

void CTwainClient::CapGetLabel(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CapGetLabel(); });
}

void CTwainClient::CapGetLabels(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::CapGetLabels(); });
}

// The result is returned directly instead of being written through an out parameter, as with the
// other bool setters below.
bool CTwainClient::SetTransferMode(int mode) {
    ClearError(*this);
    // Checked before the narrowing: 65,536 would otherwise arrive as mode 0.
    if (mode != 0 && mode != 1) {
        // Returning before the engine is called leaves the mode as it was.
        SetErrorCode(kInvalidValue);
        return false;
    }
    // The cast loses nothing, since only 0 and 1 get this far.
    return CTwainBase::SetTransferMode(static_cast<short>(mode));
}

// A null path reaches the engine as an empty one, so the engine operation does not have to deal
// with null.
void CTwainClient::SetFileXferInfo(const char* path, int format, signed char* out) {
    Perform(*this, out, [this, path, format] { return CTwainBase::SetFileXferInfo(path ? path : "", format); });
}

void CTwainClient::SetImageLayout(float left, float top, float right, float bottom, signed char* out) {
    // The four edges are captured by copy. Naming this beside the = is the C++20 form, where
    // capturing it implicitly through = is deprecated.
    Perform(*this, out, [=, this] { return CTwainBase::SetImageLayout(left, top, right, bottom); });
}

void CTwainClient::ResetImageLayout(signed char* out) {
    Perform(*this, out, [this] { return CTwainBase::ResetImageLayout(); });
}

// The path goes to the engine as it came, null included, unlike the one in SetFileXferInfo.
void CTwainClient::SetCustomDSData(const char* path, signed char* out) {
    Perform(*this, out, [this, path] { return CBrowserAddOnBase::SetCustomDSData(path); });
}

void CTwainClient::SetCustomDSDataEx(const char* base64, signed char* out) {
    // Only the pointer type changes. The text is handed over still encoded, and no decoding
    // happens on this side.
    Perform(*this, out, [this, base64] {
        return CBrowserAddOnBase::SetCustomDSDataEx(reinterpret_cast<const unsigned char*>(base64));
    });
}

void CTwainClient::GetCustomDSData(const char* path, signed char* out) {
    Perform(*this, out, [this, path] { return CBrowserAddOnBase::GetCustomDSData(path); });
}

// Here out receives the text itself, so unlike GetCustomDSData this method has no yes or no to
// report.
void CTwainClient::GetCustomDSDataEx(char** out) {
    CBrowserAddOnBase::GetCustomDSDataEx(reinterpret_cast<void**>(out));
}

void CTwainClient::GetDeviceType(int* type) {
    ClearError(*this);
    Put(type, CTwainOperateWrapper::GetDeviceType());
}

// ---- capability shortcuts ----

namespace {

using Wrapper = CTwainOperateWrapper;

// The member pointer's type selects the engine method that takes a bool pointer. The client's
// method of the same name takes a signed char pointer and cannot be picked by mistake. ReadFlag
// carries the bool over to the page's signed char.
void ReadShortcutFlag(CTwainClient& client, signed char* out, bool (Wrapper::*read)(bool*)) {
    ReadFlag(client, out, [&client, read](bool* value) { return (client.*read)(value); });
}

// IsOne turns the page's signed char into a bool, so the engine sees nothing but true or false.
// The code is cleared first, so one found after a false result belongs to this write.
bool WriteShortcutFlag(CTwainClient& client, signed char on, bool (Wrapper::*write)(bool)) {
    ClearError(client);
    return (client.*write)(IsOne(on));
}

// T is deduced from both out and read, so the two must agree exactly: a short pointer needs an
// engine getter that takes a short pointer. A getter of another width has to be adapted by hand,
// as in GetDuplex.
template <class T>
void ReadShortcut(CTwainClient& client, T* out, bool (Wrapper::*read)(T*)) {
    ReadValue(client, out, [&client, read](T* value) { return (client.*read)(value); });
}

// The value goes on without a range check. As in ReadShortcut, the types must match: a float
// resolution makes T float and picks the engine setter that takes a float.
template <class T>
bool WriteShortcut(CTwainClient& client, T value, bool (Wrapper::*write)(T)) {
    ClearError(client);
    return (client.*write)(value);
}

}  // namespace

void CTwainClient::GetIfDuplexEnabled(signed char* out) { ReadShortcutFlag(*this, out, &Wrapper::GetIfDuplexEnabled); }
bool CTwainClient::SetIfDuplexEnabled(signed char on) {
    return WriteShortcutFlag(*this, on, &Wrapper::SetIfDuplexEnabled);
}
void CTwainClient::GetIfFeederEnabled(signed char* out) { ReadShortcutFlag(*this, out, &Wrapper::GetIfFeederEnabled); }
bool CTwainClient::SetIfFeederEnabled(signed char on) {
    return WriteShortcutFlag(*this, on, &Wrapper::SetIfFeederEnabled);
}
// This flag, paper detection, the online state and UI controllability have a getter but no setter
// among these shortcuts.
void CTwainClient::GetIfFeederLoaded(signed char* out) { ReadShortcutFlag(*this, out, &Wrapper::GetIfFeederLoaded); }
void CTwainClient::GetIfPaperDetectable(signed char* out) {
    ReadShortcutFlag(*this, out, &Wrapper::GetIfPaperDetectable);
}
void CTwainClient::GetIfAutoScan(signed char* out) { ReadShortcutFlag(*this, out, &Wrapper::GetIfAutoScan); }
bool CTwainClient::SetIfAutoScan(signed char on) { return WriteShortcutFlag(*this, on, &Wrapper::SetIfAutoScan); }
void CTwainClient::GetIfDeviceOnline(signed char* out) { ReadShortcutFlag(*this, out, &Wrapper::GetIfDeviceOnline); }
void CTwainClient::GetIfUIControllable(signed char* out) {
    ReadShortcutFlag(*this, out, &Wrapper::GetIfUIControllable);
}
void CTwainClient::GetIfShowIndicator(signed char* out) { ReadShortcutFlag(*this, out, &Wrapper::GetIfShowIndicator); }
bool CTwainClient::SetIfShowIndicator(signed char on) {
    return WriteShortcutFlag(*this, on, &Wrapper::SetIfShowIndicator);
}
void CTwainClient::GetIfAutoFeed(signed char* out) { ReadShortcutFlag(*this, out, &Wrapper::GetIfAutoFeed); }
bool CTwainClient::SetIfAutoFeed(signed char on) { return WriteShortcutFlag(*this, on, &Wrapper::SetIfAutoFeed); }
void CTwainClient::GetIfAutomaticBorderDetection(signed char* out) {
    ReadShortcutFlag(*this, out, &Wrapper::GetIfAutomaticBorderDetection);
}
bool CTwainClient::SetIfAutomaticBorderDetection(signed char on) {
    return WriteShortcutFlag(*this, on, &Wrapper::SetIfAutomaticBorderDetection);
}
void CTwainClient::GetIfAutomaticDeskew(signed char* out) {
    ReadShortcutFlag(*this, out, &Wrapper::GetIfAutomaticDeskew);
}
bool CTwainClient::SetIfAutomaticDeskew(signed char on) {
    return WriteShortcutFlag(*this, on, &Wrapper::SetIfAutomaticDeskew);
}
void CTwainClient::GetIfAutoDiscardBlankpages(signed char* out) {
    ReadShortcutFlag(*this, out, &Wrapper::GetIfAutoDiscardBlankpages);
}
bool CTwainClient::SetIfAutoDiscardBlankpages(signed char on) {
    return WriteShortcutFlag(*this, on, &Wrapper::SetIfAutoDiscardBlankpages);
}

void CTwainClient::GetDuplex(int* duplex) {
    // The engine reads into a long while the page expects an int, so ReadShortcut cannot deduce
    // one T for both. The lambda reads into a local long and narrows it, giving 0 when the read
    // failed.
    ReadValue(*this, duplex, [this](int* v) {
        long read = 0;
        bool done = CTwainOperateWrapper::GetDuplex(&read);
        *v = done ? static_cast<int>(read) : 0;
        // Passed on so that ReadValue can tell a failed read from a real 0.
        return done;
    });
}

void CTwainClient::GetBitDepth(short* depth) { ReadShortcut(*this, depth, &Wrapper::GetBitDepth); }
// In TWAIN the bit depths on offer depend on the current pixel type, so a caller that changes both
// sets the pixel type first.
bool CTwainClient::SetBitDepth(short depth) { return WriteShortcut(*this, depth, &Wrapper::SetBitDepth); }
void CTwainClient::GetPixelType(short* type) { ReadShortcut(*this, type, &Wrapper::GetPixelType); }
bool CTwainClient::SetPixelType(short type) { return WriteShortcut(*this, type, &Wrapper::SetPixelType); }
void CTwainClient::GetUnit(short* unit) { ReadShortcut(*this, unit, &Wrapper::GetUnit); }
// TWAIN expresses resolutions and layout edges in the current unit, so a number set under one unit
// means something else under another.
bool CTwainClient::SetUnit(short unit) { return WriteShortcut(*this, unit, &Wrapper::SetUnit); }
void CTwainClient::GetPixelFlavor(short* flavor) { ReadShortcut(*this, flavor, &Wrapper::GetPixelFlavor); }
bool CTwainClient::SetPixelFlavor(short flavor) { return WriteShortcut(*this, flavor, &Wrapper::SetPixelFlavor); }
void CTwainClient::GetPageSize(short* size) { ReadShortcut(*this, size, &Wrapper::GetPageSize); }
bool CTwainClient::SetPageSize(short size) { return WriteShortcut(*this, size, &Wrapper::SetPageSize); }
// The float pointer keeps this overload apart from the webcam's GetResolution, which hands back
// text. Taking the method from Wrapper reaches the scanner's resolution and not the camera's;
// SetResolution below follows the same split.
void CTwainClient::GetResolution(float* resolution) { ReadShortcut(*this, resolution, &Wrapper::GetResolution); }
bool CTwainClient::SetResolution(float resolution) { return WriteShortcut(*this, resolution, &Wrapper::SetResolution); }
void CTwainClient::GetXferCount(short* count) { ReadShortcut(*this, count, &Wrapper::GetXferCount); }
// TWAIN uses -1 for as many images as the source can deliver. The count is not checked here, so
// that value passes through unchanged.
bool CTwainClient::SetXferCount(short count) { return WriteShortcut(*this, count, &Wrapper::SetXferCount); }

void CTwainClient::RewindPage(signed char* out) {
    Perform(*this, out, [this] { return CTwainOperateWrapper::RewindPage(); });
}

void CTwainClient::FeedPage(signed char* out) {
    Perform(*this, out, [this] { return CTwainOperateWrapper::FeedPage(); });
}

// Brightness and contrast go through CBrowserAddOnBase rather than the wrapper's shortcuts, so a
// lambda stands where ReadShortcut would take a Wrapper method.
void CTwainClient::GetBrightness(float* brightness) {
    ReadValue(*this, brightness, [this](float* v) { return CBrowserAddOnBase::GetBrightness(v); });
}
// Nothing is cleared or checked on this side. The error code is left to the engine call, as in
// SetContrast.
bool CTwainClient::SetBrightness(float brightness) { return CBrowserAddOnBase::SetBrightness(brightness); }

void CTwainClient::GetContrast(float* contrast) {
    ReadValue(*this, contrast, [this](float* v) { return CBrowserAddOnBase::GetContrast(v); });
}
bool CTwainClient::SetContrast(float contrast) { return CBrowserAddOnBase::SetContrast(contrast); }

void CTwainClient::GetIfAutoBright(signed char* out) {
    // The engine fills a signed char here, not the bool that ReadFlag works with. Its result is
    // not looked at, so a call that writes nothing is answered as off.
    signed char on = 0;
    CBrowserAddOnBase::GetIfAutoBrightness(&on);
    Answer(out, on != 0);
}
// OneOrZero is used rather than IsOne because the engine method takes a number, not a bool.
bool CTwainClient::SetIfAutoBright(signed char on) { return CBrowserAddOnBase::SetIfAutoBrightness(OneOrZero(on)); }

// The engine gets the page's pointer directly, with no local copy in between.
void CTwainClient::GetIfShowUI(signed char* out) { CBrowserAddOnBase::GetIfShowUI(out); }
void CTwainClient::SetIfShowUI(signed char show) { CBrowserAddOnBase::SetIfShowUI(OneOrZero(show)); }
void CTwainClient::EnableSource(signed char* out) {
    // GetIfAllowScan is an argument, so it finishes before PerformAllowed starts. It may put a
    // question to the user and wait for the answer, and on a refusal it has already set its code,
    // which has to survive for the page to read.
    PerformAllowed(*this, GetIfAllowScan(), out, [this] { return CBrowserAddOnBase::EnableSource(); });
}

// Goes through the client's own EnableSource and not the engine's, so that the scanner permission
// is checked here too.
void CTwainClient::AcquireImage(signed char* out) { EnableSource(out); }
