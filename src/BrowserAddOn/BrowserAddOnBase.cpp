/*
 * Sets up and tears down the state shared by both engine objects, and puts a facade over the
 * session's source operations. Most source calls clear the error code, then call the CTwainBase
 * method of the same name, so a code found afterwards belongs to that call. Names go out through
 * the virtual GenString, for which NewStringBlock offers the common allocation. The state-copy
 * methods stand in front of the engine's loaders and savers and turn webcam transfers away.
 */
#include "BrowserAddOn/BrowserAddOnBase.h"

#include <cstring>

#include "Broker/Broker.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "TWAINBase/TwainStateCopyPacking.h"

namespace {

constexpr const char kVersionInfo[] = "13, 2, 0, 1023";
constexpr const char kProductFamily[] = "Arvo Brevanta";
constexpr const char kProductName[] = "Arvo Brevanta 13.2";
constexpr const char kRemoteFileName[] = "RemoteFile";
constexpr long kOutOfMemory = 2;
constexpr long kInvalidValue = -1034;

// An identity's text field as a terminated text: a source may fill all 34 bytes.
std::string FieldText(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

} // namespace

// The block pointers must be null before Init runs, because Init frees whatever they hold. The
// other zeros are only starting values, several of which Init replaces with the real defaults.
CBrowserAddOnBase::CBrowserAddOnBase(void* instance, BrowserAddOnType type)
    : CBrevantaBase(),
      m_ImageViewer(),
      m_nAddOnType(type),
      m_fBlankImageMaxStdDev(0),
      m_dBlankImageCurrentStdDev(0),
      m_nBlankImageThreshold(0),
      m_crBackgroundFillColor(0),
      m_hRemoteFileName(nullptr),
      m_hSelectedImagesData(nullptr),
      m_nSelectedImagesDataSize(0),
      m_nSelectedImagesDataType(-1),
      m_TextFont{},
      m_hWnd(nullptr),
      m_BarcodeReader(instance),
      m_OCRReader(instance),
      m_WebCamManager(instance, this),
      m_WebcamAddon(instance),
      m_hInstance(instance),
      m_nCurOperation(static_cast<Plugin::EnumIdentifier>(0)),
      m_nOpenSourceTimeout(-1) {
    Init();
}

CBrowserAddOnBase::~CBrowserAddOnBase() {
    if (m_hRemoteFileName) GlobalFree(m_hRemoteFileName);
    m_hRemoteFileName = nullptr;
    if (m_hSelectedImagesData) GlobalFree(m_hSelectedImagesData);
    m_hSelectedImagesData = nullptr;
    m_nSelectedImagesDataSize = 0;
    // In a destructor this reaches the empty override of this class, not one of a derived engine
    // object.
    UnhookMessage();
}

// Can be called again to return to the defaults: blocks from an earlier run are freed before their
// pointers are replaced. It also drops the selected-images data and the window handle held here.
void CBrowserAddOnBase::Init() {
    m_nCurOperation = static_cast<Plugin::EnumIdentifier>(0);
    // The manufacturer, protocol and groups that the session wrote stay.
    lstrcpyn(m_AppId.Version.Info, kVersionInfo, sizeof m_AppId.Version.Info);
    lstrcpyn(m_AppId.ProductFamily, kProductFamily, sizeof m_AppId.ProductFamily);
    lstrcpyn(m_AppId.ProductName, kProductName, sizeof m_AppId.ProductName);

    m_nTIFFCompression = 0;
    m_nPDFCompression = 0;
    // These two are the limits that the short form of IsBlankImageEx passes on.
    m_nBlankImageThreshold = 128;
    m_fBlankImageMaxStdDev = 1.0f;
    m_bHoldViewerUpdate = 0;
    m_crBackgroundFillColor = 0x00FFFFFF;

    if (m_hRemoteFileName) GlobalFree(m_hRemoteFileName);
    // sizeof counts the terminator, so 11 bytes are taken for the ten letters. If the allocation
    // fails the pointer stays null, and later users must allow for that.
    m_hRemoteFileName = GlobalAlloc(GMEM_ZEROINIT_FLAG, sizeof kRemoteFileName);
    if (m_hRemoteFileName) std::memcpy(m_hRemoteFileName, kRemoteFileName, sizeof kRemoteFileName);

    if (m_hSelectedImagesData) GlobalFree(m_hSelectedImagesData);
    m_hSelectedImagesData = nullptr;
    m_nSelectedImagesDataSize = 0;
    m_nSelectedImagesDataType = -1;

    m_dBlankImageCurrentStdDev = 0;
    m_hWnd = nullptr;
    m_TextFont = tagLOGFONT{};

    // The broker learns its engine here, without which it writes no headers. Its window is passed
    // as null.
    if (m_pBroker) m_pBroker->Init(this, nullptr, m_hInstance);
    m_nOpenSourceTimeout = -1;
}

// Slots of this level.

void CBrowserAddOnBase::FireWebcamEvent(int, const char*, int, SWebcamUserData*) {}

void CBrowserAddOnBase::InvalidatePlugin() {}

int CBrowserAddOnBase::GetBrowserType() { return 0; }

void CBrowserAddOnBase::OnTransferDone(int, const char*, const unsigned char*, int64_t, signed char) {}

void* CBrowserAddOnBase::SetString(const void*, signed char) { return nullptr; }

void CBrowserAddOnBase::GenString(void**, char*, signed char) {}

// Only adapts the pointer type, so an engine object's override of GenString serves this call too.
void CBrowserAddOnBase::GetString(char** out, char* text, signed char resetError) {
    GenString(reinterpret_cast<void**>(out), text, resetError);
}

void* CBrowserAddOnBase::NewStringBlock(const char* text, signed char resetError) {
    if (!text) return nullptr;
    // The clearing comes before the allocation, so that an out-of-memory code set below is not
    // wiped.
    if (resetError) SetErrorCode(0);
    std::size_t length = std::strlen(text);
    // The extra zeroed byte is the terminator, which the copy below leaves out: "abc" takes 4
    // bytes, of which 3 are copied. An empty text still gets a block of one byte, so null means a
    // null text or a failed allocation.
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, length + 1);
    if (!block) {
        SetErrorCode(kOutOfMemory);
        return nullptr;
    }
    std::memcpy(block, text, length);
    return block;
}

