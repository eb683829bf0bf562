// The root of the engine class chain: one acquisition session over the TWAIN data source
// manager or the second scanner back end, its identities, flags and transfer settings, the
// capability model, and the engine's single error code.
//
// Operations that a page can ask of a scanner first offer their identifier to
// DoOperationInNewProcess: the service-side engine hands them to its worker, and the worker's
// engine runs them here. Every source manager call goes through CallDSMEntry, which runs it on
// the process's main thread and maps its codes into the error code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Pub/TwainError.h"
#include "TWAINBase/TaskFrom.h"
#include "TWAINBase/TwainIdentifiers.h"
#include "TWAINBase/TwainLocalDefs.h"
#include "platform/runloop/RunLoop.h"
#include "platform/twain/TwainDefs.h"

class CBroker;
class CReaderWriterLock;
class CScannerBackEnd;
class TwainCallback;


// The back end of an engine: 0 the TWAIN data source manager, 1 and 2 the second back end's
// scanners of this machine, 3 those and shared ones.
enum ImageCaptureDriverType : int32_t {
    ICDT_TWAIN = 0,
    ICDT_LOCAL = 1,
    ICDT_LOCAL2 = 2,
    ICDT_SHARED = 3,
};

// Settings that the second back end reads before each scan. The fields this build does not
// use keep their place and initial values.
struct SScanSettings {
    float m_fXResolution;
    float m_fYResolution;
    int16_t m_nReserved1;
    int16_t m_nPageSize;
    uint8_t m_bAutoFeed;
    uint8_t m_bReserved2[2];
    int16_t m_nReserved3;
    int16_t m_nUnits;
    int16_t m_nPixelType;
    int16_t m_nReserved4;
    uint8_t m_bFeederEnabled;
    uint8_t m_bDuplexEnabled;
    uint8_t m_bReserved5;
    float m_fLeft;
    float m_fTop;
    float m_fRight;
    float m_fBottom;
    uint8_t m_bDisableAfterAcquire;
};
static_assert(sizeof(SScanSettings) == 48);

class CTwainBase {
public:
    // Records that travel in the engine state copy: fixed-width fields only.
    struct BLUE_FRAME {
        float left;
        float top;
        float right;
        float bottom;
    };
    struct tagBLUE_RANGE {
        int32_t itemType;
        double minValue;
        double maxValue;
        double stepSize;
        double defaultValue;
        double currentValue;
    };
    struct tagBLUE_IMAGELAYOUT {
        BLUE_FRAME frame;
        int32_t documentNumber;
        int32_t pageNumber;
        int32_t frameNumber;
    };
    struct tagBLUE_IMAGEINFO {
        float xResolution;
        float yResolution;
        int32_t imageWidth;
        int32_t imageLength;
        int16_t samplesPerPixel;
        int16_t bitsPerSample[8];
        int16_t bitsPerPixel;
        uint8_t planar;
        int16_t pixelType;
        int16_t compression;
    };
    // One list of the barcode results: a running count and a memory block of 32-bit values.
    struct SBarcodeInfo {
        int32_t m_nCount;
        int32_t* m_pValues;
    };
    struct SArrayHeader {
        uint16_t itemType;
        int32_t numItems;
        int32_t firstItem;
    };
    struct SEnumerationHeader {
        uint16_t itemType;
        int32_t numItems;
        int32_t currentIndex;
        int32_t defaultIndex;
        int32_t firstItem;
    };

    static constexpr int kMaxItems = 1000;
    static constexpr int kMaxSources = 128;
    static constexpr int kBarcodeLists = 6;
    // Barcodes taken from one image's extended info (more are not asked for: the request grows
    // by seven infos per barcode and the source's count is not to be trusted with an
    // allocation), and the text slot of each.
    static constexpr int kMaxBarcodes = 1000;
    static constexpr int kBarcodeTextSlot = 1024;
    static constexpr uint16_t kNoContainer = 0xFFFF;

    CTwainBase();

    // Slots in this order; each class of the chain appends its own after the destructor.
    virtual void OnTransferError() {}
    virtual void OnTransferCancelled() {}
    virtual void OnPostAllTransfers() {}
    virtual void OnPreAllTransfers() {}
    virtual void OnPostTransfer() {}
    virtual void OnPreTransfer() {}
    // The receiver owns the image from the call on.
    virtual void OnBitmapAcquired(void* image, EnumTaskFrom from) {
        (void)image;
        (void)from;
    }
    virtual void HookMessage() {}
    virtual void UnhookMessage() {}
    virtual void OnSourceUIClose() {}
    virtual void OnSourceSelected() {}
    // 3: ask the broker; 2: fail at once; 1: carried out elsewhere; 0: run here.
    virtual int DoOperationInNewProcess(int identifier, signed char flag) {
        (void)identifier;
        (void)flag;
        return 3;
    }
    virtual void OnDeviceNotify(int identifier, int code, const char* text) {
        (void)identifier;
        (void)code;
        (void)text;
    }
    virtual void OnDevicePlugInOut(const char* text) { (void)text; }
    virtual ~CTwainBase();

