// The FTP client's stream logic over scripted streams: the edges a real server does not show
// on demand (partial writes, sizes that lie, refused set-up steps, unexpected events).
#include "FtpTestSupport.h"

#include "platform/ftp/ScriptedFtpStream.h"

#include <algorithm>

using namespace ftptest;
using kv::ftp::ScriptedStreams;
using kv::ftp::StreamScript;

namespace {

constexpr const char* kUrl = "ftp://127.0.0.1/file.bin";

// Cuts bytes into the pieces a scripted stream offers one after another. The last piece is
// shortened to what is left: 100000 bytes at size 40000 give 40000, 40000 and 20000. No bytes give
// no pieces, and size must be above zero or the loop would not advance.
std::vector<std::vector<unsigned char>> Chunks(const std::vector<unsigned char>& bytes, size_t size) {
    std::vector<std::vector<unsigned char>> chunks;
    for (size_t at = 0; at < bytes.size(); at += size)
        chunks.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + size));
    return chunks;
}

// Each test fills a StreamScript, wraps it in ScriptedStreams and runs one transfer through a
// helper. What the client told its caller is then read from engine, and what it did to the stream
// from Journal(). Both helpers report into the same engine, so a test that loops over cases
// replaces it before each one, or counts and progress would add up.
class ScriptedFTP : public ConfigFixture {
protected:
    // Runs in passive mode without a proxy. The client lives for this one call, so the only state
    // carried between two downloads is in engine and streams.
    bool Download(ScriptedStreams& streams, const char* url = kUrl, const char* user = nullptr,
                  const char* password = nullptr) {
        FTPClient client(streams);
        return client.FTPDownload(url, &engine, true, user, password, nullptr, nullptr, nullptr, nullptr);
    }
    bool Upload(ScriptedStreams& streams, const std::vector<unsigned char>& bytes) {
        FTPClient client(streams);
        return client.FTPUpload(kUrl, &engine, Block(bytes), static_cast<int64_t>(bytes.size()), true, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    RecordingEngine engine;
};

} // namespace

TEST_F(ScriptedFTP, ADownloadHandsOverTheAnnouncedBytesReadInChunksOfAtMost32768) {
    auto bytes = RandomBytes(100000, 1);
    StreamScript script;
    script.announced = 100000;
    script.chunks = Chunks(bytes, 40000);  // each offer is larger than one chunk
    ScriptedStreams streams(script);
    ASSERT_TRUE(Download(streams));
    EXPECT_EQ(engine.errorCode, 0);
    EXPECT_EQ(engine.openImageCalls, 1);
    EXPECT_EQ(engine.reportedPages, 1);
    EXPECT_EQ(engine.handedOver, bytes);
    // -1 at the start, then one call per read: 32768 + 7232 for each 40000, then 20000.
    std::vector<short> expected = {-1, 32, 40, 72, 80, 100};
    EXPECT_EQ(engine.progress, expected);
}

TEST_F(ScriptedFTP, ADownloadOfTypeLocalFileGoesToTheEnginesFile) {
    auto bytes = RandomBytes(5000, 2);
    StreamScript script;
    script.announced = 5000;
    script.chunks = {bytes};
    ScriptedStreams streams(script);
    // With this transfer type the bytes are saved to localFile and the image call is not made.
    engine.transferType = 0x7fff;
    engine.localFile = kvtest::TempPath("local.bin");
    ASSERT_TRUE(Download(streams));
    EXPECT_EQ(engine.saveCalls, 1);
    EXPECT_EQ(engine.openImageCalls, 0);
    EXPECT_EQ(kvtest::ReadBytes(engine.localFile), bytes);
}

TEST_F(ScriptedFTP, AnImageTheBufferRefusesIsAFailedDownload) {
    StreamScript script;
    script.announced = 3;
    script.chunks = {{1, 2, 3}};
    ScriptedStreams streams(script);
    // All three bytes arrive and the image call is made, so the false result comes from the
    // engine's refusal alone.
    engine.acceptImage = false;
    EXPECT_FALSE(Download(streams));
    EXPECT_EQ(engine.openImageCalls, 1);
}

// Whatever the server sent, a count that is not the announced size stores nothing.
TEST_F(ScriptedFTP, BytesThatDoNotMatchTheAnnouncedSizeStoreNothing) {
    // Each row sends its bytes as one piece below 32768, so a single read takes them all. 1000 of
    // 1200 bytes is 83.3 percent and is reported as 83 before the shortfall is known. 1200 bytes
    // against 1000 pass the announced size at once, so no percentage is reported, and neither is
    // one without a size to divide by.
    struct Case {
        const char* name;
        int64_t announced;
        size_t sent;
        int type;
        std::vector<short> progress;
    } cases[] = {
        {"more than announced", 1000, 1200, 1, {-1}},
        {"fewer than announced", 1200, 1000, 1, {-1, 83}},
        {"no size announced", -1, 1000, 1, {-1}},
        {"no size announced, into a file", -1, 1000, 0x7fff, {-1}},
        {"fewer, into a file", 1200, 1000, 0x7fff, {-1, 83}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The new engine also drops the type and the file of the previous case, so both are set
        // after it.
        engine = RecordingEngine();
        engine.transferType = c.type;
        engine.localFile = kvtest::TempPath("never.bin");
        StreamScript script;
        script.announced = c.announced;
        script.chunks = {RandomBytes(c.sent, 3)};
        ScriptedStreams streams(script);
        EXPECT_FALSE(Download(streams));
        EXPECT_EQ(engine.errorCode, -2003);
        EXPECT_EQ(engine.HandOvers(), 0);
        // A failed transfer leaves no partial file behind either.
        EXPECT_FALSE(std::filesystem::exists(engine.localFile));
        EXPECT_EQ(engine.progress, c.progress);
        EXPECT_FALSE(engine.responseText.empty());
        EXPECT_TRUE(streams.Journal().closed);
    }
}

TEST_F(ScriptedFTP, AnAnnouncedSizeAboveTheMaximumIsRefusedBeforeAnythingIsAllocated) {
    // 2^50 bytes could not be allocated: a client that tried would fail with -1002 instead.
    StreamScript script;
    // The cast comes before the shift, because shifting a plain int by 50 bits is undefined.
    script.announced = int64_t(1) << 50;
    script.chunks = {{1, 2, 3}};
    ScriptedStreams streams(script);
    EXPECT_FALSE(Download(streams));
    EXPECT_EQ(engine.errorCode, -2003);
    // The refusal names the setting that would have to be raised.
    EXPECT_NE(engine.responseText.find("FTPMaxDownloadBytes"), std::string::npos) << engine.responseText;
    EXPECT_EQ(engine.HandOvers(), 0);
    EXPECT_EQ(engine.progress, std::vector<short>{-1});

    // The limit itself is still allowed: 1001 bytes are refused and 1000 pass.
    Set("FTPMaxDownloadBytes", "1000");
    for (int64_t size : {1001, 1000}) {
        engine = RecordingEngine();
        StreamScript limited;
        limited.announced = size;
        limited.chunks = {RandomBytes(static_cast<size_t>(size), 4)};
        ScriptedStreams s(limited);
        EXPECT_EQ(Download(s), size == 1000) << size;
    }
}

TEST_F(ScriptedFTP, ACancelAfterAProgressCallEndsWithMinus1032WhichNoLaterErrorReplaces) {
    StreamScript script;
    script.announced = 100000;
    script.chunks = Chunks(RandomBytes(100000, 5), 10000);
    script.failAtEnd = true;  // the stream would report an error after the cancel
    script.endError = {kv::ftp::kDomainCustom, 23, kv::ftp::StreamExpiry::None, ""};
    ScriptedStreams streams(script);
    // Each 10000-byte piece is one read worth 10 percent, so the reports run -1, 10, 20 and the
    // third one cancels. The -1 at the start does not meet the condition.
    engine.cancelWhen = [](short percent) { return percent >= 20; };
    EXPECT_FALSE(Download(streams));
    EXPECT_EQ(engine.errorCode, -1032);
    EXPECT_EQ(engine.HandOvers(), 0);
    EXPECT_EQ(engine.progress, (std::vector<short>{-1, 10, 20}));
    auto journal = streams.Journal();
    EXPECT_TRUE(journal.closed);
    // The scripted error is not delivered after the cancel, so nothing can overwrite -1032.
    EXPECT_EQ(std::count(journal.events.begin(), journal.events.end(), kv::ftp::kEventErrorOccurred), 0);
}

TEST_F(ScriptedFTP, StreamErrorsGiveMinus2003WithTheSentenceOfTheirDomain) {
    // The domain selects the sentence and the code is put into it. The stream's own text,
    // "detail", does not appear in the response.
    struct Case {
        int domain;
        long code;
        const char* text;
    } cases[] = {
        {kv::ftp::kDomainPOSIX, 111,
         "The error code is an error code defined in errno.h. Please refer to errno.h (error code 111)."},
        {kv::ftp::kDomainCustom, 67, "The error code is a custom error code. The error code is 67."},
    };
    for (const Case& c : cases) {
        // Both directions must describe the same error in the same words.
        for (bool upload : {false, true}) {
            engine = RecordingEngine();
            StreamScript script;
            script.announced = 10;
            script.failAtEnd = true;
            script.endError = {c.domain, c.code, kv::ftp::StreamExpiry::None, "detail"};
            ScriptedStreams streams(script);
            EXPECT_FALSE(upload ? Upload(streams, RandomBytes(10, 6)) : Download(streams));
            EXPECT_EQ(engine.errorCode, -2003);
            EXPECT_EQ(engine.responseText, c.text);
        }
    }
}

TEST_F(ScriptedFTP, AStreamThatCannotStartIsMinus2126WithTheFailureText) {
    // Each spoil function sets one refusal in a fresh script; lambdas without captures convert to
    // this plain function pointer. Refused properties are reported with the same text as a refused
    // open.
    struct Case {
        void (*spoil)(StreamScript&);
        bool upload;
        const char* text;
    } cases[] = {
        {[](StreamScript& s) { s.refuseClient = true; }, false, "CFReadStreamSetClient failed.\n"},
        {[](StreamScript& s) { s.refuseClient = true; }, true, "CFWriteStreamSetClient failed.\n"},
        {[](StreamScript& s) { s.refuseOpen = true; }, false, "CFReadStreamOpen failed.\n"},
        {[](StreamScript& s) { s.refuseOpen = true; }, true, "CFWriteStreamOpen failed.\n"},
        {[](StreamScript& s) { s.refuseProperties = true; }, false, "CFReadStreamOpen failed.\n"},
    };
    for (const Case& c : cases) {
        // An error already present is kept. Starting from 0 the failure sets -2126 and the custom
        // text; starting from -1032 both stay as they were, and only the response text is written.
        for (long before : {0L, -1032L}) {
            SCOPED_TRACE(std::string(c.text) + " after " + std::to_string(before));
            engine = RecordingEngine();
            engine.errorCode = before;
            StreamScript script;
            c.spoil(script);
            ScriptedStreams streams(script);
            EXPECT_FALSE(c.upload ? Upload(streams, RandomBytes(10, 7)) : Download(streams));
            EXPECT_EQ(engine.responseText, c.text);
            EXPECT_EQ(engine.errorCode, before == 0 ? -2126 : -1032);
            EXPECT_EQ(engine.customText, before == 0 ? c.text : "");
            // The failure comes before the stream has delivered its first event.
            EXPECT_TRUE(streams.Journal().events.empty());
        }
    }
}

TEST_F(ScriptedFTP, NoStreamForTheUrlFailsAndLeavesTheErrorAsItWas) {
    StreamScript script;
    // No stream can be made at all here. Unlike a refused client or open, this sets no error code,
    // so a caller has to look at the returned false.
    script.failCreate = true;
    ScriptedStreams streams(script);
    EXPECT_FALSE(Download(streams));
    EXPECT_FALSE(Upload(streams, RandomBytes(10, 8)));
    EXPECT_EQ(engine.errorCode, 0);
}

TEST_F(ScriptedFTP, RequestsThatCouldChangeTheCommandsSentAreRefusedWithMinus1034) {
    // The prefix has 16 characters, and 16 + 1008 = 1024, one more than allowed.
    std::string longUrl = std::string("ftp://127.0.0.1/") + std::string(1008, 'a');  // 1,024 characters
    // FTP commands are lines, so a line break inside a URL, user or password would end one command
    // and start another, here a DELE. A bare \n counts as well as \r\n. The bytes 0xff and 0xfe
    // cannot occur in UTF-8.
    struct Case {
        const char* name;
        std::string url;
        const char* user;
        const char* password;
    } cases[] = {
        {"URL over 1,023 characters", longUrl, nullptr, nullptr},
        {"URL not UTF-8", "ftp://127.0.0.1/\xff\xfe.bin", nullptr, nullptr},
        {"line break in the URL", "ftp://127.0.0.1/a\r\nDELE b", nullptr, nullptr},
        {"line break in the user", kUrl, "anna\r\nDELE b", "pw"},
        {"line break in the password", kUrl, "anna", "pw\nDELE b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine = RecordingEngine();
        StreamScript script;
        ScriptedStreams streams(script);
        EXPECT_FALSE(Download(streams, c.url.c_str(), c.user, c.password));
        EXPECT_EQ(engine.errorCode, -1034);
        EXPECT_TRUE(streams.Journal().url.empty());  // no stream was made
    }
    engine = RecordingEngine();
    StreamScript script;
    script.announced = 1;
    script.chunks = {{7}};
    ScriptedStreams streams(script);
    // Dropping a single character moves the URL from refused to accepted, which pins the limit
    // exactly.
    std::string longest = longUrl.substr(0, 1023);
    EXPECT_TRUE(Download(streams, longest.c_str()));  // 1,023 characters pass
}

TEST_F(ScriptedFTP, AnUnexpectedEventIsRecordedAndTheTransferGoesOn) {
    StreamScript script;
    script.announced = 4;
    script.chunks = {{1, 2, 3, 4}};
    // This event is delivered on top of those the transfer needs.
    script.extraEvents = {3};
    ScriptedStreams streams(script);
    EXPECT_TRUE(Download(streams));
    EXPECT_EQ(engine.responseText, "Received unexpected CFStream event (3).");
    EXPECT_EQ(engine.customText, "Received unexpected CFStream event (3).");
    // The code is set although the download returned true, so a nonzero error code alone does not
    // mean that the transfer failed.
    EXPECT_EQ(engine.errorCode, -2126);
    EXPECT_EQ(engine.openImageCalls, 1);
}

// The unwritten tail of a chunk is sent first on the next event, and a write that took
// nothing of a pending tail reports no progress.
TEST_F(ScriptedFTP, AnUploadKeepsTheUnwrittenTailOfAPartialWrite) {
    auto bytes = RandomBytes(70000, 9);
    StreamScript script;
    // Each entry caps one write call, and writes after the sixth are not capped. The client cuts
    // 70000 bytes into 32768, 32768 and 4464. The cap of 40000 is larger than the waiting tail of
    // 31768, so that tail goes out whole.
    script.writeLimits = {1000, 0, 0, 40000, 0, 5};
    ScriptedStreams streams(script);
    ASSERT_TRUE(Upload(streams, bytes));
    auto journal = streams.Journal();
    EXPECT_EQ(journal.written, bytes);
    EXPECT_TRUE(journal.endOfData);
    // chunk 1: 1000, tail 0, tail 0, the tail's 31768; chunk 2 takes nothing; then 5 of it,
    // its tail, and the last 4464
    std::vector<long> writes = {1000, 0, 0, 31768, 0, 5, 32763, 4464};
    EXPECT_EQ(journal.writes, writes);
    // After the -2 at the start, 1000 of 70000 bytes gives 1, and the two empty writes of the tail
    // add nothing. The finished first chunk gives 46. The second chunk's empty first write still
    // reports 46, and 5 more bytes do not change it. 65536 bytes give 93, and the last 4464 give
    // 100.
    std::vector<short> progress = {-2, 1, 46, 46, 46, 93, 100};
    EXPECT_EQ(engine.progress, progress);
    EXPECT_EQ(engine.errorCode, 0);
}

TEST_F(ScriptedFTP, AnUploadTheServerDoesNotConfirmHasFailed) {
    StreamScript script;
    // The error comes after the last byte. The journal shows that all data was sent and its end
    // was signalled, yet the upload counts only once the stream ends without an error.
    script.failAtEnd = true;
    script.endError = {kv::ftp::kDomainCustom, 25, kv::ftp::StreamExpiry::None, "Upload failed (at start/before it took off)"};
    ScriptedStreams streams(script);
    EXPECT_FALSE(Upload(streams, RandomBytes(1000, 10)));
    EXPECT_TRUE(streams.Journal().endOfData);
    EXPECT_EQ(engine.errorCode, -2003);
}

TEST_F(ScriptedFTP, ACancelDuringAnUploadStopsIt) {
    StreamScript script;
    ScriptedStreams streams(script);
    // The -2 at the start does not meet this condition, but the first percentage does: 32768 of
    // 100000 bytes is 32. So exactly one chunk is written, and the end of the data is not
    // signalled.
    engine.cancelWhen = [](short percent) { return percent >= 0; };
    EXPECT_FALSE(Upload(streams, RandomBytes(100000, 11)));
    EXPECT_EQ(engine.errorCode, -1032);
    auto journal = streams.Journal();
    EXPECT_EQ(journal.written.size(), 32768u);
    EXPECT_FALSE(journal.endOfData);
}

TEST_F(ScriptedFTP, TheStreamGetsTheAccountModeProxyAndLimits) {
    // The settings are in seconds and the stream takes milliseconds, so 7 becomes 7000 and 9
    // becomes 9000.
    Set("FTPConnectTimeout", "7");
    Set("FTPStallTimeout", "9");
    Set("FTPSCAFile", "/etc/kovrane/ca.pem");
    StreamScript script;
    ScriptedStreams streams(script);
    engine.ssl = true;
    FTPClient client(streams);
    // The result is ignored, because only the settings handed to the stream matter here. The false
    // asks for active mode, and the port is passed as text but must reach the stream as a number.
    client.FTPDownload(kUrl, &engine, false, "anna", "secret", "proxy.local", "8080", nullptr, nullptr);
    auto settings = streams.Journal().settings;
    EXPECT_EQ(settings.user.value_or("-"), "anna");
    EXPECT_EQ(settings.password.value_or("-"), "secret");
    EXPECT_FALSE(settings.passive);
    EXPECT_EQ(settings.proxyHost.value_or("-"), "proxy.local");
    EXPECT_EQ(settings.proxyPort, 8080);
    EXPECT_TRUE(settings.tls);
    EXPECT_EQ(settings.caFile, "/etc/kovrane/ca.pem");
    EXPECT_EQ(settings.connectTimeoutMs, 7000);
    EXPECT_EQ(settings.stallTimeoutMs, 9000);

    // No user: no account at all, the password neither; bad limits keep the defaults.
    Set("FTPStallTimeout", "soon");
    FTPClient second(streams);
    second.FTPDownload(kUrl, &engine, true, "", "secret", nullptr, nullptr, nullptr, nullptr);
    // The first value was a copy, so the journal has to be read again to see the second transfer.
    settings = streams.Journal().settings;
    EXPECT_FALSE(settings.user.has_value());
    EXPECT_FALSE(settings.password.has_value());
    EXPECT_TRUE(settings.passive);
    EXPECT_FALSE(settings.proxyHost.has_value());
    EXPECT_EQ(settings.stallTimeoutMs, 300000);
}

TEST_F(ScriptedFTP, AnExpiredLimitIsLoggedAndFails) {
    struct Case {
        kv::ftp::StreamExpiry expired;
        const char* key;
    } cases[] = {{kv::ftp::StreamExpiry::Connect, "FTPConnectTimeout"}, {kv::ftp::StreamExpiry::Stall, "FTPStallTimeout"}};
    for (const Case& c : cases) {
        engine = RecordingEngine();
        StreamScript script;
        script.announced = 10;
        script.failAtEnd = true;
        // Both cases carry the same code, 28. Only the expiry value tells them apart, and it
        // decides which setting the log names.
        script.endError = {kv::ftp::kDomainCustom, 28, c.expired, "Timeout was reached"};
        ScriptedStreams streams(script);
        EXPECT_FALSE(Download(streams));
        EXPECT_EQ(engine.errorCode, -2003);
        EXPECT_NE(LogText().find(c.key), std::string::npos) << LogText();
    }
}
