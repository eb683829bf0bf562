#include "BrevantaBase/BrevantaBase.h"

#include <cstring>

#include "Pub/FileCalls.h"
#include "Pub/MemoryBlocks.h"

#include "BrevantaBase/FTPAddress.h"

namespace {

constexpr long kInvalidValue = -1034;
constexpr long kUnknownExtension = -1110;
constexpr long kTooBigForUpload = -2100;
constexpr size_t kUrlSize = 1024;

bool IsTransferType(int type) {
    return (type >= UploadDownloadBMP && type <= UploadDownloadPDF) || type == UploadDownloadLocalFile;
}

const char* Text(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// Overwrites a text's bytes before it goes, for texts that hold a password.
void Wipe(std::optional<std::string>* text) {
    if (text && *text && !(*text)->empty()) explicit_bzero((*text)->data(), (*text)->size());
}

}  // namespace

CBrevantaBase::CBrevantaBase(signed char showProgressBar)
    : CBrevantaBaseBase(showProgressBar), m_nTransferType(0), m_TransferOwner(*this) {}

CBrevantaBase::~CBrevantaBase() = default;

void* CBrevantaBase::GetActivexWnd() { return nullptr; }

void* CBrevantaBase::GetActivexHinstance() { return nullptr; }

void CBrevantaBase::OnInternetTransferPercentage(short percent, signed char* cancel) {
    (void)percent;
    (void)cancel;
}

void CBrevantaBase::OnInternetTransferPercentage(short percent) { (void)percent; }

void CBrevantaBase::SetErrorCode(long code) { CTwainBase::SetErrorCode(code); }

bool CBrevantaBase::WebFTPDownloadEx(const char* server, const char* remotePath, int type) {
    // A cancel code left from an earlier transfer would keep this one's failure from being kept.
    SetErrorCode(0);
    m_szResponseText[0] = '\0';
    if (!IsTransferType(type)) {
        SetErrorCode(kUnknownExtension);
        return false;
    }
    return FTPDownloadImage(server, remotePath, type);
}

bool CBrevantaBase::WebFTPDownloadEx(const char* server, const char* remotePath, const char* localPath) {
    SetErrorCode(0);
    // A longer path is refused, not cut: the cut one would name another file.
    if (localPath == nullptr || std::strlen(localPath) >= sizeof m_szLocalFile) {
        SetErrorCode(kInvalidValue);
        return false;
    }
    std::strcpy(m_szLocalFile, localPath);
    m_szResponseText[0] = '\0';
    return FTPDownloadImage(server, remotePath, UploadDownloadLocalFile);
}

bool CBrevantaBase::WebFTPUploadEx(const char* server, const char* remotePath, const char* text, const void* list,
                                   short count, int type) {
    SetErrorCode(0);
    m_szResponseText[0] = '\0';
    if (!IsTransferType(type)) {
        SetErrorCode(kUnknownExtension);
        return false;
    }
    return FTPUpload(server, remotePath, text, list, count, type);
}

bool CBrevantaBase::FTPDownloadImage(const char* server, const char* remotePath, int type) {
    m_nTransferType = type;
    bool done = false;
    char url[kUrlSize];
    if (!GetFTPUrl(server, remotePath, url)) {
        SetErrorCode(kInvalidValue);
    } else {
        std::optional<std::string> user, password, proxyHost, proxyPort, proxyUser, proxyPassword;
        GetFTPAuthenticationInfo(&user, &password, &proxyHost, &proxyPort, &proxyUser, &proxyPassword);
        FTPClient client;
        done = client.FTPDownload(url, &m_TransferOwner, m_bPASVMode != 0, Text(user), Text(password),
                                  Text(proxyHost), Text(proxyPort), Text(proxyUser), Text(proxyPassword));
        DestroyAuthenticationInfo(&user, &password, &proxyHost, &proxyPort, &proxyUser, &proxyPassword);
    }
    // The page learns of the end of a download into the buffer whatever its outcome.
    if (type == UploadDownloadJPEG || type == UploadDownloadTIFF || type == UploadDownloadPNG) OnPostLoad("", "", type);
    return done;
}

bool CBrevantaBase::FTPUpload(const char* server, const char* remotePath, const char* text, const void* list,
                              short count, int type) {
    (void)text;
    m_nTransferType = type;
    unsigned char* data = nullptr;
    long size = 0;
    if (type == UploadDownloadLocalFile) {
        if (list == nullptr) {
            SetErrorCode(kInvalidValue);
            return false;
        }
        unsigned length = 0;
        data = static_cast<unsigned char*>(LoadFileToMemory(static_cast<const char*>(list), &length));
        size = length;
    } else {
        EnumUploadDownloadType kind = static_cast<EnumUploadDownloadType>(type);
        void* prepared = PrePareDataforTransfer(static_cast<short*>(const_cast<void*>(list)), count, kind, 1, &size);
        if (prepared && kind == UploadDownloadTempFile) {
            const char* path = static_cast<const char*>(prepared);
            unsigned length = 0;
            data = static_cast<unsigned char*>(LoadFileToMemory(path, &length));
            size = length;
            // The temporary file has served once it has been read.
            ::DeleteFile(path);
            GlobalFree(prepared);
        } else {
            data = static_cast<unsigned char*>(prepared);
        }
    }
    if (data == nullptr) return false;
    if (m_nMaxUploadImageSize != -1 && size >= m_nMaxUploadImageSize) {
        GlobalFree(data);
        SetErrorCode(kTooBigForUpload);
        return false;
    }
    char url[kUrlSize];
    if (!GetFTPUrl(server, remotePath, url)) {
        GlobalFree(data);
        SetErrorCode(kInvalidValue);
        return false;
    }
    std::optional<std::string> user, password, proxyHost, proxyPort, proxyUser, proxyPassword;
    GetFTPAuthenticationInfo(&user, &password, &proxyHost, &proxyPort, &proxyUser, &proxyPassword);
    FTPClient client;
    bool done = client.FTPUpload(url, &m_TransferOwner, data, size, m_bPASVMode != 0, Text(user), Text(password),
                                 Text(proxyHost), Text(proxyPort), Text(proxyUser), Text(proxyPassword));
    DestroyAuthenticationInfo(&user, &password, &proxyHost, &proxyPort, &proxyUser, &proxyPassword);
    return done;
}

bool CBrevantaBase::GetFTPUrl(const char* server, const char* remotePath, char* url) {
    return ::GetFTPUrl(server, remotePath, m_nFTPPort, url);
}

void CBrevantaBase::GetFTPAuthenticationInfo(std::optional<std::string>* user, std::optional<std::string>* password,
                                             std::optional<std::string>* proxyHost,
                                             std::optional<std::string>* proxyPort,
                                             std::optional<std::string>* proxyUser,
                                             std::optional<std::string>* proxyPassword) {
    FTPAuthenticationInfo info = ::GetFTPAuthenticationInfo(m_szFTPUserName, m_szFTPPassword, m_szProxyServer);
    if (user) *user = info.user;
    if (password) *password = info.password;
    if (proxyHost) *proxyHost = info.proxyHost;
    if (proxyPort) *proxyPort = info.proxyPort;
    if (proxyUser) *proxyUser = info.proxyUser;
    if (proxyPassword) *proxyPassword = info.proxyPassword;
    Wipe(&info.password);
}

void CBrevantaBase::DestroyAuthenticationInfo(std::optional<std::string>* user, std::optional<std::string>* password,
                                              std::optional<std::string>* proxyHost,
                                              std::optional<std::string>* proxyPort,
                                              std::optional<std::string>* proxyUser,
                                              std::optional<std::string>* proxyPassword) {
    Wipe(password);
    Wipe(proxyPassword);
    for (std::optional<std::string>* text : {user, password, proxyHost, proxyPort, proxyUser, proxyPassword})
        if (text) text->reset();
}

void CBrevantaBase::GetProxyInfo(char* host, int* port) {
    ::GetProxyInfo(m_szProxyServer, host, kAccountTextSize, port);
}

void CBrevantaBase::CTransferOwner::OnInternetTransferPercentage(short percent, signed char* cancel) {
    m_Engine.OnInternetTransferPercentage(percent, cancel);
}

signed char* CBrevantaBase::CTransferOwner::GetCancelTransferFlag() { return &m_Engine.m_bCancelTransfer; }

long CBrevantaBase::CTransferOwner::GetErrorCode() { return m_Engine.m_nErrorCode; }

void CBrevantaBase::CTransferOwner::SetErrorCode(long code) { m_Engine.SetErrorCode(code); }

void CBrevantaBase::CTransferOwner::SetErrorString(const char* text) { m_Engine.m_TwainError.SetErrorString(text); }

void CBrevantaBase::CTransferOwner::SetResponseText(const char* text) {
    std::strncpy(m_Engine.m_szResponseText, text ? text : "", kResponseTextSize - 1);
    m_Engine.m_szResponseText[kResponseTextSize - 1] = '\0';
}

int CBrevantaBase::CTransferOwner::GetTransferType() { return m_Engine.m_nTransferType; }

const char* CBrevantaBase::CTransferOwner::GetLocalFilePath() { return m_Engine.m_szLocalFile; }

bool CBrevantaBase::CTransferOwner::GetIfSSL() { return m_Engine.m_bSSL != 0; }

bool CBrevantaBase::CTransferOwner::SaveDataToFile(const char* path, unsigned char* bytes, unsigned length) {
    return m_Engine.SaveDataToFile(path, bytes, length);
}

bool CBrevantaBase::CTransferOwner::OpenImage(const unsigned char* bytes, unsigned length, signed char reportPages) {
    return m_Engine.OpenImage(bytes, length, reportPages);
}
