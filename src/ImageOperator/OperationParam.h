// The records of a file or encoding operation that the service side hands to its worker: the
// parameter record, the block that carries it (the engine's member block, then the record's
// fields), the result record that comes back, the reply blocks some operations answer with,
// and the records a running worker operation reports through.
//
// All integers are in host byte order; a text is the CMemBuffer string form (32-bit length,
// the bytes, no terminator). Nothing read from a block is trusted: every length and count is
// checked against what remains before anything is allocated, and a short block is refused.
//
// A pointer never crosses the process boundary. Where the caller's answer and reply variables
// would travel, the service side sends a token of the operation (its identifier in the high
// half, an engine sequence number in the low half; 0 when the caller gave no variable), keeps
// the pointers in its own record, and accepts only a result that echoes the same tokens.
#pragma once

#include <cstdint>

#include "PDFLib/PDF.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainIdentifiers.h"

class CMemBuffer;

// One custom TIFF tag: an owned memory block with the tag's content and its number. Tag 0 or
// no block marks a free entry.
struct STiffCustomTag {
    void* m_hData;
    int32_t m_nTag;
};

constexpr int kTiffCustomTagCount = 32;

// The parameter record of one operation; zeroed before use, send flag 1. On the service side
// the texts and data are the caller's; a record read from a block (worker side) owns every
// text, the data and the index list, and FreeParameter releases them.
struct SOperationParam {
    Plugin::EnumIdentifier m_nIdentifier;
    char* m_pszPath;
    int32_t m_nType;
    int8_t m_bOwnsData;
    void* m_pData;
    uint32_t m_nLength;
    int16_t* m_pIndexes;
    int16_t m_nCount;
    int32_t m_nValue;
    int16_t m_nQuality;
    int8_t m_bSaveFlag;
    char* m_pszFilter;
    int32_t m_nFilterIndex;
    char* m_pszDefaultType;
    char* m_pszInitialFolder;
    int8_t m_bMultiple;
    int8_t m_bSecondFlag;
    int32_t m_nFlags;
    int16_t m_nPageOption;
    int8_t m_bReplace;
    int8_t m_bQuiet;
    int8_t m_bPrintFlag;
    int32_t m_nSecondValue;
    char* m_pszSource;
    char* m_pszDestination;
    char* m_pszFolder;
    int32_t m_nFileCount;
    int32_t m_nSize;
    int8_t m_bSendFlag;
    int32_t m_nImageIndex;
    float m_fPDFResolution;
    int32_t m_nLeft;
    int32_t m_nTop;
    int32_t m_nRight;
    int32_t m_nBottom;
    // The caller's variables: service side only, never written to a block.
    int32_t* m_pAnswer;
    void** m_pReply;
    // What travels in their place.
    uint64_t m_nAnswerToken;
    uint64_t m_nReplyToken;
    int32_t m_nPDFConvertMode;
    char* m_pszPDFPassword;
    // Worker callback records only; never sent.
    int32_t m_nErrorCode;
    char* m_pszErrorText;
    int32_t m_nImageOrigin;
    char* m_pszOCRText;
    int8_t m_bOCRFlag;
    int32_t m_nOCRValue;
    char* m_pszOCRLanguage;
    int32_t m_nOCRValue2;
    int32_t m_nOCRValue3;
};

// A zeroed record with the send flag set.
void InitOperationParam(SOperationParam& record);
// Frees what a record read from a block owns (texts, data, index list) and clears the fields.
void FreeParameter(SOperationParam* record);

// The token of an operation: identifier above, sequence number below.
inline uint64_t MakeOperationToken(int identifier, uint32_t sequence) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(identifier)) << 32) | sequence;
}

