// The camera window's object: the window with its preview view and Grab button, the window's
// own camera, and the add-on that receives every grabbed image through its transfer events.
// Shown, pressed and closed on the main thread.
#pragma once

#include "NPArvoBrevantaMac/NSWebcam.h"
#include "WebCam/WebcamOwner.h"
#include "platform/camerawindow/CameraWindow.h"

class NSWebcamUI : public kv::RefCounted, public kv::camerawindow::WindowDelegate {
public:
    // A new window object (one reference, the caller's) whose camera is bound to device; null
    // without a device.
    static NSWebcamUI* initWithDevice(kv::camera::CameraDevice* device, CWebcamOwner* plugin);

    void setDevice(kv::camera::CameraDevice* device);
    void setPlugin(CWebcamOwner* plugin) { mPlugin = plugin; }
    // Loads and shows the window and starts its preview. Main thread only.
    bool showUI();
    // The Grab button's action: one capture delivered through the add-on's transfer events.
    void grab();
    void windowWillClose() override;

    kv::camerawindow::CaptureView* captureView() const { return mCaptureView.get(); }
    kv::camerawindow::Window* window() const { return mWindow.get(); }
    NSWebcam* webcam() const { return mWebcam.get(); }

    // Set by loading the window.
    kv::Ref<kv::camerawindow::CaptureView> mCaptureView;
    kv::Ref<kv::camerawindow::Button> btnGrab;
    kv::Ref<kv::camerawindow::Window> mWindow;

private:
    NSWebcamUI() = default;
    ~NSWebcamUI() override;
    void Detach();
    // Fills the window's camera list and makes a choice there switch the window's camera.
    void OfferCameras();

    kv::Ref<NSWebcam> mWebcam;
    CWebcamOwner* mPlugin = nullptr;
};
