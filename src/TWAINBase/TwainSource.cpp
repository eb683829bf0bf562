// Choosing a source and moving it through its states: the list that the page reads, the
// manager's selection window, selection by index and the default source, opening the source
// (with the transfer mode put back each time) and enabling it with or without an acquisition,
// including the modal path in which the transfer runs inside the enable.
#include <cstring>

#include "BrevantaService/KSLog.h"
#include "Pub/ReaderWriterLock.h"
#include "TWAINBase/ScannerBackEnd.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainCallback.h"

namespace {

bool IndexInList(int index, int count) { return index >= 0 && index < count; }

// The list is filled in the process that opens the manager, so asking for it opens the manager
// here.
bool OpenManagerForList(CTwainBase& e, int identifier, const char* line) {
    int elsewhere = e.RunElsewhereFirst(identifier, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel) Log(0, line, e.m_bSourceOpen, e.m_bSourceManagerOpen);
    if (!e.m_bSourceManagerOpen && !e.OpenSourceManager()) return false;
    e.SetErrorCode(0);
    return true;
}

} // namespace

bool CTwainBase::GetDataSourceCountEx() {
    return OpenManagerForList(*this, Plugin::SourceCount, "GetDataSourceCountEx, dsopened:%d, dsmopened:%d\r\n");
}

bool CTwainBase::GetDataSourceNameEx() {
    return OpenManagerForList(*this, Plugin::GetSourceNameItems, "GetDataSourceName, dsopened:%d, dsmopened:%d\r\n");
}

short CTwainBase::GetDataSourceCount() {
    if (!m_bSourceManagerOpen && !GetDataSourceCountEx()) return 0;
    return m_nSourceCount;
}

const char* CTwainBase::GetDataSourceName(int index) {
    if (!m_bSourceManagerOpen && !GetDataSourceNameEx()) return "";
    if (!IndexInList(index, m_nSourceCount)) return "";
    return m_SourceList[index].ProductName;
}

