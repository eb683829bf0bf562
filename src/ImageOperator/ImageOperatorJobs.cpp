// The image job runner, the page handlers of the codecs and the PDF rasteriser, the PDF
// settings and the worker's OCR input.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BrevantaService/KSLog.h"
#include "ImageEditor/ImageEditor.h"
#include "ImageOperator/ImageOperatorJobsSupport.h"
#include "Imaging/PDFAddOn.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

using namespace jobs;

// ---- the runner ----

bool CImageOperator::ThreadDo(void* data) {
    auto* job = static_cast<SImageThreadData*>(data);
    // Test and set in one step: of two jobs started at once from two threads exactly one runs.
    if (std::atomic_ref<int8_t>(m_bBusy).exchange(1) != 0) {
        SetErrorCode(kGeneralFailure);
        if (g_enumLogLevel) Log(0, "Image action is in processing\r\n");
        return false;
    }
    OnBeforeOperate(job->m_nIdentifier, job->m_szJobName);
    if (IsWorkerEngine()) {
        SOperationParam record;
        InitOperationParam(record);
        MakeStatusRecord(record, job->m_nIdentifier, job->m_szJobName, -1);
        m_evtStatus(&record, m_pWorkerTask);
    }
    job->m_pRoutine(job);
    std::atomic_ref<int8_t>(m_bBusy).store(0);
    char text[kPathField] = "";
    m_TwainError.GetErrorString(text, m_nErrorCode, 0);
    // The notification carries the code's low byte only.
    OnAfterOperate(job->m_nIdentifier, job->m_szJobName, static_cast<signed char>(m_nErrorCode & 0xFF), text);
    return job->m_bResult != 0;
}

void jobs::InitJob(CImageOperator::SImageThreadData& job, CImageOperator* engine, bool encode, bool toFile,
                   const char* name, int (*routine)(void*), Plugin::EnumIdentifier identifier) {
    std::memset(&job, 0, sizeof job);
    job.m_bEncode = encode ? 1 : 0;
    job.m_bToFile = toFile ? 1 : 0;
    std::snprintf(job.m_szJobName, sizeof job.m_szJobName, "%s", name);
    job.m_pRoutine = routine;
    job.m_pOperator = engine;
    job.m_nIdentifier = identifier;
    job.m_nPage = -1;
}

bool jobs::RunSave(CImageOperator& engine, CImageOperator::SImageThreadData& job) {
    bool oneImage = job.m_nCount == 1 && job.m_pIndexes != nullptr && job.m_pIndexes[0] != -1;
    if (!oneImage) return engine.ThreadDo(&job);
    job.m_pRoutine(&job);
    return job.m_bResult != 0;
}

bool jobs::PrepareSavePath(CImageOperator& engine, const char* path, short type, char (&buffer)[kPathField]) {
    size_t length = std::strlen(path);
    if (length >= kPathField) {
        engine.SetErrorCode(kInvalidValue);
        return false;
    }
    std::memcpy(buffer, path, length + 1);
    // A buffer temporary file (upload data) is the engine's own: the user is never asked for
    // its path, and a path picked in its place would leave the upload without its data.
    if (!engine.IsTempFile(buffer) && !engine.GetSavedFilePath(buffer, type)) return false;
    CUtil::CreateDirectory(buffer);
    return true;
}

namespace {

// The depth of each listed image that is there, until the test says no; the lookups' own codes
// are cleared again.
template <class Fits>
bool EveryImageFits(CImageOperator& engine, const short* indexes, short count, Fits fits) {
    CImageIndex list(indexes, count, engine.GetHowManyImages(), 0);
    for (short i = 0; i < list.m_nCount; ++i) {
        CCachedImage* image = engine.GetCachedImage(list.m_pIndexes[i]);
        if (image == nullptr) continue;
        long code = fits(image->GetInfo().biBitCount);
        if (code != 0) {
            engine.SetErrorCode(code);
            return false;
        }
    }
    engine.SetErrorCode(0);
    return true;
}

}  // namespace

bool jobs::CheckTIFFCompression(CImageOperator& engine, const short* indexes, short count, int compression) {
    bool bilevelOnly = compression == 2 || compression == 3 || compression == 4 || compression == 32773;
    if (!bilevelOnly) return true;
    return EveryImageFits(engine, indexes, count, [](int bits) { return bits == 1 ? 0 : kTIFFFormat; });
}

bool jobs::CheckPDFCompression(CImageOperator& engine, const short* indexes, short count, int type) {
    if (type == 1 || type == 2 || type == 4)
        return EveryImageFits(engine, indexes, count, [](int bits) { return bits == 1 ? 0 : kPDFFormat; });
    if (type == 5)
        return EveryImageFits(engine, indexes, count,
                              [](int bits) { return bits == 8 || bits == 24 ? 0 : kJPEGInput; });
    return true;
}

// ---- a file written beside its target ----

CFileBeside::CFileBeside(const char* target) : m_sTarget(target) {
    static std::atomic<unsigned> counter{0};
    m_sPath = m_sTarget + ".kvtmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
}

CFileBeside::~CFileBeside() {
    if (m_bCreated) unlink(m_sPath.c_str());
}

