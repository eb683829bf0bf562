// What the page sets up around a transfer: the file that a file transfer writes, the image
// layout (the scan area) and the source's own custom data block.
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "BrevantaService/KSLog.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"
#include "TWAINBase/TwainBase.h"

namespace {

// Longest name taken, without the closing zero. A longer one is refused, not cut, as a cut path
// would name another file.
constexpr size_t kMaxFileNameLength = 254;
// Formats from 0 up to this one are accepted by SetFileXferInfo.
constexpr int kLastFileFormat = TWFF_EXIF;
// Begins with the slash because it is appended directly to the folder.
constexpr const char* kDefaultFileName = "/ArvoTwain.jpg";

// Opens the source when it is closed, as the layout and custom data operations need it open.
bool EnsureSourceOpen(CTwainBase& e) { return e.m_bSourceOpen || e.OpenSource(); }

// The set, get, default and reset operations share this call and differ only in msg. For the
// reading ones the source fills in layout.
TW_UINT16 ImageCall(CTwainBase& e, TW_UINT16 msg, TW_IMAGELAYOUT& layout) {
    return e.CallDSMEntry(&e.m_AppId, &e.m_SourceId, DG_IMAGE, DAT_IMAGELAYOUT, msg, &layout);
}

// A zero-filled copy of length bytes in a new block; null when it cannot be made.
void* CopyToBlock(const void* bytes, int32_t length, unsigned flags) {
    // With flags of 0 the block is fixed and its handle can be used as a plain pointer, which the
    // caller of GetCustomDSDataEx relies on. Data meant for the source is made moveable instead.
    // Null bytes leave the block zeroed.
    void* block = GlobalAlloc(flags | GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(length));
    if (!block) return nullptr;
    if (length > 0 && bytes) {
        void* target = GlobalLock(block);
        if (!target) {
            GlobalFree(block);
            return nullptr;
        }
        std::memcpy(target, bytes, static_cast<size_t>(length));
        GlobalUnlock(block);
    }
    return block;
}

// Makes the folder and any missing parents, private to the user as data folders are.
void EnsureFolder(const std::string& folder) {
    // Each prefix that ends before a slash is made in turn: /a/b gives /a and then /a/b. Starting
    // at 1 passes over the root. Failures are ignored, since a folder that exists already also
    // counts as one.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/') ::mkdir(folder.substr(0, at).c_str(), 0700);
    }
}

} // namespace

void CTwainBase::DefaultFileXferTarget(char* name, unsigned long size) {
    if (!name || size == 0) return;
    // Cleared at the start, so every early return below leaves an empty name and the caller can
    // tell that there is no target.
    std::memset(name, 0, size);
    // The user's own data folder: a shared folder would let another account read or replace
    // what the scanner writes.
    char folder[1024] = {};
    if (!CUtil::GetAppliationFolder(folder, 0)) return;
    CUtil::TrimWindowsFileName(folder);
    std::string path = std::string(folder) + kDefaultFileName;
    // The second test keeps a byte for the closing zero. It comes before EnsureFolder, so no
    // folder is made for a path that will not be used.
    if (path.size() > kMaxFileNameLength || path.size() >= size) return;
    // On a fresh account the data folder may not exist yet; the source cannot make it.
    EnsureFolder(folder);
    std::memcpy(name, path.c_str(), path.size() + 1);
}

// Stores the setup and offers it to the source at once. Bad arguments are refused before the
// stored setup is touched.
bool CTwainBase::SetFileXferInfo(const char* name, int format) {
    if (g_enumLogLevel) Log(0, "SetFileXferInfo\r\n");
    if (!name || std::strlen(name) > kMaxFileNameLength || format < 0 || format > kLastFileFormat) {
        SetErrorCode(-1034);
        return false;
    }
    // The whole structure is kept, not just the name and format, so that a refusal can bring back
    // exactly what was there.
    const TW_SETUPFILEXFER previous = m_SetupFileXfer;
    lstrcpyn(m_SetupFileXfer.FileName, name, sizeof m_SetupFileXfer.FileName);
    m_SetupFileXfer.Format = static_cast<TW_UINT16>(format);
    if (SetFileXferInfoEx()) return true;
    // A setup the source refused is not kept: every file transfer sends the stored setup
    // again, and would fail on it. A closed source refused nothing; its setup waits for the
    // transfer.
    if (m_nErrorCode != -1031) m_SetupFileXfer = previous;
    return false;
}

