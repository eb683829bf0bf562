// PDF jobs: saving buffer images as one PDF file or block, decoding the image pages of PDF
// files and bytes with the PDF codec, and drawing PDF pages through the rasteriser add-on or
// the image classes.
#include <cstring>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "ImageOperator/ImageOperatorJobsSupport.h"
#include "Imaging/PDFAddOn.h"
#include "Pub/MemoryBlocks.h"

using namespace jobs;

namespace {

// Used in two places: ConvertPDFToImage passes it to DoOperationInProcess where OpenPDFFile passes
// ImageTypePDF, and LoadPDFFileFromBytesInner puts it in m_nLoadType around its OpenImage call.
// Both have to keep the same value.
constexpr int kRenderPages = 4096;

// The buffer images of a list as the PDF writer reads them; false, with -1033 set, when one is
// missing.
bool CollectPages(CImageOperator& engine, short* indexes, short count, std::vector<void*>& pages) {
    // The index list is resolved against the present image count, so the single index -1 stands
    // for all images here as it does in RunSave.
    CImageIndex list(indexes, count, engine.GetHowManyImages(), 0);
    for (short i = 0; i < list.m_nCount; ++i) {
        CCachedImage* image = engine.GetCachedImage(list.m_pIndexes[i]);
        if (image == nullptr) return false;
        // A void* carries no type, so the ICachedImageRead part is picked before the conversion;
        // converting the CCachedImage pointer directly could hand over a different address. The
        // vector borrows the images and frees none of them.
        pages.push_back(static_cast<ICachedImageRead*>(image));
    }
    return !pages.empty();
}

// A PDF writer or reader that reads and opens images through the operator.
struct SPdfCodec {
    // While the codec lives, its page events reach AddImageData: an event with a size hands a
    // decoded page to the buffer, and one of size 0 carries a progress record.
    explicit SPdfCodec(CImageOperator& engine)
        : pages(pdf.m_PageEvent, &engine, &CImageOperator::AddImageData) {
        pdf.m_pImageOperator = &engine;
        // On the systems the images are made for, sample value 0 is not white by default.
        if (engine.m_bNewSystem) pdf.SetDefaultZeroIsWhite(0);
    }
    // Must stay declared ahead of the subscription. Members are built in order and destroyed in
    // reverse, so the event exists before the handler is attached and still exists when it is
    // detached.
    CPDF pdf;
    CPageSubscription pages;
};

}  // namespace

// ---- front ends ----

bool CImageOperator::SaveAsPDFFile(const char* path, short* indexes, short count, const SPDFInfo& info,
                                   int compression, short quality) {
    // Clears the code of an earlier action, so that what the caller reads afterwards belongs to
    // this save.
    SetErrorCode(0);
    // Checked before the hand-over, so that nothing is written or sent for images that cannot
    // take the compression.
    if (!GetIfScanningProcess() && compression != 0 && !CheckPDFCompression(*this, indexes, count, compression))
        return false;
    // A buffer temporary file is written by this engine and is not offered to
    // DoOperationInProcess. For other paths a true answer means the work was taken over and ok
    // holds its result; false falls through to the local job.
    if (path == nullptr || !IsTempFile(path)) {
        signed char ok = 0;
        if (DoOperationInProcess(Plugin::SaveAsPDF, path, indexes, count, compression, quality, 1, ok)) return ok;
    }
    // The record can live on the stack and hold the caller's pointers because RunSave returns only
    // after the routine has run.
    SImageThreadData job;
    InitJob(job, this, true, true, "Encoding pdf...", &EncodeDecodeMultiplePDFThread, Plugin::SaveAsPDF);
    job.m_pszPath = path;
    job.m_pIndexes = indexes;
    job.m_nCount = count;
    // The cast only fits the record's field, which the loads use for output; on a save the routine
    // reads it through a const reference.
    job.m_pPDFInfo = const_cast<SPDFInfo*>(&info);
    job.m_nReplaceOrPDFType = compression;
    job.m_nJPEGQuality = quality;
    return RunSave(*this, job);
}

bool CImageOperator::SaveAsPDFFile(const char* path, short index, const SPDFInfo& info, int compression,
                                   short quality) {
    // Taking the address of the parameter is enough, as the save ends before this returns. An
    // index of 0 or more skips the busy flag in RunSave, while -1 saves all images under it.
    return SaveAsPDFFile(path, &index, 1, info, compression, quality);
}

