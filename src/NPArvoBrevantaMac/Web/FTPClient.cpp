#include "NPArvoBrevantaMac/Web/FTPClient.h"

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/MemoryBlocks.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

using kv::ftp::Stream;
using kv::ftp::StreamError;
using kv::ftp::StreamSettings;

constexpr size_t kChunkSize = 32768;
constexpr int kTypeLocalFile = 0x7fff;
constexpr long kCancelled = -1032;
constexpr long kInvalidValue = -1034;
constexpr long kTransferFailed = -2003;
constexpr long kCustomText = -2126;
constexpr size_t kMaxUrlLength = 1023;

// Generous limits, each changeable under [KS]: a download is held whole in memory, and a
// transfer must end even when the server never answers.
constexpr long long kDefaultMaxDownloadBytes = 1024LL * 1024 * 1024;
constexpr long kDefaultConnectTimeoutSeconds = 60;
constexpr long kDefaultStallTimeoutSeconds = 300;

long long ReadPositiveSetting(const char* key, long long fallback, long long ceiling) {
    std::string value = GetConfigurationfromInitFile(key, "", nullptr);
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(value.c_str(), &end, 10);
    if (value.empty() || errno != 0 || number <= 0 || (end && *end != '\0')) return fallback;
    return std::min(number, ceiling);
}

long long MaxDownloadBytes() {
    // The hand-over to the engine counts bytes in 32 bits.
    return ReadPositiveSetting("FTPMaxDownloadBytes", kDefaultMaxDownloadBytes, 0xffffffffLL);
}

bool IsValidUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned char c = *p;
        int follow = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
        if (follow < 0 || (follow == 1 && c < 0xc2) || c > 0xf4) return false;
        unsigned code = follow == 0 ? c : c & (0x3f >> follow);
        for (int i = 1; i <= follow; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        if ((follow == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) || (follow == 3 && code < 0x10000) ||
            code > 0x10ffff)
            return false;
        p += follow + 1;
    }
    return true;
}

// A line break in an account or proxy text would end the FTP command it is sent in and start
// another one of the sender's choosing.
bool HasLineBreak(const char* text) { return text && std::strpbrk(text, "\r\n") != nullptr; }

bool AcceptableRequest(const char* url, const char* user, const char* password, const char* proxyHost,
                       const char* proxyUser, const char* proxyPassword) {
    if (!url || std::strlen(url) > kMaxUrlLength || !IsValidUtf8(url)) return false;
    for (const char* text : {url, user, password, proxyHost, proxyUser, proxyPassword})
        if (HasLineBreak(text)) return false;
    return true;
}

// Errors found by a callback: -1032 from a cancel stays, whatever comes after it.
void SetErrorUnlessCancelled(FTPClientOwner* engine, long code, const char* customText) {
    if (engine->GetErrorCode() == kCancelled) return;
    engine->SetErrorCode(code);
    if (customText) engine->SetErrorString(customText);
}

short Percentage(uint64_t done, int64_t total) {
    if (total <= 0) return 100;  // nothing to move is all of it
    return static_cast<short>(static_cast<float>(done) / static_cast<float>(total) * 100);
}

} // namespace

// The state of one transfer; the stream reports its events to it.
struct MyStreamInfo final : kv::ftp::StreamClient {
    std::unique_ptr<Stream> stream;
    bool upload = false;
    int64_t totalSize = 0;  // announced (download) or given (upload)
    bool sizeKnown = false;
    uint64_t bytesDone = 0;
    uint64_t leftOver = 0;
    unsigned char buffer[kChunkSize];
    unsigned char* data = nullptr;  // a memory block, freed with the record
    FTPClientOwner* engine = nullptr;
    FTPClient* client = nullptr;

    ~MyStreamInfo() override {
        if (data) GlobalFree(data);
    }
    void OnStreamEvent(Stream& s, int event) override;
};

