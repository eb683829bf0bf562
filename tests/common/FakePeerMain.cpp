// The fake peer as a process of its own, driven by a script on its command line:
//   kv_fake_peer listen|connect PATH STEP...
// Steps: "accept"; "send ID SEQ STATUS LEN" (a payload of LEN pattern bytes); "pieces N ID SEQ
// LEN" (the same in N writes 20 ms apart); "cut N" (the first N bytes of a header);
// "oversize LEN" (a header claiming LEN bytes, nothing after it); "closemid LEN SENT";
// "stall MS"; "read N" (prints "got ID SEQ STATUS LEN ok|bad" for each record);
// "serve ack|echo|silent" (until end of stream); "close".
// Prints "ready" once it listens or has connected and "done" at the end; exits 1 when a step
// failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/common/FakePeer.h"

namespace {

int Number(char** argv, int argc, int& at)
{
    if (at >= argc) {
        std::fprintf(stderr, "kv_fake_peer: missing number\n");
        std::exit(2);
    }
    return std::atoi(argv[at++]);
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace kvtest;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        std::fprintf(stderr, "usage: kv_fake_peer listen|connect PATH STEP...\n");
        return 2;
    }
    std::string mode = argv[1];
    std::unique_ptr<CFakePeer> peer =
        mode == "listen" ? CFakePeer::Listen(argv[2]) : CFakePeer::Connect(argv[2], 5000);
    if (!peer) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("ready\n");
    bool ok = true;
    int at = 3;
    while (ok && at < argc) {
        std::string step = argv[at++];
        if (step == "accept") {
            ok = peer->Accept(30000);
        } else if (step == "send") {
            int id = Number(argv, argc, at), seq = Number(argv, argc, at), status = Number(argv, argc, at);
            uint32_t length = static_cast<uint32_t>(Number(argv, argc, at));
            auto payload = PatternBytes(length);
            ok = peer->SendRecord(FakeTask(id, seq, status, length), payload.data());
        } else if (step == "pieces") {
            int pieces = Number(argv, argc, at), id = Number(argv, argc, at), seq = Number(argv, argc, at);
            uint32_t length = static_cast<uint32_t>(Number(argv, argc, at));
            auto payload = PatternBytes(length);
            ok = peer->SendInPieces(FakeTask(id, seq, 1, length), payload.data(), pieces, 20);
        } else if (step == "cut") {
            ok = peer->SendHeaderCut(FakeTask(304, 1, 1), static_cast<size_t>(Number(argv, argc, at)));
        } else if (step == "oversize") {
            uint32_t length = static_cast<uint32_t>(std::strtoul(argv[at++], nullptr, 10));
            ok = peer->SendHeaderCut(FakeTask(304, 1, 1, length), sizeof(STask));
        } else if (step == "closemid") {
            uint32_t length = static_cast<uint32_t>(Number(argv, argc, at));
            size_t sent = static_cast<size_t>(Number(argv, argc, at));
            ok = peer->SendAndCloseMidPayload(FakeTask(304, 1, 1, length), sent);
        } else if (step == "stall") {
            usleep(static_cast<useconds_t>(Number(argv, argc, at)) * 1000);
        } else if (step == "read") {
            int count = Number(argv, argc, at);
            for (int i = 0; ok && i < count; ++i) {
                SReceivedTask got;
                ok = peer->ReadRecord(&got, 30000);
                if (ok) {
                    bool intact = IsPattern(got.payload.data(), got.payload.size());
                    std::printf("got %d %d %d %u %s\n", got.task.m_nIdentifier, got.task.m_nSequenceId,
                                got.task.m_nStatus, got.task.m_nPayloadLength, intact ? "ok" : "bad");
                }
            }
        } else if (step == "serve") {
            std::string how = at < argc ? argv[at++] : "ack";
            CFakePeer::SRules rules;
            rules.echoRequests = how == "echo";
            rules.neverAnswer = how == "silent";
            peer->Serve(rules);
            peer->StopServing();
        } else if (step == "close") {
            peer->Close();
        } else {
            std::fprintf(stderr, "kv_fake_peer: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    std::printf(ok ? "done\n" : "failed\n");
    return ok ? 0 : 1;
}
