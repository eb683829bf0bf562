// Multi-page TIFF jobs: saving buffer images as one TIFF file or block, and decoding TIFF
// files and bytes page by page into the buffer. The imaging add-on is offered each save and
// load first; on this platform it declines, and the image classes do the work.
#include <cstring>

#include <unistd.h>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "ImageOperator/ImageOperatorJobsSupport.h"
#include "Imaging/Imaging.h"
#include "Pub/MemoryBlocks.h"
#include "TIFFLib/Tiff.h"

using namespace jobs;

namespace {

// The images of a list and the operator's custom tags as the add-on takes them.
struct SAddOnSave {
    // Pointers borrowed from the buffer; this record does not free them.
    std::vector<void*> images;
    // Parallel with the blocks and sizes: entry i of all three describes one custom tag, so they
    // have to grow together.
    std::vector<int> tags;
    std::vector<void*> blocks;
    std::vector<unsigned> sizes;
};

// False when an image is missing or the list is empty. The callers then skip the add-on and report
// it as declined.
bool CollectForAddOn(CImageOperator& engine, short* indexes, short count, SAddOnSave& save) {
    CImageIndex list(indexes, count, engine.GetHowManyImages(), 0);
    for (short i = 0; i < list.m_nCount; ++i) {
        CCachedImage* image = engine.GetCachedImage(list.m_pIndexes[i]);
        if (image == nullptr) return false;
        // Converted to the reading interface first, because a void* loses the type and a direct
        // conversion could give a different address.
        save.images.push_back(static_cast<ICachedImageRead*>(image));
    }
    for (const STiffCustomTag& tag : engine.m_aryTiffCustomTag) {
        // A tag numbered 0 or without data is left out of all three vectors. Of three tags whose
        // second has no data, two entries remain in each.
        if (tag.m_nTag == 0 || tag.m_hData == nullptr) continue;
        save.tags.push_back(tag.m_nTag);
        save.blocks.push_back(tag.m_hData);
        // The tag keeps no length here; the size is asked of the memory block itself.
        save.sizes.push_back(static_cast<unsigned>(GlobalSize(tag.m_hData)));
    }
    return !save.images.empty();
}

}  // namespace

// ---- front ends ----

bool CImageOperator::SaveAsTIFFFile(const char* path, short* indexes, short count, int compression,
                                    signed char replace) {
    // Clears an earlier action's code, so a failure read after this call comes from this save.
    SetErrorCode(0);
    // The check runs before the hand-over, so that a page that cannot take the compression
    // fails before any file is touched; the worker trusts it.
    if (!GetIfScanningProcess() && compression != 0 && !CheckTIFFCompression(*this, indexes, count, compression))
        return false;
    // Buffer temporary files are written by this engine. For other paths a true answer means the
    // save was taken over and ok is its result, while false leads on to the local job.
    if (path == nullptr || !IsTempFile(path)) {
        signed char ok = 0;
        if (DoOperationInProcess(Plugin::SaveAsTIFF, path, indexes, count, compression, m_nJPEGQuality, replace, ok))
            return ok;
    }
    SImageThreadData job;
    InitJob(job, this, true, true, "Encoding tiff...", &EncodeDecodeMultipleTiffThread, Plugin::SaveAsTIFF);
    job.m_pszPath = path;
    job.m_pIndexes = indexes;
    job.m_nCount = count;
    job.m_nTIFFCompression = compression;
    // Widened through an unsigned byte so that no sign bits spread into the field. A flag of -1 is
    // stored as 255, and the routine turns the low byte back into -1.
    job.m_nReplaceOrPDFType = static_cast<uint8_t>(replace);
    return RunSave(*this, job);
}

// The replace flag comes before the compression here, the reverse of the list form. Both convert
// silently between integer types, so swapped arguments would still compile.
bool CImageOperator::SaveAsTIFFFile(const char* path, short index, signed char replace, int compression) {
    return SaveAsTIFFFile(path, &index, 1, compression, replace);
}