// Not offered to DoOperationInProcess. The depth check sits in SaveAsPDFInMemoryInner, so a
// refused compression shows up as a failed job and not as an early return.
bool CImageOperator::SaveAsPDFInMemory(void** block, short* indexes, short count, const SPDFInfo& info,
                                       unsigned* size, int compression, short quality) {
    SetErrorCode(0);
    SImageThreadData job;
    InitJob(job, this, true, false, "Encoding pdf...", &EncodeDecodeMultiplePDFThread, Plugin::SaveAsPDF);
    job.m_ppOutBlock = block;
    job.m_pOutSize = size;
    job.m_pIndexes = indexes;
    job.m_nCount = count;
    job.m_pPDFInfo = const_cast<SPDFInfo*>(&info);
    job.m_nReplaceOrPDFType = compression;
    job.m_nJPEGQuality = quality;
    return RunSave(*this, job);
}

bool CImageOperator::OpenPDFFile(const char* path, short page, float resolution, int mode, char* password,
                                 SPDFInfo* info) {
    SetErrorCode(0);
    // The engine's own settings travel to the worker, not the arguments.
    signed char ok = 0;
    // If the hand-over is declined, the local job below uses the arguments instead, so the two
    // routes may run with different modes and passwords unless the caller passes the engine's own.
    if (DoOperationInProcess(Plugin::LoadFile, path, ImageTypePDF, ok, m_nPDFConvertMode, m_pszPDFPassword)) return ok;
    SImageThreadData job;
    InitJob(job, this, false, true, "Decoding pdf...", &EncodeDecodeMultiplePDFThread, Plugin::LoadImage);
    job.m_pszPath = path;
    job.m_nPage = page;
    job.m_fPDFResolution = resolution;
    job.m_nPDFConvertMode = mode;
    job.m_pszPDFPassword = password;
    // May be null; the codec route then skips reading the document's information, and the
    // rasteriser route does not fill it at all.
    job.m_pPDFInfo = info;
    return ThreadDo(&job);
}

bool CImageOperator::ConvertPDFToImage(const char* path, short page, float resolution, int mode, char* password) {
    SetErrorCode(0);
    if (path == nullptr || path[0] == '\0') {
        SetErrorCode(kInvalidValue);
        return false;
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(resolution > 0)) {
        SetErrorCode(kOutOfRange);
        return false;
    }
    // Stored before the hand-over, whose argument list has no place for a resolution. It stays set
    // after this call.
    m_fPDFResolution = resolution;
    signed char ok = 0;
    // Here the mode and password arguments themselves are handed over, unlike in OpenPDFFile.
    if (DoOperationInProcess(Plugin::LoadFile, path, kRenderPages, ok, mode, password)) return ok;
    SImageThreadData job;
    InitJob(job, this, false, true, "Converting pdf...", &EncodeDecodeMultiplePDFThread, Plugin::LoadImage);
    job.m_pszPath = path;
    job.m_nPage = page;
    job.m_fPDFResolution = resolution;
    job.m_nPDFConvertMode = mode;
    job.m_pszPDFPassword = password;
    // The engine's own record takes the information. It is filled only in mode 0, where the
    // routine goes to the codec; modes other than 0 go to the rasteriser, which takes no record.
    job.m_pPDFInfo = &m_PDFInfo;
    return ThreadDo(&job);
}

bool CImageOperator::LoadPDFFromBytes(unsigned length, const unsigned char* bytes, short page, SPDFInfo* info,
                                      float resolution, int mode, char* password, const char* name) {
    SetErrorCode(0);
    // The settings outlast the call: a later OpenPDFFile hands over the mode and password stored
    // here.
    m_fPDFResolution = resolution;
    m_nPDFConvertMode = mode;
    if (!SetPDFPassword(password)) return false;
    SImageThreadData job;
    InitJob(job, this, false, false, "Decoding pdf...", &EncodeDecodeMultiplePDFThread, Plugin::LoadImage);
    job.m_pszPath = name;
    job.m_nPage = page;
    job.m_nLength = length;
    job.m_pBytes = bytes;
    job.m_fPDFResolution = resolution;
    job.m_nPDFConvertMode = mode;
    // The job gets the engine's copy made by SetPDFPassword, not the caller's string.
    job.m_pszPDFPassword = m_pszPDFPassword;
    job.m_pPDFInfo = info;
    return ThreadDo(&job);
}

bool CImageOperator::LoadPDFFromBytesInner(unsigned length, const unsigned char* bytes, short page, SPDFInfo* info,
                                           const char* name) {
    // Runs without a job, so there is no busy test and no before and after notification. The
    // post-load event is raised whether or not the load worked, without asking
    // m_bHoldFailedPDFPostLoad.
    SetErrorCode(0);
    bool loaded = LoadPDFFromBytesInnerInner(length, bytes, page, info);
    RaiseOnPostLoad(name, ImageTypePDF);
    return loaded;
}