namespace {

void GetErrorCode(char* buffer, size_t size, const StreamError& error) {
    switch (error.domain) {
    case 2:
        snprintf(buffer, size,
                 "The error is an OSStatus value defined in MacErrors.h. Please refer to MacErrors.h (error code %ld).",
                 error.code);
        break;
    case kv::ftp::kDomainPOSIX:
        snprintf(buffer, size,
                 "The error code is an error code defined in errno.h. Please refer to errno.h (error code %ld).",
                 error.code);
        break;
    case kv::ftp::kDomainCustom:
        snprintf(buffer, size, "The error code is a custom error code. The error code is %ld.", error.code);
        break;
    default:
        if (size) buffer[0] = '\0';
    }
}

// Sets the finished flag and closes the stream; the record goes once the stream has returned.
void EndTransfer(MyStreamInfo* info) {
    info->client->SetIfFinished(true);
    info->stream->Close();
}

// A failure the client found itself: the reason becomes the response text, the code -2003.
void FailTransfer(MyStreamInfo* info, const char* reason) {
    info->engine->SetResponseText(reason);
    if (g_enumLogLevel) Log(3, "FTP transfer failed: %s", reason);
    SetErrorUnlessCancelled(info->engine, kTransferFailed, nullptr);
    info->client->SetIfSucceed(false);
    EndTransfer(info);
}

void OnStreamError(MyStreamInfo* info) {
    StreamError error = info->stream->GetError();
    char text[1024];
    GetErrorCode(text, sizeof text, error);
    info->engine->SetResponseText(text);
    // The limits that keep a transfer from waiting for ever say so in the log.
    if (error.expired == kv::ftp::StreamExpiry::Connect)
        LogErr("FTP transfer stopped: no connection within FTPConnectTimeout. %s", error.detail.c_str());
    else if (error.expired == kv::ftp::StreamExpiry::Stall)
        LogErr("FTP transfer stopped: no data moved within FTPStallTimeout. %s", error.detail.c_str());
    else if (g_enumLogLevel)
        Log(3, "FTP stream error: %s %s", text, error.detail.c_str());
    SetErrorUnlessCancelled(info->engine, kTransferFailed, nullptr);
    // An upload that the server did not confirm has not been made.
    info->client->SetIfSucceed(false);
    EndTransfer(info);
}

void OnUnexpectedEvent(MyStreamInfo* info, int event) {
    char text[128];
    snprintf(text, sizeof text, "Received unexpected CFStream event (%d).", event);
    info->engine->SetResponseText(text);
    SetErrorUnlessCancelled(info->engine, kCustomText, text);
}

// After a progress call the page's cancel is honoured.
bool ReportProgress(MyStreamInfo* info) {
    signed char* cancel = info->engine->GetCancelTransferFlag();
    info->engine->OnInternetTransferPercentage(Percentage(info->bytesDone, info->totalSize), cancel);
    // The flag is written by the page's cancel command on another thread.
    if (!cancel || std::atomic_ref<signed char>(*cancel).load(std::memory_order_relaxed) == 0) return true;
    info->engine->SetErrorCode(kCancelled);
    info->client->SetIfSucceed(false);
    EndTransfer(info);
    return false;
}

void MyDownloadCallBack(Stream& stream, int event, MyStreamInfo* info) {
    char reason[256];
    switch (event) {
    case kv::ftp::kEventOpenCompleted: {
        int64_t announced = stream.AnnouncedSize();
        if (announced < 0) return;
        long long limit = MaxDownloadBytes();
        if (announced > limit) {
            snprintf(reason, sizeof reason, "The server announced %" PRId64 " bytes, more than FTPMaxDownloadBytes (%lld).",
                     announced, limit);
            FailTransfer(info, reason);
            return;
        }
        info->data = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(announced)));
        if (!info->data) {
            SetErrorUnlessCancelled(info->engine, 2, nullptr);  // not enough memory
            EndTransfer(info);
            return;
        }
        info->totalSize = announced;
        info->sizeKnown = true;
        return;
    }
    case kv::ftp::kEventHasBytesAvailable: {
        long got = stream.Read(info->buffer, kChunkSize);
        if (got <= 0) return;
        if (!info->sizeKnown) {
            info->bytesDone += static_cast<uint64_t>(got);  // nowhere to keep them: counted only
            return;
        }
        if (info->bytesDone + static_cast<uint64_t>(got) > static_cast<uint64_t>(info->totalSize)) {
            snprintf(reason, sizeof reason, "The server sent more than the %" PRId64 " bytes it announced.",
                     info->totalSize);
            FailTransfer(info, reason);
            return;
        }
        std::memcpy(info->data + info->bytesDone, info->buffer, static_cast<size_t>(got));
        info->bytesDone += static_cast<uint64_t>(got);
        ReportProgress(info);
        return;
    }
    case kv::ftp::kEventErrorOccurred:
        OnStreamError(info);
        return;
    case kv::ftp::kEventEndEncountered: {
        // A block the server did not fill, or one it never announced, is not the file.
        if (!info->sizeKnown) {
            FailTransfer(info, "The server announced no size; nothing was stored.");
            return;
        }
        if (info->bytesDone != static_cast<uint64_t>(info->totalSize)) {
            snprintf(reason, sizeof reason, "The server sent %" PRIu64 " of the %" PRId64 " bytes it announced.",
                     info->bytesDone, info->totalSize);
            FailTransfer(info, reason);
            return;
        }
        unsigned length = static_cast<unsigned>(info->totalSize);
        bool stored = info->engine->GetTransferType() == kTypeLocalFile
                          ? info->engine->SaveDataToFile(info->engine->GetLocalFilePath(), info->data, length)
                          : info->engine->OpenImage(info->data, length, 1);
        if (stored) info->client->SetIfSucceed(true);
        EndTransfer(info);
        return;
    }
    default:
        OnUnexpectedEvent(info, event);
    }
}

