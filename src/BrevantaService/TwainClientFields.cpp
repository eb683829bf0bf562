// The client's plain fields: members of the engine read and written in the service process.
// Nothing goes to the worker at once; a value reaches it with the state copy or the parameter
// block of the next operation that goes there.
#include <algorithm>
#include <cstring>
#include <string>

#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientConventions.h"
#include "Pub/MemoryBlocks.h"

using namespace ClientOps;

namespace {

// Left as the error code when a capability index lies outside what the method accepts: the held
// items for reads and for item strings, the slots 0 to 999 for writes of numbers and frames.
constexpr long kInvalidIndex = -1033;
// Left when a setter refuses the value itself; the member then keeps what it held before.
constexpr long kInvalidValue = -1034;
// The TWAIN container type for a single value. The frame methods compare ConType with it to choose
// between m_FrameValue and the item slots.
constexpr int kOneValue = 5;
// The TIFF compression the saves cannot write.
constexpr short kRefusedTiffCompression = 7;

// A text block that need not end with its zero, read no further than the block.
std::string BlockText(void* block) {
    // With no block the result is the empty text, so GetMagData still hands its caller a valid
    // empty string.
    if (!block) return {};
    // The size of the block is the upper bound of the scan below, since the data may have no zero
    // at its end.
    size_t size = GlobalSize(block);
    // A failed lock returns without GlobalUnlock, because nothing was locked.
    auto* bytes = static_cast<const char*>(GlobalLock(block));
    if (!bytes) return {};
    // Stops at the first zero or at the end of the block: a block of 8 bytes starting with ABC and
    // a zero gives 3 characters, one of 8 bytes without a zero gives all 8. The copy has to be
    // made before the unlock, after which bytes may no longer be valid.
    std::string text(bytes, strnlen(bytes, size));
    GlobalUnlock(block);
    return text;
}

}  // namespace

// ---- identity ----

namespace {

// The identity is what the data source manager was shown when it opened: it stays until the
// manager is closed again. The code is cleared all the same.
template <size_t N>
void SetIdentityText(CTwainClient& client, char (&field)[N], const char* text) {
    ClearError(client);
    // A set that comes too late is dropped without an error code: the caller finds 0 and, on
    // reading back, the old text. A new identity therefore has to be set before the manager is
    // opened.
    if (client.m_bSourceManagerOpen) return;
    // Keeps at most 33 characters and a zero, or fewer if the field is smaller: a text of 40
    // characters loses its last 7 in a field of 34 bytes.
    CopyText(field, text, kIdentityText);
}

}  // namespace

// The identity getters go through FieldText because a field may be filled to its last byte;
// passing the array as a plain C string could read beyond it.
void CTwainClient::GetManufacturer(char** out) { HandBack(*this, out, FieldText(m_AppId.Manufacturer)); }
void CTwainClient::SetManufacturer(const char* text) { SetIdentityText(*this, m_AppId.Manufacturer, text); }
void CTwainClient::GetProductFamily(char** out) { HandBack(*this, out, FieldText(m_AppId.ProductFamily)); }
void CTwainClient::SetProductFamily(const char* text) { SetIdentityText(*this, m_AppId.ProductFamily, text); }
void CTwainClient::GetProductName(char** out) { HandBack(*this, out, FieldText(m_AppId.ProductName)); }
void CTwainClient::SetProductName(const char* text) { SetIdentityText(*this, m_AppId.ProductName, text); }
void CTwainClient::GetVersionInfo(char** out) { HandBack(*this, out, FieldText(m_AppId.Version.Info)); }
void CTwainClient::SetVersionInfo(const char* text) { SetIdentityText(*this, m_AppId.Version.Info, text); }

// ---- the last transfer ----

namespace {

// Serves getters and setters alike. A getter passes the caller's pointer, which may be null; a
// setter passes the address of the member, so the same cast turns the value into the member's
// type. The value is worked out before the body runs, so a code set while computing it is cleared
// here. A call whose own code must survive cannot be passed through this helper.
template <class T, class V>
void Give(CTwainClient& client, T* out, V value) {
    ClearError(client);
    Put(out, value);
}

}  // namespace

