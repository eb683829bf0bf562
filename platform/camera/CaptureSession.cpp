#include "platform/camera/CaptureSession.h"

#include <chrono>

namespace kv::camera {

namespace {

// How long one wait of the capture thread for a frame lasts; also the longest it takes the
// thread to notice a stop request.
constexpr std::chrono::milliseconds kFrameSlice(50);
// How long StopRunning waits for the thread before it leaves the rest to IsRunning.
constexpr std::chrono::milliseconds kStopWait(500);

bool Refuse(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

} // namespace

CaptureDeviceInput* CaptureDeviceInput::Create(CameraDevice* device, std::string* why) {
    if (!device) {
        Refuse(why, "no device");
        return nullptr;
    }
    std::unique_ptr<FrameSource> source = device->OpenFrameSource(why);
    if (!source) return nullptr;
    CaptureDeviceInput* input = new CaptureDeviceInput();
    input->device_ = Ref<CameraDevice>::Share(device);
    input->source_ = std::move(source);
    return input;
}

CaptureVideoOutput* CaptureVideoOutput::Create() { return new CaptureVideoOutput(); }

void CaptureVideoOutput::SetDelegate(FrameDelegate* delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

void CaptureVideoOutput::Deliver(FrameBuffer* frame) {
    // Held across the call, so that SetDelegate waits for a delivery in progress.
    std::lock_guard<std::mutex> lock(mutex_);
    if (delegate_) delegate_->captureOutputDidOutputVideoFrame(frame);
}

CaptureSession* CaptureSession::Create() { return new CaptureSession(); }

CaptureSession::~CaptureSession() {
    shared_->stop = true;
    if (thread_.joinable() && !WaitForThread(kStopWait)) thread_.detach();
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->input) shared_->input->inSession_ = false;
    if (shared_->output) shared_->output->inSession_ = false;
}

CaptureDeviceInput* CaptureSession::Input() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->input.get();
}

CaptureVideoOutput* CaptureSession::Output() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->output.get();
}

bool CaptureSession::AddInput(CaptureDeviceInput* input, std::string* why) {
    if (!input) return Refuse(why, "no input");
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->input) return Refuse(why, "the session already has an input");
    if (input->inSession_) return Refuse(why, "the input belongs to another session");
    input->inSession_ = true;
    shared_->input = Ref<CaptureDeviceInput>::Share(input);
    return true;
}

bool CaptureSession::AddOutput(CaptureVideoOutput* output, std::string* why) {
    if (!output) return Refuse(why, "no output");
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->output) return Refuse(why, "the session already has an output");
    if (output->inSession_) return Refuse(why, "the output belongs to another session");
    output->inSession_ = true;
    shared_->output = Ref<CaptureVideoOutput>::Share(output);
    return true;
}

bool CaptureSession::StartRunning(std::string* why) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->running && !shared_->stop) return true;
        if (!shared_->input || !shared_->input->source_) return Refuse(why, "the session has no input");
    }
    // A thread still ending from an earlier stop is waited for, so that only one runs.
    if (thread_.joinable()) thread_.join();
    if (!shared_->input->source_->Start(why)) return false;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = false;
    shared_->running = true;
    thread_ = std::thread(CaptureLoop, shared_);
    return true;
}

void CaptureSession::CaptureLoop(std::shared_ptr<Shared> shared) {
    FrameSource* source = shared->input->source_.get();
    while (!shared->stop) {
        FrameBuffer* frame = source->NextFrame(kFrameSlice);
        if (!frame) continue;
        Ref<CaptureVideoOutput> output;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            output = shared->output;
            shared->latest = Ref<FrameBuffer>::Share(frame);
        }
        if (output && !shared->stop) output->Deliver(frame);
        frame->Release();
    }
    source->Stop();
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->latest = {};
    shared->running = false;
    shared->ended.notify_all();
}

void CaptureSession::StopRunning() {
    shared_->stop = true;
    if (thread_.joinable()) WaitForThread(kStopWait);
}

bool CaptureSession::IsRunning() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->running;
}

Ref<FrameBuffer> CaptureSession::LatestFrame() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->latest;
}

bool CaptureSession::WaitForThread(std::chrono::milliseconds limit) {
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        if (!shared_->ended.wait_for(lock, limit, [this] { return !shared_->running; })) return false;
    }
    thread_.join();
    return true;
}

} // namespace kv::camera
