// Handing operations to the worker and loading their answers.
#include <algorithm>
#include <cstring>

#include "BrevantaService/KSLog.h"
#include "Broker/Broker.h"
#include "ImageOperator/ImageOperator.h"
#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"

namespace {

using WriteGuard = CAutoWriteLockT<CReaderWriterLock>;

// Parameter blocks grow in steps this large; a large DIB still goes in with one Write.
constexpr unsigned kParamGrowStep = 512 * 1024;
constexpr int32_t kAddOnError = -2126;
constexpr int32_t kRasteriserError = -1119;

// An answer with one of these codes carries an error text in its data block, so the block must not
// be taken for a file or a number.
bool HasErrorReply(int32_t code) { return code == kAddOnError || code == kRasteriserError; }

// The readable bytes of a received block: locked when it is one, else taken as given.
class CReceivedBlock {
public:
    CReceivedBlock(void* block, unsigned length) : m_pBlock(block), m_pLocked(block ? GlobalLock(block) : nullptr) {
        m_pBytes = m_pLocked ? m_pLocked : block;
        m_nLength = length;
        // The stated length is cut to the block's real size: 500 stated for a block of 300 gives
        // 300.
        if (m_pLocked) m_nLength = static_cast<unsigned>(std::min<unsigned long>(length, GlobalSize(block)));
    }
    ~CReceivedBlock() {
        if (m_pLocked) GlobalUnlock(m_pBlock);
    }
    // A copy would unlock the same block a second time.
    CReceivedBlock(const CReceivedBlock&) = delete;
    CReceivedBlock& operator=(const CReceivedBlock&) = delete;
    void* Bytes() const { return m_pBytes; }
    unsigned Length() const { return m_nLength; }

private:
    void* m_pBlock;
    void* m_pLocked;
    void* m_pBytes;
    unsigned m_nLength;
};

}  // namespace

// Packs the settings that must travel with each operation, so that the receiving engine works with
// the same values. LoadMember is its counterpart: a setting added to one has to be added to the
// other.
bool CImageOperator::SaveMember(CMemBuffer& buffer) {
    SMemberBlock m{};
    // A window handle means nothing in another process.
    m.m_nTwainWnd = 0;
    m.m_nLogLevel = g_enumLogLevel;
    m.m_bEditorOption = m_bEditorOption;
    m.m_bShowFileDialog = m_bShowFileDialog;
    m.m_PDFInfo = m_PDFInfo;
    m.m_bAsyncMode = m_bAsyncMode;
    m.m_bTiffMultiPage = m_bTiffMultiPage;
    m.m_nJPEGQuality = m_nJPEGQuality;
    m.m_nTIFFCompression = m_nTIFFCompression;
    m.m_nPDFCompression = m_nPDFCompression;
    m.m_bSaveThroughPlatform = m_bSaveThroughPlatform;
    m.m_bDecodeThroughPlatform = m_bDecodeThroughPlatform;
    // Copies the handles, not the data behind them, so the tags still belong to this engine.
    std::memcpy(m.m_aryTiffCustomTag, m_aryTiffCustomTag, sizeof m.m_aryTiffCustomTag);
    return WriteMemberBlock(buffer, m);
}

bool CImageOperator::LoadMember(CMemBuffer& buffer) {
    SMemberBlock m{};
    // Read whole first: a broken block leaves this engine's settings and tags as they were.
    if (!ReadMemberBlock(buffer, m)) return false;
    // The log level is a global, so this changes it for more than this engine.
    g_enumLogLevel = m.m_nLogLevel;
    m_bEditorOption = m.m_bEditorOption;
    m_bShowFileDialog = m.m_bShowFileDialog;
    m_PDFInfo = m.m_PDFInfo;
    m_bAsyncMode = m.m_bAsyncMode;
    m_bTiffMultiPage = m.m_bTiffMultiPage;
    m_nJPEGQuality = m.m_nJPEGQuality;
    m_nTIFFCompression = m.m_nTIFFCompression;
    m_nPDFCompression = m.m_nPDFCompression;
    m_bSaveThroughPlatform = m.m_bSaveThroughPlatform;
    m_bDecodeThroughPlatform = m.m_bDecodeThroughPlatform;
    // The old tag blocks are freed before their handles are overwritten, or they would leak; from
    // here on the engine holds the handles just read.
    FreeTiffCustomTags(m_aryTiffCustomTag);
    std::memcpy(m_aryTiffCustomTag, m.m_aryTiffCustomTag, sizeof m_aryTiffCustomTag);
    return true;
}

