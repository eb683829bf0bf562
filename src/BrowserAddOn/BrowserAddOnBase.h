// The last level of the engine class chain, beneath the two engine objects (the service's and
// the worker's). It owns what every engine has beside the chain (the barcode and OCR readers,
// the webcam manager and the webcam add-on, the viewer state), the settings of the editing,
// blank-page and auto-crop operations, and the front ends that the engine objects call for
// sources, webcams, editing, loading, blank-page checks and settings.
//
// Every text an operation answers leaves through the virtual GenString, which the engine
// objects implement: a new memory block that the receiver frees with GlobalFree. At this level
// it hands back nothing.
//
// Facade operations clear the engine's error code first unless their comment says otherwise,
// and leave the code (and at times a custom text) in the engine on failure. The source
// operations hide the session's operations of the same names; those are reached qualified
// (CTwainBase::EnableSource and so on).
#pragma once

#include <cstdint>
#include <string>

#include "Barcode/BarcodeReader.h"
#include "BrevantaBase/BrevantaBase.h"
#include "MultiImageTWAIN/OperationNames.h"
#include "NPArvoBrevantaMac/ImageViewer.h"
#include "OCR/OCRReader.h"
#include "Pub/WinTypes.h"
#include "WebCam/WebCamEntity/WebcamAddon.h"
#include "WebCam/WebCamManager.h"
#include "WebCam/WebcamOwner.h"

struct HWND__;
class CBase64;

// Which engine object a facade belongs to.
enum BrowserAddOnType : int32_t {
    BrowserAddOnWorker = 0,
    BrowserAddOnService = 1,
};

class CBrowserAddOnBase : public CBrevantaBase, public CWebcamOwner {
public:
    // The parameter part of a background job record; all zero when made.
    class CThreadParam {
    public:
        CThreadParam();
        virtual ~CThreadParam();
        CThreadParam(const CThreadParam&) = delete;
        CThreadParam& operator=(const CThreadParam&) = delete;

        CBrowserAddOnBase* m_pOwner;
        char m_szOperationName[1024];
        int32_t m_nJobKind;
        int32_t m_nThreshold;
        float m_fMaxDeviation;
        int16_t m_nImageIndex;
        // In: whether the rectangle limits the check. Out: the blank answer.
        signed char m_bUseRectOrBlank;
        signed char m_bFast;
        int32_t m_nLeft;
        int32_t m_nTop;
        int32_t m_nRight;
        int32_t m_nBottom;
        double m_dDeviation;
        void* m_hResultText[5];
    };

    // A background job record: the parameters, the input image and what the job answers. It
    // frees every block it holds.
    struct SBkgThreadData : public CThreadParam {
        SBkgThreadData();
        ~SBkgThreadData() override;

        void* m_hInputImage;
        int32_t m_nResultCode;
        int32_t m_nResultKind;
        void* m_hErrorText;
        // Set when m_hInputImage is a buffer image's own version, lent for the job: the record
        // then does not free it.
        bool m_bInputBorrowed = false;
    };

    using ThreadRoutine = int (*)(void* record);

    static constexpr int kJobBlankCheck = 4;
    static constexpr int kResultKindBlankCheck = 9;

    CBrowserAddOnBase(void* instance, BrowserAddOnType type);
    ~CBrowserAddOnBase() override;

    // Overrides of the chain.
    void HookMessage() override {}
    void UnhookMessage() override {}
    void OnBitmapChanged(void* bitmap, signed char flag) override;
    void* ProcessImage(void* bitmap, EnumTaskFrom from) override;
    void LoadPdfPageImage(const unsigned char* bytes, int64_t length, int dataKind, int rotation, int width,
                          int height) override;

    // The transfer events and the image hand-over serve the webcam manager too; they keep the
    // chain's bodies here, and the engine objects' overrides answer both.
    void OnTransferError() override { CBrevantaBase::OnTransferError(); }
    void OnPostAllTransfers() override { CBrevantaBase::OnPostAllTransfers(); }
    void OnPreAllTransfers() override { CBrevantaBase::OnPreAllTransfers(); }
    void OnPostTransfer() override { CBrevantaBase::OnPostTransfer(); }
    void OnPreTransfer() override { CBrevantaBase::OnPreTransfer(); }
    void OnBitmapAcquired(void* image, EnumTaskFrom from) override { CBrevantaBase::OnBitmapAcquired(image, from); }
    CBroker* GetBroker() override { return m_pBroker; }

