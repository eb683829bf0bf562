// The transfer settings of the engine and the upload data: the FTP account, port, proxy and
// passive mode, the largest upload, the cancel flag and the texts of the last transfer, and
// the bytes of buffer images prepared for a transfer, in memory or in a temporary file of the
// cache folder when memory is short.
#pragma once

#include <cstdint>
#include <functional>

#include "TwainOperateWrapper/TwainOperateWrapper.h"

// The image type of a transfer and of prepared transfer data.
enum EnumUploadDownloadType : int32_t {
    UploadDownloadBMP = 0,   // the first listed image
    UploadDownloadJPEG = 1,  // the first listed image
    UploadDownloadTIFF = 2,  // all listed images, one page each
    UploadDownloadPNG = 3,   // the first listed image
    UploadDownloadPDF = 4,   // all listed images, one page each
    UploadDownloadLocalFile = 0x7fff,  // a file on disk named by its path
    UploadDownloadTempFile = 0x8000,   // prepared data in a temporary file; the block holds its path
};

// One HTTP form field; both texts are heap texts the field owns.
struct STRHTTPFormField {
    char* m_pszName;
    char* m_pszValue;
    void Free();
};

class CBrevantaBaseBase : public CTwainOperateWrapper {
public:
    static constexpr int kFormFieldCount = 128;
    static constexpr int kAccountTextSize = 257;
    static constexpr int kResponseTextSize = 8192;
    // Pixel bytes of the listed images up to which their encoding is made in memory.
    static constexpr uint64_t kMaxInMemoryPixelBytes = 404026464ull;

    explicit CBrevantaBaseBase(signed char showProgressBar);
    ~CBrevantaBaseBase() override;

    // The listed images encoded in the type; a new block the caller owns, or null with the
    // error code. size gets its byte count (0 on failure).
    void* GetImageSize(short* indexes, short count, short type, long* size);
    // The byte size of image index encoded in the type; the data itself is dropped.
    bool GetImageSizeWithSpecifiedType(short index, short type, long* size);
    // The data of a transfer. Without allowFile it is encoded in memory. With it, a file of
    // 0x7fff is taken as it stands (its path is the text the list points at) and images that
    // are too big for memory are encoded into a temporary file: type then becomes 0x8000 and
    // the block holds the file's path. The largest upload is checked only with allowFile.
    void* PrePareDataforTransfer(short* indexes, short count, EnumUploadDownloadType& type, signed char allowFile,
                                 long* size);
    // Whether the listed images (the single index -1: all) fit in memory for encoding.
    bool CanSaveInMemory(short* indexes, short count);
    // Whether the process has memory to spare for an encoding (by default the buffer's
    // resident-size check); tests put a check of their own in its place.
    void SetMemoryCheck(std::function<bool()> check);

    // Members, in the order the engine declares them.
    int32_t m_nHTTPFormFieldCount;
    int32_t m_nMaxInternetTransferThreads;
    char m_szReserved[1024];
    int32_t m_nReserved1;
    int32_t m_nReserved2;
    char* m_pszCookie;
    int32_t m_nHTTPStatus;
    char m_szResponseText[kResponseTextSize];
    char m_szContentType[1024];
    char m_szFTPUserName[kAccountTextSize];
    char m_szFTPPassword[kAccountTextSize];
    int32_t m_nFTPPort;
    char m_szProxyServer[kAccountTextSize];
    char m_szHTTPUserName[kAccountTextSize];
    char m_szHTTPPassword[kAccountTextSize];
    int32_t m_nHTTPPort;
    int8_t m_bSSL;
    int8_t m_bPASVMode;
    int8_t m_bReserved;
    STRHTTPFormField m_HTTPFormField[kFormFieldCount];
    char m_szLocalFile[1024];
    int8_t m_bShowCancelDialog;
    // A plain byte: the page's cancel command writes it from another thread while the
    // transfer reads it after each progress step.
    int8_t m_bCancelTransfer;
    int32_t m_nMaxUploadImageSize;

private:
    std::function<bool()> m_MemoryCheck;
};
