// The FTP front ends of the engine: they check the transfer type, prepare or read the data,
// build the URL and the account and proxy texts from the transfer settings and run one FTP
// client per transfer; and the progress hooks through which the engine object above reports
// transfer progress and lets the page cancel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BrevantaBase/BrevantaBaseBase.h"
#include "NPArvoBrevantaMac/Web/FTPClient.h"

class CBrevantaBase : public CBrevantaBaseBase {
public:
    explicit CBrevantaBase(signed char showProgressBar = 0);
    ~CBrevantaBase() override;

    // Slots 36 to 39.
    virtual void* GetActivexWnd();
    virtual void* GetActivexHinstance();
    // Transfer progress: -1 (download) or -2 (upload) at the start, then 0 to 100. cancel
    // points at the cancel-transfer flag, which an override may set to stop the transfer.
    virtual void OnInternetTransferPercentage(short percent, signed char* cancel);
    virtual void OnInternetTransferPercentage(short percent);

    void SetErrorCode(long code);

    // Downloads into the buffer (types 0 to 4) or, for 0x7fff, into m_szLocalFile.
    bool WebFTPDownloadEx(const char* server, const char* remotePath, int type);
    // Downloads into the local file at localPath.
    bool WebFTPDownloadEx(const char* server, const char* remotePath, const char* localPath);
    // Uploads the listed images in the type, or for 0x7fff the local file whose path the list
    // points at. text is not used.
    bool WebFTPUploadEx(const char* server, const char* remotePath, const char* text, const void* list, short count,
                        int type);
    bool FTPDownloadImage(const char* server, const char* remotePath, int type);
    bool FTPUpload(const char* server, const char* remotePath, const char* text, const void* list, short count,
                   int type);

    // The URL of the transfer into url (1,024 bytes); false, with url empty, when the server
    // or path is too long for it.
    bool GetFTPUrl(const char* server, const char* remotePath, char* url);
    // The account and proxy texts the FTP client takes; an absent one stays unset on the
    // transfer. Each output may be null.
    void GetFTPAuthenticationInfo(std::optional<std::string>* user, std::optional<std::string>* password,
                                  std::optional<std::string>* proxyHost, std::optional<std::string>* proxyPort,
                                  std::optional<std::string>* proxyUser, std::optional<std::string>* proxyPassword);
    // Releases the texts; the password's bytes are overwritten first.
    void DestroyAuthenticationInfo(std::optional<std::string>* user, std::optional<std::string>* password,
                                   std::optional<std::string>* proxyHost, std::optional<std::string>* proxyPort,
                                   std::optional<std::string>* proxyUser, std::optional<std::string>* proxyPassword);
    // The proxy's host (at least kAccountTextSize bytes; "" when none) and port (0 when none)
    // from the proxy setting.
    void GetProxyInfo(char* host, int* port);

    int32_t m_nTransferType;

private:
    // What the FTP client reaches of this engine during a transfer.
    class CTransferOwner : public FTPClientOwner {
    public:
        explicit CTransferOwner(CBrevantaBase& engine) : m_Engine(engine) {}
        void OnInternetTransferPercentage(short percent, signed char* cancel) override;
        signed char* GetCancelTransferFlag() override;
        long GetErrorCode() override;
        void SetErrorCode(long code) override;
        void SetErrorString(const char* text) override;
        void SetResponseText(const char* text) override;
        int GetTransferType() override;
        const char* GetLocalFilePath() override;
        bool GetIfSSL() override;
        bool SaveDataToFile(const char* path, unsigned char* bytes, unsigned length) override;
        bool OpenImage(const unsigned char* bytes, unsigned length, signed char reportPages) override;

    private:
        CBrevantaBase& m_Engine;
    };

    CTransferOwner m_TransferOwner;
};
