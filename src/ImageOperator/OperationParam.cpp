/*
 * Turns operation records, engine settings, results and replies into flat memory blocks and reads
 * records, settings, results and error texts back. The blocks carry no field names or tags, so a
 * writer and its reader must agree on the order and width of the fields and be changed together.
 * Lengths read from a block are compared with the bytes left before memory is allocated for them.
 * ReadOperationFields fills a record with blocks of its own, which FreeParameter releases, while
 * the Make functions at the end store borrowed pointers that must not be freed that way.
 */
#include "ImageOperator/OperationParam.h"

#include <cstring>

#include "Pub/MemBuffer.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"

namespace {

// The size of title serves as the limit for the nine PDF texts, so the other arrays must not be
// smaller than it.
constexpr unsigned kPDFField = sizeof(SPDFInfo::title);
constexpr unsigned kResultGrowStep = 64 * 1024;
constexpr unsigned kReplyGrowStep = 4096;

// The PDF texts in the order the blocks carry them.
char* PDFField(SPDFInfo& info, int i) {
    // The position in this list is the position in the block. Moving an entry would put texts into
    // the wrong fields when the other side still uses the old order; i must lie between 0 and 8.
    char* const fields[] = {info.author,  info.creationDate, info.creator, info.keywords, info.modDate,
                            info.producer, info.subject,      info.title,   info.version};
    return fields[i];
}

// Writes the value's raw bytes, so the type of a field decides how much room it takes in the
// block. Changing a member's type changes the layout and shifts whatever follows it.
template <class T>
bool Put(CMemBuffer& buffer, T value) {
    return buffer.Write(&value, sizeof value) == sizeof value;
}

// A short read returns false, which lets the readers chain fields with && and stop at the first
// one that is incomplete.
template <class T>
bool Get(CMemBuffer& buffer, T& value) {
    return buffer.Read(&value, sizeof value) == sizeof value;
}

uint64_t Remaining(const CMemBuffer& buffer) {
    uint64_t length = buffer.GetLength();
    uint64_t position = buffer.GetPosition();
    // A position at or beyond the end gives 0; a plain subtraction of unsigned numbers would wrap
    // to a huge remainder.
    return length > position ? length - position : 0;
}

bool PutText(CMemBuffer& buffer, const char* text) { return buffer.WriteString(text) != FALSE; }

// A received text as a new block; with keepEmpty an empty text is a one-byte block, else null.
bool GetText(CMemBuffer& buffer, char*& text, bool keepEmpty) {
    // The old pointer is overwritten, not freed, so the field must not own a block when it gets
    // here.
    text = nullptr;
    if (!buffer.ReadStringEx(&text, 0, -1)) {
        if (text != nullptr) GlobalFree(text);
        text = nullptr;
        return false;
    }
    if (text == nullptr && keepEmpty) text = static_cast<char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, 1));
    // Without keepEmpty a null text is a valid empty one. With keepEmpty it can only mean that the
    // one-byte allocation failed, so it counts as an error.
    return text != nullptr || !keepEmpty;
}

// The bytes behind a caller's data: a locked block, or a plain pointer as it is.
class CDataView {
public:
    // When GlobalLock returns null, the data is treated as a plain pointer and the destructor has
    // nothing to unlock. Copying is forbidden because two views would unlock the same block twice.
    explicit CDataView(void* data) : m_pData(data), m_pLocked(data ? GlobalLock(data) : nullptr) {}
    ~CDataView() {
        if (m_pLocked) GlobalUnlock(m_pData);
    }
    CDataView(const CDataView&) = delete;
    CDataView& operator=(const CDataView&) = delete;
    const void* Bytes() const { return m_pLocked ? m_pLocked : m_pData; }
    // Bytes that may be read: a block's size, or as much as asked of a plain pointer.
    uint64_t Available(uint64_t asked) const { return m_pLocked ? GlobalSize(m_pData) : asked; }

private:
    void* m_pData;
    void* m_pLocked;
};

// The builders return this block after their local buffer is gone, so it passes to their caller,
// who has to release it.
void* DetachBlock(CMemBuffer& buffer) { return buffer.DetachEx(); }

}  // namespace