    // Slots 41 to 46, after those of CBrevantaBase.
    void FireWebcamEvent(int event, const char* errorText, int errorCode, SWebcamUserData* userData) override;
    virtual void InvalidatePlugin();
    virtual int GetBrowserType();
    virtual void OnTransferDone(int code, const char* text, const unsigned char* data, int64_t length,
                                signed char flag);
    // A new block holding a copy of text, for the receiver to free; null here.
    virtual void* SetString(const void* text, signed char resetError);
    // Hands text back through out as a new block; resetError clears the error code first.
    // Nothing at this level.
    virtual void GenString(void** out, char* text, signed char resetError);
    void GetString(char** out, char* text, signed char resetError);

    void Init();

    // Window handles. SetHWnd leaves the error code alone.
    void SetHWnd(HWND__* window);
    void SetTWAINWindowHandle(HWND__* window, void* instance);

    // TWAIN source operations.
    bool SelectSource();
    bool SelectSourceByIndex(short index);
    bool OpenSourceManager();
    bool OpenSource();
    // A failed enable closes the source and keeps the enable's error.
    bool EnableSource();
    bool CloseSource();
    // Kind 0 closes the TWAIN source, kind 1 stops the camera.
    bool CloseSource(int kind);
    bool GetSourceCount(short* count);
    void GetDefaultSourceName(void** out);
    using CTwainBase::GetDefaultSourceName;
    // The selected source's product name; the manager is not asked.
    void GetCurrentSourceName(void** out);
    void SetIfShowUI(signed char show);
    void GetIfShowUI(signed char* show);
    bool SetOpenSourceTimeout(int timeout);
    // Leaves the error code alone.
    int GetOpenSourceTimeout() { return m_nOpenSourceTimeout; }

    void UpdateImageViewer(CImageViewer* viewer);

    // Webcam operations. The list texts are handed back with the error code kept.
    void GetWebcamSourceList(void** out, signed char wrapped);
    bool SelectWebcam(const char* name);
    // True whatever the start answered: capture problems arrive as transfer events.
    bool CaptureImage(signed char showUI, SWebcamUserData* userData);
    void GetMediaType(void** out, signed char wrapped);
    bool SetMediaType(const char* type);
    void GetResolution(void** out, signed char wrapped);
    bool SetResolution(const char* resolution);
    void GetFrameRate(void** out, signed char wrapped);
    bool SetFrameRate(int rate);
    // Always false; the error code is not cleared first.
    bool SetVideoRotateMode(int mode);
    // The camera's last error, else the engine's; does not clear the code before reading it.
    void GetWebcamError(int* code, char** text);
    // Nothing behind these here: no text, the error code untouched, the setters true.
    void GetWebcamVideoPropertySetting(int property, void** out, signed char wrapped);
    void GetWebcamVideoPropertyMoreSetting(int property, void** out, signed char wrapped);
    void GetWebcamCameraControlSetting(int property, void** out, signed char wrapped);
    void GetWebcamCameraControlMoreSetting(int property, void** out, signed char wrapped);
    bool SetWebcamVideoPropertySetting(int property, int value, bool automatic);
    bool SetWebcamCameraControlPropertySetting(int property, int value, bool automatic);

    // Picture properties of the current TWAIN source.
    bool GetBrightness(float* brightness);
    bool SetBrightness(float brightness);
    bool GetContrast(float* contrast);
    bool SetContrast(float contrast);
    void GetIfAutoBrightness(signed char* on);
    bool SetIfAutoBrightness(signed char on);

    // The engine state copy, chosen by the header's webcam byte.
    bool LoadTwainBaseforServer(void* block, unsigned size);
    void* SaveTwainBaseforClient(int sequence);
    void* SavePackedTwainBaseforClient(int sequence);
    bool LoadTwainBaseforClient(void* block, unsigned size);

    // Editing front ends: one image editor per call on the image at the index.
    bool RotateLeft(short index);
    bool RotateRight(short index);
    bool Flip(short index);
    bool Mirror(short index);
    bool Crop(short index, int left, int top, int right, int bottom);
    bool CropToClipboard(short index, int left, int top, int right, int bottom);
    bool CutFrameToClipboard(short index, int left, int top, int right, int bottom);
    bool Erase(short index, int left, int top, int right, int bottom);
    bool RotateEx(short index, float degrees, signed char keepSize, short method);
    bool ChangeImageSize(short index, int width, int height, short method);
    // -1 on failure.
    int64_t GetImageSize(short index, int width, int height);
    using CBrevantaBaseBase::GetImageSize;
    bool GetDPI(short index, int& x, int& y);
    bool SetDPI(short index, int x, int y, signed char resample, int method);
    bool ChangeBitDepth(short index, short bits, signed char dither);
    bool GrayScale(short index);
    bool SetImageWidth(short index, int width);
    bool AddText(short index, int x, int y, const char* text, unsigned textColor, unsigned backColor,
                 float textOpacity, float backOpacity);
    using CImageOperator::AddText;
    bool OverlayRectangle(short index, int left, int top, int right, int bottom, unsigned color, float opacity);
    bool CreateTextFont(int height, int width, int escapement, int orientation, int weight, unsigned char italic,
                        unsigned char underline, unsigned char strikeOut, unsigned char charSet,
                        unsigned char outPrecision, unsigned char clipPrecision, unsigned char quality,
                        unsigned char pitchAndFamily, const char* faceName);
    double GetSkewAngle(short index, int left, int top, int right, int bottom);