// The getters of this group read the members as they stand and ask the source for nothing. Each
// number is cast to the type behind the caller's pointer.
void CTwainClient::GetImageXResolution(float* value) { Give(*this, value, m_ImageInfo.xResolution); }
void CTwainClient::GetImageYResolution(float* value) { Give(*this, value, m_ImageInfo.yResolution); }
void CTwainClient::GetImageWidth(int* value) { Give(*this, value, m_ImageInfo.imageWidth); }
void CTwainClient::GetImageLength(int* value) { Give(*this, value, m_ImageInfo.imageLength); }
void CTwainClient::GetImageBitsPerPixel(short* value) { Give(*this, value, m_ImageInfo.bitsPerPixel); }
void CTwainClient::GetImagePixelType(int* value) { Give(*this, value, m_ImageInfo.pixelType); }
void CTwainClient::GetImageLayoutFrameLeft(float* value) { Give(*this, value, m_ImageLayout.frame.left); }
void CTwainClient::GetImageLayoutFrameTop(float* value) { Give(*this, value, m_ImageLayout.frame.top); }
void CTwainClient::GetImageLayoutFrameRight(float* value) { Give(*this, value, m_ImageLayout.frame.right); }
void CTwainClient::GetImageLayoutFrameBottom(float* value) { Give(*this, value, m_ImageLayout.frame.bottom); }
void CTwainClient::GetImageLayoutDocumentNumber(int* value) { Give(*this, value, m_ImageLayout.documentNumber); }
void CTwainClient::GetImageLayoutPageNumber(int* value) { Give(*this, value, m_ImageLayout.pageNumber); }
void CTwainClient::GetImageLayoutFrameNumber(int* value) { Give(*this, value, m_ImageLayout.frameNumber); }

// The order of the two steps does not matter here, as neither depends on the other; a null pointer
// still gets the code cleared.
void CTwainClient::GetMagType(short* type) {
    Put(type, m_nMagneticDataType);
    ClearError(*this);
}

// BlockText returns a copy, so the block handed to the caller is separate from m_hMagneticData and
// stays valid when that one is replaced.
void CTwainClient::GetMagData(char** out) { HandBack(*this, out, BlockText(m_hMagneticData)); }
// File mode is stored as 3 once it has been applied to a source (the mechanism that was sent);
// the page set 1 and reads 1.
void CTwainClient::GetTransferMode(int* mode) {
    // Only the answer is translated; the member keeps 3, and other modes pass through unchanged.
    Give(*this, mode, m_nTransferMode == TWSX_FILE2 ? 1 : m_nTransferMode);
}
// The base name picks the engine's method without arguments over the client's own method of the
// same name.
void CTwainClient::GetPendingXfers(short* count) { Give(*this, count, CTwainBase::GetPendingXfers()); }

void CTwainClient::GetDataSourceStatus(int* status) {
    // Stays 0 when the source is neither enabled nor open.
    int found = 0;
    // Enabled is tested before open, so that a source that is both reports 2 or 3 and not 1. While
    // enabled, a transfer state of 0 gives 3 and any other state gives 2. The state is atomic and
    // is loaded once, so one call works from one value.
    if (m_bSourceEnabled)
        found = m_nTransferState.load() == 0 ? 3 : 2;
    else if (m_bSourceOpen)
        found = 1;
    Give(*this, status, found);
}

// ---- acquisition flags and the back end ----