bool CFileBeside::Create(bool keepTarget) {
    struct stat target{};
    m_bHadTarget = stat(m_sTarget.c_str(), &target) == 0 && S_ISREG(target.st_mode);
    m_nTargetMode = m_bHadTarget ? (target.st_mode & 07777) : 0;
    int fd = open(m_sPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    m_bCreated = true;
    bool ok = true;
    if (keepTarget && m_bHadTarget) {
        int in = open(m_sTarget.c_str(), O_RDONLY | O_CLOEXEC);
        ok = in >= 0;
        char buffer[64 * 1024];
        while (ok) {
            ssize_t n = read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            for (ssize_t done = 0; ok && done < n;) {
                ssize_t w = write(fd, buffer + done, size_t(n - done));
                if (w < 0 && errno == EINTR) continue;
                ok = w > 0;
                done += w > 0 ? w : 0;
            }
        }
        if (in >= 0) close(in);
    }
    return close(fd) == 0 && ok;
}

bool CFileBeside::Commit() {
    if (!m_bCreated) return false;
    // The writers may have put a file of their own in place of the one made here.
    if (m_bHadTarget) chmod(m_sPath.c_str(), m_nTargetMode);
    if (rename(m_sPath.c_str(), m_sTarget.c_str()) != 0) return false;
    m_bCreated = false;
    return true;
}

// ---- page handlers ----

namespace {

// "page/total" and the percent of a page counted from 1; -1 when the total says nothing.
int PagePercent(int page, int total) {
    if (total <= 0) return -1;
    return static_cast<int>(static_cast<float>(page) / static_cast<float>(total) * 100.0f);
}

}  // namespace

void CImageOperator::AddImageData(const void* data, unsigned size) {
    if (size != 0) {
        // A decoded page joins the buffer as the block it came in: a round trip through BMP
        // file bytes would give the same DIB after two copies of every page. A page the buffer
        // refuses is freed here.
        void* block = const_cast<void*>(data);
        if (block != nullptr && !AddImage(block, TaskFromDefault)) GlobalFree(block);
        return;
    }
    if (data == nullptr) return;
    SPageProgress progress;
    std::memcpy(&progress, data, sizeof progress);
    ReportPageStatus(progress.index + 1, progress.total);
}

void CImageOperator::ReportPageStatus(int number, int total) {
    char text[64];
    std::snprintf(text, sizeof text, "%d/%d", number, total);
    int percent = PagePercent(number, total);
    OnEncodeDecode(total, number);
    OnOperateStatus(text, percent);
    if (IsWorkerEngine()) {
        SOperationParam record;
        InitOperationParam(record);
        MakeStatusRecord(record, static_cast<Plugin::EnumIdentifier>(0), text, percent);
        m_evtStatus(&record, m_pWorkerTask);
    }
}

void CImageOperator::ReportPage(int total, int index, long result) {
    SPageProgress progress{};
    progress.total = total;
    progress.index = index;
    progress.result = static_cast<int32_t>(result);
    AddImageData(&progress, 0);
}

void CImageOperator::LoadPdfImageData(const void* data, unsigned size) {
    if (size != 1 || data == nullptr) return;
    SPDFPageData page;
    std::memcpy(&page, data, sizeof page);
    ReportPageStatus(page.index + 1, page.total);
    LoadPdfPageImage(static_cast<const unsigned char*>(page.data), page.length, page.kind, page.rotation,
                     static_cast<int>(page.width), static_cast<int>(page.height));
}

// ---- PDF settings ----

bool CImageOperator::SetPDFResolution(float resolution) {
    SetErrorCode(0);
    if (!(resolution > 0)) {
        SetErrorCode(kOutOfRange);
        return false;
    }
    m_fPDFResolution = resolution;
    return true;
}

bool CImageOperator::SetPDFConvertMode(int mode) {
    SetErrorCode(0);
    // Compared unsigned, so that negative modes are out of range too.
    if (static_cast<unsigned>(mode) > 2) {
        SetErrorCode(kOutOfRange);
        return false;
    }
    m_nPDFConvertMode = mode;
    return true;
}

bool CImageOperator::SetPDFPassword(const char* password) {
    SetErrorCode(0);
    if (password == m_pszPDFPassword) return true;
    if (password != nullptr && m_pszPDFPassword != nullptr && std::strcmp(password, m_pszPDFPassword) == 0)
        return true;
    if (m_pszPDFPassword != nullptr) GlobalFree(m_pszPDFPassword);
    m_pszPDFPassword = nullptr;
    if (password == nullptr) return true;
    size_t length = std::strlen(password);
    auto* copy = static_cast<char*>(GlobalAlloc(0, length + 1));
    if (copy == nullptr) {
        SetErrorCode(kNoMemory);
        return false;
    }
    std::memcpy(copy, password, length + 1);
    m_pszPDFPassword = copy;
    return true;
}

// ---- the worker's OCR input ----

void* CImageOperator::Copy(void* dib, int left, int top, int right, int bottom, int& code) {
    tagRECT rect{left, top, right, bottom};
    int result = 0;
    void* cut = CImageEditor::Copy(dib, &rect, &result);
    if (cut == nullptr) code = static_cast<int>(MatchImageEditorErrorCode(result));
    return cut;
}

void* CImageOperator::GetTIFFForOCR(short* indexes, short count, int left, int top, int right, int bottom) {
    m_TwainError.SetErrorString(nullptr);
    void* block = nullptr;
    unsigned size = 0;
    if (count != 1 || right == -1 || bottom == -1) {
        if (!SaveAsTIFFInMemory(&block, indexes, count, &size, 0, 0)) return nullptr;
        return block;
    }
    CCachedImage* image = indexes != nullptr ? GetCachedImage(indexes[0]) : nullptr;
    if (image == nullptr) return nullptr;
    void* latest = image->GetLatest();
    int code = 0;
    void* cut = latest != nullptr ? Copy(latest, left, top, right, bottom, code) : nullptr;
    image->Return(latest, 0);
    if (cut == nullptr) {
        SetErrorCode(latest != nullptr ? code : kNoMemory);
        return nullptr;
    }
    bool made = SaveAsTIFFInMemory(cut, &block, &size, 0);
    GlobalFree(cut);
    return made ? block : nullptr;
}
