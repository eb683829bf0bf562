#include "NPArvoBrevantaMac/NSWebcamUI.h"

#include "platform/runloop/RunLoop.h"

NSWebcamUI* NSWebcamUI::initWithDevice(kv::camera::CameraDevice* device, CWebcamOwner* plugin) {
    if (!device) return nullptr;
    NSWebcamUI* ui = new NSWebcamUI();
    ui->mWebcam = kv::Ref<NSWebcam>::Adopt(NSWebcam::initWithDevice(device));
    ui->mPlugin = plugin;
    return ui;
}

NSWebcamUI::~NSWebcamUI() {
    // A window left on screen would press into a freed object: it goes with its object. The
    // window belongs to the main thread, so it is closed there.
    if (mWindow) kv::runloop::PerformOnMainThread([this] { Detach(); }, true);
}

void NSWebcamUI::Detach() {
    if (btnGrab) btnGrab->SetAction(nullptr);
    if (!mWindow) return;
    mWindow->SetDelegate(nullptr);
    mWindow->SetCameraChoiceAction(nullptr);
    mWindow->Close();
    if (mWebcam) mWebcam->stopSession();
}

void NSWebcamUI::setDevice(kv::camera::CameraDevice* device) {
    if (mWebcam) mWebcam->setDevice(device);
    else mWebcam = kv::Ref<NSWebcam>::Adopt(NSWebcam::initWithDevice(device));
}

bool NSWebcamUI::showUI() {
    // A window shown before by this object is replaced by the new one.
    Detach();
    kv::camerawindow::CameraWindowOutlets outlets;
    if (!kv::camerawindow::LoadCameraWindow(outlets)) return false;
    mWindow = outlets.window;
    mCaptureView = outlets.captureView;
    btnGrab = outlets.grabButton;
    btnGrab->SetAction([this] { grab(); });
    mWindow->SetDelegate(this);
    mWindow->SetLevel(kv::camerawindow::WindowLevelForKey(kv::camerawindow::kMainMenuWindowLevelKey));
    if (!mWebcam || !mCaptureView) return false;
    OfferCameras();
    mWebcam->startSession();
    mCaptureView->SetCaptureSession(mWebcam->getCaptureSession());
    return true;
}

void NSWebcamUI::OfferCameras() {
    // In the order the webcam manager lists them: video devices, then muxed ones.
    std::vector<kv::Ref<kv::camera::CameraDevice>> devices = kv::camera::InputDevices(kv::camera::MediaType::Video);
    for (auto& device : kv::camera::InputDevices(kv::camera::MediaType::Muxed)) devices.push_back(device);
    std::vector<std::string> names;
    int selected = -1;
    kv::camera::CameraDevice* current = mWebcam->getDevice();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        names.push_back(devices[i]->Description());
        if (current && devices[i]->UniqueId() == current->UniqueId()) selected = int(i);
    }
    mWindow->SetCameraList(std::move(names), selected);
    mWindow->SetCameraChoiceAction([this, devices](int index) {
        if (!mWebcam || std::size_t(index) >= devices.size()) return;
        mWebcam->setDevice(devices[index].get());
        mWebcam->startSession();
        if (mCaptureView) mCaptureView->SetCaptureSession(mWebcam->getCaptureSession());
    });
}

void NSWebcamUI::grab() {
    if (!mPlugin) return;
    mPlugin->MarkWebcamTransfer();
    mPlugin->OnPreAllTransfers();
    mPlugin->OnPreTransfer();
    if (kv::image::ImageObject* image = mWebcam ? mWebcam->grab() : nullptr)
        mPlugin->OnBitmapAcquired(image, TaskFromDefault);
    mPlugin->OnPostTransfer();
    mPlugin->OnPostAllTransfers();
}

void NSWebcamUI::windowWillClose() {
    if (mWebcam) mWebcam->stopSession();
}
