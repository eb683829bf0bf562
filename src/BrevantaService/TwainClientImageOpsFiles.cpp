// The client's saves, file loads, file panels and local-file methods. The image operator hands
// each to the worker; what is checked here is whether the page may touch local files at all.
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientImageOpsSupport.h"
#include "Pub/MemoryBlocks.h"

using namespace image_ops;

namespace {

// The file check: whether the user may pick the file in a panel, which then needs no prompt.
constexpr signed char kNamedFile = 0;
// Also used by the saves below even when a path is given; only the loads choose between the two
// values by looking at the path.
constexpr signed char kPanelFile = 1;
// The type of SaveDataToFileEx that writes recognition results.
constexpr int kOCRResultData = 5000;
// The value of PDFType that IsTextBasedPDF accepts.
constexpr int kTextBasedPDF = 1;

// A local-file utility: the custom text of the last failure goes, then the check of a named
// path, then the call; a refusal answers false and leaves its code.
template <class Call>
bool OnNamedFile(CTwainClient& client, Call&& call) {
    client.m_TwainError.SetErrorString(nullptr);
    // The check comes before the call, so a refused request never reaches the file system through
    // it. The answer alone doesn't tell a refusal from a failed call; the error code does.
    if (!client.GetIfAllowAccessFile(kNamedFile)) return false;
    return call();
}

}  // namespace

// Saves. The check comes first, so that a refusal leaves its code.

void CTwainClient::SaveAsBMP(const char* path, short index, signed char* out) {
    // The check is an argument, so its answer is known before PerformAllowed starts. The save is
    // passed as a lambda and doesn't run while the arguments are built. The other saves follow the
    // same pattern.
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out, [&] { return SaveAsBMPFile(path, index); });
}

void CTwainClient::SaveAsGIF(const char* path, short index, signed char* out) {
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out, [&] { return SaveAsGIFFile(path, index); });
}

void CTwainClient::SaveAsJPEG(const char* path, short index, signed char* out) {
    // The quality is read from the client's setting inside the lambda, so it is the value in force
    // when the save runs.
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out,
                              [&] { return SaveAsJPEGFile(path, index, m_nJPEGQuality); });
}

void CTwainClient::SaveAsPNG(const char* path, short index, signed char* out) {
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out, [&] { return SaveAsPNGFile(path, index); });
}

// Runs no access check, unlike SaveAsPNG, so access to the path has to be settled before the call.
// It clears the code itself and returns the result directly.
bool CTwainClient::SaveAsPNGInner(const char* path, short index) {
    SetErrorCode(0);
    return SaveAsPNGFileInner(path, index);
}

void CTwainClient::SaveAsTIFF(const char* path, short index, signed char* out) {
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out, [&] {
        // The multi-page setting is inverted here: with it on, replace is 0; with it off, replace
        // is 1.
        signed char replace = m_bTiffMultiPage ? 0 : 1;
        return SaveAsTIFFFile(path, index, replace, m_nTIFFCompression);
    });
}

// Takes no index and ignores the multi-page setting, since the base call used here is the one for
// multi-page files.
void CTwainClient::SaveAllAsMultiPageTIFF(const char* path, signed char* out) {
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out,
                              [&] { return SaveAllAsMultiTIFFFile(path, m_nTIFFCompression); });
}

void CTwainClient::SaveAsPDF(const char* path, short index, signed char* out) {
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out,
                              [&] { return SaveAsPDFFile(path, index, m_PDFInfo, m_nPDFCompression, m_nJPEGQuality); });
}

// An index of -1 asks the PDF save for the whole buffer, so check, compression and quality are the
// same as for one page.
void CTwainClient::SaveAllAsPDF(const char* path, signed char* out) { SaveAsPDF(path, -1, out); }

void CTwainClient::SaveSelectedImagesAsMultiPageTIFF(const char* path, signed char* out) {
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out, [&] {
        // The list is built inside the lambda, so the selection is read when the save runs.
        // Without a selection it holds the current image.
        std::vector<short> list = GetSelectedIndexList();
        return SaveAsTIFFFile(path, list.data(), static_cast<short>(list.size()), m_nTIFFCompression, 0);
    });
}