// The engine values that open every parameter block, in block order.
struct SMemberBlock {
    int32_t m_nTwainWnd;  // sent as 0: a window handle means nothing in another process
    int32_t m_nLogLevel;
    int8_t m_bEditorOption;
    int8_t m_bShowFileDialog;
    SPDFInfo m_PDFInfo;
    int8_t m_bAsyncMode;
    int8_t m_bTiffMultiPage;
    int16_t m_nJPEGQuality;
    int32_t m_nTIFFCompression;
    int32_t m_nPDFCompression;
    int8_t m_bSaveThroughPlatform;
    int8_t m_bDecodeThroughPlatform;
    STiffCustomTag m_aryTiffCustomTag[kTiffCustomTagCount];
};

// The nine PDF texts in block order (author, creation date, creator, keywords, modification
// date, producer, subject, title, version). A field without a terminator within its 256 bytes
// is refused, not cut; so is a received text longer than 255 bytes.
bool WritePDFInfo(CMemBuffer* buffer, const SPDFInfo& info);
bool ReadPDFInfo(CMemBuffer* buffer, SPDFInfo& info);
// True when any text but the version is set: what the result record's flag tells.
bool HasPDFInfo(const SPDFInfo& info);

bool WriteMemberBlock(CMemBuffer& buffer, const SMemberBlock& members);
// On success the tag entries hold new blocks that the caller owns; on failure none are left.
bool ReadMemberBlock(CMemBuffer& buffer, SMemberBlock& members);
void FreeTiffCustomTags(STiffCustomTag* tags);

// The record's fields after the member block.
bool WriteOperationFields(CMemBuffer& buffer, const SOperationParam& record);
// Fills a zeroed record; on failure everything it allocated is freed again.
bool ReadOperationFields(CMemBuffer& buffer, SOperationParam& record);

// The result record as the service side reads it.
struct SOperationResult {
    int32_t m_nImageIndex;
    int32_t m_nErrorCode;
    int8_t m_bHasPDFInfo;
    SPDFInfo m_PDFInfo;
    uint64_t m_nAnswerToken;
    uint64_t m_nReplyToken;
    uint32_t m_nLength;
    int32_t m_nSequenceId;
    void* m_hData;  // a new block of m_nLength bytes, or null
    char m_szText[1024];
};

// A new memory block holding the result record, or null when it cannot be written (also for a
// data block shorter than the length given).
void* BuildOperationResult(int sequenceId, int imageIndex, int errorCode, bool hasPDFInfo, const SPDFInfo& info,
                           const char* text, void* data, unsigned length, uint64_t answerToken, uint64_t replyToken);
// False for a short or inconsistent record; nothing is then left allocated.
bool ReadOperationResult(const void* block, unsigned length, SOperationResult& result);

// Reply blocks, each a new memory block (null when memory runs out).
void* BuildErrorReply(const char* text);
void* BuildCountReply(int32_t count);
// paths null or length 0: a panel that gave nothing (code, text, 0, 0).
void* BuildFilePanelReply(int32_t code, const char* text, const char* paths, unsigned length);
void* BuildFileContentReply(int32_t code, const char* text, const void* bytes, unsigned length);
void* BuildFileSizeReply(int32_t code, const char* text, const char* sizeText);
// The text of an error reply, cut to 1,023 bytes and never read past the block; "" for a
// block too short to hold the length.
void ReadErrorReply(const void* block, unsigned length, char* text, unsigned capacity);

// The worker callback records (each starts as InitOperationParam leaves it). Texts are
// borrowed from the caller for the duration of the event.
void MakeAddImageRecord(SOperationParam& record, Plugin::EnumIdentifier identifier, void* dib, EnumTaskFrom from);
void MakePostLoadRecord(SOperationParam& record, Plugin::EnumIdentifier identifier, int type, const char* folder,
                        const char* fileName, int code, const char* errorText);
void MakeFileSelectedRecord(SOperationParam& record, signed char save, int count, int indexOrCode,
                            const char* folderOrText, const char* fileName);
void MakeInputRecord(SOperationParam& record, Plugin::EnumIdentifier identifier, void* placeholder);
void MakeStatusRecord(SOperationParam& record, Plugin::EnumIdentifier identifier, const char* text, int percent);