void CTwainClient::GetIfDisableSourceAfterAcquire(signed char* out) {
    Give(*this, out, m_bIfDisableSourceAfterAcquire ? 1 : 0);
}
void CTwainClient::SetIfDisableSourceAfterAcquire(signed char on) {
    // OneOrZero takes only 1 as true, so 2 or -1 switches the flag off.
    Give(*this, &m_bIfDisableSourceAfterAcquire, OneOrZero(on));
}
void CTwainClient::GetIfModalUI(signed char* out) { Give(*this, out, m_bIfModalUI ? 1 : 0); }
void CTwainClient::SetIfModalUI(signed char on) { Give(*this, &m_bIfModalUI, OneOrZero(on)); }
// This flag is passed through as it is stored, without the reduction to 1 or 0 of its neighbours:
// after a set to 2 it reads 2.
void CTwainClient::GetIfUseTwainDSM(signed char* out) { Give(*this, out, m_bIfUseTwainDSM); }
void CTwainClient::SetIfUseTwainDSM(signed char value) { Give(*this, &m_bIfUseTwainDSM, value); }
void CTwainClient::GetIfDeleteFileFromTWAINCameraAfterAcquire(signed char* out) {
    Give(*this, out, m_bIfDeleteFileFromTWAINCameraAfterAcquire);
}
// Stored as given, as with SetIfUseTwainDSM, so code that tests this member must not assume 1 or
// 0.
void CTwainClient::SetIfDeleteFileFromTWAINCameraAfterAcquire(signed char value) {
    Give(*this, &m_bIfDeleteFileFromTWAINCameraAfterAcquire, value);
}

void CTwainClient::SetImageCaptureDriverType(int type) { CTwainBase::SetImageCaptureDeviceType(type); }
// Does not touch the error code, so the code of the call before it can still be read afterwards.
void CTwainClient::GetImageCaptureDriverType(int* type) { Put(type, m_nImageCaptureDriverType); }

// ---- the capability model ----

namespace {

// Index of an item that the container holds: 0 to the number of items - 1.
bool HeldItem(CTwainClient& client, int index) { return index >= 0 && index < client.CapGetNumItems(); }

// Index of an item slot: 0 to 999.
bool ItemSlot(int index) { return index >= 0 && index < CTwainBase::kMaxItems; }

// One edge of a frame: the single frame of a one-value container whatever the index, else the
// frame of a held item; 0 with -1033 for any other index.
template <class Edge>
void FrameEdge(CTwainClient& client, short index, float* value, Edge edge) {
    // Cleared before the choice below, so that the -1033 of a refused index is the code that
    // remains.
    ClearError(client);
    if (client.m_Capability.ConType == kOneValue) {
        Put(value, edge(client.m_FrameValue));
    } else if (HeldItem(client, index)) {
        // HeldItem compares with the item count and not with the size of the array, so this read
        // relies on the count never exceeding the number of slots.
        Put(value, edge(client.m_ItemFrames[index]));
    } else {
        client.SetErrorCode(kInvalidIndex);
        // 0 is also a valid edge, so the caller has to look at the error code to tell a refused
        // index from a frame that starts at 0.
        Put(value, 0.0f);
    }
}

}  // namespace

void CTwainClient::GetCapability(int* capability) { Give(*this, capability, CapGetName()); }

void CTwainClient::SetCapability(int capability) {
    // The code is cleared ahead of CapSetName, so a code which that call sets is still there for
    // the caller.
    ClearError(*this);
    CapSetName(capability);
}

// The same member decides how the frame methods work: with 5 they use the single frame, with
// another type they use the item slots.
void CTwainClient::GetCapType(int* container) { Give(*this, container, m_Capability.ConType); }

void CTwainClient::SetCapType(int container) {
    ClearError(*this);
    CapSetType(container);
}