bool CImageOperator::SaveAllAsMultiTIFFFile(const char* path, int compression) {
    short all = -1;
    // The single index -1 makes RunSave take the busy flag and send the notifications. With
    // m_bTiffMultiPage set the flag is 0 and pages are added to an existing file; otherwise it is
    // 1 and the file is replaced.
    return SaveAsTIFFFile(path, &all, 1, compression, m_bTiffMultiPage ? 0 : 1);
}

// Runs as a job over a list of buffer images. The overload below takes one DIB and calls the codec
// directly, with no busy flag and no notifications.
bool CImageOperator::SaveAsTIFFInMemory(void** block, short* indexes, short count, unsigned* size, int compression,
                                        signed char) {
    SetErrorCode(0);
    SImageThreadData job;
    InitJob(job, this, true, false, "Encoding tiff ...", &EncodeDecodeMultipleTiffThread, Plugin::SaveAsTIFF);
    job.m_ppOutBlock = block;
    job.m_pOutSize = size;
    job.m_pIndexes = indexes;
    job.m_nCount = count;
    job.m_nTIFFCompression = compression;
    return RunSave(*this, job);
}

// The DIB stays the caller's, on success and on failure alike; GetTIFFForOCR frees its cut piece
// after this call.
bool CImageOperator::SaveAsTIFFInMemory(void* dib, void** block, unsigned* size, int compression) {
    SetErrorCode(0);
    if (dib == nullptr || block == nullptr || size == nullptr) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    *block = nullptr;
    CTiff tiff;
    tiff.SetIgnoreBlackWhite(m_bNewSystem);
    long code = MatchTIFFErrorCode(tiff.SaveBMPAsTIFFInMemory(dib, size, compression));
    // Taken before the code is tested, so that a block left behind by a failed save can be freed.
    void* made = tiff.GetTIFFMemoryHandle();
    if (code != 0 || made == nullptr) {
        if (made != nullptr) GlobalFree(made);
        *size = 0;
        // A save that reports 0 without making a block becomes an out-of-memory error, so that
        // false does not come with code 0.
        SetErrorCode(code != 0 ? code : kNoMemory);
        return false;
    }
    *block = made;
    return true;
}

bool CImageOperator::OpenTIFFFile(const char* path, short page) {
    SetErrorCode(0);
    signed char ok = 0;
    // The engine's PDF mode and password go along although this is a TIFF, because the call has
    // the same form for the loads of both kinds.
    if (DoOperationInProcess(Plugin::LoadFile, path, ImageTypeTIFF, ok, m_nPDFConvertMode, m_pszPDFPassword)) return ok;
    SImageThreadData job;
    InitJob(job, this, false, true, "Decoding tiff...", &EncodeDecodeMultipleTiffThread, Plugin::LoadImage);
    job.m_pszPath = path;
    job.m_nPage = page;
    job.m_nOrigin = TaskFromDefault;
    return ThreadDo(&job);
}

bool CImageOperator::LoadTIFFFromBytes(unsigned length, const unsigned char* bytes, short page, EnumTaskFrom from,
                                       const char* name) {
    SetErrorCode(0);
    SImageThreadData job;
    InitJob(job, this, false, false, "Decoding tiff ...", &EncodeDecodeMultipleTiffThread, Plugin::LoadImage);
    // For bytes, the path field carries just the name given to the post-load event; nothing is
    // opened under it.
    job.m_pszPath = name;
    job.m_nPage = page;
    job.m_nOrigin = from;
    job.m_nLength = length;
    job.m_pBytes = bytes;
    return ThreadDo(&job);
}

// ---- the job routine ----