bool CTwainBase::SelectSource() {
    int elsewhere = RunElsewhereFirst(Plugin::SelectSource, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel) Log(0, "SelectSource, dsopened:%d, dsmopened:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen);
    if (m_nImageCaptureDriverType != ICDT_TWAIN) return true;
    if (m_bSourceOpen && !CloseSource()) return false;
    if (!m_bSourceManagerOpen && !OpenSourceManager()) return false;
    // Nothing to choose from: no window.
    if (m_nSourceCount == 0) return true;
    TW_IDENTITY chosen{};
    if (CallDSMEntry(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &chosen) != TWRC_SUCCESS)
        return false;
    m_SourceId = chosen;
    return true;
}

bool CTwainBase::SelectSourceByIndexEx() {
    int elsewhere = RunElsewhereFirst(Plugin::SelectSourceByIndex, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel)
        Log(0, "SelectSourceByIndexEx, dsopened:%d, dsmopened:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen);
    if (!m_bSourceManagerOpen && !OpenSourceManager()) return false;
    if (m_bSourceOpen && !CloseSource()) return false;
    if (!IndexInList(m_nSourceIndex, m_nSourceCount)) {
        SetErrorCode(-1033);
        return false;
    }
    m_SourceId = m_SourceList[m_nSourceIndex];
    if (m_SourceId.Id == 0 && m_SourceId.ProductName[0] == '\0') {
        SetErrorCode(-1010);
        return false;
    }
    if (m_pScanner) m_pScanner->SelectSourceByIndex(m_nSourceIndex);
    // The manager's default follows the choice when it can; the choice stands either way.
    SetDefaultSourceEx();
    SetErrorCode(0);
    return true;
}

bool CTwainBase::SelectSourceByIndex(int index) {
    if (g_enumLogLevel)
        Log(0, "SelectSourceByIndex, dsopened:%d, dsmopened:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen);
    SetErrorCode(0);
    int previous = m_nSourceIndex;
    m_nSourceIndex = index;
    if (SelectSourceByIndexEx()) return true;
    m_nSourceIndex = previous;
    return false;
}

bool CTwainBase::SetDefaultSourceEx() {
    int elsewhere = RunElsewhereFirst(Plugin::SetDefaultSource, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (!m_bSourceManagerOpen && !OpenSourceManager()) return false;
    if (!IndexInList(m_nSourceIndex, m_nSourceCount)) {
        SetErrorCode(-1033);
        return false;
    }
    if (m_nImageCaptureDriverType != ICDT_TWAIN) return true;
    TW_IDENTITY entry = m_SourceList[m_nSourceIndex];
    return CallDSMEntry(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_SET, &entry) == TWRC_SUCCESS;
}

bool CTwainBase::SetDefaultSource(int index) {
    m_nSourceIndex = index;
    return SetDefaultSourceEx();
}

bool CTwainBase::GetDefaultSourceName() {
    int elsewhere = RunElsewhereFirst(Plugin::DefaultSourceName, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel)
        Log(0, "GetDefaultSourceName, dsopened:%d, dsmopened:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen);
    m_DefaultSourceId = TW_IDENTITY{};
    if (!m_bSourceManagerOpen && !OpenSourceManager()) return false;
    SetErrorCode(0);
    if (g_enumLogLevel)
        Log(0, "GetDefaultSourceIdentity, dsopened:%d, dsmopened:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen);
    TW_IDENTITY found{};
    if (CallDSMEntry(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &found) != TWRC_SUCCESS)
        found = TW_IDENTITY{};
    found.ProductName[sizeof found.ProductName - 1] = '\0';
    m_DefaultSourceId = found;
    return true;
}

bool CTwainBase::OpenSource() {
    int elsewhere = RunElsewhereFirst(Plugin::OpenSource, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel)
        Log(0, "OpenSource, dsopened:%d, dsmopened:%d, transfermode:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen,
            m_nTransferMode);
    if (!m_bSourceManagerOpen && !OpenSourceManager()) return false;
    if (m_bSourceOpen) {
        // Nothing was done.
        SetErrorCode(0);
        return false;
    }
    if (m_nImageCaptureDriverType != ICDT_TWAIN) {
        SetErrorCode(0);
        if (!m_pScanner) return false;
        // The back end answers the open through OnDeviceNotify on the main thread, which may
        // come before this call returns: the answer's state already shows the source open, and
        // a refusal that came first is not undone here.
        m_bSourceOpen = 1;
        const bool asked = m_pScanner->OpenSource();
        if (!asked) m_bSourceOpen = 0;
        return asked;
    }
    if (CallDSMEntry(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &m_SourceId) == TWRC_SUCCESS)
        m_bSourceOpen = 1;
    // A newly opened source starts in its own transfer mechanism, so the engine's mode is put
    // back on every open, the file and memory modes as well as native.
    if (m_nTransferMode <= TWSX_FILE2) {
        if (m_bSourceOpen) SetTransferMode();
    } else {
        SetErrorCode(-1034);
    }
    if (!m_bSourceOpen) {
        m_bExtImageInfoSupported = 0;
        return false;
    }
    m_Capability.Cap = ICAP_EXTIMAGEINFO;
    m_Capability.ConType = TWON_ONEVALUE;
    m_Capability.hContainer = nullptr;
    m_bExtImageInfoSupported = CapIfSupportedEx() ? 1 : 0;
    SetErrorCode(0);
    return true;
}

bool CTwainBase::EnableSource() {
    int elsewhere = RunElsewhereFirst(Plugin::EnableSource, 0);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel)
        Log(0, "EnableSource, dsopened:%d, dsmopened:%d, dsenabled:%d, showui:%d, modalui:%d\r\n", m_bSourceOpen,
            m_bSourceManagerOpen, m_bSourceEnabled, m_bIfShowUI, m_bIfModalUI);
    return EnableSourceInner(true);
}

bool CTwainBase::EnableSourceUI() {
    int elsewhere = RunElsewhereFirst(Plugin::EnableSourceUI, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel)
        Log(0, "EnableSourceUI, dsopened:%d, dsmopened:%d, dsenabled:%d, showui:%d, modalui:%d\r\n", m_bSourceOpen,
            m_bSourceManagerOpen, m_bSourceEnabled, m_bIfShowUI, m_bIfModalUI);
    return EnableSourceInner(false);
}

bool CTwainBase::EnableSourceInner(bool acquire) {
    if (!m_bSourceOpen && !OpenSource()) return false;
    if (m_bSourceEnabled) {
        SetErrorCode(-1004);
        // A scanner of the second back end starts no scan while enabled: answering true
        // would report a scan that never comes.
        return m_nImageCaptureDriverType == ICDT_TWAIN;
    }
    if (m_nImageCaptureDriverType != ICDT_TWAIN) {
        m_bSourceEnabled = 1;
        SetErrorCode(0);
        if (!m_pScanner) return false;
        m_ScanSettings.m_bDisableAfterAcquire = static_cast<uint8_t>(m_bIfDisableSourceAfterAcquire);
        m_pScanner->SetSettings(m_ScanSettings);
        return m_pScanner->AcquireImage();
    }

    HookMessage();
    {
        CAutoWriteLockT<CReaderWriterLock> guard(&g_callbackLock);
        if (m_pTwainCallback) g_twainCallback = m_pTwainCallback;
    }
    TW_USERINTERFACE ui{};
    ui.ShowUI = acquire ? static_cast<TW_BOOL>(m_bIfShowUI) : 1;
    ui.ModalUI = static_cast<TW_BOOL>(m_bIfModalUI);
    ui.hParent = nullptr;
    m_bSourceEnabled = 1;
    TW_UINT16 rc = CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_USERINTERFACE,
                                acquire ? MSG_ENABLEDS : MSG_ENABLEDSUIONLY, &ui);
    if (rc != TWRC_SUCCESS) {
        m_bSourceEnabled = 0;
        UnhookMessage();
        return false;
    }
    if (m_bIfModalUI) {
        // The source's answers come through the event route: an image batch ready now is taken
        // inside the enable, and a close request that follows it ends the session.
        TW_EVENT event{};
        CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        if (event.TWMessage == MSG_XFERREADY) {
            TransferImage();
            event = TW_EVENT{};
            CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        }
        if (event.TWMessage == MSG_CLOSEDSREQ) {
            DisableSource();
            CloseSource();
        }
    }
    return m_bSourceEnabled != 0;
}
