// The engine's callbacks as the client's events. Each raises its event on the thread that
// called it (a queue thread, the reply reader or a scan-completed thread); the subscribers run
// there, one after the other.
#include <atomic>
#include <string>

#include "BrevantaService/TwainClient.h"
#include "Broker/Broker.h"

namespace {

using ReadGuard = CAutoReadLockT<CReaderWriterLock>;

constexpr int kOriginScanner = 1;
constexpr int kOriginWebcam = 2;

}  // namespace

int CTwainClient::TwainTransferOrigin() {
    return m_pBroker != nullptr && m_pBroker->m_bWebcam ? kOriginWebcam : kOriginScanner;
}

void CTwainClient::OnTransferError() { m_eventTransferError(TwainTransferOrigin()); }

void CTwainClient::OnTransferCancelled() { m_eventTransferCancelled(); }

void CTwainClient::OnPostAllTransfers() { m_eventPostAllTransfers(TwainTransferOrigin()); }

void CTwainClient::OnPreAllTransfers() { m_eventPreAllTransfers(TwainTransferOrigin()); }

void CTwainClient::OnPostTransfer() { m_eventPostTransfer(TwainTransferOrigin()); }

void CTwainClient::OnPreTransfer() { m_eventPreTransfer(); }

void CTwainClient::OnSourceUIClose() { m_eventSourceUIClose(); }

void CTwainClient::OnBitmapChanged2(short* indexes, short count, EnumBitmapChangedType kind, int currentIndex,
                                    int imageCount) {
    SOnBitmapChanged changed{{}, kind, currentIndex, imageCount, 0};
    for (short i = 0; indexes != nullptr && i < count; ++i) {
        if (i > 0) changed.indexes += ',';
        changed.indexes += std::to_string(indexes[i]);
    }
    {
        // Held so that the image cannot go while its header is read; the lookup's code is not
        // the running operation's.
        ReadGuard guard(&m_BufferLock);
        int32_t code = m_nErrorCode;
        CCachedImage* image = currentIndex >= 0 && currentIndex < 0x8000
                                  ? GetCachedImage(static_cast<short>(currentIndex))
                                  : nullptr;
        if (image != nullptr) changed.currentWidth = image->GetInfo().biWidth;
        m_nErrorCode = code;
    }
    m_eventBitmapChanged(changed);
}

void CTwainClient::OnOperateStatus(const char* text, int percent) {
    m_eventPercentDone(SOnPercentDone{percent, text ? text : "", false, ""});
}

void CTwainClient::OnBeforeOperate(int, const char* jobName) { OnOperateStatus(jobName, -1); }

void CTwainClient::OnAfterOperate(int, const char*, signed char code, const char* errorText) {
    OnOperateStatus("", 100);
    m_eventOperationError(code, errorText ? errorText : "");
}

void CTwainClient::OnAfterOperateEx(int, int code, const char* text, const char*, int, const char*, const char*,
                                    const char*, const char*, const char*) {
    m_eventOperationError(code, text ? text : "");
}

void CTwainClient::RaiseOperationError() { m_eventOperationError(m_nErrorCode, GetErrorStringAsUtf8()); }

void CTwainClient::OnPostLoad(const char* folder, const char* fileName, int imageType) {
    const std::string text = MakeLoadText(folder, fileName, imageType);
    m_eventPostLoad(text);
}

void CTwainClient::OnGetFilePath(signed char save, int count, int index, const char* folder, const char* fileName) {
    const std::string text = MakeFilePathText(save, count, index, folder, fileName);
    m_eventGetFilePath(text);
}

void CTwainClient::OnInternetTransferPercentage(short percent, signed char* cancel) {
    SOnPercentDone done{percent, "", true, "ftp"};
    if (percent == -2) done = {-1, "Uploading...", true, ""};
    if (percent == -1) done = {-1, "Downloading...", true, ""};
    m_eventPercentDone(done);
    // The cancel flag is set from another thread while the transfer runs.
    if (cancel) *cancel = std::atomic_ref<int8_t>(m_bCancelTransfer).load();
}