    CTwainBase(const CTwainBase&) = delete;
    CTwainBase& operator=(const CTwainBase&) = delete;

    void InitTWain();
    void SetErrorCode(long code);
    bool SetImageCaptureDeviceType(int type);
    void SetTWAINWindowHandle(void* window, void* instance);
    void* GetTwainWnd() const;
    bool CancelAllPendingXfers();
    bool CancelAllPendingXfersInner();
    void ResetTransferState();
    void SetAcquireEventFire(int mask);
    // The global log switch afterwards.
    short SetLogLevel(short level);
    short GetLogLevel() const;
    int CloseSourceIfOpened();
    // Releases the barcode results of the last extended image info; answers what the
    // release of the text block answered.
    int FreeImageExtInfo();

    // The engine state copy: the service side's settings for its worker, and the worker's
    // state back with the sequence id of its task. A save answers a new memory block that the
    // caller sends and frees, or null. A load reads the bytes of a block without taking it;
    // it either takes every field or, refusing the block, leaves the engine and its broker as
    // they were.
    void* SaveTwainBaseforServer();
    bool LoadTwainBaseforServer(void* block, unsigned size);
    void* SaveTwainBaseforClient(int sequence);
    bool LoadTwainBaseforClient(void* block, unsigned size);
    // The same copies in the form they cross the worker channel in: exactly what PackStateCopy
    // makes of the plain copy, written without the plain copy.
    void* SavePackedTwainBaseforServer();
    void* SavePackedTwainBaseforClient(int sequence);

    // The remote-first rule: -1 when the operation is to run in this process, otherwise its
    // result (0 or 1).
    int RunElsewhereFirst(int identifier, signed char flag);

    // Source manager calls.
    TW_UINT16 CallDSMEntry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                           TW_MEMREF data);
    TW_UINT16 CallDSMEntryInner(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                TW_MEMREF data);
    bool CanOpenSourceManager();
    TW_UINT16 TWRegisterCallback(TW_CALLBACKPROC callback);
    static TW_UINT16 DSMCallback(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                 TW_MEMREF data);

    // Source manager and source, as far as the session's own flows need them.
    bool OpenSourceManager();
    bool CloseSourceManager();
    bool CloseSource();
    bool DisableSource();
    void PopulateSourceList();
    // What a source's posted requests run on the main thread.
    void RunCloseRequest();

    // Source list, selection, opening and enabling.
    bool GetDataSourceCountEx();
    bool GetDataSourceNameEx();
    short GetDataSourceCount();
    // The product name of list entry index; "" outside the list.
    const char* GetDataSourceName(int index);
    bool SelectSource();
    bool SelectSourceByIndexEx();
    bool SelectSourceByIndex(int index);
    bool SetDefaultSourceEx();
    bool SetDefaultSource(int index);
    bool GetDefaultSourceName();
    bool OpenSource();
    bool EnableSource();
    bool EnableSourceUI();
    // The enable, with or without acquisition.
    bool EnableSourceInner(bool acquire);

    // Image transfer: the loop that takes the source's pending images.
    bool TransferImage();
    bool TransferImageNativeOrFile(bool file);
    bool TransferImageMemory();
    short GetPendingXfers();
    void GetImageInfoInner();
    void GetImageExtInfoInner();
    void ClearImageInfoAndLayout();
    // Rewrites the strips of a memory transfer (top row first, R-G-B) as a DIB.
    static bool FlipBitMap(void* dib, int pixelType);
    // The file-transfer target that a new engine starts with, in the user's own data folder;
    // empty when that path does not fit the setup record.
    static void DefaultFileXferTarget(char* name, unsigned long size);
    bool SetFileXferInfo(const char* name, int format);
    bool SetFileXferInfoEx();
    bool SetImageLayout(float left, float top, float right, float bottom);
    bool SetImageLayoutEx();
    bool GetImageLayoutEx();
    bool GetDefaultImageLayoutEx();
    bool ResetImageLayout();
    bool SetCustomDSDataEx(const unsigned char* bytes, int length);
    bool SetCustomDSDataEx();
    bool GetCustomDSDataEx();
    // The caller owns the block it receives.
    bool GetCustomDSDataEx(unsigned char** bytes, int* length);

    // Capability negotiation.
    bool CapSetName(int capability);
    uint16_t CapGetName();
    bool CapSetType(int container);
    bool CapSetNumItems(int count);
    int CapGetNumItems();
    bool CapGet();
    bool CapGetCurrent();
    bool CapGetDefault();
    bool CapGetHelp();
    bool CapGetLabel();
    bool CapGetLabels();
    bool CapSet();
    bool CapReset();
    bool CapResetEx();
    bool CapIfSupportedEx();
    bool CapIfSupported(int mask);
    bool SetTransferMode(short mode);
    bool SetTransferMode();
    bool CapGetByMsg(TW_UINT16 msg);

    // The type table of capability sets: the item type of a capability, or -1 when it is not
    // listed.
    static int LookupCapabilityType(uint16_t capability);
    static float Fix32ToFloat(TW_FIX32 value);
    static TW_FIX32 FloatToFix32(double value);
    // Bytes of one item of the type in a container.
    static unsigned ItemSize(uint16_t itemType);

    struct SCapTypeRow {
        uint16_t capability;
        uint16_t itemType;
    };
    static const SCapTypeRow m_CapsSupported[];
    static const unsigned m_nCapsSupported;

    void* m_hInstance;
    void* m_hParentWnd;
    void* m_hAddOnWnd;
    signed char m_bCallbackRegistered;
    void* m_hCustomDSData;
    int32_t m_nCustomDSDataLength;
    int32_t m_nSourceIndex;
    int32_t m_nImageCaptureDriverType;
    signed char m_bDriverTypeChangeable;
    signed char m_bExtImageInfoSupported;
    CTwainError m_TwainError;
    tagBLUE_IMAGEINFO m_ImageInfo;
    // Read between images by the transfer loop while a cancel may arrive on another thread.
    std::atomic<int32_t> m_nTransferState;
    int32_t m_nAcquireEventFire;
    SScanSettings m_ScanSettings;
    signed char m_bIfDisableSourceAfterAcquire;
    signed char m_bIfModalUI;
    signed char m_bIfShowUI;
    int16_t m_nPendingXfers;
    TW_IDENTITY m_AppId;
    TW_IDENTITY m_SourceId;
    TW_IDENTITY m_DefaultSourceId;
    TW_SETUPFILEXFER m_SetupFileXfer;
    tagBLUE_IMAGELAYOUT m_ImageLayout;
    BLUE_FRAME m_Frame;

    // The capability model.
    double m_dItemValues[kMaxItems];
    BLUE_FRAME m_ItemFrames[kMaxItems];
    char m_szItemStrings[kMaxItems][256];
    double m_dValue;
    char m_szValue[256];
    BLUE_FRAME m_FrameValue;
    TW_CAPABILITY m_Capability;
    uint16_t m_nItemType;
    tagBLUE_RANGE m_Range;
    SArrayHeader m_ArrayHeader;
    SEnumerationHeader m_EnumHeader;

    uint16_t m_nTransferMode;
    int32_t m_nErrorCode;
    int32_t m_nBarcodeCount;
    SBarcodeInfo m_BarcodeInfo[kBarcodeLists];
    char* m_pBarcodeText;
    // Shared with the source's posted requests, which may still be queued when the engine
    // goes.
    std::shared_ptr<TwainCallback> m_pTwainCallback;
    CScannerBackEnd* m_pScanner;
    int16_t m_nMagneticDataType;
    void* m_hMagneticData;
    signed char m_bSourceEnabled;
    int16_t m_nSourceCount;
    TW_IDENTITY m_SourceList[kMaxSources];
    signed char m_bSourceManagerOpen;
    signed char m_bSourceOpen;
    signed char m_bIfUseTwainDSM;
    int32_t m_nAutoCropMethod;
    signed char m_bIfDeleteFileFromTWAINCameraAfterAcquire;
    kv::runloop::ThreadLoop m_MainThread;
    CBroker* m_pBroker;
    // Set by the engines above this one; a worker that loads the service's settings clears it.
    signed char m_bIfScanInThread = 0;

