/*
 * Writes and checks the header that opens an engine state block, and answers whether operations
 * run in this process. A writer calls WriteCopyHeader first, appends its body and then calls
 * FinishWrite, which puts the finished length into the first eight bytes. ReadCopyHeader takes the
 * fields back in the same order and refuses a block whose length or marker differs. Identity,
 * window and path are kept in the broker, so a read replaces them with the sender's; CheckIfWebcam
 * reads into a temporary broker, which leaves an engine's own one unchanged.
 */
#include "Broker/Broker.h"

#include <cstring>
#include <string>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "Pub/FileCalls.h"
#include "Pub/MemBuffer.h"
#include "Pub/Util.h"
#include "TWAINBase/TwainBase.h"

namespace {

constexpr const char* kModuleFileName = "ArvoBrevantaCtrl.dll";

bool WriteAll(CMemBuffer* buffer, const void* data, unsigned size) { return buffer->Write(data, size) == size; }

bool ReadAll(CMemBuffer* buffer, void* data, unsigned size) { return buffer->Read(data, size) == size; }

// Reads one framed text into a field of kTextField bytes; a text that would fill the field
// (no room for its terminator) or that the stream cannot hold fails the read.
bool ReadTextField(CMemBuffer* buffer, char* field) {
    int32_t length = 0;
    if (!ReadAll(buffer, &length, sizeof length)) return false;
    // With kTextField at 1024, a length of 1023 still passes and 1024 is refused; a length of 0
    // gives an empty text.
    if (length < 0 || static_cast<uint32_t>(length) >= CBroker::kTextField) return false;
    // Reading into a zeroed local supplies the terminator and leaves the field as it was when the
    // read fails. The whole array is then copied, so field must really have kTextField bytes, and
    // nothing of a longer earlier text stays behind the new one.
    char text[CBroker::kTextField] = {};
    if (!ReadAll(buffer, text, static_cast<unsigned>(length))) return false;
    std::memcpy(field, text, sizeof text);
    return true;
}

} // namespace

CBroker::CBroker(EnumBrokerProcessType type)
    : m_bEnabled(type != BrokerProcessDisabled),
      m_pTwainBase(nullptr),
      m_hWnd(nullptr),
      m_hInstance(nullptr),
      m_hBrokerClientWnd(0),
      m_enumProcessType(type),
      m_szModulePath{},
      m_szBrokerId{},
      m_hTwainWnd(0),
      m_bWebcam(false) {
    CUtil::CreateUUID(m_szBrokerId);
}

CBroker::~CBroker() = default;

// m_bEnabled is derived from the type, so a change of type must come through here to keep the two
// in step.
void CBroker::SetBrokerProcessType(EnumBrokerProcessType type) {
    m_enumProcessType = type;
    m_bEnabled = type != BrokerProcessDisabled;
}

// The pointers are kept but not owned. Until an engine is set here, WriteCopyHeader refuses to
// write.
void CBroker::Init(CTwainBase* engine, void* window, void* instance) {
    m_pTwainBase = engine;
    m_hWnd = window;
    m_hInstance = instance;
}

int CBroker::DoOperation(int, signed char) { return 0; }

bool CBroker::CheckCanRunInProcess(int) { return !GetIfScanningProcess(); }

// Types 1, 2 and 5 get the name without "x64", types 3 and 4 the name with it, and another type
// such as 0 the constant as it stands. With the present constant, type 3 finds ".dll" at offset 16
// and gives "ArvoBrevantaCtrlx64.dll", while type 1 finds nothing to cut.
void CBroker::ModuleFileName(EnumBrokerProcessType type, char* name, unsigned size) {
    std::string file = kModuleFileName;
    size_t x64 = file.find("x64");
    if (type == 1 || type == 2 || type == 5) {
        if (x64 != std::string::npos) file = file.substr(0, x64) + ".dll";
    } else if (type == 3 || type == 4) {
        size_t dll = file.find(".dll");
        if (x64 == std::string::npos && dll != std::string::npos) file.insert(dll, "x64");
    }
    lstrcpyn(name, file.c_str(), size);
}