bool CTwainBase::SetFileXferInfoEx() {
    // The same pattern opens the other operations here: a negative result means that the work is
    // to be done in this place, while 0 or more is the finished result from elsewhere.
    int elsewhere = RunElsewhereFirst(Plugin::SetFileXferInfo, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel) Log(0, "SetTWFileXferInfo\r\n");
    if (!m_bSourceOpen) {
        SetErrorCode(-1031);
        return false;
    }
    // The source gets a pointer to this member, not a copy, so the name must end within the array
    // and stay unchanged until the call returns.
    m_SetupFileXfer.FileName[sizeof m_SetupFileXfer.FileName - 1] = '\0';
    TW_SETUPFILEXFER2 setup{};
    setup.FileName = m_SetupFileXfer.FileName;
    setup.FileNameType = TWFN_PATHNAME;
    setup.Format = m_SetupFileXfer.Format;
    setup.VRefNum = m_SetupFileXfer.VRefNum;
    setup.parID = 0;
    return CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_SETUPFILEXFER2, MSG_SET, &setup) == TWRC_SUCCESS;
}

bool CTwainBase::SetImageLayout(float left, float top, float right, float bottom) {
    // Kept even when the source refuses the layout, so m_Frame shows what was asked for, not what
    // is in force. GetImageLayoutEx replaces it with the source's answer.
    m_Frame = BLUE_FRAME{left, top, right, bottom};
    return SetImageLayoutEx();
}

