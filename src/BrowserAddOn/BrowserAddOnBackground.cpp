// The job frame of the facade and the blank-page check that runs in it. A job runs to its end
// on the calling thread, between the engine's before and after reports.
#include "BrowserAddOn/BrowserAddOnBase.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ImageFilter/ImageFilter.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"

namespace {

// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing.
void FreeBlock(void*& block) {
    if (block) GlobalFree(block);
    block = nullptr;
}

// A number outside the table, or an entry with no name, gives an empty text, so the caller can
// copy the result without a null check.
const char* OperationName(Plugin::EnumIdentifier identifier) {
    int number = static_cast<int>(identifier);
    if (number < 0 || number >= Plugin::IdentifierCount) return "";
    const char* name = Plugin::IdentifierString[number];
    return name ? name : "";
}

} // namespace

CBrowserAddOnBase::CThreadParam::CThreadParam()
    : m_pOwner(nullptr),
      m_szOperationName{},
      m_nJobKind(0),
      m_nThreshold(0),
      m_fMaxDeviation(0),
      m_nImageIndex(0),
      m_bUseRectOrBlank(0),
      m_bFast(0),
      m_nLeft(0),
      m_nTop(0),
      m_nRight(0),
      m_nBottom(0),
      m_dDeviation(0),
      m_hResultText{} {}

// The result texts are freed here, after the derived record's destructor has dealt with the image
// and the error text.
CBrowserAddOnBase::CThreadParam::~CThreadParam() {
    for (void*& text : m_hResultText) FreeBlock(text);
}

CBrowserAddOnBase::SBkgThreadData::SBkgThreadData()
    : m_hInputImage(nullptr), m_nResultCode(0), m_nResultKind(0), m_hErrorText(nullptr) {}

CBrowserAddOnBase::SBkgThreadData::~SBkgThreadData() {
    // Dropping a borrowed pointer first makes the FreeBlock below skip it; the block still belongs
    // to the cached image.
    if (m_bInputBorrowed) m_hInputImage = nullptr;
    FreeBlock(m_hInputImage);
    FreeBlock(m_hErrorText);
}

// Uses the engine's own threshold and deviation limit, which Init sets to 128 and 1.0, and asks
// for the fast check. The measured deviation is not handed back through the argument; Run stores
// it in m_dBlankImageCurrentStdDev.
signed char CBrowserAddOnBase::IsBlankImageEx(short index, int left, int top, int right, int bottom,
                                              signed char useRect, signed char) {
    double unused = 0;
    return IsBlankImageEx(index, left, top, right, bottom, useRect, 1, m_nBlankImageThreshold,
                          m_fBlankImageMaxStdDev, unused);
}

signed char CBrowserAddOnBase::IsBlankImageEx(short index, int left, int top, int right, int bottom,
                                              signed char useRect, signed char fast, int threshold,
                                              float maxDeviation, double&) {
    void* dib = nullptr;
    CCachedImage* image = nullptr;
    void* latest = nullptr;
    // Index -1 skips the lookup, and the job then runs with a null DIB.
    if (index != -1) {
        image = GetCachedImage(index);
        if (!image) return 0;
        latest = image->GetLatest();
        // The filter only reads its DIB, so a buffer image's DIB is lent to the job rather
        // than copied (an A4 page at 300 dpi is 26 MB); anything else is converted.
        if (latest && IsDIB(latest))
            dib = latest;
        else if (latest)
            dib = ConvertNSImageToDIB(latest);
        // After a conversion the cached version is no longer needed and goes back at once. Setting
        // image to null also marks the DIB as the record's own further down, so the record frees
        // it.
        if (dib != latest) {
            image->Return(latest, 0);
            image = nullptr;
        }
        if (!dib) {
            SetErrorCode(0);
            return 0;
        }
    }
    // The progress bar is off only while the job runs. The early returns above come before this
    // change, so they have nothing to restore.
    signed char showProgressBar = m_bShowProgressBar;
    m_bShowProgressBar = 0;

    SBkgThreadData record;
    record.m_pOwner = this;
    record.m_nJobKind = kJobBlankCheck;
    record.m_nImageIndex = index;
    record.m_nLeft = left;
    record.m_nTop = top;
    record.m_nRight = right;
    record.m_nBottom = bottom;
    record.m_bUseRectOrBlank = useRect;
    record.m_bFast = fast;
    record.m_nThreshold = threshold;
    record.m_fMaxDeviation = maxDeviation;
    record.m_hInputImage = dib;
    // image is still set only when its own DIB was lent. Getting this wrong would either free the
    // cached image's block or leak the converted one.
    record.m_bInputBorrowed = image != nullptr;
    record.m_nResultKind = kResultKindBlankCheck;
    Run(&CBrowserAddOnBase::ThreadFunc, &record);
    // The lent version may go back only now, because the job reads it until Run returns.
    if (image) image->Return(latest, 0);

    m_bShowProgressBar = showProgressBar;
    // The job has replaced the rectangle flag in this field with its answer, 1 for blank and 0 for
    // not.
    return record.m_bUseRectOrBlank;
}

