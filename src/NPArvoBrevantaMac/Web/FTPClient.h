// One FTP download or upload for the engine. The transfer runs on a thread of its own, which
// the calling method joins, so for the caller it is one blocking call. The stream's events
// move the bytes, report progress through the engine's hook (which may cancel), hand a
// downloaded file or image to the engine and record errors in it.
#pragma once

#include "platform/ftp/FtpStream.h"

#include <cstdint>
#include <memory>

// What the FTP client reaches of the engine that started the transfer. The engine's transfer
// level implements it; tests put a recorder behind it.
class FTPClientOwner {
public:
    virtual ~FTPClientOwner() = default;
    // Progress: -1 (download) or -2 (upload) when the transfer starts, then 0 to 100. cancel
    // points at the engine's cancel-transfer flag, which the hook may set.
    virtual void OnInternetTransferPercentage(short percent, signed char* cancel) = 0;
    virtual signed char* GetCancelTransferFlag() = 0;
    virtual long GetErrorCode() = 0;
    // Stores a positive code c as -(1000 + c), like the engine's one error setter.
    virtual void SetErrorCode(long code) = 0;
    virtual void SetErrorString(const char* text) = 0;
    // Replaces the engine's response text (8,192 characters).
    virtual void SetResponseText(const char* text) = 0;
    // The current transfer type (0x7fff: a file named by GetLocalFilePath).
    virtual int GetTransferType() = 0;
    virtual const char* GetLocalFilePath() = 0;
    // The engine's SSL switch: the transfer then needs TLS on both connections.
    virtual bool GetIfSSL() = 0;
    // The hand-over of a finished download: into a file, or into the image buffer.
    virtual bool SaveDataToFile(const char* path, unsigned char* bytes, unsigned length) = 0;
    // The same form as the image operator's OpenImage.
    virtual bool OpenImage(const unsigned char* bytes, unsigned length, signed char reportPages) = 0;
};

struct MyStreamInfo;

class FTPClient {
public:
    FTPClient();  // over libcurl
    explicit FTPClient(kv::ftp::StreamFactory& streams);
    ~FTPClient();
    FTPClient(const FTPClient&) = delete;
    FTPClient& operator=(const FTPClient&) = delete;

    // The strings may be null. The answer is true only when the file reached the engine.
    bool FTPDownload(const char* url, FTPClientOwner* engine, bool passive, const char* user, const char* password,
                     const char* proxyHost, const char* proxyPort, const char* proxyUser, const char* proxyPassword);
    // data is a memory block (GlobalAlloc) that the client owns from the call on and frees.
    bool FTPUpload(const char* url, FTPClientOwner* engine, unsigned char* data, int64_t size, bool passive,
                   const char* user, const char* password, const char* proxyHost, const char* proxyPort,
                   const char* proxyUser, const char* proxyPassword);

    // Make and open the stream on the current thread; true when it opened.
    bool FTPDownloadInner(const char* url, FTPClientOwner* engine, bool passive, const char* user,
                          const char* password, const char* proxyHost, const char* proxyPort, const char* proxyUser,
                          const char* proxyPassword);
    bool FTPUploadInner(const char* url, FTPClientOwner* engine, unsigned char* data, int64_t size, bool passive,
                        const char* user, const char* password, const char* proxyHost, const char* proxyPort,
                        const char* proxyUser, const char* proxyPassword);

    bool GetIfSucceed() const { return mbSucceed; }
    void SetIfSucceed(bool succeed) { mbSucceed = succeed; }
    bool GetIfFinished() const { return mbFinished; }
    void SetIfFinished(bool finished) { mbFinished = finished; }

private:
    struct ThreadArgs;
    static void* DownloadThread(void* args);
    static void* UploadThread(void* args);
    bool Start(ThreadArgs& args, void* (*body)(void*));
    void RunOpenedStream();

    kv::ftp::StreamFactory& m_streams;
    std::unique_ptr<MyStreamInfo> m_info;
    bool mbFinished = false;
    bool mbSucceed = false;
};
