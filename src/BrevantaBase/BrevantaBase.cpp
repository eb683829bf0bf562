#include "BrevantaBase/BrevantaBase.h"

#include <cstring>

#include "BrevantaBase/FTPAddress.h"

namespace {
constexpr long kNotSupported = -2118;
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
    (void)server;
    (void)remotePath;
    (void)type;
    SetErrorCode(kNotSupported);
    return false;
}

bool CBrevantaBase::WebFTPDownloadEx(const char* server, const char* remotePath, const char* localPath) {
    (void)server;
    (void)remotePath;
    (void)localPath;
    SetErrorCode(kNotSupported);
    return false;
}

bool CBrevantaBase::WebFTPUploadEx(const char* server, const char* remotePath, const char* text, const void* list,
                                   short count, int type) {
    (void)server;
    (void)remotePath;
    (void)text;
    (void)list;
    (void)count;
    (void)type;
    SetErrorCode(kNotSupported);
    return false;
}

bool CBrevantaBase::FTPDownloadImage(const char* server, const char* remotePath, int type) {
    return WebFTPDownloadEx(server, remotePath, type);
}

bool CBrevantaBase::FTPUpload(const char* server, const char* remotePath, const char* text, const void* list,
                              short count, int type) {
    return WebFTPUploadEx(server, remotePath, text, list, count, type);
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
}

void CBrevantaBase::DestroyAuthenticationInfo(std::optional<std::string>* user, std::optional<std::string>* password,
                                              std::optional<std::string>* proxyHost,
                                              std::optional<std::string>* proxyPort,
                                              std::optional<std::string>* proxyUser,
                                              std::optional<std::string>* proxyPassword) {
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
