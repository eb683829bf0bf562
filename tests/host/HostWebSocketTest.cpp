// WebSocket: framing of commands, attachments and replies; what the module is handed with each
// command; the Host check; limits; many connections at once; the send-back callback's rules.
#include "tests/host/HostTestSupport.h"

#include <cstdio>
#include <set>

namespace kvtest::host {
namespace {

class HostWebSocket : public HostFixture {
protected:
    // The limit of 1000000 bytes is what the sizes in the limit test are chosen around; whatever
    // else the tests send has to stay below it. If the start fails, the assertion keeps the test
    // body from running.
    void SetUp() override {
        HostFixture::SetUp();
        ASSERT_TRUE(StartService("[KS]\nMaxRequestSize=1000000\n")) << service_.Log();
    }
};

TEST_F(HostWebSocket, TextCommandsAttachmentsAndBinaryRepliesKeepTheirFraming) {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(service_.Port(), {}, "http://page.example"));

    ASSERT_TRUE(ws.SendText(Command("Echo", "\"plain\"")));
    auto text = ws.Read();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->binary);
    EXPECT_EQ(text->bytes, Command("Echo", "\"plain\""));

    // An attachment that itself holds NUL bytes and the separator arrives whole.
    std::string attachment("\x89PNG\r\n\x1a\n", 8);
    // The length is given because a string made from a bare literal would end at the first NUL.
    // With the 8 bytes before, the attachment has 17.
    attachment += std::string("\0\0\r\n\r\nend", 9);
    ASSERT_TRUE(ws.SendBinary(Command("Echo", "\"bytes\""), attachment));
    auto binary = ws.Read();
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->binary);
    // The answer has the form of the request: command text, a blank-line separator of 4 bytes,
    // then the attachment. The separator inside the attachment must not cut it short.
    EXPECT_EQ(binary->bytes, Command("Echo", "\"bytes\"") + "\r\n\r\n" + attachment);

    // 70000 bytes are more than the 65535 that the 16-bit length of a WebSocket frame can state,
    // so a single frame needs the 64-bit form.
    ASSERT_TRUE(ws.SendText(Command("Binary", "70000")));
    auto large = ws.Read();
    ASSERT_TRUE(large);
    ASSERT_TRUE(large->binary);
    // The first separator is the right one, as the text ahead of it holds no line breaks; the
    // bytes after it may hold anything.
    size_t const separator = large->bytes.find("\r\n\r\n");
    ASSERT_NE(separator, std::string::npos);
    EXPECT_EQ(large->bytes.substr(0, separator), "{\"method\":\"Binary\"}");
    std::string const tail = large->bytes.substr(separator + 4);
    ASSERT_EQ(tail.size(), 70000u);
    // A sample of 71 bytes across the whole length. The step is no multiple of 251, so the
    // expected values vary: byte 997 must be 244. The cast is needed because a plain char may be
    // negative above 127.
    for (size_t i = 0; i < tail.size(); i += 997) ASSERT_EQ(static_cast<unsigned char>(tail[i]), i % 251) << i;

    // Events are text messages, ahead of the reply that follows them.
    ASSERT_TRUE(ws.SendText(Command("Event", "\"OnPostTransfer\"")));
    auto event = ws.Read();
    auto reply = ws.Read();
    ASSERT_TRUE(event && reply);
    EXPECT_FALSE(event->binary);
    EXPECT_EQ(event->bytes, "{\"event\":\"OnPostTransfer\"}");
    EXPECT_EQ(reply->bytes, "{\"method\":\"Event\"}");

    // One connection id per WebSocket, a socket id that is not 0, browser type 1, the origin,
    // and the attachment's length; never the I/O thread's main thread.
    auto calls = Journal("Distribute");
    // Two echoes, one binary and one event command: the event is something the module sends, not a
    // further call.
    ASSERT_EQ(calls.size(), 4u);
    for (auto& call : calls) {
        EXPECT_EQ(call[kConnection], calls[0][kConnection]);
        EXPECT_NE(call[kConnection], "0");
        EXPECT_EQ(call[kIsWebSocket], "1");
        EXPECT_EQ(call[kBrowser], "1");
        EXPECT_NE(call[kSocket], "0");
        EXPECT_EQ(call[kOrigin], "http://page.example");
        EXPECT_EQ(call[kThread], "other");
    }
    // The first command was text without an attachment, the second carried the 17 bytes.
    EXPECT_EQ(calls[0][kDataLength], "0");
    EXPECT_EQ(calls[1][kDataLength], std::to_string(attachment.size()));
}