int CImageOperator::EncodeDecodeMultipleTiffThread(void* data) {
    // The encode and file flags choose one of four inner steps. Success travels in m_bResult, not
    // in the returned 0.
    auto* job = static_cast<SImageThreadData*>(data);
    CImageOperator& engine = *job->m_pOperator;
    bool done = false;
    if (job->m_bEncode && job->m_bToFile) {
        done = engine.SaveAsTIFFFileInner(job->m_pszPath, job->m_pIndexes, job->m_nCount, job->m_nTIFFCompression,
                                          static_cast<signed char>(job->m_nReplaceOrPDFType & 0xFF));
    } else if (job->m_bEncode) {
        done = engine.SaveAsTIFFInMemoryInner(job->m_ppOutBlock, job->m_pIndexes, job->m_nCount, job->m_pOutSize,
                                              job->m_nTIFFCompression);
    } else if (job->m_bToFile) {
        done = engine.OpenTIFFFileInnerInner(job->m_pszPath, job->m_nPage, job->m_nOrigin);
        // Raised after the load whatever its result, so a listener cannot take the event as proof
        // that pages arrived.
        engine.RaiseOnPostLoad(job->m_pszPath, ImageTypeTIFF);
    } else {
        done = engine.LoadTIFFFromBytesInnerInner(job->m_nLength, job->m_pBytes, job->m_nPage, job->m_nOrigin);
        engine.RaiseOnPostLoad(job->m_pszPath, ImageTypeTIFF);
    }
    job->m_bResult = done ? 1 : 0;
    engine.CollectMemory(job->m_bEncode);
    return 0;
}

// ---- inner steps ----

bool CImageOperator::SaveAsTIFFFileInner(const char* path, short* indexes, short count, int compression,
                                         signed char replace) {
    if (path == nullptr || indexes == nullptr || count <= 0) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    char buffer[kPathField];
    if (!PrepareSavePath(*this, path, ImageTypeTIFF, buffer)) return false;
    // Pages go into a new file beside the target (a copy of it when they are appended), which
    // replaces the target only once every page is in: a page that fails leaves the old file
    // as it was and no part of a new one.
    if (!replace && access(buffer, F_OK) == 0 && access(buffer, W_OK) != 0) {
        SetErrorCode(kWriteError);
        return false;
    }
    CFileBeside file(buffer);
    // With a replace flag of 0 the new file starts as a copy of the target's bytes; otherwise it
    // starts empty.
    if (!file.Create(!replace)) {
        SetErrorCode(kWriteError);
        return false;
    }
    bool saved = false;
    // The add-on is tried only when m_bNewSystem is set. Both writers get the path of the file
    // beside the target, so neither touches the target itself.
    if (m_bNewSystem) saved = SaveTiffWithDll(file.Path(), 1, indexes, count, compression);
    if (!saved) {
        // The add-on's refusal leaves no trace but the cleared code.
        SetErrorCode(0);
        CImageIndex list(indexes, count, GetHowManyImages(), 0);
        // SaveAsTiff receives neither type nor compression as an argument, so both are set on the
        // engine first. They keep these values after the save.
        m_nSaveType = ImageTypeTIFF;
        m_nTIFFCompression = compression;
        saved = SaveAsTiff(file.Path(), list.m_pIndexes, list.m_nCount, 1);
    }
    // When saving failed, Commit is not reached and the file object's destructor removes the
    // unfinished file.
    if (saved && !file.Commit()) {
        SetErrorCode(kWriteError);
        return false;
    }
    return saved;
}

bool CImageOperator::SaveAsTIFFInMemoryInner(void** out, short* indexes, short count, unsigned* size,
                                             int compression) {
    if (out == nullptr || size == nullptr || indexes == nullptr || count <= 0) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    // The check for in-memory saves is made here, inside the job, since their front end makes
    // none.
    if (compression != 0 && !CheckTIFFCompression(*this, indexes, count, compression)) return false;
    if (m_bNewSystem && SaveTiffWithDll(out, size, indexes, count, compression)) return true;
    // Clears the code left by the add-on's attempt, which would otherwise outlive a successful
    // save by the image classes.
    SetErrorCode(0);
    CImageIndex list(indexes, count, GetHowManyImages(), 0);
    m_nSaveType = ImageTypeTIFF;
    m_nTIFFCompression = compression;
    return SaveAsTiff(out, list.m_pIndexes, list.m_nCount, size);
}