void InitOperationParam(SOperationParam& record) {
    // Clearing makes the pointers null, which FreeParameter and ReadOperationFields rely on. The
    // send flag is the one field whose default is not 0.
    std::memset(&record, 0, sizeof record);
    record.m_bSendFlag = 1;
}

void FreeParameter(SOperationParam* record) {
    if (record == nullptr) return;
    // Only for records whose texts, data and indexes are global blocks of their own; m_bOwnsData
    // is not consulted. The pointers are set to null afterwards, so a second call finds nothing to
    // free. m_pAnswer and m_pReply are left alone.
    char** texts[] = {&record->m_pszPath,        &record->m_pszFilter,      &record->m_pszDefaultType,
                      &record->m_pszInitialFolder, &record->m_pszSource,    &record->m_pszDestination,
                      &record->m_pszFolder,       &record->m_pszPDFPassword, &record->m_pszOCRText,
                      &record->m_pszOCRLanguage,  &record->m_pszErrorText};
    for (char** text : texts) {
        if (*text) GlobalFree(*text);
        *text = nullptr;
    }
    if (record->m_pData) GlobalFree(record->m_pData);
    record->m_pData = nullptr;
    record->m_nLength = 0;
    record->m_bOwnsData = 0;
    if (record->m_pIndexes) GlobalFree(record->m_pIndexes);
    record->m_pIndexes = nullptr;
    record->m_nCount = 0;
}

bool WritePDFInfo(CMemBuffer* buffer, const SPDFInfo& info) {
    if (buffer == nullptr) return false;
    // PDFField serves reader and writer and therefore takes a changeable record; the texts are
    // only read here.
    SPDFInfo& fields = const_cast<SPDFInfo&>(info);
    for (int i = 0; i < 9; ++i) {
        const char* text = PDFField(fields, i);
        size_t length = strnlen(text, kPDFField);
        // strnlen reaches the full size only if the array has no terminator. Such a text is
        // refused, because ReadPDFInfo needs room for the terminator in an array of the same size.
        if (length == kPDFField) return false;
        if (!buffer->WriteString(text, static_cast<int>(length))) return false;
    }
    return true;
}

bool ReadPDFInfo(CMemBuffer* buffer, SPDFInfo& info) {
    if (buffer == nullptr) return false;
    for (int i = 0; i < 9; ++i) {
        if (!buffer->ReadString(PDFField(info, i), static_cast<int>(kPDFField))) return false;
    }
    return true;
}

bool HasPDFInfo(const SPDFInfo& info) {
    // The version does not count: a record with nothing but a version is reported as having no PDF
    // information.
    return info.title[0] || info.author[0] || info.subject[0] || info.keywords[0] || info.creationDate[0] ||
           info.modDate[0] || info.creator[0] || info.producer[0];
}

void FreeTiffCustomTags(STiffCustomTag* tags) {
    // The argument must point to a full array of kTiffCustomTagCount entries. Handles are cleared
    // as they are freed, so the array can be used or freed again.
    for (int i = 0; i < kTiffCustomTagCount; ++i) {
        if (tags[i].m_hData) GlobalFree(tags[i].m_hData);
        tags[i].m_hData = nullptr;
        tags[i].m_nTag = 0;
    }
}

bool WriteMemberBlock(CMemBuffer& buffer, const SMemberBlock& m) {
    if (!Put(buffer, m.m_nTwainWnd) || !Put(buffer, m.m_nLogLevel) || !Put(buffer, m.m_bEditorOption) ||
        !Put(buffer, m.m_bShowFileDialog) || !WritePDFInfo(&buffer, m.m_PDFInfo) || !Put(buffer, m.m_bAsyncMode) ||
        !Put(buffer, m.m_bTiffMultiPage) || !Put(buffer, m.m_nJPEGQuality) || !Put(buffer, m.m_nTIFFCompression) ||
        !Put(buffer, m.m_nPDFCompression) || !Put(buffer, m.m_bSaveThroughPlatform) ||
        !Put(buffer, m.m_bDecodeThroughPlatform)) {
        return false;
    }
    // Empty slots are written too, as a tag number and size 0, because the reader expects an entry
    // for every slot and no count is stored.
    for (const STiffCustomTag& tag : m.m_aryTiffCustomTag) {
        uint32_t size = tag.m_hData ? static_cast<uint32_t>(GlobalSize(tag.m_hData)) : 0;
        if (!Put(buffer, tag.m_nTag) || !Put(buffer, size)) return false;
        if (size == 0) continue;
        CDataView view(tag.m_hData);
        if (buffer.Write(view.Bytes(), size) != size) return false;
    }
    return true;
}

