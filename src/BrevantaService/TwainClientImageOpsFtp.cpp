// The client's FTP methods. Transfers run in this process; the upload data is encoded here in
// memory (or a temporary file of the cache folder), and only a named local file is read as
// it stands.
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientImageOpsSupport.h"

using namespace image_ops;

namespace {

// Every image of the buffer, as an index list of one entry.
short g_allImages[1] = {-1};

// A cancel left from the last transfer must not stop this one.
void BeginTransfer(CTwainClient& client) {
    // The reset comes before any check of the calling method, so a code found after the call was
    // set by that call and not by an earlier one.
    client.SetErrorCode(0);
    client.m_bCancelTransfer = 0;
}

}  // namespace

// The type is derived from the remote path. When none can be told from it, the answer is false and
// no transfer starts.
void CTwainClient::FTPUpload(const char* server, short index, const char* remotePath, signed char* out) {
    BeginTransfer(*this);
    short type = 0;
    if (!GetTransferImageType(remotePath, &type)) {
        Answer(out, false);
        return;
    }
    // The transfer takes a list and its length, so one image travels as a list of one: index 3
    // becomes {3} with count 1.
    short list[1] = {index};
    Answer(out, WebFTPUploadEx(server, remotePath, nullptr, list, 1, type));
}

// The caller names the type here, so the remote path is not consulted for it.
void CTwainClient::FTPUploadEx(const char* server, short index, const char* remotePath, int type, signed char* out) {
    BeginTransfer(*this);
    short list[1] = {index};
    Answer(out, WebFTPUploadEx(server, remotePath, nullptr, list, 1, type));
}

void CTwainClient::FTPUploadAllAsMultiPageTIFF(const char* server, const char* remotePath, signed char* out) {
    BeginTransfer(*this);
    // The 1 is the length of the list, not the number of images: its single entry, -1, stands for
    // the whole buffer.
    Answer(out, WebFTPUploadEx(server, remotePath, nullptr, g_allImages, 1, UploadDownloadTIFF));
}

void CTwainClient::FTPUploadAllAsPDF(const char* server, const char* remotePath, signed char* out) {
    BeginTransfer(*this);
    Answer(out, WebFTPUploadEx(server, remotePath, nullptr, g_allImages, 1, UploadDownloadPDF));
}

void CTwainClient::FTPUploadAsMultiPageTIFF(const char* server, const char* remotePath, signed char* out) {
    BeginTransfer(*this);
    // The vector must outlive the upload call, which works on its data pointer. An empty selection
    // is passed on with count 0 rather than turned away here.
    std::vector<short> list = GetSelectedIndexList();
    Answer(out, WebFTPUploadEx(server, remotePath, nullptr, list.data(), static_cast<short>(list.size()),
                               UploadDownloadTIFF));
}

void CTwainClient::FTPUploadAsMultiPagePDF(const char* server, const char* remotePath, signed char* out) {
    BeginTransfer(*this);
    std::vector<short> list = GetSelectedIndexList();
    Answer(out, WebFTPUploadEx(server, remotePath, nullptr, list.data(), static_cast<short>(list.size()),
                               UploadDownloadPDF));
}

void CTwainClient::FTPUploadDirectly(const char* server, const char* localPath, const char* remotePath,
                                     signed char* out) {
    BeginTransfer(*this);
    // The 0 says that no user picked this path in a panel, so the stored or asked permission
    // decides. A refusal sets its own code, which is why the reset has to come first.
    if (!GetIfAllowAccessFile(0)) {
        Answer(out, false);
        return;
    }
    // A path in place of the index list selects the overload for a local file.
    Answer(out, WebFTPUploadEx(server, remotePath, nullptr, localPath, 1, UploadDownloadLocalFile));
}

void CTwainClient::FTPDownload(const char* server, const char* remotePath, signed char* out) {
    BeginTransfer(*this);
    short type = 0;
    if (!GetTransferImageType(remotePath, &type)) {
        Answer(out, false);
        return;
    }
    // FTPDownloadEx writes the answer, so nothing is written to out here on this branch.
    FTPDownloadEx(server, remotePath, type, out);
}

void CTwainClient::FTPDownloadEx(const char* server, const char* remotePath, int type, signed char* out) {
    BeginTransfer(*this);
    Answer(out, WebFTPDownloadEx(server, remotePath, type));
}

void CTwainClient::FTPDownloadDirectly(const char* server, const char* remotePath, const char* localPath,
                                       signed char* out) {
    BeginTransfer(*this);
    // The local path is written to rather than read, but it needs the same file permission as a
    // direct upload.
    if (!GetIfAllowAccessFile(0)) {
        Answer(out, false);
        return;
    }
    // The third argument picks the overload: a path here, an image type in FTPDownloadEx.
    Answer(out, WebFTPDownloadEx(server, remotePath, localPath));
}

// Only raises the flag, which then stays up until BeginTransfer lowers it for the next transfer.
void CTwainClient::SetCancel() { m_bCancelTransfer = 1; }