private:
    // Whether this engine's admission raised the process's TWAIN or second-back-end count.
    bool m_bTwainCounted;
    bool m_bNativeCounted;

    // The call on the main thread; threw (when given) tells a call that raised an exception.
    TW_UINT16 CallOnMainThread(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                               TW_MEMREF data, bool* threw);
    void MakeCallbackObject();
    bool CapGetWithIdentifier(int identifier, TW_UINT16 msg);
    bool CapSetByScanner();
    bool CapGetByScanner();
    bool CompressionRefused() const;
    void ReadListItems(const unsigned char* items, unsigned long room, uint16_t itemType, uint32_t count);
    void WriteListItems(unsigned char* items, uint16_t itemType, uint32_t count) const;
};

static_assert(sizeof(CTwainBase::BLUE_FRAME) == 16);
static_assert(sizeof(CTwainBase::tagBLUE_RANGE) == 48 && offsetof(CTwainBase::tagBLUE_RANGE, minValue) == 8);
static_assert(sizeof(CTwainBase::tagBLUE_IMAGELAYOUT) == 28);
static_assert(sizeof(CTwainBase::tagBLUE_IMAGEINFO) == 44 && offsetof(CTwainBase::tagBLUE_IMAGEINFO, planar) == 36);
static_assert(sizeof(TW_IDENTITY) == 160 && sizeof(TW_SETUPFILEXFER) == 260);

// Guards the choice between the two back ends in this process and the current callback object.
extern CReaderWriterLock g_callbackLock;
// The callback object of the engine that owns TWAIN in this process, or none.
extern std::shared_ptr<TwainCallback> g_twainCallback;
// Engines of this process that use TWAIN and the second back end.
extern int32_t g_iICDTTwainRef;
extern int32_t g_iICDTNativeRef;