void CTwainClient::GetCapValueType(short* type) { Give(*this, type, m_nItemType); }
void CTwainClient::SetCapValueType(short type) { Give(*this, &m_nItemType, type); }
// The parts of the range are stored one by one and are not compared with each other here, so a
// caller may set them in whatever order it likes.
void CTwainClient::GetCapMinValue(double* value) { Give(*this, value, m_Range.minValue); }
void CTwainClient::SetCapMinValue(double value) { Give(*this, &m_Range.minValue, value); }
void CTwainClient::GetCapMaxValue(double* value) { Give(*this, value, m_Range.maxValue); }
void CTwainClient::SetCapMaxValue(double value) { Give(*this, &m_Range.maxValue, value); }
void CTwainClient::GetCapStepSize(double* value) { Give(*this, value, m_Range.stepSize); }
void CTwainClient::SetCapStepSize(double value) { Give(*this, &m_Range.stepSize, value); }
void CTwainClient::GetCapDefaultValue(double* value) { Give(*this, value, m_Range.defaultValue); }
void CTwainClient::GetCapCurrentValue(double* value) { Give(*this, value, m_Range.currentValue); }
void CTwainClient::SetCapCurrentValue(double value) { Give(*this, &m_Range.currentValue, value); }
// The number of a one-value capability. Its text lives apart in m_szValue, and setting one leaves
// the other as it was.
void CTwainClient::GetCapValue(double* value) { Give(*this, value, m_dValue); }
void CTwainClient::SetCapValue(double value) { Give(*this, &m_dValue, value); }
void CTwainClient::GetCapCurrentIndex(int* index) { Give(*this, index, m_EnumHeader.currentIndex); }
// The index is not compared with the item count, so it may be set before the items are.
void CTwainClient::SetCapCurrentIndex(int index) { Give(*this, &m_EnumHeader.currentIndex, index); }
void CTwainClient::GetCapDefaultIndex(int* index) { Give(*this, index, m_EnumHeader.defaultIndex); }
void CTwainClient::GetCapNumItems(int* count) { Give(*this, count, CapGetNumItems()); }

// The count is the limit that HeldItem applies. Reads of items, and writes of item strings, are
// refused at or above it, so it has to be set before those calls.
void CTwainClient::SetCapNumItems(int count) {
    ClearError(*this);
    CapSetNumItems(count);
}

void CTwainClient::GetCapItems(int index, double* value) {
    ClearError(*this);
    if (!HeldItem(*this, index)) {
        SetErrorCode(kInvalidIndex);
        // The output is written on refusal too, so the caller does not go on with an old number;
        // the code tells this 0 from a stored one.
        Put(value, 0.0);
        return;
    }
    Put(value, m_dItemValues[index]);
}

void CTwainClient::SetCapItems(int index, double value) {
    ClearError(*this);
    // Writes accept a slot beyond the present count, so numbers may be filled in before the count
    // is set. With a count of 2, slot 5 can be written, but GetCapItems refuses it until the count
    // is at least 6.
    if (!ItemSlot(index)) {
        SetErrorCode(kInvalidIndex);
        return;
    }
    m_dItemValues[index] = value;
}

void CTwainClient::GetCapItemsString(int index, char** out) {
    ClearError(*this);
    if (!HeldItem(*this, index)) {
        SetErrorCode(kInvalidIndex);
        // The last argument keeps HandBack from clearing the code again, which would wipe out the
        // -1033 just set. The caller still gets an empty text to free.
        HandBack(*this, out, "", false);
        return;
    }
    // The code was cleared at the top, so no second reset is asked for; a code left since then is
    // kept.
    HandBack(*this, out, FieldText(m_szItemStrings[index]), false);
}

void CTwainClient::SetCapItemsString(int index, const char* text) {
    ClearError(*this);
    // Unlike the numbers, a string needs a held item: with a count of 0 even index 0 is refused
    // and the text is not stored.
    if (!HeldItem(*this, index)) {
        SetErrorCode(kInvalidIndex);
        return;
    }
    // A text of 300 characters is cut to its first 255, provided the field has room for them and
    // the zero.
    CopyText(m_szItemStrings[index], text, kItemText);
}

void CTwainClient::GetCapValueString(char** out) { HandBack(*this, out, FieldText(m_szValue)); }

void CTwainClient::SetCapValueString(const char* text) {
    ClearError(*this);
    // The limit here is 254, one less than for the item strings, so a text of 255 characters fits
    // an item but loses its last character here.
    CopyText(m_szValue, text, kValueText);
}