bool CImageOperator::OpenTIFFFileInnerInner(const char* path, short, EnumTaskFrom) {
    // Success here means the pages have already been delivered through AddImageData, so opening
    // the file again would add them twice.
    if (LoadImageWithDll(path)) return true;
    SetErrorCode(0);
    // The job raises the one notification of this load.
    return OpenImage(path, false);
}

bool CImageOperator::LoadTIFFFromBytesInnerInner(unsigned length, const unsigned char* bytes, short, EnumTaskFrom) {
    // Kept so that the caller's own hold survives this load; writing 0 back would end it early.
    const int8_t held = m_bHoldViewerUpdate;
    m_bHoldViewerUpdate = 1;
    bool loaded = LoadImageWithDll(length, bytes);
    if (!loaded) {
        SetErrorCode(0);
        loaded = OpenImage(bytes, length, 1);
    }
    m_bHoldViewerUpdate = held;
    // One refresh for all the pages, in place of one per page.
    if (loaded) OnBitmapChanged(nullptr, 0);
    return loaded;
}

bool CImageOperator::SaveTiffWithDll(const char* path, signed char newFile, short* indexes, short count,
                                     int compression) {
    SAddOnSave save;
    // Returning false is no final failure: both save steps then clear the code and go on to the
    // image classes.
    if (!CollectForAddOn(*this, indexes, count, save)) return false;
    CImaging imaging(this);
    // Declared after the add-on object so that it is destroyed first and detaches from an event
    // that still exists.
    CPageSubscription pages(imaging.m_ImageDataEvent, this, &CImageOperator::AddImageData);
    // The counts are taken from the vectors and not from the count argument, which is 1 when the
    // index -1 stands for all images.
    int answer = imaging.SaveToTiffFile(path, newFile, static_cast<int>(save.images.size()), save.images.data(),
                                        static_cast<int>(save.tags.size()), save.tags.data(), save.blocks.data(),
                                        save.sizes.data(), compression);
    SetErrorCode(answer);
    return answer == 0;
}

bool CImageOperator::SaveTiffWithDll(void** out, unsigned* size, short* indexes, short count, int compression) {
    SAddOnSave save;
    if (!CollectForAddOn(*this, indexes, count, save)) return false;
    CImaging imaging(this);
    CPageSubscription pages(imaging.m_ImageDataEvent, this, &CImageOperator::AddImageData);
    // The engine's JPEG quality is passed along here, which the file form above does not do.
    int answer = imaging.SaveToTiff(static_cast<int>(save.images.size()), save.images.data(),
                                    static_cast<int>(save.tags.size()), save.tags.data(), save.blocks.data(),
                                    save.sizes.data(), compression, m_nJPEGQuality, out, size);
    SetErrorCode(answer);
    return answer == 0;
}

bool CImageOperator::LoadImageWithDll(const char* path) {
    CImaging imaging(this);
    CPageSubscription pages(imaging.m_ImageDataEvent, this, &CImageOperator::AddImageData);
    // Pages are added to the buffer while this call runs. An answer of 0 is success; other values
    // become the engine's code, which the caller clears before it falls back.
    int answer = imaging.LoadImage(path);
    SetErrorCode(answer);
    return answer == 0;
}

bool CImageOperator::LoadImageWithDll(unsigned length, const unsigned char* bytes) {
    CImaging imaging(this);
    CPageSubscription pages(imaging.m_ImageDataEvent, this, &CImageOperator::AddImageData);
    // The bytes are only borrowed for the call, and the caller passes the same ones to OpenImage
    // if the add-on declines.
    int answer = imaging.LoadImageFromMem(bytes, length);
    SetErrorCode(answer);
    return answer == 0;
}