    // Pasteboard front ends; conversion errors are cleared.
    bool CopyToClipboard(short index);
    bool CutToClipboard(short index);
    // The DIB stays the caller's.
    bool CopyToClipboard(void* dib);
    // A new DIB block of an image object or a DIB, for the caller to free.
    void* CopyDIB(void* image);
    bool LoadDibFromClipboard();

    // Background jobs and the blank-page check.
    signed char IsBlankImageEx(short index, int left, int top, int right, int bottom, signed char useRect,
                               signed char unused);
    signed char IsBlankImageEx(short index, int left, int top, int right, int bottom, signed char useRect,
                               signed char fast, int threshold, float maxDeviation, double& unused);
    bool Run(ThreadRoutine routine, SBkgThreadData* record);
    static int ThreadFunc(void* record);
    int IsBlankImageInner(HWND__* window, void* dib, int left, int top, int right, int bottom, signed char useRect,
                          signed char fast, int threshold, float maxDeviation, double& deviation, signed char& blank);

    // Settings, custom data-source data, Base64 results and add-on versions.
    bool SetCustomDSData(const char* path);
    bool SetCustomDSDataEx(const unsigned char* text);
    using CTwainBase::SetCustomDSDataEx;
    bool GetCustomDSData(const char* path);
    bool GetCustomDSDataEx(void** out);
    using CTwainBase::GetCustomDSDataEx;
    bool GetIfAllowLocalCache();
    bool SetIfAllowLocalCache(signed char allow);
    void ClearTiffCustomTag();
    bool SetTiffCustomTag(int tag, const void* content, signed char isBase64);
    void SaveBinaryToBase64String(const unsigned char* bytes, unsigned count, void** out);
    bool SaveSelectedImagesToBase64BinaryInner(CBase64* encoder);
    void GetAddOnVersion(const char* addOn, void** out);
    // The add-on type a version request names (CAddOnBase::EnumAddOnType), -1 for none.
    static int AddOnTypeOf(const char* request);
    void SetOCRLanguage(const char* language);

    // Loading front ends and the auto-crop method.
    bool LoadImage(const char* path, int type);
    using CImageOperator::LoadImage;
    bool ConvertPDFToImage(const char* path, float resolution);
    using CImageOperator::ConvertPDFToImage;
    void SetAutoCropMethod(int method);

    // Members, in the order the engine declares them.
    CImageViewer m_ImageViewer;
    BrowserAddOnType m_nAddOnType;
    float m_fBlankImageMaxStdDev;
    double m_dBlankImageCurrentStdDev;
    int32_t m_nBlankImageThreshold;
    uint32_t m_crBackgroundFillColor;
    void* m_hRemoteFileName;
    void* m_hSelectedImagesData;
    uint32_t m_nSelectedImagesDataSize;
    int32_t m_nSelectedImagesDataType;
    tagLOGFONT m_TextFont;
    HWND__* m_hWnd;
    CBarcodeReader m_BarcodeReader;
    COCRReader m_OCRReader;
    WebCamManager m_WebCamManager;
    CWebcamAddon m_WebcamAddon;
    void* m_hInstance;
    Plugin::EnumIdentifier m_nCurOperation;
    int32_t m_nOpenSourceTimeout;

protected:
    // The common body of the engine objects' GenString and SetString: a new zeroed block of
    // the text's length plus one holding the text; resetError clears the error code first.
    // Null, with -1002, when no block can be had; null for a null text.
    void* NewStringBlock(const char* text, signed char resetError);

    // The engine code of an image editor's or filter's code: 1, 3 and 5 mapped, 4 and 6 (the
    // pasteboard and text steps) the engine's code as the step left it, others as they are.
    long EditorErrorCode(int editorCode);

private:
    // The camera's error code and text become the engine's.
    void CopyWebcamError();
    // The editor front end: clears the code, runs call on a new editor and maps its failure.
    template <class Call>
    bool RunEditor(Call call);
    // The latest version of the image at index as a new DIB; conversion errors are cleared.
    void* LatestAsDIB(short index);
    // One text of the entries, names quoted, the current value last.
    void HandBackList(void** out, const std::string& text) {
        GenString(out, const_cast<char*>(text.c_str()), 0);
    }
};