bool CTwainBase::SetImageLayoutEx() {
    int elsewhere = RunElsewhereFirst(Plugin::SetImageLayout, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (!EnsureSourceOpen(*this)) return false;
    // The scan settings take the area before the driver type is tested, because for a driver other
    // than TWAIN that is all that happens here, and it counts as success.
    m_ScanSettings.m_fLeft = m_Frame.left;
    m_ScanSettings.m_fTop = m_Frame.top;
    m_ScanSettings.m_fRight = m_Frame.right;
    m_ScanSettings.m_fBottom = m_Frame.bottom;
    if (m_nImageCaptureDriverType != ICDT_TWAIN) return true;
    TW_IMAGELAYOUT layout{};
    layout.Frame.Left = FloatToFix32(m_Frame.left);
    layout.Frame.Top = FloatToFix32(m_Frame.top);
    layout.Frame.Right = FloatToFix32(m_Frame.right);
    layout.Frame.Bottom = FloatToFix32(m_Frame.bottom);
    layout.DocumentNumber = static_cast<TW_UINT32>(-1);
    layout.PageNumber = static_cast<TW_UINT32>(-1);
    layout.FrameNumber = static_cast<TW_UINT32>(-1);
    return ImageCall(*this, MSG_SET, layout) == TWRC_SUCCESS;
}

namespace {

bool ReadLayout(CTwainBase& e, TW_UINT16 msg) {
    if (!EnsureSourceOpen(e)) return false;
    // Cleared before the source is asked, so a refused query leaves an empty frame and not the one
    // from an earlier call. If the source cannot be opened, the old frame stays.
    e.m_Frame = CTwainBase::BLUE_FRAME{};
    TW_IMAGELAYOUT layout{};
    if (ImageCall(e, msg, layout) != TWRC_SUCCESS) return false;
    e.m_Frame = CTwainBase::BLUE_FRAME{CTwainBase::Fix32ToFloat(layout.Frame.Left), CTwainBase::Fix32ToFloat(layout.Frame.Top),
                                       CTwainBase::Fix32ToFloat(layout.Frame.Right),
                                       CTwainBase::Fix32ToFloat(layout.Frame.Bottom)};
    return true;
}

} // namespace

bool CTwainBase::GetImageLayoutEx() {
    int elsewhere = RunElsewhereFirst(Plugin::GetImageLayout, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    return ReadLayout(*this, MSG_GET);
}

// Differs from GetImageLayoutEx only in the message. It too overwrites m_Frame, so the frame last
// set is lost after asking for the default.
bool CTwainBase::GetDefaultImageLayoutEx() {
    int elsewhere = RunElsewhereFirst(Plugin::GetDefaultImageLayout, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    return ReadLayout(*this, MSG_GETDEFAULT);
}

bool CTwainBase::ResetImageLayout() {
    int elsewhere = RunElsewhereFirst(Plugin::ResetImageLayout, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (!EnsureSourceOpen(*this)) return false;
    // The stored area is zeroed before the source is asked and stays zeroed if it refuses the
    // reset.
    m_ScanSettings.m_fLeft = m_ScanSettings.m_fTop = m_ScanSettings.m_fRight = m_ScanSettings.m_fBottom = 0;
    TW_IMAGELAYOUT layout{};
    return ImageCall(*this, MSG_RESET, layout) == TWRC_SUCCESS;
}

// Parks a copy of the bytes in the engine's block, because the overload without arguments takes
// its data from there, and drops it again whatever the result. The bytes must not point into the
// engine's old block, which is freed before they are copied.
bool CTwainBase::SetCustomDSDataEx(const unsigned char* bytes, int length) {
    if (length < 0 || (length > 0 && !bytes)) {
        SetErrorCode(-1034);
        return false;
    }
    if (m_hCustomDSData) GlobalFree(m_hCustomDSData);
    m_hCustomDSData = CopyToBlock(bytes, length, 0);
    if (!m_hCustomDSData) {
        SetErrorCode(-1002);
        return false;
    }
    m_nCustomDSDataLength = length;
    bool result = SetCustomDSDataEx();
    GlobalFree(m_hCustomDSData);
    m_hCustomDSData = nullptr;
    m_nCustomDSDataLength = 0;
    return result;
}

bool CTwainBase::SetCustomDSDataEx() {
    int elsewhere = RunElsewhereFirst(Plugin::SetCustomDSData, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (!EnsureSourceOpen(*this)) return false;
    // The engine's block may be shorter than the length claims when it came from elsewhere.
    int32_t length = m_nCustomDSDataLength > 0 ? m_nCustomDSDataLength : 0;
    void* source = m_hCustomDSData ? GlobalLock(m_hCustomDSData) : nullptr;
    if (source && GlobalSize(m_hCustomDSData) < static_cast<unsigned long>(length))
        length = static_cast<int32_t>(GlobalSize(m_hCustomDSData));
    // The source gets a block of its own, so the engine's block is unlocked and out of use before
    // the call. This second block is freed here once the call returns.
    void* handle = CopyToBlock(source, source ? length : 0, GMEM_MOVEABLE_FLAG);
    if (source) GlobalUnlock(m_hCustomDSData);
    if (!handle) {
        SetErrorCode(-1002);
        return false;
    }
    TW_CUSTOMDSDATA custom{};
    custom.InfoLength = static_cast<TW_UINT32>(length);
    custom.hData = handle;
    TW_UINT16 rc = CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &custom);
    GlobalFree(handle);
    return rc == TWRC_SUCCESS;
}

bool CTwainBase::GetCustomDSDataEx() {
    int elsewhere = RunElsewhereFirst(Plugin::GetCustomDSData, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (!EnsureSourceOpen(*this)) return false;
    TW_CUSTOMDSDATA custom{};
    TW_UINT16 rc = CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &custom);
    // The old data goes whether or not the source answered, so a failed query leaves no data
    // instead of outdated data.
    if (m_hCustomDSData) GlobalFree(m_hCustomDSData);
    m_hCustomDSData = nullptr;
    m_nCustomDSDataLength = 0;
    if (rc != TWRC_SUCCESS) return false;
    // Read no further than the source's block holds.
    void* bytes = custom.hData ? GlobalLock(custom.hData) : nullptr;
    unsigned long held = bytes ? GlobalSize(custom.hData) : 0;
    // The shorter of the two sizes counts: a source that claims 500 bytes in a block of 480 yields
    // 480, and a missing or unlockable block yields 0.
    unsigned long length = custom.InfoLength < held ? custom.InfoLength : held;
    m_hCustomDSData = CopyToBlock(bytes, static_cast<int32_t>(length), 0);
    if (bytes) GlobalUnlock(custom.hData);
    // The block made by the source for its answer is the application's to free, and its content
    // has been copied by now.
    if (custom.hData) GlobalFree(custom.hData);
    if (!m_hCustomDSData) {
        SetErrorCode(-1002);
        return false;
    }
    m_nCustomDSDataLength = static_cast<int32_t>(length);
    return true;
}

bool CTwainBase::GetCustomDSDataEx(unsigned char** bytes, int* length) {
    // Both results are cleared before anything can fail, so on false the caller holds null and 0
    // wherever it passed a pointer.
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    if (!bytes || !length) {
        SetErrorCode(-1034);
        return false;
    }
    if (!GetCustomDSDataEx()) return false;
    void* source = m_hCustomDSData ? GlobalLock(m_hCustomDSData) : nullptr;
    // The copy is a fixed block that belongs to the caller. The engine's own block is released
    // right after, so nothing of the data stays behind in the engine.
    void* copy = CopyToBlock(source, m_nCustomDSDataLength, 0);
    if (source) GlobalUnlock(m_hCustomDSData);
    GlobalFree(m_hCustomDSData);
    m_hCustomDSData = nullptr;
    int32_t copied = m_nCustomDSDataLength;
    m_nCustomDSDataLength = 0;
    if (!copy) {
        SetErrorCode(-1002);
        return false;
    }
    *bytes = static_cast<unsigned char*>(copy);
    *length = copied;
    return true;
}