// The four edge getters differ only in the member their lambda picks; FrameEdge does the checks,
// so a change to the index rule is made once for all of them.
void CTwainClient::CapGetFrameLeft(short index, float* value) {
    FrameEdge(*this, index, value, [](const BLUE_FRAME& f) { return f.left; });
}
void CTwainClient::CapGetFrameTop(short index, float* value) {
    FrameEdge(*this, index, value, [](const BLUE_FRAME& f) { return f.top; });
}
void CTwainClient::CapGetFrameRight(short index, float* value) {
    FrameEdge(*this, index, value, [](const BLUE_FRAME& f) { return f.right; });
}
void CTwainClient::CapGetFrameBottom(short index, float* value) {
    FrameEdge(*this, index, value, [](const BLUE_FRAME& f) { return f.bottom; });
}

void CTwainClient::CapSetFrame(short index, float left, float top, float right, float bottom, signed char* out) {
    ClearError(*this);
    BLUE_FRAME frame{left, top, right, bottom};
    // In a one-value container the index is ignored, as it is when reading: even -1 succeeds.
    if (m_Capability.ConType == kOneValue) {
        m_FrameValue = frame;
    } else if (ItemSlot(index)) {
        // A frame may be stored ahead of the count, as in SetCapItems, so true means that it was
        // stored and not that it can be read back yet.
        m_ItemFrames[index] = frame;
    } else {
        // The code is set after the clearing at the top, and the caller also gets 0 through out;
        // neither frame store has been changed.
        SetErrorCode(kInvalidIndex);
        Answer(out, false);
        return;
    }
    Answer(out, true);
}

// ---- saves, loads and transfers ----

void CTwainClient::GetJPEGQuality(short* quality) { Give(*this, quality, m_nJPEGQuality); }
void CTwainClient::SetJPEGQuality(short quality) { Give(*this, &m_nJPEGQuality, quality); }
void CTwainClient::GetIfTiffMultiPage(signed char* out) { Give(*this, out, m_bTiffMultiPage ? 1 : 0); }
void CTwainClient::SetIfTiffMultiPage(signed char on) { Give(*this, &m_bTiffMultiPage, OneOrZero(on)); }
// The cast to short wraps a large code on its way out: a stored 32773 reads as -32763, the same
// number that the setter takes for it.
void CTwainClient::GetTiffCompressionType(short* type) { Give(*this, type, m_nTIFFCompression); }

void CTwainClient::SetTiffCompressionType(short type) {
    ClearError(*this);
    // A refused type leaves the earlier compression in force, with -1034 as the code.
    if (type == kRefusedTiffCompression) {
        SetErrorCode(kInvalidValue);
        return;
    }
    // A TIFF compression code is an unsigned 16-bit number: PackBits (32773) arrives here
    // wrapped, and is kept as the code it stands for.
    m_nTIFFCompression = static_cast<unsigned short>(type);
}

void CTwainClient::GetPDFCompressionType(short* type) { Give(*this, type, m_nPDFCompression); }
void CTwainClient::SetPDFCompressionType(short type) { Give(*this, &m_nPDFCompression, type); }

namespace {

// Used for the PDF information texts. CopyText takes the smaller of the limit and the field, so
// one limit of 254 also serves a field that is shorter, which simply cuts earlier.
template <size_t N>
void SetValueText(CTwainClient& client, char (&field)[N], const char* text) {
    ClearError(client);
    CopyText(field, text, kValueText);
}

// Used for the FTP user name, the password and the proxy, with the limit of 256 characters: a text
// of 300 keeps its first 256 where the field has 257 bytes.
template <size_t N>
void SetAccountText(CTwainClient& client, char (&field)[N], const char* text) {
    ClearError(client);
    CopyText(field, text, kAccountText);
}

}  // namespace