TEST_F(HostWebSocket, AConnectionWithoutOriginHandsTheModuleAnEmptyOne) {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(service_.Port()));
    ASSERT_TRUE(ws.SendText(Command("Echo", "\"no origin\"")));
    ASSERT_TRUE(ws.Read());
    // The empty origin still takes up its field between two tabs, so the fields after it keep
    // their places and the line has the length that Distributed asks for.
    auto calls = Distributed("no origin");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][kOrigin], "");
}

TEST_F(HostWebSocket, RefusesTheUpgradeForHostsOtherThanLoopbackNames) {
    std::string const port = std::to_string(service_.Port());
    struct Case {
        std::string host;
        bool passes;
    } const cases[] = {
        {"evil.example", false},          {"localhost.evil.example", false}, {"127.0.0.1.nip.io", false},
        {"evil.example:" + port, false},  {"127.0.0.1:" + port + "x", false}, {"127.0.0.2", false},
        {"[::1].evil.example", false},    {"127.0.0.1:" + port, true},       {"localhost", true},
        {"LOCALHOST:" + port, true},      {"[::1]", true},                   {"[::1]:" + port, true},
        {"127.0.0.1", true},
    };
    for (auto& c : cases) {
        WebSocketClient ws;
        bool const upgraded = ws.Connect(service_.Port(), c.host);
        EXPECT_EQ(upgraded, c.passes) << c.host;
        // Tells a refusal from a connection that failed for another reason, which would also make
        // Connect answer false.
        EXPECT_EQ(ws.UpgradeRefused(), !c.passes) << c.host;
        // The refusal itself, seen by plain HTTP: 403, never 101.
        auto upgrade = HttpRequest(service_.Port(), "GET", "/",
                                   {{"Host", c.host}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                    {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
                                   {}, 5s);
        // Only refusals are checked on the raw request; for an accepted host the upgrade was
        // already proved by the client above.
        if (!c.passes) {
            ASSERT_TRUE(upgrade) << c.host;
            EXPECT_EQ(upgrade->status, 403) << c.host;
        }
        // The same rule must hold for ordinary requests, not only for upgrades.
        auto http = HttpRequest(service_.Port(), "GET", "/brv_13201023/x", {{"Host", c.host}});
        ASSERT_TRUE(http) << c.host;
        EXPECT_EQ(http->status, c.passes ? 200 : 403) << c.host;
    }
    // A request without a Host header names nothing and is refused.
    auto none = HttpRequest(service_.Port(), "GET", "/brv_13201023/x", {{"Host", ""}});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 403);
    // Six of the hosts pass. Their upgraded connections sent no command, and the refused requests
    // must not have reached the module.
    EXPECT_EQ(Journal("Distribute").size(), 6u);  // the passing HTTP requests only
}

TEST_F(HostWebSocket, ClosesAConnectionWhoseCommandHoldsANulOrPassesTheLimit) {
    WebSocketClient nul;
    ASSERT_TRUE(nul.Connect(service_.Port()));
    // The explicit length carries the NUL inside the command text; without it the string would end
    // there and the test would send something else.
    ASSERT_TRUE(nul.SendBinary(std::string("{\"id\":\"c1\",\0\"method\":\"Echo\"}", 29), "data"));
    EXPECT_FALSE(nul.Read(5s));
    // An empty read alone could also be a timeout; this shows that the connection was ended.
    EXPECT_TRUE(nul.Closed());

    WebSocketClient large;
    ASSERT_TRUE(large.Connect(service_.Port()));
    // The attachment alone is one byte over the limit. The result of sending is not checked, since
    // the connection may be closed while bytes are still going out.
    large.SendBinary(Command("Echo", "\"too large\""), std::string(1000001, 'x'));
    EXPECT_FALSE(large.Read(5s));
    EXPECT_TRUE(large.Closed());
    // Read before the fitting command is sent, so that neither of the two refused ones can hide
    // behind it.
    EXPECT_TRUE(Journal("Distribute").empty());

    // Within the limit the same goes through.
    WebSocketClient fits;
    ASSERT_TRUE(fits.Connect(service_.Port()));
    ASSERT_TRUE(fits.SendBinary(Command("Echo", "\"fits\""), std::string(900000, 'x')));
    auto reply = fits.Read();
    ASSERT_TRUE(reply);
    // The echo brings everything back: the command text, the 4 bytes of the separator and the
    // 900000 of the attachment.
    EXPECT_EQ(reply->bytes.size(), Command("Echo", "\"fits\"").size() + 4 + 900000);
}

TEST_F(HostWebSocket, EightInterleavedConnectionsEachGetTheirOwnRepliesAndASlowOneDelaysNone) {
    constexpr int kConnections = 8;
    constexpr int kRounds = 15;
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<WebSocketClient>());
        ASSERT_TRUE(clients.back()->Connect(service_.Port()));
    }
    // A command that blocks its caller (a run-at-once command, a worker start) on the first,
    // until the test lets it go.
    ASSERT_TRUE(clients[0]->SendText(Command("Hold", "\"slow\"", "slow")));
    // Queued behind the held command on the same connection, to be answered only after it.
    ASSERT_TRUE(clients[0]->SendText(Command("Echo", "\"behind the slow one\"", "slow")));
    // All 105 commands, 15 on each of seven connections, are sent before a reply is read, so the
    // service has them in hand at the same time.
    for (int round = 0; round < kRounds; ++round)
        for (int i = 1; i < kConnections; ++i)
            ASSERT_TRUE(clients[i]->SendText(Command("Echo", "\"" + std::to_string(i) + "-" + std::to_string(round) + "\"")));
    for (int i = 1; i < kConnections; ++i)
        for (int round = 0; round < kRounds; ++round) {
            auto reply = clients[i]->Read();
            ASSERT_TRUE(reply) << i << " " << round;
            // The text names both connection and round, so a reply on the wrong connection or out
            // of turn shows as a mismatch.
            EXPECT_EQ(reply->bytes, Command("Echo", "\"" + std::to_string(i) + "-" + std::to_string(round) + "\""));
        }
    // Every other connection was served while the held command still ran.
    EXPECT_FALSE(clients[0]->Read(0ms));
    // The release has to come over another connection: on the first it would wait behind the very
    // command it is meant to end.
    ASSERT_TRUE(clients[1]->SendText(Command("Release", "\"slow\"")));
    auto released = clients[1]->Read();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->bytes, "{\"method\":\"Release\"}");
    auto slow = clients[0]->Read(20s);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->bytes, "{\"method\":\"Hold\",\"released\":true}");
    // A connection's commands keep their order.
    auto behind = clients[0]->Read();
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->bytes, Command("Echo", "\"behind the slow one\"", "slow"));

    std::set<std::string> ids;
    for (auto& call : Journal("Distribute")) ids.insert(call[kConnection]);
    // Eight different ids, the held connection's among them: none is shared or changed between
    // commands.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kConnections));
}

