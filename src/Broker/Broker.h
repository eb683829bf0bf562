// The per-engine broker: tells the engine where its operations run, carries the webcam flag of
// the current transfer, and writes and checks the header that opens every engine state block
// exchanged between the service side and the scanning worker.
#pragma once

#include <cstdint>

class CMemBuffer;
class CTwainBase;

enum EnumBrokerProcessType : int32_t {
    BrokerProcessDefault = 0,
    BrokerProcessDisabled = 5,
};

class CBroker {
public:
    explicit CBroker(EnumBrokerProcessType type);
    ~CBroker();
    CBroker(const CBroker&) = delete;
    CBroker& operator=(const CBroker&) = delete;

    void SetBrokerProcessType(EnumBrokerProcessType type);
    void Init(CTwainBase* engine, void* window, void* instance);

    // The fallback of the engine's remote-first rule: always 0, run in this process.
    int DoOperation(int identifier, signed char flag);
    // True outside the scanning worker; the identifier is not looked at.
    bool CheckCanRunInProcess(int identifier);

    bool WriteCopyHeader(CMemBuffer* buffer, int value, signed char webcam);
    bool FinishWrite(CMemBuffer* buffer);
    bool ReadCopyHeader(CMemBuffer* buffer, int& value, signed char& cancel);
    bool ReadCopyHeader(CMemBuffer* buffer);

    // The module file name that goes into the header for the given process type.
    static void ModuleFileName(EnumBrokerProcessType type, char* name, unsigned size);

    static constexpr const char* kCopyMarker = "BDD92FBE-0F43-4c06-8C20-CA94362AA309";
    static constexpr unsigned kTextField = 1024;

    bool m_bEnabled;
    CTwainBase* m_pTwainBase;
    void* m_hWnd;
    void* m_hInstance;
    int32_t m_hBrokerClientWnd;
    EnumBrokerProcessType m_enumProcessType;
    char m_szModulePath[kTextField];
    char m_szBrokerId[kTextField];
    int32_t m_hTwainWnd;
    // Set while the current transfer is a webcam capture: the state block then carries the
    // webcam state and the transfer events go out under their capture names.
    bool m_bWebcam;
};

// Whether a state block's header, read with a broker of its own, carries the webcam byte; false
// for a header that fails its checks. The block is only read.
bool CheckIfWebcam(void* block, unsigned size);
