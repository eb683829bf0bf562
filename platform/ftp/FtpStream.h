// One FTP transfer seen as a stream that reports events, the way the engine's FTP client is
// written: the stream opens, announces the size of a download, offers received bytes or asks
// for bytes to send, and ends or fails. The client moves the bytes from inside the events.
// Two backings: libcurl (CurlFtpStream.h) and a scripted stream for tests (ScriptedFtpStream.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kv::ftp {

// The event numbers are those the client's callbacks are written against.
enum StreamEvent : int {
    kEventOpenCompleted = 1,
    kEventHasBytesAvailable = 2,
    kEventCanAcceptBytes = 4,
    kEventErrorOccurred = 8,
    kEventEndEncountered = 16,
};

// Where an error's number comes from.
enum StreamErrorDomain : int {
    kDomainNone = 0,
    kDomainPOSIX = 1,    // an errno value of the operating system
    kDomainCustom = -1,  // a libcurl result code (CURLcode)
};

// Which of the stream's own limits ended it, if any.
enum class StreamExpiry { None, Connect, Stall };

struct StreamError {
    int domain = kDomainNone;
    long code = 0;
    StreamExpiry expired = StreamExpiry::None;
    std::string detail;  // libcurl's own words, for the log; never holds the password
};

// Everything a transfer is set up with. Texts that are absent stay unset on the stream.
struct StreamSettings {
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool passive = true;                   // active mode lets the server connect back
    std::optional<std::string> proxyHost;  // an HTTP proxy, reached through CONNECT
    long proxyPort = 0;                    // 0: the proxy's default
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;
    bool tls = false;    // TLS required on the control and the data connection, peer verified
    std::string caFile;  // trusted certificates for tls; empty: the system's store
    long connectTimeoutMs = 30000;
    long stallTimeoutMs = 120000;  // no byte moved for this long ends the transfer
};

class Stream;

// Receives a stream's events on the thread that runs the stream.
class StreamClient {
public:
    virtual ~StreamClient() = default;
    virtual void OnStreamEvent(Stream& stream, int event) = 0;
};

class Stream {
public:
    virtual ~Stream() = default;
    // Registers the receiver of the events; false when the stream refuses it.
    virtual bool SetClient(StreamClient* client) = 0;
    // Applies the account, mode, proxy, TLS and limits; false when the stream refuses one.
    virtual bool SetProperties(const StreamSettings& settings) = 0;
    // Checks that the transfer can start; false when it cannot.
    virtual bool Open() = 0;
    // Runs the transfer on the calling thread, raising events until it ends, fails or is closed.
    virtual void Run() = 0;
    // The download's size as the server announced it, once open has completed; -1 when unknown.
    virtual int64_t AnnouncedSize() = 0;
    // During bytes-available: copies up to capacity received bytes; the count copied.
    virtual long Read(unsigned char* buffer, size_t capacity) = 0;
    // During can-accept-bytes: hands over up to length bytes; the count taken (0 to length).
    virtual long Write(const unsigned char* bytes, size_t length) = 0;
    // Upload: everything has been written; the stream ends once the server has confirmed it.
    virtual void EndOfData() = 0;
    // The reason of the last error event.
    virtual StreamError GetError() = 0;
    // Ends the transfer at once; no event follows.
    virtual void Close() = 0;
};

// Makes the streams of transfers; one factory serves many transfers, possibly at once.
class StreamFactory {
public:
    virtual ~StreamFactory() = default;
    // Null when no stream can be made for the URL.
    virtual std::unique_ptr<Stream> CreateReadStream(const std::string& url) = 0;
    virtual std::unique_ptr<Stream> CreateWriteStream(const std::string& url) = 0;
};

// The libcurl factory of this process.
StreamFactory& CurlStreams();

} // namespace kv::ftp