void MyUploadCallBack(Stream& stream, int event, MyStreamInfo* info) {
    switch (event) {
    case kv::ftp::kEventOpenCompleted:
        return;
    case kv::ftp::kEventCanAcceptBytes: {
        bool onlyLeftOver = info->leftOver > 0;
        uint64_t pending = info->leftOver;
        if (!onlyLeftOver) {
            uint64_t rest = static_cast<uint64_t>(info->totalSize) - info->bytesDone;
            pending = std::min<uint64_t>(rest, kChunkSize);
            if (pending == 0) {
                // Everything is written; the stream ends once the server has confirmed it.
                info->client->SetIfSucceed(true);
                stream.EndOfData();
                return;
            }
            std::memcpy(info->buffer, info->data + info->bytesDone, static_cast<size_t>(pending));
        }
        long wrote = stream.Write(info->buffer, static_cast<size_t>(pending));
        if (wrote > 0) {
            uint64_t taken = std::min<uint64_t>(static_cast<uint64_t>(wrote), pending);
            info->bytesDone += taken;
            info->leftOver = pending - taken;
            if (info->leftOver) std::memmove(info->buffer, info->buffer + taken, static_cast<size_t>(info->leftOver));
        } else if (!onlyLeftOver) {
            info->leftOver = 0;  // the chunk is taken from the data again next time
        }
        if (wrote <= 0 && onlyLeftOver) return;
        ReportProgress(info);
        return;
    }
    case kv::ftp::kEventErrorOccurred:
        OnStreamError(info);
        return;
    case kv::ftp::kEventEndEncountered:
        EndTransfer(info);
        return;
    default:
        OnUnexpectedEvent(info, event);
    }
}

void MyCFStreamSetUsernamePassword(StreamSettings& settings, const char* user, const char* password) {
    if (!user || !*user) return;
    settings.user = user;
    if (password) settings.password = password;
}

void MyCFStreamSetFTPProxy(StreamSettings& settings, bool passive, const char* host, const char* port,
                           const char* user, const char* password) {
    settings.passive = passive;
    if (host) settings.proxyHost = host;
    if (port) settings.proxyPort = std::max(0L, strtol(port, nullptr, 10));
    if (user) settings.proxyUser = user;
    if (password) settings.proxyPassword = password;
}

} // namespace