// Token and identifier must both match. The entry is copied out under the lock, so the caller's
// copy stays valid when the list changes.
bool CImageOperator::FindPending(uint64_t token, int identifier, SPendingOperation* found) {
    std::lock_guard<std::mutex> guard(m_PendingLock);
    for (const SPendingOperation& op : m_aryPending) {
        if (op.m_nToken == token && op.m_nIdentifier == identifier) {
            *found = op;
            return true;
        }
    }
    return false;
}

void CImageOperator::RemovePending(uint64_t token) {
    std::lock_guard<std::mutex> guard(m_PendingLock);
    m_aryPending.erase(std::remove_if(m_aryPending.begin(), m_aryPending.end(),
                                      [token](const SPendingOperation& op) { return op.m_nToken == token; }),
                       m_aryPending.end());
}

// Sends one operation: packs settings and record into a block, lists the operation as pending,
// hands the block over and takes the entry off again. False means that it did not run or was not
// answered. True says nothing about success, which callers read from m_nErrorCode.
bool CImageOperator::DoOperationInProcess(const SOperationParam& record) {
    auto freeOwnedData = [&record] {
        if (record.m_bOwnsData && record.m_pData) GlobalFree(record.m_pData);
    };
    uint64_t token = 0;
    void* block = nullptr;
    {
        WriteGuard guard(&m_OperationLock);
        if (!m_pBroker->CheckCanRunInProcess(record.m_nIdentifier)) {
            freeOwnedData();
            return false;
        }
        // A counter that wraps to 0 is advanced once more to 1, so no token is made from sequence
        // 0.
        uint32_t sequence = ++m_nOperationSequence;
        if (sequence == 0) sequence = ++m_nOperationSequence;
        token = MakeOperationToken(record.m_nIdentifier, sequence);
        SOperationParam sent = record;
        // The same token goes out twice, and LoadOperationResult refuses an answer in which the
        // two differ.
        sent.m_nAnswerToken = token;
        sent.m_nReplyToken = token;
        CMemBuffer buffer(kParamGrowStep);
        bool written = SaveMember(buffer) && WriteOperationFields(buffer, sent);
        // Owned data may be freed only now, after the fields have been written from it, and it is
        // freed even when the writing failed.
        freeOwnedData();
        if (!written) return false;
        block = buffer.DetachEx();
        if (block == nullptr) return false;
        std::lock_guard<std::mutex> pending(m_PendingLock);
        // Listed before the block is handed over, because an answer is accepted only while its
        // entry is here. The entry keeps the addresses of the caller's variables.
        m_aryPending.push_back({token, record.m_nIdentifier, record.m_pAnswer, record.m_pReply});
    }
    // Called with the operation lock released, since LoadOperationResult takes that lock to accept
    // the answer.
    unsigned char answer = DoNonScanOperationInNewProcess(record.m_nIdentifier, record.m_bSendFlag, block);
    // Once the entry is gone a late answer is refused, so it cannot write to variables of a caller
    // that has returned.
    RemovePending(token);
    return answer != 0;
}

// Sends an operation on a list of images. An empty list returns false without sending anything. ok
// is written only when the return is true.
bool CImageOperator::DoOperationInProcess(Plugin::EnumIdentifier identifier, const char* path, short* indexes,
                                          short count, int value, short quality, signed char replace,
                                          signed char& ok) {
    // The record borrows this list's index array, so the list has to live until the call below
    // returns.
    CImageIndex list(indexes, count, GetHowManyImages(), 0);
    if (list.m_nCount == 0) return false;
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = identifier;
    record.m_pszPath = const_cast<char*>(path);
    record.m_pIndexes = list.m_pIndexes;
    record.m_nCount = list.m_nCount;
    record.m_nValue = value;
    record.m_nQuality = quality;
    record.m_bReplace = replace;
    record.m_fPDFResolution = m_fPDFResolution;
    record.m_nPDFConvertMode = m_nPDFConvertMode;
    if (!DoOperationInProcess(record)) return false;
    ok = m_nErrorCode == 0;
    return true;
}

