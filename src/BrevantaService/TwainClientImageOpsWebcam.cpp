// The client's webcam methods. Capture runs in this process, through the facade and the
// webcam manager; the list texts come back through GenString as the facade built them.
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainClientImageOpsSupport.h"
#include "Broker/Broker.h"

using namespace image_ops;

namespace {

// The facade's list operations take a flag for a wrapped form that this side never asks for.
constexpr signed char kPlainList = 0;
// The camera kind of CloseSource.
constexpr int kCameraSource = 1;

}  // namespace

void CTwainClient::GetWebcamSourceList(char** text) {
    CBrowserAddOnBase::GetWebcamSourceList(reinterpret_cast<void**>(text), kPlainList);
}

void CTwainClient::SelectWebcam(const char* name, signed char* out) {
    Answer(out, CBrowserAddOnBase::SelectWebcam(name));
}

void CTwainClient::StopCapture(signed char* out) { Answer(out, CBrowserAddOnBase::CloseSource(kCameraSource)); }

void CTwainClient::CaptureImage(signed char showUI) {
    SetErrorCode(0);
    // The facade's capture answers true whatever the camera did, so the manager is asked
    // itself: a camera that never started raised no event, and the page would wait for one.
    if (GetIfAllowCapture()) {
        m_WebCamManager.SetIfShowUI(showUI != 0);
        if (m_WebCamManager.EnableSource(nullptr)) return;
        SetErrorCode(m_WebCamManager.m_nErrorCode);
    }
    // The page hears of a capture that never started as a whole capture that failed; the
    // webcam flag makes the events the camera's.
    if (m_pBroker) m_pBroker->m_bWebcam = true;
    OnPreAllTransfers();
    OnTransferError();
    OnPostAllTransfers();
    if (m_pBroker) m_pBroker->m_bWebcam = false;
}

void CTwainClient::GetMediaType(char** text) {
    CBrowserAddOnBase::GetMediaType(reinterpret_cast<void**>(text), kPlainList);
}

void CTwainClient::SetMediaType(const char* type, signed char* out) {
    Answer(out, CBrowserAddOnBase::SetMediaType(type));
}

void CTwainClient::GetResolution(char** text) {
    CBrowserAddOnBase::GetResolution(reinterpret_cast<void**>(text), kPlainList);
}

void CTwainClient::SetResolution(const char* resolution, signed char* out) {
    Answer(out, CBrowserAddOnBase::SetResolution(resolution));
}

void CTwainClient::GetFrameRate(char** text) {
    CBrowserAddOnBase::GetFrameRate(reinterpret_cast<void**>(text), kPlainList);
}

void CTwainClient::SetFrameRate(int rate, signed char* out) { Answer(out, CBrowserAddOnBase::SetFrameRate(rate)); }

void CTwainClient::GetWebcamVideoPropertySetting(int property, char** text) {
    CBrowserAddOnBase::GetWebcamVideoPropertySetting(property, reinterpret_cast<void**>(text), kPlainList);
}

void CTwainClient::GetWebcamVideoPropertyMoreSetting(int property, char** text) {
    CBrowserAddOnBase::GetWebcamVideoPropertyMoreSetting(property, reinterpret_cast<void**>(text), kPlainList);
}

void CTwainClient::SetWebcamVideoPropertySetting(int property, int value, signed char, signed char* out) {
    Answer(out, CBrowserAddOnBase::SetWebcamVideoPropertySetting(property, value, false));
}

void CTwainClient::GetWebcamCameraControlSetting(int property, char** text) {
    CBrowserAddOnBase::GetWebcamCameraControlSetting(property, reinterpret_cast<void**>(text), kPlainList);
}

void CTwainClient::GetWebcamCameraControlMoreSetting(int property, char** text) {
    CBrowserAddOnBase::GetWebcamCameraControlMoreSetting(property, reinterpret_cast<void**>(text), kPlainList);
}

void CTwainClient::SetWebcamCameraControlPropertySetting(int property, int value, signed char, signed char* out) {
    Answer(out, CBrowserAddOnBase::SetWebcamCameraControlPropertySetting(property, value, false));
}

void CTwainClient::SetVideoRotateMode(int mode, signed char* out) {
    Answer(out, CBrowserAddOnBase::SetVideoRotateMode(mode));
}