TEST_F(HostWebSocket, TheCallbackReachesLiveConnectionsByIdAndAnswersZeroForGoneOnes) {
    WebSocketClient first, second;
    ASSERT_TRUE(first.Connect(service_.Port()));
    ASSERT_TRUE(second.Connect(service_.Port()));
    // Each connection sends a command first, because its id can only be learned from the journal
    // line this leaves.
    ASSERT_TRUE(first.SendText(Command("Echo", "\"first\"")));
    ASSERT_TRUE(first.Read());
    ASSERT_TRUE(second.SendText(Command("Echo", "\"second\"")));
    ASSERT_TRUE(second.Read());
    // Taken now, while a single command contains "first"; the later "to first" would match the tag
    // too.
    std::string const firstId = Distributed("first")[0][kConnection];

    // From inside the second's command, an answer for the first connection.
    ASSERT_TRUE(second.SendText(Command("SendTo", firstId + ",\"to first\"")));
    auto crossed = first.Read();
    ASSERT_TRUE(crossed);
    EXPECT_EQ(crossed->bytes, "to first");
    // The second connection still gets its own reply, and the 1 in it says that the message was
    // delivered to the other.
    auto result = second.Read();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bytes, "{\"method\":\"SendTo\",\"result\":1}");

    first.Close();
    // The service learns of the closing in its own time. Without this wait the next command could
    // still find the connection alive and be answered with 1.
    ASSERT_TRUE(WaitFor([&] { return !Journal("Close").empty(); }));
    ASSERT_TRUE(second.SendText(Command("SendTo", firstId + ",\"to nobody\"")));
    result = second.Read();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bytes, "{\"method\":\"SendTo\",\"result\":0}");
    // An id that never was.
    ASSERT_TRUE(second.SendText(Command("SendTo", "987654,\"to nobody\"")));
    result = second.Read();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bytes, "{\"method\":\"SendTo\",\"result\":0}");
}