// Uses up the reply: the block is freed in every case, but its content is read as a text only when
// the current code is one that brings a text. The error code must therefore be set before this is
// called.
void CImageOperator::TakeErrorReplyText(void* reply) {
    if (reply == nullptr) return;
    if (HasErrorReply(m_nErrorCode)) {
        char text[1024];
        CReceivedBlock bytes(reply, static_cast<unsigned>(GlobalSize(reply)));
        ReadErrorReply(bytes.Bytes(), bytes.Length(), text, sizeof text);
        m_TwainError.SetErrorString(text);
    }
    GlobalFree(reply);
}

// Sends a load, ignoring the identifier passed in. A loaded file does not come back through reply
// but lands in the loaded list, where FindLoadedFileMem finds it; reply is filled only with an
// error text.
bool CImageOperator::DoOperationInProcess(Plugin::EnumIdentifier, const char* path, int type, signed char& ok,
                                          int mode, char* password) {
    void* reply = nullptr;
    SOperationParam record;
    InitOperationParam(record);
    // Every load goes as the one load operation; its type says what to do.
    record.m_nIdentifier = Plugin::LoadFile;
    record.m_pszPath = const_cast<char*>(path);
    record.m_nType = type;
    record.m_fPDFResolution = m_fPDFResolution;
    record.m_nPDFConvertMode = mode;
    record.m_pszPDFPassword = password;
    record.m_pReply = &reply;
    if (!DoOperationInProcess(record)) return false;
    TakeErrorReplyText(reply);
    ok = m_nErrorCode == 0;
    return true;
}

// Returns true even when the worker did not take the operation, with ok set to 0; only null bytes
// give false. Callers must look at ok to learn whether the load succeeded.
bool CImageOperator::LoadImageFromBytesInProcess(unsigned length, unsigned char* bytes, int type, signed char& ok) {
    if (bytes == nullptr) return false;
    void* reply = nullptr;
    SOperationParam record;
    InitOperationParam(record);
    record.m_nIdentifier = Plugin::LoadImageFromBytesInProcess;
    record.m_pData = bytes;
    record.m_nLength = length;
    record.m_nType = type;
    record.m_fPDFResolution = m_fPDFResolution;
    record.m_nPDFConvertMode = m_nPDFConvertMode;
    record.m_pszPDFPassword = m_pszPDFPassword;
    record.m_pReply = &reply;
    if (!DoOperationInProcess(record)) {
        ok = 0;
        return true;
    }
    TakeErrorReplyText(reply);
    ok = m_nErrorCode == 0;
    return true;
}

// Unpacks in the order of packing, settings before fields. The settings are already replaced when
// the fields turn out to be unreadable.
bool CImageOperator::LoadOperationParam(void* block, unsigned length, SOperationParam& record, void*) {
    if (block == nullptr) return false;
    CReceivedBlock bytes(block, length);
    CMemBuffer buffer(static_cast<unsigned char*>(bytes.Bytes()), bytes.Length(), FALSE, 0);
    return LoadMember(buffer) && ReadOperationFields(buffer, record);
}

// Packs the answer with this engine's current error code and PDF settings, so both must be final
// before the call. The tokens have to be those that came with the operation.
void* CImageOperator::SaveOperationResult(int sequenceId, int imageIndex, signed char hasPDFInfo, const char* text,
                                          void* data, unsigned length, void*, uint64_t answerToken,
                                          uint64_t replyToken) {
    return BuildOperationResult(sequenceId, imageIndex, m_nErrorCode, hasPDFInfo != 0, m_PDFInfo, text, data, length,
                                answerToken, replyToken);
}