bool ReadMemberBlock(CMemBuffer& buffer, SMemberBlock& m) {
    // The tags are cleared first so that a failure midway frees only what this call allocated.
    // Blocks the array held before are not released, so the caller must free them beforehand.
    std::memset(m.m_aryTiffCustomTag, 0, sizeof m.m_aryTiffCustomTag);
    if (!Get(buffer, m.m_nTwainWnd) || !Get(buffer, m.m_nLogLevel) || !Get(buffer, m.m_bEditorOption) ||
        !Get(buffer, m.m_bShowFileDialog) || !ReadPDFInfo(&buffer, m.m_PDFInfo) || !Get(buffer, m.m_bAsyncMode) ||
        !Get(buffer, m.m_bTiffMultiPage) || !Get(buffer, m.m_nJPEGQuality) || !Get(buffer, m.m_nTIFFCompression) ||
        !Get(buffer, m.m_nPDFCompression) || !Get(buffer, m.m_bSaveThroughPlatform) ||
        !Get(buffer, m.m_bDecodeThroughPlatform)) {
        return false;
    }
    for (STiffCustomTag& tag : m.m_aryTiffCustomTag) {
        uint32_t size = 0;
        bool ok = Get(buffer, tag.m_nTag) && Get(buffer, size) && size <= Remaining(buffer);
        if (ok && size > 0) {
            tag.m_hData = GlobalAlloc(GMEM_ZEROINIT_FLAG, size);
            // The bytes are read straight into the handle, so GlobalAlloc must be called in a way
            // that returns a usable address and not a movable handle.
            ok = tag.m_hData != nullptr && buffer.Read(tag.m_hData, size) == size;
        }
        if (!ok) {
            FreeTiffCustomTags(m.m_aryTiffCustomTag);
            return false;
        }
    }
    return true;
}

bool WriteOperationFields(CMemBuffer& b, const SOperationParam& r) {
    // Inconsistent records are refused before the first byte is written: a length without data, a
    // negative count, or a count without indexes.
    if (r.m_nLength > 0 && r.m_pData == nullptr) return false;
    if (r.m_nCount < 0 || (r.m_nCount > 0 && r.m_pIndexes == nullptr)) return false;
    if (!Put(b, static_cast<int32_t>(r.m_nIdentifier)) || !Put(b, r.m_nType) || !Put(b, r.m_bMultiple) ||
        !PutText(b, r.m_pszDefaultType) || !PutText(b, r.m_pszFilter) || !Put(b, r.m_nFilterIndex) ||
        !Put(b, r.m_nFlags) || !Put(b, r.m_nValue) || !PutText(b, r.m_pszInitialFolder) ||
        !Put(b, r.m_bSecondFlag) || !Put(b, r.m_nLength)) {
        return false;
    }
    if (r.m_nLength > 0) {
        CDataView view(r.m_pData);
        // A locked block smaller than the stated length is refused, since the copy would run past
        // its end.
        if (view.Available(r.m_nLength) < r.m_nLength) return false;
        if (b.Write(view.Bytes(), r.m_nLength) != r.m_nLength) return false;
    }
    if (!Put(b, r.m_nCount)) return false;
    // Each index takes two bytes, so three indexes add 6 bytes after the count. A count of 0 is
    // still written, and no index bytes follow it.
    unsigned indexBytes = static_cast<unsigned>(r.m_nCount) * 2;
    if (indexBytes > 0 && b.Write(r.m_pIndexes, indexBytes) != indexBytes) return false;
    // The addresses m_pAnswer and m_pReply are not written, as they mean nothing outside this
    // process; the two tokens at the end travel instead, and a result block has places for both.
    return Put(b, r.m_bSaveFlag) && Put(b, r.m_nQuality) && PutText(b, r.m_pszPath) && Put(b, r.m_bReplace) &&
           Put(b, r.m_nPageOption) && Put(b, r.m_nFileCount) && Put(b, r.m_nSize) && Put(b, r.m_bSendFlag) &&
           Put(b, r.m_nImageIndex) && Put(b, r.m_fPDFResolution) && Put(b, r.m_nPDFConvertMode) &&
           PutText(b, r.m_pszPDFPassword) && Put(b, r.m_nLeft) && Put(b, r.m_nTop) && Put(b, r.m_nRight) &&
           Put(b, r.m_nBottom) && Put(b, r.m_bQuiet) && Put(b, r.m_bPrintFlag) && Put(b, r.m_nSecondValue) &&
           PutText(b, r.m_pszSource) && PutText(b, r.m_pszDestination) && PutText(b, r.m_pszFolder) &&
           PutText(b, r.m_pszOCRText) && Put(b, r.m_bOCRFlag) && Put(b, r.m_nOCRValue) &&
           PutText(b, r.m_pszOCRLanguage) && Put(b, r.m_nOCRValue2) && Put(b, r.m_nOCRValue3) &&
           Put(b, r.m_nAnswerToken) && Put(b, r.m_nReplyToken);
}

