#include "BrevantaBase/BrevantaBaseBase.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr long kNotSupported = -2118;
}  // namespace

void STRHTTPFormField::Free() {
    std::free(m_pszName);
    std::free(m_pszValue);
    m_pszName = nullptr;
    m_pszValue = nullptr;
}

CBrevantaBaseBase::CBrevantaBaseBase(signed char showProgressBar)
    : CTwainOperateWrapper(showProgressBar),
      m_nHTTPFormFieldCount(0),
      m_nMaxInternetTransferThreads(1),
      m_szReserved{},
      m_nReserved1(0),
      m_nReserved2(0),
      m_pszCookie(nullptr),
      m_nHTTPStatus(0),
      m_szResponseText{},
      m_szContentType{},
      m_szFTPUserName{},
      m_szFTPPassword{},
      m_nFTPPort(21),
      m_szProxyServer{},
      m_szHTTPUserName{},
      m_szHTTPPassword{},
      m_nHTTPPort(80),
      m_bSSL(0),
      m_bPASVMode(1),
      m_bReserved(0),
      m_HTTPFormField{},
      m_szLocalFile{},
      m_bShowCancelDialog(1),
      m_bCancelTransfer(0),
      m_nMaxUploadImageSize(-1) {
    std::strcpy(m_szContentType, "application/octet-stream");
}

CBrevantaBaseBase::~CBrevantaBaseBase() {
    for (STRHTTPFormField& field : m_HTTPFormField) field.Free();
}

void* CBrevantaBaseBase::GetImageSize(short* indexes, short count, short type, long* size) {
    (void)indexes;
    (void)count;
    (void)type;
    if (size) *size = 0;
    SetErrorCode(kNotSupported);
    return nullptr;
}

bool CBrevantaBaseBase::GetImageSizeWithSpecifiedType(short index, short type, long* size) {
    (void)index;
    (void)type;
    if (size) *size = 0;
    SetErrorCode(kNotSupported);
    return false;
}

void* CBrevantaBaseBase::PrePareDataforTransfer(short* indexes, short count, EnumUploadDownloadType& type,
                                                signed char allowFile, long* size) {
    (void)indexes;
    (void)count;
    (void)type;
    (void)allowFile;
    if (size) *size = 0;
    SetErrorCode(kNotSupported);
    return nullptr;
}

bool CBrevantaBaseBase::CanSaveInMemory(short* indexes, short count) {
    (void)indexes;
    (void)count;
    return false;
}