// Accepts an answer and routes its data to the caller's variables or to the loaded list. The
// return tells whether the answer was accepted, not whether the operation succeeded. While data is
// not null the block is owned here: handing it on clears the pointer, and what is left is freed at
// the end.
bool CImageOperator::LoadOperationResult(Plugin::EnumIdentifier identifier, void* block, unsigned length) {
    SOperationResult result;
    SPendingOperation op{};
    {
        // This scope ends before the switch, because storing a loaded file takes the same lock
        // again.
        WriteGuard guard(&m_OperationLock);
        CReceivedBlock bytes(block, length);
        if (!ReadOperationResult(bytes.Bytes(), bytes.Length(), result)) return false;
        // Only an answer to an operation of ours under way, with that operation's token in both
        // places, reaches the caller's variables, which are looked up here and never received.
        if (result.m_nAnswerToken != result.m_nReplyToken || !FindPending(result.m_nAnswerToken, identifier, &op)) {
            if (result.m_hData) GlobalFree(result.m_hData);
            return false;
        }
        if (result.m_bHasPDFInfo) m_PDFInfo = result.m_PDFInfo;
    }
    void* data = result.m_hData;
    const int32_t code = result.m_nErrorCode;
    auto handToCaller = [&data, &op] {
        if (data == nullptr || op.m_pReply == nullptr) return;
        *op.m_pReply = data;
        data = nullptr;
    };
    switch (identifier) {
    // For these three the block itself is the answer, and the error code is left as it was.
    case Plugin::ShowFileDialog:
    case Plugin::GetFileSize:
    case Plugin::EncodeAsBase64:
        handToCaller();
        break;
    case Plugin::TiffPageCount:
    case Plugin::SplitTiff:
    case Plugin::MergeTiff:
    case Plugin::PDFPageCount:
    case Plugin::SplitPDF:
    case Plugin::MergePDF:
    case Plugin::PDFType:
        SetErrorCode(code);
        // On success the answer is a 4-byte number copied to the caller's variable; a block of
        // another length leaves that variable untouched. On failure a merge hands its block over
        // for any code, the others only when it holds an error text.
        if (code == 0) {
            if (data != nullptr && result.m_nLength == 4 && op.m_pAnswer != nullptr) {
                std::memcpy(op.m_pAnswer, data, 4);
            }
        } else if (identifier == Plugin::MergeTiff || identifier == Plugin::MergePDF || HasErrorReply(code)) {
            handToCaller();
        }
        break;
    default:
        SetErrorCode(code);
        if ((identifier == Plugin::LoadFile || identifier == Plugin::LoadImageFromBytesInProcess) &&
            HasErrorReply(code)) {
            handToCaller();
        } else if (data != nullptr) {
            SLoadedFile file{};
            // The text of the answer becomes the name under which FindLoadedFileMem looks the file
            // up.
            std::memcpy(file.m_szName, result.m_szText, sizeof file.m_szName);
            file.m_hData = data;
            file.m_nSize = result.m_nLength;
            WriteGuard guard(&m_OperationLock);
            // The list owns the block only when Add succeeds; otherwise data stays set and is
            // freed below.
            if (m_aryLoadedFile.Add(file) >= 0) data = nullptr;
        }
        break;
    }
    if (data != nullptr) GlobalFree(data);
    return true;
}

// Finds the first loaded file with exactly this name. With take set the entry is removed and the
// block passes to the caller; without it the block stays in the list and must not be freed by the
// caller.
void* CImageOperator::FindLoadedFileMem(const char* name, unsigned* size, signed char take) {
    if (name == nullptr) return nullptr;
    WriteGuard guard(&m_OperationLock);
    for (int i = 0; i < m_aryLoadedFile.GetSize(); ++i) {
        SLoadedFile& file = m_aryLoadedFile[i];
        if (std::strcmp(file.m_szName, name) != 0) continue;
        // Handle and size are read before RemoveAt, because file refers into the array and no
        // longer names this entry afterwards.
        void* data = file.m_hData;
        if (size) *size = file.m_nSize;
        if (take) m_aryLoadedFile.RemoveAt(i);
        return data;
    }
    return nullptr;
}
