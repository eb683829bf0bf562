// The libcurl backing of the FTP streams: one easy handle per transfer, run by
// curl_easy_perform on the transfer's own thread. libcurl's write and read callbacks become
// the bytes-available and can-accept-bytes events.
#include "platform/ftp/FtpStream.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace kv::ftp {

namespace {

// The client moves at most one chunk of this size per event.
constexpr long kChunkSize = 32768;
// Events in a row in which the client moved no byte before the stream gives up on it.
constexpr int kMaxIdleEvents = 64;

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlStream final : public Stream {
public:
    CurlStream(CURL* handle, std::string url, bool upload) : m_handle(handle), m_url(std::move(url)), m_upload(upload) {}
    ~CurlStream() override { curl_easy_cleanup(m_handle); }

    bool SetClient(StreamClient* client) override {
        m_client = client;
        bool ok = Set(CURLOPT_WRITEFUNCTION, &CurlStream::OnWrite) && Set(CURLOPT_WRITEDATA, this) &&
                  Set(CURLOPT_READFUNCTION, &CurlStream::OnRead) && Set(CURLOPT_READDATA, this) &&
                  Set(CURLOPT_XFERINFOFUNCTION, &CurlStream::OnProgress) && Set(CURLOPT_XFERINFODATA, this) &&
                  Set(CURLOPT_NOPROGRESS, 0L);
        return ok && client != nullptr;
    }

    bool SetProperties(const StreamSettings& s) override {
        // Verbose output would write the whole control conversation, PASS included.
        bool ok = Set(CURLOPT_VERBOSE, 0L) && Set(CURLOPT_NOSIGNAL, 1L) && Set(CURLOPT_ERRORBUFFER, m_errorText) &&
                  Set(CURLOPT_BUFFERSIZE, kChunkSize) && Set(CURLOPT_UPLOAD_BUFFERSIZE, kChunkSize);
        if (s.user) ok = ok && Set(CURLOPT_USERNAME, s.user->c_str());
        if (s.password) ok = ok && Set(CURLOPT_PASSWORD, s.password->c_str());
        // Passive mode is libcurl's default (EPSV, then PASV); "-" lets the server connect back
        // to the address of the control connection.
        if (!s.passive) ok = ok && Set(CURLOPT_FTPPORT, "-");
        if (s.proxyHost) {
            // libcurl has no FTP proxy of its own: the control and data connections go through
            // an HTTP proxy as CONNECT tunnels.
            ok = ok && Set(CURLOPT_PROXY, s.proxyHost->c_str()) && Set(CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP)) &&
                 Set(CURLOPT_HTTPPROXYTUNNEL, 1L);
            if (s.proxyPort > 0) ok = ok && Set(CURLOPT_PROXYPORT, s.proxyPort);
            if (s.proxyUser) ok = ok && Set(CURLOPT_PROXYUSERNAME, s.proxyUser->c_str());
            if (s.proxyPassword) ok = ok && Set(CURLOPT_PROXYPASSWORD, s.proxyPassword->c_str());
        } else {
            // No proxy from the environment either: only the engine's own setting names one.
            ok = ok && Set(CURLOPT_PROXY, "");
        }
        if (s.tls) {
            ok = ok && Set(CURLOPT_USE_SSL, long(CURLUSESSL_ALL)) && Set(CURLOPT_FTPSSLAUTH, long(CURLFTPAUTH_TLS)) &&
                 Set(CURLOPT_SSL_VERIFYPEER, 1L) &&
                 Set(CURLOPT_SSL_VERIFYHOST, 2L);
            if (!s.caFile.empty()) ok = ok && Set(CURLOPT_CAINFO, s.caFile.c_str());
        }
        ok = ok && Set(CURLOPT_CONNECTTIMEOUT_MS, s.connectTimeoutMs) && Set(CURLOPT_ACCEPTTIMEOUT_MS, s.connectTimeoutMs);
        m_stallTimeout = std::chrono::milliseconds(s.stallTimeoutMs > 0 ? s.stallTimeoutMs : 1);
        return ok;
    }

