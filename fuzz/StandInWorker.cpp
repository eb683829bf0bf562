// The command target's stand-in for the engine object's bridge to its worker (see the header).
// It defines the members that the real bridge defines, so the target compiles every other file
// of the engine object, the dispatcher and the registry as the service does.
#include "fuzz/StandInWorker.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <mutex>

#include "BrevantaService/TwainClient.h"
#include "ImageOperator/OperationParam.h"
#include "MultiImageTWAIN/OperationNames.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/Util.h"

namespace {

std::mutex g_answerLock;
std::deque<kvfuzz::SWorkerAnswer> g_answers;
std::atomic<uint64_t> g_requests{0};

bool TakeAnswer(kvfuzz::SWorkerAnswer* answer) {
    std::lock_guard<std::mutex> hold(g_answerLock);
    if (g_answers.empty()) return false;
    *answer = std::move(g_answers.front());
    g_answers.pop_front();
    return true;
}

// What the engine's bridge reports when its worker is gone.
int GoneWorkerCode() { return CUtil::TransferSystemErrorCodeToBrevantaErrorCode(ECONNRESET); }
int ProtocolErrorCode() { return CUtil::TransferSystemErrorCodeToBrevantaErrorCode(EPROTO); }

// The tokens of a parameter block as the worker reads it. A block that the engine wrote and that
// does not read back is a fault of the engine's writer or reader: the target stops there.
void ReadTokens(void* parameters, uint64_t* answerToken, uint64_t* replyToken) {
    auto* bytes = static_cast<unsigned char*>(GlobalLock(parameters));
    unsigned const size = static_cast<unsigned>(GlobalSize(parameters));
    bool read = false;
    if (bytes) {
        CMemBuffer buffer(bytes, size, FALSE, 0);
        SMemberBlock members{};
        if (ReadMemberBlock(buffer, members)) {
            FreeTiffCustomTags(members.m_aryTiffCustomTag);
            SOperationParam record{};
            read = ReadOperationFields(buffer, record);
            if (read) {
                *answerToken = record.m_nAnswerToken;
                *replyToken = record.m_nReplyToken;
                FreeParameter(&record);
            }
        }
        GlobalUnlock(parameters);
    }
    if (!read) std::abort();
}

// A memory block holding the bytes; null for none.
void* BlockOf(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return nullptr;
    void* block = GlobalAlloc(GMEM_ZEROINIT_FLAG, bytes.size());
    if (block) {
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    return block;
}

}  // namespace

void kvfuzz::AddWorkerAnswer(SWorkerAnswer answer) {
    std::lock_guard<std::mutex> hold(g_answerLock);
    g_answers.push_back(std::move(answer));
}

void kvfuzz::ClearWorkerAnswers() {
    std::lock_guard<std::mutex> hold(g_answerLock);
    g_answers.clear();
}

uint64_t kvfuzz::WorkerRequestCount() { return g_requests.load(); }

void CTwainClient::SetHeartbeatIntervalForTests(unsigned) {}

bool CTwainClient::IsScan(int identifier) {
    return identifier == Plugin::AcquireImage || identifier == Plugin::EnableSource;
}

// Nothing is ever started: there is no worker to be ready.
bool CTwainClient::GetIfServerReady(int) { return false; }
int CTwainClient::CreateTwainServerIfNotExist(bool) { return 0; }
int CTwainClient::InitClient() { return 0; }
int CTwainClient::CreateTwainServer() { return 0; }
void* CTwainClient::TwainServerResponseThread(void*) { return nullptr; }

bool CTwainClient::Send(const STask&, const void*, unsigned) { return false; }
bool CTwainClient::SendData(const STask&, const void*) { return false; }
bool CTwainClient::SendHeartBeat() { return false; }
bool CTwainClient::NotifyBrokerServerforActive() { return false; }
bool CTwainClient::ActiveUI() { return NotifyBrokerServerforActive(); }
void CTwainClient::NotifyServerExist(bool) {}
void CTwainClient::CancelAllPendingOperationAndExit() {}

int CTwainClient::DoOperationInNewProcess(int identifier, signed char) {
    if (m_bClearingSourceStatus) return 1;
    ++g_requests;
    // As the bridge answers with no worker: a close has nothing left to close (nothing was ever
    // opened, since every open fails), the rest fails.
    if (identifier == Plugin::CloseSource || identifier == Plugin::CloseSourceManager ||
        identifier == Plugin::DisableSource || identifier == Plugin::CancelAllPendingTransfers) {
        SetErrorCode(0);
        return 1;
    }
    SetErrorCode(GoneWorkerCode());
    RaiseOperationError();
    return 1;
}

unsigned char CTwainClient::DoNonScanOperationInNewProcess(int identifier, signed char, void* parameters) {
    ++g_requests;
    SetErrorCode(0);
    uint64_t answerToken = 0;
    uint64_t replyToken = 0;
    if (parameters) {
        ReadTokens(parameters, &answerToken, &replyToken);
        GlobalFree(parameters);
    }
    kvfuzz::SWorkerAnswer answer;
    if (!TakeAnswer(&answer)) {
        SetErrorCode(GoneWorkerCode());
    } else {
        void* data = BlockOf(answer.data);
        SPDFInfo info{};
        void* result = BuildOperationResult(0, 0, answer.code, false, info, answer.text.c_str(), data,
                                            static_cast<unsigned>(answer.data.size()), answerToken, replyToken);
        if (data) GlobalFree(data);
        bool const loaded = result != nullptr &&
                            LoadOperationResult(static_cast<Plugin::EnumIdentifier>(identifier), result,
                                                static_cast<unsigned>(GlobalSize(result)));
        if (result) GlobalFree(result);
        if (!loaded) SetErrorCode(ProtocolErrorCode());
    }
    if (m_nErrorCode != 0) RaiseOperationError();
    return 1;
}

int CTwainClient::DoOperationInNewProcessInner(int identifier, signed char flag, void* payload, int* result) {
    if (identifier != Plugin::Authenticate) return DoNonScanOperationInNewProcess(identifier, flag, payload);
    // The permission window of a machine without a display: no answer, never an allow.
    ++g_requests;
    if (payload) GlobalFree(payload);
    if (result) *result = SECURITY_AUTH_NONE;
    return 1;
}

bool CTwainClient::ProcessTask(STask&) { return false; }
bool CTwainClient::ProcessNonScanTask(STask&) { return false; }
CTwainClient::TransferAcknowledgement CTwainClient::TakeTransferAcknowledgement() { return nullptr; }
void CTwainClient::SendTransferAcknowledgement(const TransferAcknowledgement&) {}
CTwainClient::STransferAcknowledgement::EnumState CTwainClient::RaiseWithTransferAcknowledgement(const STask&) {
    return STransferAcknowledgement::TAKEN_BACK;
}
void CTwainClient::RaiseOnPostAllTransferEvent(EnumBrokerEvent, void*) {}
void* CTwainClient::ScanCompletedEventThread(void*) { return nullptr; }
void CTwainClient::FreeScanCompletedThread(signed char) {}