void MyStreamInfo::OnStreamEvent(Stream& s, int event) {
    if (upload)
        MyUploadCallBack(s, event, this);
    else
        MyDownloadCallBack(s, event, this);
}

struct FTPClient::ThreadArgs {
    FTPClient* client;
    const char* url;
    FTPClientOwner* engine;
    bool passive;
    const char* user;
    const char* password;
    const char* proxyHost;
    const char* proxyPort;
    const char* proxyUser;
    const char* proxyPassword;
    unsigned char* data;
    int64_t size;
    bool opened;
};

FTPClient::FTPClient() : m_streams(kv::ftp::CurlStreams()) {}
FTPClient::FTPClient(kv::ftp::StreamFactory& streams) : m_streams(streams) {}
FTPClient::~FTPClient() = default;

// False when the thread could not be started.
bool FTPClient::Start(ThreadArgs& args, void* (*body)(void*)) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, &args) != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

bool FTPClient::FTPDownload(const char* url, FTPClientOwner* engine, bool passive, const char* user,
                            const char* password, const char* proxyHost, const char* proxyPort, const char* proxyUser,
                            const char* proxyPassword) {
    mbFinished = false;
    mbSucceed = false;
    if (!engine) return false;
    engine->OnInternetTransferPercentage(-1, engine->GetCancelTransferFlag());
    ThreadArgs args{this, url, engine, passive, user, password, proxyHost, proxyPort, proxyUser,
                    proxyPassword, nullptr, 0, false};
    return Start(args, &FTPClient::DownloadThread) && args.opened && mbSucceed;
}

bool FTPClient::FTPUpload(const char* url, FTPClientOwner* engine, unsigned char* data, int64_t size, bool passive,
                          const char* user, const char* password, const char* proxyHost, const char* proxyPort,
                          const char* proxyUser, const char* proxyPassword) {
    mbFinished = false;
    mbSucceed = false;
    if (!engine) {
        if (data) GlobalFree(data);
        return false;
    }
    engine->OnInternetTransferPercentage(-2, engine->GetCancelTransferFlag());
    ThreadArgs args{this, url, engine, passive, user, password, proxyHost, proxyPort, proxyUser,
                    proxyPassword, data, size, false};
    if (!Start(args, &FTPClient::UploadThread)) {
        if (data) GlobalFree(data);  // the thread never took it
        return false;
    }
    return args.opened && mbSucceed;
}

void* FTPClient::DownloadThread(void* raw) {
    auto* args = static_cast<ThreadArgs*>(raw);
    args->opened = args->client->FTPDownloadInner(args->url, args->engine, args->passive, args->user,
                                                  args->password, args->proxyHost, args->proxyPort, args->proxyUser,
                                                  args->proxyPassword);
    if (args->opened) args->client->RunOpenedStream();
    return nullptr;
}

void* FTPClient::UploadThread(void* raw) {
    auto* args = static_cast<ThreadArgs*>(raw);
    args->opened = args->client->FTPUploadInner(args->url, args->engine, args->data, args->size,
                                                args->passive, args->user, args->password, args->proxyHost,
                                                args->proxyPort, args->proxyUser, args->proxyPassword);
    if (args->opened) args->client->RunOpenedStream();
    return nullptr;
}

void FTPClient::RunOpenedStream() {
    if (!m_info) return;
    m_info->stream->Run();
    if (!mbFinished) {
        // The stream returned without an end or an error: nothing is known to have arrived.
        mbSucceed = false;
        mbFinished = true;
    }
    m_info.reset();
}