bool ReadOperationFields(CMemBuffer& b, SOperationParam& r) {
    int32_t identifier = 0;
    // The record must come in freshly initialised: its pointers are overwritten without being
    // freed, and a failure frees whatever it holds. The default type, filter and initial folder
    // come back null when empty, while the later texts become one-byte blocks.
    bool ok = Get(b, identifier) && Get(b, r.m_nType) && Get(b, r.m_bMultiple) &&
              GetText(b, r.m_pszDefaultType, false) && GetText(b, r.m_pszFilter, false) && Get(b, r.m_nFilterIndex) &&
              Get(b, r.m_nFlags) && Get(b, r.m_nValue) && GetText(b, r.m_pszInitialFolder, false) &&
              Get(b, r.m_bSecondFlag) && Get(b, r.m_nLength);
    r.m_nIdentifier = static_cast<Plugin::EnumIdentifier>(identifier);
    if (ok && r.m_nLength > 0) {
        // The data is the record's own from here on, so FreeParameter releases it.
        ok = r.m_nLength <= Remaining(b);
        if (ok) r.m_pData = GlobalAlloc(0, r.m_nLength);
        // Ownership is noted before the read, and the pointer is already in the record, so a short
        // read still has its block released below.
        r.m_bOwnsData = r.m_pData != nullptr;
        ok = ok && r.m_pData != nullptr && b.Read(r.m_pData, r.m_nLength) == r.m_nLength;
    }
    // A negative count has to be caught before it is doubled as an unsigned number: -1 would turn
    // into 4294967294 bytes.
    ok = ok && Get(b, r.m_nCount) && r.m_nCount >= 0;
    if (ok && r.m_nCount > 0) {
        unsigned indexBytes = static_cast<unsigned>(r.m_nCount) * 2;
        ok = indexBytes <= Remaining(b);
        if (ok) r.m_pIndexes = static_cast<int16_t*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, indexBytes));
        ok = ok && r.m_pIndexes != nullptr && b.Read(r.m_pIndexes, indexBytes) == indexBytes;
    }
    ok = ok && Get(b, r.m_bSaveFlag) && Get(b, r.m_nQuality) && GetText(b, r.m_pszPath, true) &&
         Get(b, r.m_bReplace) && Get(b, r.m_nPageOption) && Get(b, r.m_nFileCount) && Get(b, r.m_nSize) &&
         Get(b, r.m_bSendFlag) && Get(b, r.m_nImageIndex) && Get(b, r.m_fPDFResolution) &&
         Get(b, r.m_nPDFConvertMode) && GetText(b, r.m_pszPDFPassword, true) && Get(b, r.m_nLeft) &&
         Get(b, r.m_nTop) && Get(b, r.m_nRight) && Get(b, r.m_nBottom) && Get(b, r.m_bQuiet) &&
         Get(b, r.m_bPrintFlag) && Get(b, r.m_nSecondValue) && GetText(b, r.m_pszSource, true) &&
         GetText(b, r.m_pszDestination, true) && GetText(b, r.m_pszFolder, true) &&
         GetText(b, r.m_pszOCRText, true) && Get(b, r.m_bOCRFlag) && Get(b, r.m_nOCRValue) &&
         GetText(b, r.m_pszOCRLanguage, true) && Get(b, r.m_nOCRValue2) && Get(b, r.m_nOCRValue3) &&
         Get(b, r.m_nAnswerToken) && Get(b, r.m_nReplyToken);
    if (!ok) {
        // Whatever was read before the failure is freed, and the caller gets back an initialised
        // record instead of a half-filled one.
        FreeParameter(&r);
        InitOperationParam(r);
    }
    return ok;
}