// The PDF getters hand back a copy in a new block, so a later set does not change a text the
// caller already holds.
void CTwainClient::GetPDFVersion(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.version)); }
void CTwainClient::SetPDFVersion(const char* text) { SetValueText(*this, m_PDFInfo.version, text); }
void CTwainClient::GetPDFTitle(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.title)); }
void CTwainClient::SetPDFTitle(const char* text) { SetValueText(*this, m_PDFInfo.title, text); }
void CTwainClient::GetPDFAuthor(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.author)); }
void CTwainClient::SetPDFAuthor(const char* text) { SetValueText(*this, m_PDFInfo.author, text); }
void CTwainClient::GetPDFSubject(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.subject)); }
void CTwainClient::SetPDFSubject(const char* text) { SetValueText(*this, m_PDFInfo.subject, text); }
void CTwainClient::GetPDFKeywords(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.keywords)); }
void CTwainClient::SetPDFKeywords(const char* text) { SetValueText(*this, m_PDFInfo.keywords, text); }
void CTwainClient::GetPDFCreationDate(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.creationDate)); }
void CTwainClient::SetPDFCreationDate(const char* text) { SetValueText(*this, m_PDFInfo.creationDate, text); }
void CTwainClient::GetPDFModifiedDate(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.modDate)); }
void CTwainClient::SetPDFModifiedDate(const char* text) { SetValueText(*this, m_PDFInfo.modDate, text); }
void CTwainClient::GetPDFCreator(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.creator)); }
void CTwainClient::SetPDFCreator(const char* text) { SetValueText(*this, m_PDFInfo.creator, text); }
void CTwainClient::GetPDFProducer(char** out) { HandBack(*this, out, FieldText(m_PDFInfo.producer)); }
void CTwainClient::SetPDFProducer(const char* text) { SetValueText(*this, m_PDFInfo.producer, text); }
void CTwainClient::GetPDFConvertMode(int* mode) { Give(*this, mode, m_nPDFConvertMode); }

void CTwainClient::GetFTPUserName(char** out) { HandBack(*this, out, FieldText(m_szFTPUserName)); }
void CTwainClient::SetFTPUserName(const char* text) { SetAccountText(*this, m_szFTPUserName, text); }
// A stored password is for transfers only: no command reads it back.
void CTwainClient::GetFTPPassword(char** out) { HandBack(*this, out, ""); }

// The field is wiped before the new text is read, so the text must not point into the field
// itself. A null text leaves the password empty. explicit_bzero is used because a compiler may
// drop a plain memset but not this call.
void CTwainClient::SetFTPPassword(const char* text) {
    // The bytes of a longer old password must not stay behind the new one's zero.
    explicit_bzero(m_szFTPPassword, sizeof m_szFTPPassword);
    // Clears the error code as well, and stores at most 256 characters with their zero.
    SetAccountText(*this, m_szFTPPassword, text);
}

void CTwainClient::GetProxyServer(char** out) { HandBack(*this, out, FieldText(m_szProxyServer)); }
void CTwainClient::SetProxyServer(const char* text) { SetAccountText(*this, m_szProxyServer, text); }
void CTwainClient::GetFTPPort(int* port) { Give(*this, port, m_nFTPPort); }
// Stored as given, without a range check at this point.
void CTwainClient::SetFTPPort(int port) { Give(*this, &m_nFTPPort, port); }
void CTwainClient::GetIfSSL(signed char* out) { Give(*this, out, m_bSSL ? 1 : 0); }
void CTwainClient::SetIfSSL(signed char on) { Give(*this, &m_bSSL, OneOrZero(on)); }
void CTwainClient::GetIfPASVMode(signed char* out) { Give(*this, out, m_bPASVMode ? 1 : 0); }
void CTwainClient::SetIfPASVMode(signed char on) { Give(*this, &m_bPASVMode, OneOrZero(on)); }
void CTwainClient::GetIfShowCancelDialogWhenImageTransfer(signed char* out) {
    Give(*this, out, m_bShowCancelDialog ? 1 : 0);
}
void CTwainClient::SetIfShowCancelDialogWhenImageTransfer(signed char on) {
    Give(*this, &m_bShowCancelDialog, OneOrZero(on));
}
void CTwainClient::GetMaxUploadImageSize(int* size) { Give(*this, size, m_nMaxUploadImageSize); }
void CTwainClient::SetMaxUploadImageSize(int size) { Give(*this, &m_nMaxUploadImageSize, size); }