    bool Open() override {
        // Only ftp: URLs; libcurl would otherwise also read local files or speak other protocols.
        CURLU* parsed = curl_url();
        if (!parsed) return false;
        char* scheme = nullptr;
        bool ok = curl_url_set(parsed, CURLUPART_URL, m_url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
                  std::strcmp(scheme, "ftp") == 0;
        curl_free(scheme);
        curl_url_cleanup(parsed);
        return ok && Set(CURLOPT_URL, m_url.c_str()) && Set(CURLOPT_PROTOCOLS_STR, "ftp") &&
               Set(CURLOPT_UPLOAD, m_upload ? 1L : 0L);
    }

    void Run() override {
        if (m_upload) {
            Finish(Perform());
            return;
        }
        // The size first, with no data connection, so that the client can refuse or allocate
        // before the first byte; then the file itself with libcurl's own size limit off, so
        // that a server that sends more than it announced is seen doing so.
        Set(CURLOPT_NOBODY, 1L);
        m_probing = true;
        bool probed = Perform();
        m_probing = false;
        if (!probed) {
            Finish(false);
            return;
        }
        curl_off_t size = -1;
        if (curl_easy_getinfo(m_handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) != CURLE_OK) size = -1;
        m_announced = size;
        Raise(kEventOpenCompleted);
        if (m_closed) return;
        Set(CURLOPT_NOBODY, 0L);
        Set(CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
        Finish(Perform());
    }

    int64_t AnnouncedSize() override { return m_announced; }

    long Read(unsigned char* buffer, size_t capacity) override {
        size_t n = std::min(capacity, m_pendingLeft);
        if (n == 0) return 0;
        std::memcpy(buffer, m_pending, n);
        m_pending += n;
        m_pendingLeft -= n;
        return static_cast<long>(n);
    }

    long Write(const unsigned char* bytes, size_t length) override {
        if (!m_target) return 0;
        size_t n = std::min(length, m_targetCapacity - m_targetFilled);
        std::memcpy(m_target + m_targetFilled, bytes, n);
        m_targetFilled += n;
        return static_cast<long>(n);
    }

    void EndOfData() override { m_endOfData = true; }
    StreamError GetError() override { return m_error; }
    void Close() override { m_closed = true; }

private:
    template <class Value>
    bool Set(CURLoption option, Value value) {
        return curl_easy_setopt(m_handle, option, value) == CURLE_OK;
    }

    void Raise(int event) {
        if (!m_closed && m_client) m_client->OnStreamEvent(*this, event);
    }

    void Finish(bool ok) {
        if (m_closed) return;
        Raise(ok ? kEventEndEncountered : kEventErrorOccurred);
    }

    // One curl_easy_perform; on failure the reason is kept for GetError.
    bool Perform() {
        m_errorText[0] = '\0';
        m_moved = -1;
        m_lastMove = std::chrono::steady_clock::now();
        m_stalled = false;
        CURLcode rc = curl_easy_perform(m_handle);
        if (rc == CURLE_OK) return true;
        long osError = 0;
        if (curl_easy_getinfo(m_handle, CURLINFO_OS_ERRNO, &osError) != CURLE_OK) osError = 0;
        m_error = StreamError{};
        m_error.detail = m_errorText[0] ? m_errorText : curl_easy_strerror(rc);
        if (m_stalled) {
            m_error.domain = kDomainCustom;
            m_error.code = CURLE_OPERATION_TIMEDOUT;
            m_error.expired = StreamExpiry::Stall;
            return false;
        }
        if (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_FTP_ACCEPT_TIMEOUT) m_error.expired = StreamExpiry::Connect;
        // libcurl keeps the errno of a failed connect attempt even when a later address
        // worked, so it counts only for failures of the connection itself.
        bool connection = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                          rc == CURLE_FTP_ACCEPT_FAILED;
        bool posix = connection && osError != 0;
        m_error.domain = posix ? kDomainPOSIX : kDomainCustom;
        m_error.code = posix ? osError : static_cast<long>(rc);
        return false;
    }

    static size_t OnWrite(char* data, size_t size, size_t count, void* me) {
        auto* self = static_cast<CurlStream*>(me);
        size_t total = size * count;
        if (self->m_probing) return total;  // the size probe's header lines, not the file
        self->m_pending = reinterpret_cast<const unsigned char*>(data);
        self->m_pendingLeft = total;
        int idle = 0;
        while (self->m_pendingLeft > 0 && !self->m_closed && idle < kMaxIdleEvents) {
            size_t before = self->m_pendingLeft;
            self->Raise(kEventHasBytesAvailable);
            idle = self->m_pendingLeft == before ? idle + 1 : 0;
        }
        bool taken = self->m_pendingLeft == 0 && !self->m_closed;
        self->m_pending = nullptr;
        self->m_pendingLeft = 0;
        return taken ? total : 0;  // anything else stops the transfer
    }

    static size_t OnRead(char* target, size_t size, size_t count, void* me) {
        auto* self = static_cast<CurlStream*>(me);
        if (self->m_closed) return CURL_READFUNC_ABORT;
        if (!self->m_opened) {
            self->m_opened = true;
            self->Raise(kEventOpenCompleted);
        }
        self->m_target = reinterpret_cast<unsigned char*>(target);
        self->m_targetCapacity = size * count;
        self->m_targetFilled = 0;
        for (int idle = 0; idle < kMaxIdleEvents && self->m_targetFilled == 0 && !self->m_endOfData && !self->m_closed;
             ++idle)
            self->Raise(kEventCanAcceptBytes);
        size_t filled = self->m_targetFilled;
        self->m_target = nullptr;
        if (self->m_closed) return CURL_READFUNC_ABORT;
        if (filled == 0 && !self->m_endOfData) return CURL_READFUNC_ABORT;
        return filled;  // 0 after the end of the data: the upload is complete
    }

    // Called by libcurl at least once a second: the stall watch.
    static int OnProgress(void* me, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
        auto* self = static_cast<CurlStream*>(me);
        if (self->m_closed) return 1;
        auto now = std::chrono::steady_clock::now();
        curl_off_t moved = received + sent;
        if (moved != self->m_moved) {
            self->m_moved = moved;
            self->m_lastMove = now;
            return 0;
        }
        if (now - self->m_lastMove < self->m_stallTimeout) return 0;
        self->m_stalled = true;
        return 1;
    }

    CURL* m_handle;
    std::string m_url;
    bool m_upload;
    StreamClient* m_client = nullptr;
    char m_errorText[CURL_ERROR_SIZE] = {};
    StreamError m_error;
    int64_t m_announced = -1;
    bool m_opened = false;
    bool m_probing = false;
    bool m_closed = false;
    bool m_endOfData = false;
    const unsigned char* m_pending = nullptr;
    size_t m_pendingLeft = 0;
    unsigned char* m_target = nullptr;
    size_t m_targetCapacity = 0;
    size_t m_targetFilled = 0;
    std::chrono::milliseconds m_stallTimeout{120000};
    curl_off_t m_moved = -1;
    std::chrono::steady_clock::time_point m_lastMove;
    bool m_stalled = false;
};

class CurlFactory final : public StreamFactory {
public:
    std::unique_ptr<Stream> CreateReadStream(const std::string& url) override { return Make(url, false); }
    std::unique_ptr<Stream> CreateWriteStream(const std::string& url) override { return Make(url, true); }

private:
    static std::unique_ptr<Stream> Make(const std::string& url, bool upload) {
        InitOnce();
        CURL* handle = curl_easy_init();
        if (!handle) return nullptr;
        return std::make_unique<CurlStream>(handle, url, upload);
    }
};

} // namespace

StreamFactory& CurlStreams() {
    static CurlFactory factory;
    return factory;
}

} // namespace kv::ftp