void* BuildOperationResult(int sequenceId, int imageIndex, int errorCode, bool hasPDFInfo, const SPDFInfo& info,
                           const char* text, void* data, unsigned length, uint64_t answerToken, uint64_t replyToken) {
    CMemBuffer b(kResultGrowStep);
    int8_t flag = hasPDFInfo ? 1 : 0;
    // Null data forces the length to 0, whatever length was passed.
    uint32_t dataLength = data != nullptr ? length : 0;
    bool ok = Put(b, static_cast<int32_t>(imageIndex)) && Put(b, static_cast<int32_t>(errorCode)) && Put(b, flag) &&
              (!flag || WritePDFInfo(&b, info)) && Put(b, answerToken) && Put(b, replyToken) && Put(b, dataLength);
    // The sequence number and the text are written only together with data. A result without data
    // or PDF information ends after its length field, at 4 + 4 + 1 + 8 + 8 + 4 = 29 bytes, so the
    // text given for it is not sent.
    if (ok && dataLength > 0) {
        CDataView view(data);
        ok = view.Available(dataLength) >= dataLength && Put(b, static_cast<int32_t>(sequenceId)) &&
             b.Write(view.Bytes(), dataLength) == dataLength && PutText(b, text);
    }
    if (!ok) return nullptr;
    return DetachBlock(b);
}

bool ReadOperationResult(const void* block, unsigned length, SOperationResult& r) {
    // Clearing drops an earlier m_hData without freeing it. After a successful read the caller
    // owns the new one.
    std::memset(&r, 0, sizeof r);
    if (block == nullptr) return false;
    CMemBuffer b(static_cast<unsigned char*>(const_cast<void*>(block)), length, FALSE, 0);
    bool ok = Get(b, r.m_nImageIndex) && Get(b, r.m_nErrorCode) && Get(b, r.m_bHasPDFInfo) &&
              (!r.m_bHasPDFInfo || ReadPDFInfo(&b, r.m_PDFInfo)) && Get(b, r.m_nAnswerToken) &&
              Get(b, r.m_nReplyToken) && Get(b, r.m_nLength);
    if (ok && r.m_nLength > 0) {
        // The sequence number comes off first, so the length is compared with what remains for the
        // data and the text.
        ok = Get(b, r.m_nSequenceId) && r.m_nLength <= Remaining(b);
        if (ok) r.m_hData = GlobalAlloc(0, r.m_nLength);
        ok = ok && r.m_hData != nullptr && b.Read(r.m_hData, r.m_nLength) == r.m_nLength &&
             b.ReadString(r.m_szText, static_cast<int>(sizeof r.m_szText));
    }
    if (!ok) {
        if (r.m_hData) GlobalFree(r.m_hData);
        // On failure the error code is also 0, so the returned value must be checked before
        // m_nErrorCode is trusted.
        std::memset(&r, 0, sizeof r);
    }
    return ok;
}

void* BuildErrorReply(const char* text) {
    CMemBuffer b(kReplyGrowStep);
    if (!PutText(b, text)) return nullptr;
    return DetachBlock(b);
}

// The block is the bare four-byte number, with no code or text before it.
void* BuildCountReply(int32_t count) {
    CMemBuffer b(kReplyGrowStep);
    if (!Put(b, count)) return nullptr;
    return DetachBlock(b);
}

void* BuildFilePanelReply(int32_t code, const char* text, const char* paths, unsigned length) {
    CMemBuffer b(kReplyGrowStep);
    if (paths == nullptr) length = 0;
    bool ok = Put(b, code) && PutText(b, text) && Put(b, static_cast<uint32_t>(length));
    if (ok && length > 0) ok = b.Write(paths, length) == length;
    // An empty list is followed by a second zero, so eight zero bytes end the block. The file
    // content reply has no such extra field, and the two layouts must not be swapped.
    if (ok && length == 0) ok = Put(b, static_cast<uint32_t>(0));
    if (!ok) return nullptr;
    return DetachBlock(b);
}