// Window handles.

void CBrowserAddOnBase::SetHWnd(HWND__* window) {
    m_hWnd = window;
    m_WebCamManager.SetHAddOnWnd(window);
    m_BarcodeReader.SetHWnd(window);
    m_OCRReader.SetHWnd(window);
    m_WebcamAddon.SetHWnd(window);
}

void CBrowserAddOnBase::SetTWAINWindowHandle(HWND__* window, void* instance) {
    SetHWnd(window);
    // The qualified name is needed here and in the source operations below; without it the method
    // would call itself.
    CTwainBase::SetTWAINWindowHandle(window, instance);
}

// TWAIN source operations.

bool CBrowserAddOnBase::SelectSource() {
    SetErrorCode(0);
    return CTwainBase::SelectSource();
}

bool CBrowserAddOnBase::SelectSourceByIndex(short index) {
    SetErrorCode(0);
    return CTwainBase::SelectSourceByIndex(index);
}

bool CBrowserAddOnBase::OpenSourceManager() {
    SetErrorCode(0);
    return CTwainBase::OpenSourceManager();
}

bool CBrowserAddOnBase::OpenSource() {
    SetErrorCode(0);
    return CTwainBase::OpenSource();
}

bool CBrowserAddOnBase::EnableSource() {
    SetErrorCode(0);
    if (CTwainBase::EnableSource()) return true;
    // The close must not hide why the enable failed.
    int32_t code = m_nErrorCode;
    // CloseSource starts by clearing the error code, so the code is saved before this call and
    // written back after it.
    CloseSource(0);
    m_nErrorCode = code;
    return false;
}

bool CBrowserAddOnBase::CloseSource() { return CloseSource(0); }

// Any kind other than 0 or 1 is refused with kInvalidValue and closes nothing. When stopping the
// camera fails, its error is copied into the engine, so callers find both kinds of failure in the
// same place.
bool CBrowserAddOnBase::CloseSource(int kind) {
    SetErrorCode(0);
    if (kind == 0) return CTwainBase::CloseSource();
    if (kind != 1) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    if (m_WebCamManager.CloseWebCam()) return true;
    CopyWebcamError();
    return false;
}