// Reports the start, runs the routine to its end, moves its results from the record into the
// engine, and then sends both end reports. The result tells whether the job's code was 0, not
// whether the page was blank.
bool CBrowserAddOnBase::Run(ThreadRoutine routine, SBkgThreadData* record) {
    if (!routine || !record) return false;
    // Kept in a local so that the reports before and after name the same operation, even if the
    // member changes in between.
    Plugin::EnumIdentifier operation = m_nCurOperation;
    lstrcpyn(record->m_szOperationName, OperationName(operation), sizeof record->m_szOperationName);
    OnBeforeOperate(operation, record->m_szOperationName);

    routine(record);

    // The code must be set before the report text is built, since GetErrorString below is given
    // m_nErrorCode. A text from the job itself takes precedence over the engine's.
    SetErrorCode(record->m_nResultCode);
    if (record->m_hErrorText) m_TwainError.SetErrorString(static_cast<const char*>(record->m_hErrorText));
    if (record->m_nJobKind == kJobBlankCheck) m_dBlankImageCurrentStdDev = record->m_dDeviation;

    // A copy: the engine's own text may be replaced while the reports run.
    std::string report = record->m_hErrorText ? static_cast<const char*>(record->m_hErrorText)
                                              : m_TwainError.GetErrorString(m_nErrorCode, m_nHTTPStatus);
    // This report carries only the low byte of the code: -1034 arrives as -10. The full code goes
    // out with OnAfterOperateEx.
    OnAfterOperate(operation, record->m_szOperationName, static_cast<signed char>(record->m_nResultCode & 0xFF),
                   report.c_str());

    // The receivers get copies, freed once the report returns, while the record keeps its own
    // blocks for its destructor. An unused slot is passed as null, and the 0 given to SetString
    // keeps the error code.
    void* copies[5] = {};
    for (int i = 0; i < 5; ++i) {
        if (record->m_hResultText[i]) copies[i] = SetString(record->m_hResultText[i], 0);
    }
    auto text = [&](int i) { return static_cast<const char*>(copies[i]); };
    OnAfterOperateEx(0, record->m_nResultCode, report.c_str(), nullptr, record->m_nResultKind, text(0), text(1),
                     text(2), text(3), text(4));
    for (void*& copy : copies) FreeBlock(copy);
    return record->m_nResultCode == 0;
}

// Answers through the record; the return value is 0 even when the record is refused.
int CBrowserAddOnBase::ThreadFunc(void* data) {
    auto* record = static_cast<SBkgThreadData*>(data);
    if (!record || !record->m_pOwner || record->m_nJobKind != kJobBlankCheck) return 0;
    CBrowserAddOnBase& owner = *record->m_pOwner;
    // Must be read before the job's answer is written, as one field serves for both.
    signed char useRect = record->m_bUseRectOrBlank;
    signed char blank = 0;
    record->m_nResultCode = owner.IsBlankImageInner(nullptr, record->m_hInputImage, record->m_nLeft, record->m_nTop,
                                                    record->m_nRight, record->m_nBottom, useRect, record->m_bFast,
                                                    record->m_nThreshold, record->m_fMaxDeviation,
                                                    record->m_dDeviation, blank);
    record->m_bUseRectOrBlank = blank;
    char text[32];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(blank));
    // GenString is told to clear the engine's error code, which is why the job's code waits in the
    // record until Run sets it.
    owner.GenString(&record->m_hResultText[0], text, 1);
    // The text drops the fraction, so a deviation of 2.7 is reported as "2"; m_dDeviation keeps
    // the exact value.
    std::snprintf(text, sizeof text, "%d", static_cast<int>(record->m_dDeviation));
    owner.GenString(&record->m_hResultText[1], text, 1);
    return 0;
}

// Gives two separate results: the page answer through blank, and the filter's error, mapped to an
// engine code, as the return value.
int CBrowserAddOnBase::IsBlankImageInner(HWND__*, void* dib, int left, int top, int right, int bottom,
                                         signed char useRect, signed char fast, int threshold, float maxDeviation,
                                         double& deviation, signed char& blank) {
    CImageFilter filter;
    blank = filter.IsBlankImage(dib, threshold, maxDeviation, tagRECT{left, top, right, bottom}, useRect, fast,
                                &deviation)
                ? 1
                : 0;
    return static_cast<int>(EditorErrorCode(filter.GetErrorCode()));
}
