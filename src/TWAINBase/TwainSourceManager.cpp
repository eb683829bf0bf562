// Opening and closing the source manager and the source, as the session itself needs them:
// the admission and callback registration on the way in, and the orderly way out that the
// engine's clean-up takes.
#include <cstring>

#include "BrevantaService/KSLog.h"
#include "Pub/ReaderWriterLock.h"
#include "TWAINBase/ScannerBackEnd.h"
#include "TWAINBase/TwainBase.h"
#include "TWAINBase/TwainCallback.h"

namespace {

// The manager hands the three names over with a leading length byte; the list keeps them
// without it.
void DropLengthByte(char* name, size_t size) {
    std::memmove(name, name + 1, size - 1);
    name[size - 1] = '\0';
}

} // namespace

void CTwainBase::PopulateSourceList() {
    m_nSourceCount = 0;
    if (m_nImageCaptureDriverType != ICDT_TWAIN) {
        if (!m_pScanner) return;
        int count = m_pScanner->GetSourceCount();
        if (count > kMaxSources) count = kMaxSources;
        for (int i = 0; i < count; ++i) {
            const char* name = m_pScanner->GetSourceName(i);
            char* target = m_SourceList[i].ProductName;
            std::memset(target, 0, sizeof m_SourceList[i].ProductName);
            std::strncpy(target, name ? name : "", sizeof m_SourceList[i].ProductName - 1);
        }
        m_nSourceCount = static_cast<int16_t>(count < 0 ? 0 : count);
        return;
    }
    bool first = true;
    while (m_nSourceCount < kMaxSources) {
        if (g_enumLogLevel) Log(0, first ? "GetFirstSourceIdentity\r\n" : "GetNextSourceIdentity\r\n");
        TW_IDENTITY identity{};
        TW_UINT16 rc = CallDSMEntry(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, first ? MSG_GETFIRST : MSG_GETNEXT,
                                    &identity);
        if (rc != TWRC_SUCCESS) {
            identity = TW_IDENTITY{};
        } else if (g_enumLogLevel) {
            identity.ProductName[sizeof identity.ProductName - 1] = '\0';
            identity.Version.Info[sizeof identity.Version.Info - 1] = '\0';
            Log(0,
                first ? "GetFirstSourceIdentity \"%s\" (%d %d \"%s\") (%d %d)\r\n"
                      : "GetNextSourceIdentity \"%s\" (%d %d \"%s\") (%d %d)\r\n",
                identity.ProductName, identity.Version.MajorNum, identity.Version.MinorNum, identity.Version.Info,
                identity.ProtocolMajor, identity.ProtocolMinor);
        }
        first = false;
        if (identity.Id == 0 || identity.ProductName[0] == '\0') break;
        DropLengthByte(identity.Manufacturer, sizeof identity.Manufacturer);
        DropLengthByte(identity.ProductFamily, sizeof identity.ProductFamily);
        DropLengthByte(identity.ProductName, sizeof identity.ProductName);
        m_SourceList[m_nSourceCount++] = identity;
    }
}

bool CTwainBase::OpenSourceManager() {
    int elsewhere = RunElsewhereFirst(Plugin::OpenSourceManager, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (!CanOpenSourceManager()) return false;

    if (m_nImageCaptureDriverType != ICDT_TWAIN) {
        SetErrorCode(0);
        if (m_bSourceManagerOpen) return true;
        if (!m_pScanner) return false;
        m_pScanner->OpenSourceManager();
    } else {
        if (!m_bCallbackRegistered) {
            m_bCallbackRegistered = 1;
            if (TWRegisterCallback(&CTwainBase::DSMCallback) != TWRC_SUCCESS) {
                m_bSourceManagerOpen = 0;
                m_bSourceOpen = 0;
                m_bCallbackRegistered = 0;
                return false;
            }
        }
        if (g_enumLogLevel) Log(0, "OpenSourceManager, dsopened:%d, dsmopened:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen);
        if (m_bSourceManagerOpen) {
            SetErrorCode(0);
            return true;
        }
        if (CallDSMEntry(&m_AppId, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &m_hParentWnd) != TWRC_SUCCESS)
            return false;
    }
    m_bSourceManagerOpen = 1;
    PopulateSourceList();
    return true;
}

bool CTwainBase::CloseSourceManager() {
    int elsewhere = RunElsewhereFirst(Plugin::CloseSourceManager, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel) Log(0, "CloseSourceManager, dsopened:%d, dsmopened:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen);
    if (m_nImageCaptureDriverType != ICDT_TWAIN) {
        SetErrorCode(0);
        if (!m_bSourceManagerOpen) return true;
        if (m_bSourceOpen) {
            m_bSourceOpen = 0;
            m_bSourceEnabled = 0;
            if (!m_pScanner || !m_pScanner->OpenCloseSession(true)) return false;
        }
        if (!m_pScanner) return false;
        m_pScanner->CloseSourceManager();
        m_nSourceCount = 0;
        m_bSourceManagerOpen = 0;
        return true;
    }
    if (!m_bSourceManagerOpen) {
        SetErrorCode(0);
        return true;
    }
    if (m_bSourceOpen && !CloseSource()) return false;
    if (CallDSMEntry(&m_AppId, nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &m_hParentWnd) != TWRC_SUCCESS)
        return false;
    m_bSourceManagerOpen = 0;
    m_nSourceCount = 0;
    return true;
}

bool CTwainBase::CloseSource() {
    int elsewhere = RunElsewhereFirst(Plugin::CloseSource, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel) Log(0, "CloseSource, dsopened:%d, dsmopened:%d\r\n", m_bSourceOpen, m_bSourceManagerOpen);
    UnhookMessage();
    if (!m_bSourceOpen) {
        SetErrorCode(0);
        return false;
    }
    if (m_nImageCaptureDriverType != ICDT_TWAIN) {
        m_bSourceOpen = 0;
        m_bSourceEnabled = 0;
        return m_pScanner ? m_pScanner->OpenCloseSession(true) : false;
    }
    if (m_bSourceEnabled && !DisableSource()) return false;
    if (CallDSMEntry(&m_AppId, nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_SourceId) != TWRC_SUCCESS)
        return false;
    m_bSourceOpen = 0;
    m_SourceId = TW_IDENTITY{};
    return true;
}

bool CTwainBase::DisableSource() {
    int elsewhere = RunElsewhereFirst(Plugin::DisableSource, 1);
    if (elsewhere >= 0) return elsewhere != 0;
    if (g_enumLogLevel) Log(0, "DisableSource, dsenabled:%d\r\n", m_bSourceEnabled);
    UnhookMessage();
    if (!m_bSourceEnabled) {
        SetErrorCode(0);
        return true;
    }
    TW_USERINTERFACE ui{};
    ui.ShowUI = 255;
    ui.ModalUI = 0;
    ui.hParent = nullptr;
    if (CallDSMEntry(&m_AppId, &m_SourceId, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui) != TWRC_SUCCESS)
        return false;
    m_bSourceEnabled = 0;
    // The second back end's calls are not made and leave the code as it was.
    SetErrorCode(0);
    return true;
}

void CTwainBase::RunCloseRequest() {
    DisableSource();
    CloseSource();
    OnSourceUIClose();
}
