// Seeds of the worker channel and of the permission store, made by our own writers: the task
// records of a worker exchange as they go on the socket, and store files our store saved.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "BrevantaService/TaskRecord.h"
#include "KovraneScanning/LocalSecurityAuth.h"
#include "ProcessCommunication/TaskChannel.h"
#include "Pub/MemoryBlocks.h"
#include "TWAINBase/TwainIdentifiers.h"
#include "fuzz/PairChannel.h"

void MakeChannelSeeds(const std::filesystem::path& root);

namespace {

void Put(const std::filesystem::path& root, const char* target, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::filesystem::path const folder = root / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What our writer puts on the socket for a run of records, behind the two bytes that choose the
// reading side, the payload bound and the pieces.
void PutTaskStream(const std::filesystem::path& root, const std::string& name, uint8_t control, const std::vector<std::pair<STask, std::vector<uint8_t>>>& records) {
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    std::vector<uint8_t> bytes{control, static_cast<uint8_t>(name.size() * 37)};
    {
        kvfuzz::CPairChannel sender(ends[0]);
        for (auto const& [task, payload] : records) {
            if (!SendTaskMessage(&sender, task, payload.empty() ? nullptr : payload.data())) return;
        }
    }
    uint8_t chunk[4096];
    for (;;) {
        ssize_t const got = recv(ends[1], chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    close(ends[1]);
    Put(root, "taskchannel", name, bytes);
}

STask Record(int identifier, int sequence, EnumTaskStatus status, size_t payloadLength) {
    STask task = MakeEmptyTask();
    task.m_nIdentifier = identifier;
    task.m_nSequenceId = sequence;
    task.m_nStatus = status;
    task.m_hClientEvent = 0x1234;
    task.m_nPayloadLength = static_cast<uint32_t>(payloadLength);
    return task;
}

std::vector<uint8_t> Bytes(void* block, unsigned length) {
    std::vector<uint8_t> bytes;
    if (block == nullptr) return bytes;
    auto* p = static_cast<uint8_t*>(block);
    bytes.assign(p, p + length);
    GlobalFree(block);
    return bytes;
}

// A worker exchange: a scan request, its acknowledgement, the events with their payloads, a
// result with image bytes, a heartbeat and the exit.
void TaskRecords(const std::filesystem::path& root) {
    unsigned length = 0;
    SPostLoadInfo loaded{};
    std::strcpy(loaded.szFolder, "/home/user/Pictures");
    std::strcpy(loaded.szFileName, "page 1.tif");
    loaded.nImageType = 2;
    loaded.nErrorCode = -1;
    std::strcpy(loaded.szErrorText, "");
    std::vector<uint8_t> const postLoad = Bytes(WritePostLoadPayload(loaded, &length), length);
    SFilePathInfo path{};
    path.bSave = 1;
    path.nCount = 3;
    path.nIndex = 1;
    std::strcpy(path.szFolder, "/tmp");
    std::strcpy(path.szFileName, "scan.pdf");
    std::vector<uint8_t> const filePath = Bytes(WriteFilePathPayload(path, &length), length);
    SOperateStatusInfo status{};
    status.nValue = 40;
    std::strcpy(status.szText, "Saving page 2 of 5");
    std::vector<uint8_t> const operate = Bytes(WriteOperateStatusPayload(status, &length), length);

    std::vector<std::pair<STask, std::vector<uint8_t>>> exchange;
    STask request = Record(Plugin::AcquireImage, 1, TASK_STATUS_REQUEST, 0);
    request.m_bShowUI = 1;
    exchange.push_back({request, {}});
    STask ack = Record(Plugin::AcquireImage, 1, TASK_STATUS_ACKNOWLEDGED, 0);
    ack.m_hWorkerEvent = 0x99;
    ack.m_nInProcess = 1;
    exchange.push_back({ack, {}});
    for (auto const& [event, payload] : {std::pair{BROKER_EVENT_POST_LOAD, postLoad}, std::pair{BROKER_EVENT_FILE_PATH, filePath},
                                         std::pair{BROKER_EVENT_OPERATE_STATUS, operate}}) {
        STask record = Record(Plugin::AcquireImage, 1, TASK_STATUS_ANSWER, payload.size());
        record.m_nEvent = event;
        exchange.push_back({record, payload});
    }
    STask image = Record(Plugin::AcquireImage, 1, TASK_STATUS_ANSWER, 300);
    image.m_nEvent = BROKER_EVENT_IMAGE;
    image.m_nFrom = TASK_FROM_WEBCAM;
    image.m_nIndex = 0;
    exchange.push_back({image, std::vector<uint8_t>(300, 0x5A)});
    STask result = Record(Plugin::SaveAsPNG, 2, TASK_STATUS_RESULT, 12);
    result.m_nErrorCode = -1022;
    exchange.push_back({result, std::vector<uint8_t>(12, 7)});
    exchange.push_back({Record(0, -1, TASK_STATUS_HEARTBEAT, 0), {}});
    exchange.push_back({Record(0, -1, TASK_STATUS_EXIT, 0), {}});
    // Both sides, each bound, pieces whole, of one byte and of a record's size.
    for (uint8_t control : {0x00, 0x01, 0x04, 0x07, 0x0D, 0x28, 0x3F}) {
        PutTaskStream(root, "ours_exchange_" + std::to_string(control) + ".bin", control, exchange);
    }
    for (size_t i = 0; i < exchange.size(); ++i) {
        PutTaskStream(root, "ours_record_" + std::to_string(i) + ".bin", static_cast<uint8_t>(0x06 | (i & 1)), {exchange[i]});
    }
}

// Store files written by our own store, behind the byte of the answer and the address asked for.
void PermissionStores(const std::filesystem::path& root, const std::filesystem::path& scratch) {
    std::filesystem::create_directories(scratch);
    std::string const path = (scratch / "brevanta.exception").string();
    struct SSeed {
        const char* name;
        std::vector<std::tuple<const char*, const char*, EnumSecurityAuthType, int>> answers;
        const char* url;
        uint8_t control;
    };
    std::vector<SSeed> const seeds = {
        {"ours_empty.bin", {}, "https://example.com/scan.html", 0x14},
        {"ours_one.bin", {{"kovrane", "https://example.com", SECURITY_AUTH_SCANNER, SECURITY_AUTH_ALWAYS_ALLOW}},
         "https://example.com/scan.html", 0x12},
        {"ours_mixed.bin",
         {{"kovrane", "https://example.com", SECURITY_AUTH_SCANNER, SECURITY_AUTH_ALWAYS_ALLOW},
          {"kovrane", "https://example.com", SECURITY_AUTH_CAMERA, SECURITY_AUTH_ALWAYS_BLOCK},
          {"kovrane", "http://localhost:8080", SECURITY_AUTH_LOCAL_FILE, SECURITY_AUTH_ALWAYS_ALLOW},
          {"alice", "https://xn--bcher-kva.example", SECURITY_AUTH_SCANNER, SECURITY_AUTH_ALWAYS_BLOCK},
          {"alice", "file:///home/alice/page.html", SECURITY_AUTH_LOCAL_FILE, SECURITY_AUTH_ALWAYS_ALLOW}},
         "HTTPS://B\xC3\xBC" "cher.Example:443/x", 0x19},
        {"ours_forget.bin", {{"alice", "https://example.com", SECURITY_AUTH_CAMERA, SECURITY_AUTH_ALWAYS_ALLOW}},
         "null", 0x11},
    };
    for (SSeed const& seed : seeds) {
        std::filesystem::remove(path);
        {
            CLocalSecurityAuth store(path);
            for (auto const& [user, site, type, answer] : seed.answers) {
                store.SaveSecurityAuthResult(user, site, "seed", type, answer);
            }
            store.SaveAll();
        }
        std::ifstream in(path, std::ios::binary);
        std::string const file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::string bytes;
        bytes += static_cast<char>(seed.control);
        bytes += static_cast<char>(std::strlen(seed.url));
        bytes += seed.url;
        bytes += file;
        Put(root, "permstore", seed.name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    std::filesystem::remove_all(scratch);
}

}  // namespace

void MakeChannelSeeds(const std::filesystem::path& root) {
    TaskRecords(root);
    PermissionStores(root, root / ".store-scratch");
}