// ---- blank pages, edits and panels ----

void CTwainClient::GetBlankImageMaxStdDev(float* value) { Give(*this, value, m_fBlankImageMaxStdDev); }

// Limits the value to 0 to 100: 150 stores 100, -3 stores 0 and 12.5 stays. The test is written as
// greater than 0 because such a comparison is false for NaN, which std::min alone would not
// reliably catch.
void CTwainClient::SetBlankImageMaxStdDev(float value) {
    // A value that is no number stores 0, like any other below the range.
    Give(*this, &m_fBlankImageMaxStdDev, value > 0 ? std::min(value, 100.0f) : 0.0f);
}

void CTwainClient::GetBlankImageThreshold(short* value) { Give(*this, value, m_nBlankImageThreshold); }

void CTwainClient::SetBlankImageThreshold(short value) {
    // Clamped to the range of an 8-bit grey level: 300 stores 255 and -5 stores 0. The int
    // argument gives the short and both limits one type, which std::clamp requires.
    Give(*this, &m_nBlankImageThreshold, std::clamp<int>(value, 0, 255));
}

void CTwainClient::GetBlankImageCurrentStdDev(float* value) { Give(*this, value, m_dBlankImageCurrentStdDev); }
void CTwainClient::GetBackgroundFillColor(unsigned* color) { Give(*this, color, m_crBackgroundFillColor); }
void CTwainClient::SetBackgroundFillColor(unsigned color) { Give(*this, &m_crBackgroundFillColor, color); }
// The setting is kept in m_bShowFileDialog, so that is the member to look for when tracing its
// effect.
void CTwainClient::GetIfShowBrowserDialog(signed char* out) { Give(*this, out, m_bShowFileDialog ? 1 : 0); }
void CTwainClient::SetIfShowBrowserDialog(signed char on) { Give(*this, &m_bShowFileDialog, OneOrZero(on)); }
void CTwainClient::GetIfShowProgressBar(signed char* out) { Give(*this, out, m_bShowProgressBar ? 1 : 0); }
void CTwainClient::SetIfShowProgressBar(signed char on) { Give(*this, &m_bShowProgressBar, OneOrZero(on)); }
void CTwainClient::GetAutoCropMethod(int* method) { Give(*this, method, m_nAutoCropMethod); }

// ---- image operator settings and the source ----

// The language belongs to the worker's OCR reader: the image operator hands it over.
void CTwainClient::SetOCRLanguage(const char* language) { CImageOperator::SetOCRLanguage(language); }

void CTwainClient::SetPDFResolution(float resolution, signed char* out) {
    // The base name selects the image operator's method over the client's own of the same name.
    // Perform clears the code first, so a code from the image operator remains, and its result
    // goes back as 1 or 0.
    Perform(*this, out, [this, resolution] { return CImageOperator::SetPDFResolution(resolution); });
}

void CTwainClient::SetPDFPassword(const char* password, signed char* out) {
    // The lambda holds only the pointer, which is enough because Perform runs it before returning.
    Perform(*this, out, [this, password] { return CImageOperator::SetPDFPassword(password); });
}

void CTwainClient::SetOpenSourceTimeout(int milliseconds, signed char* out) {
    // Answer is used without Perform, so this method does not clear the code itself; what code
    // remains is up to the engine's call.
    Answer(out, CBrowserAddOnBase::SetOpenSourceTimeout(milliseconds));
}

void CTwainClient::GetCurrentSourceName(char** out) {
    // The engine's method takes the output pointer directly in place of HandBack, so both the text
    // and the error code are its work; the cast only fits the pointer to its signature.
    CBrowserAddOnBase::GetCurrentSourceName(reinterpret_cast<void**>(out));
}