bool CBroker::WriteCopyHeader(CMemBuffer* buffer, int value, signed char webcam) {
    if (m_pTwainBase == nullptr || buffer == nullptr) return false;

    // The program's folder does not change while it runs; asking the system for it took a copy
    // (one goes with every forwarded call and transfer event) tens of microseconds.
    static const std::string folder = [] {
        char name[kTextField] = {};
        CUtil::GetDllPath(name);
        return std::string(name);
    }();
    // Unlike the folder, the file name is worked out on each call, because SetBrokerProcessType
    // can change the type between two copies.
    char file[kTextField] = {};
    ModuleFileName(m_enumProcessType, file, sizeof file);
    std::string path = folder + file;
    lstrcpyn(m_szModulePath, path.c_str(), sizeof m_szModulePath);

    // A window handle is an address of this process; another process could do nothing with it
    // but learn where this one is loaded, so the field goes out empty.
    m_hTwainWnd = 0;

    // This zero only holds the place of the block length, which is not known before the body is
    // written. Without FinishWrite the field stays 0 and ReadCopyHeader refuses the block.
    uint64_t total = 0;
    int8_t cancel = m_pTwainBase->m_nTransferState.load() == 2 ? 1 : 0;
    int32_t carried = value;
    int8_t webcamByte = webcam;
    // The order and widths here are the format, so a change must be made in ReadCopyHeader as
    // well. The chain stops at the first failed write, and the buffer then holds part of a header.
    bool written = WriteAll(buffer, &total, sizeof total) && buffer->WriteString(kCopyMarker) &&
                   buffer->WriteString(m_szBrokerId) &&
                   WriteAll(buffer, &m_hBrokerClientWnd, sizeof m_hBrokerClientWnd) &&
                   WriteAll(buffer, &m_hTwainWnd, sizeof m_hTwainWnd) && buffer->WriteString(m_szModulePath) &&
                   WriteAll(buffer, &cancel, sizeof cancel) && WriteAll(buffer, &carried, sizeof carried) &&
                   WriteAll(buffer, &webcamByte, sizeof webcamByte);
    if (g_enumLogLevel)
        Log(0, "CBroker::WriteCopyHeader: m_hBrokerClientWnd=%x, %s, webcam=%d\r\n",
            static_cast<unsigned>(m_hBrokerClientWnd), m_szModulePath, webcam);
    return written;
}

bool CBroker::FinishWrite(CMemBuffer* buffer) {
    if (buffer == nullptr) return false;
    // The position is saved and put back, so that the caller can go on from where it was after the
    // length at the start is overwritten. Call this after the last write: bytes added later make
    // the stored length too small.
    uint64_t position = buffer->GetPosition();
    uint64_t length = buffer->GetLength();
    buffer->Seek(0, 0);
    bool written = WriteAll(buffer, &length, sizeof length);
    buffer->Seek(static_cast<int64_t>(position), 0);
    return written;
}

bool CBroker::ReadCopyHeader(CMemBuffer* buffer, int& value, signed char& cancel) {
    value = 0;
    cancel = 0;
    if (buffer == nullptr) return false;

    // The buffer must stand at its start. A block finished at 5000 bytes but received with 4096
    // fails this comparison before any broker field is touched.
    uint64_t total = 0;
    if (!ReadAll(buffer, &total, sizeof total)) return false;
    uint64_t length = buffer->GetLength();
    if (total != length) {
        Log(0, "CBroker::ReadCopyHeader size is diff, %lld %lld\r\n", static_cast<long long>(total),
            static_cast<long long>(length));
        return false;
    }

    char marker[kTextField] = {};
    if (!ReadTextField(buffer, marker)) return false;
    if (std::strcmp(marker, kCopyMarker) != 0) {
        Log(0, "CBroker::ReadCopyHeader guid is diff, %s %s\r\n", kCopyMarker, marker);
        return false;
    }

    int8_t cancelByte = 0;
    int32_t carried = 0;
    int8_t webcamByte = 0;
    // From here on the fields go straight into the broker, so a failure further down leaves the
    // earlier ones already replaced.
    if (!ReadTextField(buffer, m_szBrokerId)) return false;
    if (!ReadAll(buffer, &m_hBrokerClientWnd, sizeof m_hBrokerClientWnd)) return false;
    if (!ReadAll(buffer, &m_hTwainWnd, sizeof m_hTwainWnd)) return false;
    if (!ReadTextField(buffer, m_szModulePath)) return false;
    if (!ReadAll(buffer, &cancelByte, sizeof cancelByte)) return false;
    cancel = cancelByte;
    if (!ReadAll(buffer, &carried, sizeof carried)) return false;
    value = carried;
    if (!ReadAll(buffer, &webcamByte, sizeof webcamByte)) return false;
    m_bWebcam = webcamByte != 0;
    if (g_enumLogLevel)
        Log(0, "CBroker::ReadCopyHeader: m_hBrokerClientWnd=%x, %s, webcam=%d\r\n",
            static_cast<unsigned>(m_hBrokerClientWnd), m_szModulePath, webcamByte);
    return true;
}

bool CBroker::ReadCopyHeader(CMemBuffer* buffer) {
    int value = 0;
    signed char cancel = 0;
    return ReadCopyHeader(buffer, value, cancel);
}

bool CheckIfWebcam(void* block, unsigned size) {
    if (block == nullptr) return false;
    // The process type plays no part in reading, and the identity made by the constructor is
    // overwritten by the one in the header.
    CBroker broker(BrokerProcessDefault);
    CMemBuffer buffer(static_cast<unsigned char*>(block), size, 0, 0);
    return broker.ReadCopyHeader(&buffer) && broker.m_bWebcam;
}