void* BuildFileContentReply(int32_t code, const char* text, const void* bytes, unsigned length) {
    CMemBuffer b(kReplyGrowStep);
    if (bytes == nullptr) length = 0;
    bool ok = Put(b, code) && PutText(b, text) && Put(b, static_cast<uint32_t>(length));
    if (ok && length > 0) ok = b.Write(bytes, length) == length;
    if (!ok) return nullptr;
    return DetachBlock(b);
}

// The size travels as text after the code and the error text, with no byte count of its own in
// front as the content reply has.
void* BuildFileSizeReply(int32_t code, const char* text, const char* sizeText) {
    CMemBuffer b(kReplyGrowStep);
    if (!Put(b, code) || !PutText(b, text) || !PutText(b, sizeText)) return nullptr;
    return DetachBlock(b);
}

void ReadErrorReply(const void* block, unsigned length, char* text, unsigned capacity) {
    if (text == nullptr || capacity == 0) return;
    text[0] = '\0';
    // Fewer than four bytes cannot hold the length, and length - 4u below would wrap.
    if (block == nullptr || length < 4) return;
    int32_t stated = 0;
    std::memcpy(&stated, block, 4);
    if (stated <= 0) return;
    // The stated length is cut to what the block holds and then to the room in text. With 10
    // stated, a block of 9 bytes and a capacity of 4, it goes from 10 to 5 to 3, leaving one byte
    // for the terminator.
    uint64_t kept = static_cast<uint64_t>(stated);
    if (kept > length - 4u) kept = length - 4u;
    if (kept > capacity - 1) kept = capacity - 1;
    std::memcpy(text, static_cast<const char*>(block) + 4, kept);
    text[kept] = '\0';
}

void MakeAddImageRecord(SOperationParam& record, Plugin::EnumIdentifier identifier, void* dib, EnumTaskFrom from) {
    // Like the other Make functions, this sets only its own fields, so the record must have been
    // initialised before. The image is borrowed, and its length comes from GlobalSize, so it must
    // be a global block.
    record.m_nIdentifier = identifier;
    record.m_pData = dib;
    record.m_nLength = dib ? static_cast<uint32_t>(GlobalSize(dib)) : 0;
    record.m_nImageOrigin = from;
}

void MakePostLoadRecord(SOperationParam& record, Plugin::EnumIdentifier identifier, int type, const char* folder,
                        const char* fileName, int code, const char* errorText) {
    record.m_nIdentifier = identifier;
    record.m_nType = type;
    // The file name travels in m_pszFilter and the folder in m_pszInitialFolder; a receiver has to
    // read them from there.
    record.m_pszFilter = const_cast<char*>(fileName);
    record.m_pszInitialFolder = const_cast<char*>(folder);
    record.m_nErrorCode = code;
    record.m_pszErrorText = const_cast<char*>(errorText);
}

void MakeFileSelectedRecord(SOperationParam& record, signed char save, int count, int indexOrCode,
                            const char* folderOrText, const char* fileName) {
    record.m_nIdentifier = Plugin::ShowFileDialog;
    // Existing fields are reused: m_nValue holds the index or code, m_pszInitialFolder the folder
    // or text, and m_bReplace the save flag.
    record.m_nValue = indexOrCode;
    record.m_pszFilter = const_cast<char*>(fileName);
    record.m_pszInitialFolder = const_cast<char*>(folderOrText);
    record.m_bReplace = save;
    record.m_nFileCount = count;
}

void MakeInputRecord(SOperationParam& record, Plugin::EnumIdentifier identifier, void* placeholder) {
    record.m_nIdentifier = identifier;
    record.m_pData = placeholder;
    record.m_nLength = placeholder ? static_cast<uint32_t>(GlobalSize(placeholder)) : 0;
}

void MakeStatusRecord(SOperationParam& record, Plugin::EnumIdentifier identifier, const char* text, int percent) {
    record.m_nIdentifier = identifier;
    record.m_pData = const_cast<char*>(text);
    // The length leaves out the terminator, so "Done" gives 4, and a receiver must go by the
    // length. The text is borrowed and has to stay valid while the record is in use; the
    // percentage goes into m_nFlags.
    record.m_nLength = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    record.m_nFlags = percent;
}