void CTwainClient::SaveSelectedImagesAsMultiPagePDF(const char* path, signed char* out) {
    ClientOps::PerformAllowed(*this, GetIfAllowAccessFile(kPanelFile), out, [&] {
        std::vector<short> list = GetSelectedIndexList();
        // Differs from SaveAsPDF in passing a list and its length in place of one index; the PDF
        // settings are the same.
        return SaveAsPDFFile(path, list.data(), static_cast<short>(list.size()), m_PDFInfo, m_nPDFCompression,
                             m_nJPEGQuality);
    });
}

void CTwainClient::SaveOCRRestult(const char* path, unsigned char* data, signed char* out) {
    // The code is cleared after the check, not before as in other methods here, so that a refusal
    // keeps the code it has set.
    if (!GetIfAllowAccessFile(kNamedFile)) return Answer(out, false);
    SetErrorCode(0);
    // Null data has size 0 and still goes on to the write call.
    unsigned long size = data ? GlobalSize(data) : 0;
    if (size > 0xFFFFFFFFul) {
        SetErrorCode(kInvalidValue);
        return Answer(out, false);
    }
    // Position 0 and total 0 mark the data as one piece and not a chunk. The write call returns 0
    // on success.
    Answer(out, SaveDataToFileEx(path, data, static_cast<unsigned>(size), kOCRResultData, 0, 0) == 0);
}

// Loads.

void CTwainClient::LoadImage(const char* path, signed char* out) {
    // Without a path the user picks the file in a panel, so the check is made as kPanelFile; a
    // path supplied by the caller is checked as kNamedFile.
    bool picked = path == nullptr || *path == '\0';
    if (!GetIfAllowAccessFile(picked ? kPanelFile : kNamedFile)) return Answer(out, false);
    OnOperateStatus("Loading...", -1);
    short type = 0;
    // The type is derived from the path here, and the load is given up if that fails. LoadImageEx
    // skips this step and uses the caller's type.
    if (!GetTransferImageType(path, &type)) return Answer(out, false);
    Answer(out, CBrowserAddOnBase::LoadImage(path, type));
}

void CTwainClient::LoadImageEx(const char* path, int type, signed char* out) {
    bool picked = path == nullptr || *path == '\0';
    if (!GetIfAllowAccessFile(picked ? kPanelFile : kNamedFile)) return Answer(out, false);
    OnOperateStatus("Loading...", -1);
    Answer(out, CBrowserAddOnBase::LoadImage(path, type));
}

void CTwainClient::ConvertPDFToImage(const char* path, float resolution, signed char* out) {
    // Checked as a named file even when the path is empty, unlike in the two loads above.
    if (!GetIfAllowAccessFile(kNamedFile)) return Answer(out, false);
    Answer(out, CBrowserAddOnBase::ConvertPDFToImage(path, resolution));
}

void CTwainClient::LoadDibFromClipboard(signed char* out) {
    // The clipboard gets the same check as a named file, although no path is involved.
    if (!GetIfAllowAccessFile(kNamedFile)) return Answer(out, false);
    Answer(out, CBrowserAddOnBase::LoadDibFromClipboard());
}

// File panels: the user picks the files, so no check.

void CTwainClient::ShowFileDialog(signed char save, const char* filter, int filterIndex, const char* defaultType,
                                  const char* initialFolder, signed char multiple, signed char second, int flags,
                                  signed char* out) {
    SetErrorCode(0);
    // The three flags reach the operator as exactly 1 or 0. This form answers with success or
    // failure alone.
    Answer(out, CImageOperator::ShowFileDialog(IsOne(save) ? 1 : 0, filter, filterIndex, defaultType, initialFolder,
                                               IsOne(multiple) ? 1 : 0, IsOne(second) ? 1 : 0, flags, nullptr, 0));
}

