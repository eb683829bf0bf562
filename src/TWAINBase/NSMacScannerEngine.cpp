#include "TWAINBase/NSMacScannerEngine.h"

#include "TWAINBase/NSMacScanner.h"
#include "TWAINBase/ScannerBackEnd.h"
#include "TWAINBase/TwainBase.h"

#include <atomic>
#include <string>

namespace {

std::atomic<kv::scanner::PagePreparer> g_pagePreparer{nullptr};

class MacScannerEngine : public CScannerBackEnd, public NSMacScannerOwner {
public:
    explicit MacScannerEngine(CTwainBase* engine) : engine_(engine), scanner_(NSMacScanner::initWithScanner(this)) {
        scanner_->setPagePreparer(g_pagePreparer.load());
    }
    ~MacScannerEngine() override { delete scanner_; }

    NSMacScanner* Scanner() const { return scanner_; }

    // What the session asks of the back end.
    void SetLogLevel(int level) override { scanner_->setLogLevel(level); }
    void SetIncludeRemoteDevice(bool include) override { scanner_->setIncludeRemoteDevice(include); }
    void CancelScan() override { scanner_->cancelScan(); }
    void OpenSourceManager() override { scanner_->openSourceManager(); }
    void CloseSourceManager() override { scanner_->closeSourceManager(); }
    int GetSourceCount() override { return scanner_->getSourceCount(); }
    const char* GetSourceName(int index) override {
        name_ = scanner_->getSourceName(index);
        return name_.c_str();
    }
    bool OpenCloseSession(bool close) override { return scanner_->openCloseSession(close); }
    bool SetFeederEnabled(bool enabled) override { return scanner_->setFeederEnabled(enabled); }
    int GetFeederEnabled() override { return scanner_->getFeederEnabled(); }
    int GetFeederLoaded() override { return scanner_->getFeederLoaded(); }
    bool SetDuplexEnabled(bool enabled) override { return scanner_->setDuplexEnabled(enabled); }
    int GetDuplexEnabled() override { return scanner_->getDuplexEnabled(); }
    bool SetResolution(float resolution) override { return scanner_->setResolution(resolution); }
    float GetResolution() override { return scanner_->getResolution(); }
    void SelectSourceByIndex(int index) override { scanner_->SelectSourceByIndex(index); }
    bool OpenSource() override { return scanner_->OpenSource(); }
    void SetSettings(const SScanSettings& s) override {
        NSMacScanSettings m;
        m.xResolution = s.m_fXResolution;
        m.yResolution = s.m_fYResolution;
        m.pageSize = s.m_nPageSize;
        m.autoFeed = s.m_bAutoFeed;
        m.units = s.m_nUnits;
        m.pixelType = s.m_nPixelType;
        m.feederEnabled = s.m_bFeederEnabled;
        m.duplexEnabled = s.m_bDuplexEnabled;
        m.left = s.m_fLeft;
        m.top = s.m_fTop;
        m.right = s.m_fRight;
        m.bottom = s.m_fBottom;
        m.disableAfterAcquire = s.m_bDisableAfterAcquire;
        scanner_->setSettings(m);
    }
    bool AcquireImage() override { return scanner_->AcquireImage(); }

    // What the back end reaches of the engine.
    void SetErrorCode(long code) override { engine_->SetErrorCode(code); }
    void SetErrorText(const char* text) override { engine_->m_TwainError.SetErrorString(text); }
    int32_t GetTransferState() override { return engine_->m_nTransferState.load(); }
    void SetTransferState(int32_t state) override { engine_->m_nTransferState.store(state); }
    void SetImageInfo(float xResolution, int bitsPerPixel, int pixelType, int width, int length) override {
        engine_->m_ImageInfo.xResolution = xResolution;
        engine_->m_ImageInfo.bitsPerPixel = int16_t(bitsPerPixel);
        engine_->m_ImageInfo.pixelType = int16_t(pixelType);
        engine_->m_ImageInfo.imageWidth = width;
        engine_->m_ImageInfo.imageLength = length;
    }
    void OnTransferError() override { engine_->OnTransferError(); }
    void OnPostAllTransfers() override { engine_->OnPostAllTransfers(); }
    void OnPreAllTransfers() override { engine_->OnPreAllTransfers(); }
    void OnPostTransfer() override { engine_->OnPostTransfer(); }
    void OnPreTransfer() override { engine_->OnPreTransfer(); }
    void OnBitmapAcquired(void* image) override { engine_->OnBitmapAcquired(image, TaskFromDefault); }
    void OnDeviceNotify(int identifier, int code, const char* text) override {
        engine_->OnDeviceNotify(identifier, code, text);
    }
    void OnDevicePlugInOut(const char* text) override { engine_->OnDevicePlugInOut(text); }

private:
    CTwainBase* engine_;
    NSMacScanner* scanner_;
    std::string name_;
};

CScannerBackEnd* MakeMacScanner(CTwainBase* engine) { return engine ? new MacScannerEngine(engine) : nullptr; }

} // namespace

void InstallMacScannerBackEnd() { SetScannerBackEndFactory(&MakeMacScanner); }

void SetMacScannerPagePreparer(kv::scanner::PagePreparer preparer) { g_pagePreparer.store(preparer); }

NSMacScanner* MacScannerOf(CTwainBase* engine) {
    auto* backEnd = engine ? dynamic_cast<MacScannerEngine*>(engine->m_pScanner) : nullptr;
    return backEnd ? backEnd->Scanner() : nullptr;
}