bool CBrowserAddOnBase::GetSourceCount(short* count) {
    SetErrorCode(0);
    if (!count) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    *count = GetDataSourceCount();
    // Success is judged by the error code and not by the count, so finding no sources without an
    // error still answers true with a count of 0.
    return m_nErrorCode == 0;
}

void CBrowserAddOnBase::GetDefaultSourceName(void** out) {
    SetErrorCode(0);
    // The name is handed back even when this refresh fails; it is then the one already held in
    // m_DefaultSourceId.
    bool refreshed = CTwainBase::GetDefaultSourceName();
    std::string name = FieldText(m_DefaultSourceId.ProductName, sizeof m_DefaultSourceId.ProductName);
    // A failed refresh keeps its error: clearing it would report the stale name as a success.
    GenString(out, name.data(), refreshed ? 1 : 0);
}

void CBrowserAddOnBase::GetCurrentSourceName(void** out) {
    SetErrorCode(0);
    std::string name = FieldText(m_SourceId.ProductName, sizeof m_SourceId.ProductName);
    GenString(out, name.data(), 1);
}

void CBrowserAddOnBase::SetIfShowUI(signed char show) {
    SetErrorCode(0);
    m_bIfShowUI = show;
    // The engine keeps the value as given, but the camera manager is told true for 1 alone: a
    // value of 2 is stored as 2 and reaches the manager as false.
    m_WebCamManager.SetIfShowUI(show == 1);
}

void CBrowserAddOnBase::GetIfShowUI(signed char* show) {
    SetErrorCode(0);
    if (show) *show = m_bIfShowUI;
}

// The value is stored without a range check; -1 is what Init sets.
bool CBrowserAddOnBase::SetOpenSourceTimeout(int timeout) {
    SetErrorCode(0);
    m_nOpenSourceTimeout = timeout;
    return true;
}

// Viewer refresh.

void CBrowserAddOnBase::UpdateImageViewer(CImageViewer* viewer) {
    if (!viewer) return;
    short current = GetCurrentImageIndex();
    short count = GetHowManyImages();
    // The viewer gets the new count before the current index, so the index is set against the
    // updated number of images.
    viewer->CheckImageCount(count, 0);
    viewer->SetCurrentImage(current);
}

void CBrowserAddOnBase::OnBitmapChanged(void*, signed char) {
    // A change made during a hold is not remembered here, so whoever ends the hold has to refresh
    // the viewer.
    if (!m_bHoldViewerUpdate) UpdateImageViewer(&m_ImageViewer);
}

// The engine state copy. No writer of this system makes a webcam body and it has no layout
// here, so a block carrying one is refused and a webcam transfer's state is not written. A
// packed copy's header is read once unpacked, where the engine's loader refuses a webcam body
// the same way.

bool CBrowserAddOnBase::LoadTwainBaseforServer(void* block, unsigned size) {
    // The packed test must come before CheckIfWebcam, which can read only a plain header.
    // CheckIfWebcam also answers false for a damaged header, so such a block goes on to the
    // engine's loader, as does a null one.
    if (block && !IsPackedStateCopy(block, size) && CheckIfWebcam(block, size)) {
        // The refusal shows only in the return value, since the error code is left at 0.
        SetErrorCode(0);
        return false;
    }
    return CTwainBase::LoadTwainBaseforServer(block, size);
}

void* CBrowserAddOnBase::SaveTwainBaseforClient(int sequence) {
    // The null result means there is no state to send. An engine without a broker counts as not
    // being in a webcam transfer.
    if (m_pBroker && m_pBroker->m_bWebcam) return nullptr;
    return CTwainBase::SaveTwainBaseforClient(sequence);
}

void* CBrowserAddOnBase::SavePackedTwainBaseforClient(int sequence) {
    if (m_pBroker && m_pBroker->m_bWebcam) return nullptr;
    return CTwainBase::SavePackedTwainBaseforClient(sequence);
}

bool CBrowserAddOnBase::LoadTwainBaseforClient(void* block, unsigned size) {
    // Makes the same test as the server side, but a refusal here leaves the engine's error code as
    // it was.
    if (block && !IsPackedStateCopy(block, size) && CheckIfWebcam(block, size)) return false;
    return CTwainBase::LoadTwainBaseforClient(block, size);
}