// Differs from ShowFileDialog in handing back a result through the last argument, and in dropping
// the custom error text where the other clears the error code.
bool CTwainClient::ShowFileDialogEx(signed char save, const char* filter, int filterIndex, const char* defaultType,
                                    const char* initialFolder, signed char multiple, signed char second, int flags,
                                    void** result) {
    m_TwainError.SetErrorString(nullptr);
    return CImageOperator::ShowFileDialogEx(IsOne(save) ? 1 : 0, filter, filterIndex, defaultType, initialFolder,
                                            IsOne(multiple) ? 1 : 0, IsOne(second) ? 1 : 0, flags, nullptr, result);
}

// Local files. Each first drops the custom text of the last failure.

void CTwainClient::FileExists(const char* path, signed char* out) {
    // Checked like FolderExists: an answer about any path tells a page what the disk holds.
    Answer(out, OnNamedFile(*this, [&] { return CImageOperator::FileExists(path); }));
}

void CTwainClient::FolderExists(const char* path, signed char* out) {
    Answer(out, OnNamedFile(*this, [&] { return CImageOperator::FolderExists(path); }));
}

void CTwainClient::BRVCopyFile(const char* from, const char* to, signed char* out) {
    // One check covers both the source and the target path.
    Answer(out, OnNamedFile(*this, [&] { return CImageOperator::BRVCopyFile(from, to); }));
}

void CTwainClient::BRVDeleteFile(const char* path, signed char* out) {
    Answer(out, OnNamedFile(*this, [&] { return CImageOperator::BRVDeleteFile(path); }));
}

void CTwainClient::BRVDeleteFolder(const char* path, signed char* out) {
    Answer(out, OnNamedFile(*this, [&] { return CImageOperator::BRVDeleteFolder(path); }));
}

// Has neither the access check nor the out byte of BRVDeleteFolder, so access must be settled
// before it is called.
bool CTwainClient::BRVDeleteFolderInner(const char* path) {
    m_TwainError.SetErrorString(nullptr);
    return CImageOperator::BRVDeleteFolderInner(path);
}

bool CTwainClient::GetFileSize(const char* path, void** result) {
    // On a refusal the lambda doesn't run, so *result keeps the value it had. The same holds for
    // the results and counts of the methods below.
    return OnNamedFile(*this, [&] { return GetFileSizeForIMB(path, result); });
}

bool CTwainClient::EncodeAsBase64(const char* path, int value, void** result) {
    return OnNamedFile(*this, [&] { return CImageOperator::EncodeAsBase64(path, value, result); });
}

bool CTwainClient::TiffPageCount(const char* path, int* count) {
    return OnNamedFile(*this, [&] { return CImageOperator::TiffPageCount(path, count); });
}

bool CTwainClient::SplitTiff(const char* path, int option, const char* folder, int* count) {
    // The single check covers reading the file as well as writing its parts to the folder.
    return OnNamedFile(*this, [&] { return CImageOperator::SplitTiff(path, option, folder, count); });
}

void CTwainClient::MergeTiff(const char* files, const char* target, signed char* out) {
    // The file list is passed on as one string; it is not split or checked entry by entry here.
    Answer(out, OnNamedFile(*this, [&] { return CImageOperator::MergeTiff(files, target); }));
}

void CTwainClient::IsTextBasedPDF(const char* path, signed char* out) {
    Answer(out, OnNamedFile(*this, [&] {
               int type = 0;
               // False covers two cases: the type couldn't be determined, or it was determined and
               // isn't text-based.
               return PDFType(path, &type) && type == kTextBasedPDF;
           }));
}

bool CTwainClient::PDFPageCount(const char* path, const char* password, int* count) {
    // The password goes straight to the operator; the client's own m_pszPDFPassword isn't used
    // here.
    return OnNamedFile(*this, [&] { return CImageOperator::PDFPageCount(path, password, count); });
}

bool CTwainClient::SplitPDF(const char* path, const char* password, int option, const char* folder, int* count) {
    return OnNamedFile(*this, [&] { return CImageOperator::SplitPDF(path, password, option, folder, count); });
}

bool CTwainClient::MergePDF(const char* files, const char* passwords, const char* target) {
    // Files and passwords travel as two separate strings, so matching them up is left to the
    // operator.
    return OnNamedFile(*this, [&] { return CImageOperator::MergePDF(files, passwords, target); });
}