TEST_F(HostWebSocket, ALateAnswerFromAnotherThreadArrives) {
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(service_.Port()));
    ASSERT_TRUE(ws.SendText(Command("Late", "300")));
    // Sent second but answered first: unlike a held command, one that answers later from another
    // thread does not keep back those behind it.
    ASSERT_TRUE(ws.SendText(Command("Echo", "\"meanwhile\"")));
    auto first = ws.Read();
    auto second = ws.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, Command("Echo", "\"meanwhile\""));
    EXPECT_EQ(second->bytes, "{\"method\":\"Late\"}");
}

TEST_F(HostWebSocket, AnswersFromSeveralThreadsAtOnceKeepEachThreadsOrder) {
    // Four threads of the module answer at once, small and large messages mixed; each thread's
    // answers must arrive whole, in the order it sent them, and the reply after all of them.
    constexpr int kThreads = 4;
    constexpr int kCount = 60;
    WebSocketClient ws;
    ASSERT_TRUE(ws.Connect(service_.Port()));
    ASSERT_TRUE(ws.SendText(Command("Burst", std::to_string(kThreads) + "," + std::to_string(kCount))));
    // For each thread, the number its next answer must carry. Only the order within a thread is
    // fixed; the threads may mix in any way.
    std::vector<int> next(kThreads, 0);
    for (int received = 0; received < kThreads * kCount; ++received) {
        auto message = ws.Read(20s);
        ASSERT_TRUE(message) << "after " << received << " messages";
        // A small answer has no separator: find then gives npos and substr takes the whole text.
        std::string const text = message->bytes.substr(0, message->bytes.find("\r\n\r\n"));
        int thread = -1;
        int seq = -1;
        // Two numbers must be read. The closing reply has another first key and would give 0, so
        // it cannot slip in among the 240 answers unseen.
        ASSERT_EQ(std::sscanf(text.c_str(), "{\"burst\":%d,\"seq\":%d}", &thread, &seq), 2)
            << "not an answer of the burst (the reply before them all?): " << text.substr(0, 200);
        // Checked ahead of the next line, which uses the number as an index.
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << text;
        EXPECT_EQ(seq, next[thread]) << "thread " << thread << " out of order";
        // Follows the number received instead of counting up, so one lost answer is reported once
        // and not for each one after it.
        next[thread] = seq + 1;
        // Every tenth answer of a thread, from 9 to 59, is large: 24 in all, each with 1 MiB of
        // one letter. Thread 2 fills its own with 'c', so bytes of another thread's message mixed
        // in would show.
        bool const large = seq % 10 == 9;
        EXPECT_EQ(message->binary, large) << text;
        if (large) {
            EXPECT_EQ(message->bytes, text + "\r\n\r\n" + std::string(1 << 20, static_cast<char>('a' + thread)));
        }
    }
    auto reply = ws.Read(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, "{\"method\":\"Burst\"}");
}

}  // namespace
}  // namespace kvtest::host