// ---- the job routine ----

int CImageOperator::EncodeDecodeMultiplePDFThread(void* data) {
    // Two flags pick one of four inner steps: encode or decode, to or from a file or memory. The
    // outcome goes back in m_bResult, which ThreadDo and RunSave read; the returned 0 says nothing
    // about success.
    auto* job = static_cast<SImageThreadData*>(data);
    CImageOperator& engine = *job->m_pOperator;
    // The field is shared with the TIFF jobs, which keep their replace flag in it. Only the low
    // byte is read, as a signed value.
    const int type = static_cast<signed char>(job->m_nReplaceOrPDFType & 0xFF);
    // Stands in when a job brings no document information, so the save steps can take a reference.
    // The loads get the raw pointer and test it for null themselves.
    SPDFInfo none{};
    const SPDFInfo& info = job->m_pPDFInfo != nullptr ? *job->m_pPDFInfo : none;
    bool done = false;
    if (job->m_bEncode && job->m_bToFile) {
        done = engine.SaveAsPDFFileInner(job->m_pszPath, job->m_pIndexes, job->m_nCount, info, type,
                                         job->m_nJPEGQuality);
    } else if (job->m_bEncode) {
        done = engine.SaveAsPDFInMemoryInner(job->m_ppOutBlock, job->m_pIndexes, job->m_nCount, info,
                                             job->m_pOutSize, type, job->m_nJPEGQuality);
    } else if (job->m_bToFile) {
        done = engine.OpenPDFFileInner(job->m_pszPath, job->m_nPage, job->m_fPDFResolution, job->m_nPDFConvertMode,
                                       job->m_pszPDFPassword, job->m_pPDFInfo);
    } else {
        done = engine.LoadPDFFileFromBytesInner(job->m_nLength, job->m_pBytes, job->m_nPage, job->m_fPDFResolution,
                                                job->m_nPDFConvertMode, job->m_pszPDFPassword, job->m_pPDFInfo,
                                                job->m_pszPath);
    }
    job->m_bResult = done ? 1 : 0;
    engine.CollectMemory(job->m_bEncode);
    return 0;
}

// ---- inner steps ----

bool CImageOperator::SaveAsPDFFileInner(const char* path, short* indexes, short count, const SPDFInfo& info,
                                        int type, short quality) {
    if (path == nullptr || indexes == nullptr || count <= 0) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    char buffer[kPathField];
    // From here on the buffer is used and not the path, since the save panel may have put another
    // path in it. A path of 1023 characters still fits with its terminator; one of 1024 is
    // refused.
    if (!PrepareSavePath(*this, path, ImageTypePDF, buffer)) return false;
    std::vector<void*> pages;
    // Collected before the new file is created, so a missing image ends the save without touching
    // the folder's files.
    if (!CollectPages(*this, indexes, count, pages)) return false;
    // Written beside the target and renamed over it when whole, so that a page that fails
    // leaves the old file and no part of a new one.
    CFileBeside file(buffer);
    if (!file.Create(false)) {
        SetErrorCode(kWriteError);
        return false;
    }
    SPdfCodec codec(*this);
    long code = MatchPDFErrorCode(codec.pdf.SaveBMPAsPDF(file.Path(), pages.data(), static_cast<int>(pages.size()),
                                                         info, static_cast<CPDF::EnumPDFCompressionType>(type),
                                                         quality));
    SetErrorCode(code);
    // Leaving without Commit lets the destructor of the file object delete the partial output.
    if (code != 0) return false;
    if (!file.Commit()) {
        SetErrorCode(kWriteError);
        return false;
    }
    return true;
}