namespace {

struct OpenTexts {
    const char* setClientFailed;
    const char* openFailed;
};

constexpr OpenTexts kReadTexts{"CFReadStreamSetClient failed.\n", "CFReadStreamOpen failed.\n"};
constexpr OpenTexts kWriteTexts{"CFWriteStreamSetClient failed.\n", "CFWriteStreamOpen failed.\n"};

StreamSettings SettingsFor(FTPClientOwner* engine, bool passive, const char* user, const char* password,
                           const char* proxyHost, const char* proxyPort, const char* proxyUser,
                           const char* proxyPassword) {
    StreamSettings settings;
    MyCFStreamSetUsernamePassword(settings, user, password);
    MyCFStreamSetFTPProxy(settings, passive, proxyHost, proxyPort, proxyUser, proxyPassword);
    settings.tls = engine->GetIfSSL();
    settings.caFile = GetConfigurationfromInitFile("FTPSCAFile", "", nullptr);
    settings.connectTimeoutMs =
        static_cast<long>(ReadPositiveSetting("FTPConnectTimeout", kDefaultConnectTimeoutSeconds, 86400) * 1000);
    settings.stallTimeoutMs =
        static_cast<long>(ReadPositiveSetting("FTPStallTimeout", kDefaultStallTimeoutSeconds, 86400) * 1000);
    return settings;
}

// Registration and opening, shared by both directions; false after the failure is recorded.
bool OpenStream(MyStreamInfo& info, const StreamSettings& settings, const OpenTexts& texts) {
    const char* failure = nullptr;
    if (!info.stream->SetClient(&info))
        failure = texts.setClientFailed;
    else if (!info.stream->SetProperties(settings) || !info.stream->Open())
        failure = texts.openFailed;
    if (!failure) return true;
    info.engine->SetResponseText(failure);
    SetErrorUnlessCancelled(info.engine, kCustomText, failure);
    return false;
}

} // namespace

bool FTPClient::FTPDownloadInner(const char* url, FTPClientOwner* engine, bool passive, const char* user,
                                 const char* password, const char* proxyHost, const char* proxyPort,
                                 const char* proxyUser, const char* proxyPassword) {
    if (!AcceptableRequest(url, user, password, proxyHost, proxyUser, proxyPassword)) {
        SetErrorUnlessCancelled(engine, kInvalidValue, nullptr);
        mbFinished = true;
        return false;
    }
    std::unique_ptr<Stream> stream = m_streams.CreateReadStream(url);
    if (!stream) {
        mbFinished = true;
        return false;
    }
    auto info = std::make_unique<MyStreamInfo>();
    info->stream = std::move(stream);
    info->engine = engine;
    info->client = this;
    StreamSettings settings =
        SettingsFor(engine, passive, user, password, proxyHost, proxyPort, proxyUser, proxyPassword);
    if (!OpenStream(*info, settings, kReadTexts)) {
        mbFinished = true;
        return false;
    }
    m_info = std::move(info);
    return true;
}

bool FTPClient::FTPUploadInner(const char* url, FTPClientOwner* engine, unsigned char* data, int64_t size,
                               bool passive, const char* user, const char* password, const char* proxyHost,
                               const char* proxyPort, const char* proxyUser, const char* proxyPassword) {
    auto info = std::make_unique<MyStreamInfo>();
    info->data = data;  // freed with the record, whatever happens next
    info->upload = true;
    info->totalSize = std::max<int64_t>(size, 0);
    info->sizeKnown = true;
    info->engine = engine;
    info->client = this;
    if (!AcceptableRequest(url, user, password, proxyHost, proxyUser, proxyPassword) || (!data && size > 0)) {
        SetErrorUnlessCancelled(engine, kInvalidValue, nullptr);
        mbFinished = true;
        return false;
    }
    info->stream = m_streams.CreateWriteStream(url);
    if (!info->stream) {
        mbFinished = true;
        return false;
    }
    StreamSettings settings =
        SettingsFor(engine, passive, user, password, proxyHost, proxyPort, proxyUser, proxyPassword);
    if (!OpenStream(*info, settings, kWriteTexts)) {
        mbFinished = true;
        return false;
    }
    m_info = std::move(info);
    return true;
}