bool CImageOperator::SaveAsPDFInMemoryInner(void** out, short* indexes, short count, const SPDFInfo& info,
                                            unsigned* size, int type, short quality) {
    if (out == nullptr || size == nullptr || indexes == nullptr || count <= 0) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    *out = nullptr;
    *size = 0;
    // The in-memory front end makes no depth check, so it happens here. For example, type 5 with a
    // 1-bit image ends with -1073 before the writer is started.
    if (type != 0 && !CheckPDFCompression(*this, indexes, count, type)) return false;
    std::vector<void*> pages;
    if (!CollectPages(*this, indexes, count, pages)) return false;
    SPdfCodec codec(*this);
    long code = MatchPDFErrorCode(codec.pdf.SaveBMPAsPDFInMemory(pages.data(), static_cast<int>(pages.size()), info,
                                                                 static_cast<CPDF::EnumPDFCompressionType>(type),
                                                                 quality, size));
    // Fetched before the code is looked at, because a failed save may still have left a block that
    // has to be freed.
    void* block = codec.pdf.GetPDFMemoryHandle();
    if (code != 0 || block == nullptr) {
        if (block != nullptr) GlobalFree(block);
        *size = 0;
        // A writer that reports 0 but leaves no block is treated as out of memory, so a failure
        // does not carry the success code.
        SetErrorCode(code != 0 ? code : kNoMemory);
        return false;
    }
    SetErrorCode(0);
    *out = block;
    return true;
}

bool CImageOperator::OpenPDFFileInner(const char* path, short page, float resolution, int mode, char* password,
                                      SPDFInfo* info) {
    // Mode 0 decodes the image pages with the codec and ignores the resolution and password; other
    // modes draw the pages with the rasteriser.
    bool loaded = mode == 0 ? OpenPDFImageInnerInner(path, page, info)
                            : ConvertPDFToImageInnerInner(path, page, resolution, mode, password);
    // A failed load keeps quiet while the hold flag is set; a successful one is announced
    // regardless of it.
    if (loaded || !m_bHoldFailedPDFPostLoad) RaiseOnPostLoad(path, ImageTypePDF);
    return loaded;
}

bool CImageOperator::OpenPDFImageInnerInner(const char* path, short page, SPDFInfo* info) {
    if (path == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    SPdfCodec codec(*this);
    // Pages enter the buffer during this call, through the subscription. A failure partway does
    // not take out those already added.
    long code = MatchPDFErrorCode(codec.pdf.ParsePDF(path, page));
    SetErrorCode(code);
    if (info != nullptr) codec.pdf.GetPDFInfo(info);
    return code == 0;
}

bool CImageOperator::ConvertPDFToImageInnerInner(const char* path, short page, float resolution, int mode,
                                                 char* password) {
    CPDFAddOn addOn;
    CPageSubscription pages(addOn.m_PageEvent, this, &CImageOperator::LoadPdfImageData);
    // Of the modes, 1 is passed on as 1 and others, such as 2, as 0. Pages come back during the
    // call through LoadPdfImageData, which accepts only events of size 1 holding a page record.
    int answer = addOn.LoadPDF(path, password, page, resolution, mode == 1 ? 1 : 0);
    SetErrorCode(answer);
    if (answer != 0) {
        // The add-on's own number is replaced by one general code, and its description is kept as
        // the error text.
        SetErrorCode(kRasteriser);
        m_TwainError.SetErrorString(addOn.GetErrorDescription());
    }
    return answer == 0;
}

bool CImageOperator::LoadPDFFileFromBytesInner(unsigned length, const unsigned char* bytes, short page,
                                               float resolution, int mode, char*, SPDFInfo* info, const char* name) {
    bool loaded = false;
    if (mode != 0) {
        // OpenImage has no resolution argument, so the value goes through the engine's setting.
        m_fPDFResolution = resolution;
        // The load type says "draw every page" for this call only: left set, it would turn the
        // engine's next loads of other images into page drawing.
        const int32_t kept = m_nLoadType;
        m_nLoadType = kRenderPages;
        loaded = OpenImage(bytes, length, 1);
        m_nLoadType = kept;
    } else {
        loaded = LoadPDFFromBytesInnerInner(length, bytes, page, info);
    }
    if (loaded || !m_bHoldFailedPDFPostLoad) RaiseOnPostLoad(name, ImageTypePDF);
    return loaded;
}

bool CImageOperator::LoadPDFFromBytesInnerInner(unsigned length, const unsigned char* bytes, short page,
                                                SPDFInfo* info) {
    // The earlier value is put back afterwards instead of 0, so that a caller already holding
    // updates keeps its hold.
    const int8_t held = m_bHoldViewerUpdate;
    m_bHoldViewerUpdate = 1;
    long code = 0;
    {
        // The inner scope ends the codec and its subscription before the refresh below.
        SPdfCodec codec(*this);
        code = MatchPDFErrorCode(codec.pdf.ParsePDF(length, bytes, page));
        SetErrorCode(code);
        if (info != nullptr) codec.pdf.GetPDFInfo(info);
    }
    m_bHoldViewerUpdate = held;
    // One refresh for all the pages, in place of one per page.
    OnBitmapChanged(nullptr, 0);
    return code == 0;
}
