// A capture session: one device input, one output whose delegate receives every frame on the
// session's capture thread, and a running state.
//
//     session = CaptureSession::Create();
//     input = CaptureDeviceInput::Create(device, &why);   // the device must be open
//     session->AddInput(input, &why);
//     output = CaptureVideoOutput::Create(); output->SetDelegate(this);
//     session->AddOutput(output, &why);
//     session->StartRunning(&why);                         // frames start arriving
//
// Frames are delivered as RGB or another raw layout of FrameBuffer; the delegate takes its own
// reference when it keeps one.
#pragma once

#include "platform/camera/CameraDevice.h"
#include "platform/camera/FrameBuffer.h"
#include "platform/runloop/RefCounted.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kv::camera {

class FrameDelegate {
public:
    virtual ~FrameDelegate() = default;
    // Runs on the capture thread. frame is never null.
    virtual void captureOutputDidOutputVideoFrame(FrameBuffer* frame) = 0;
};

class CaptureDeviceInput : public RefCounted {
public:
    // Opens a stream of an open device. Null with the reason in why.
    static CaptureDeviceInput* Create(CameraDevice* device, std::string* why = nullptr);
    CameraDevice* Device() const { return device_.get(); }

private:
    friend class CaptureSession;
    CaptureDeviceInput() = default;
    ~CaptureDeviceInput() override = default;
    Ref<CameraDevice> device_;
    std::unique_ptr<FrameSource> source_;
    bool inSession_ = false;
};

class CaptureVideoOutput : public RefCounted {
public:
    static CaptureVideoOutput* Create();
    // Null stops delivery; it returns only once no delivery to the previous delegate runs, so
    // the previous delegate may go away afterwards.
    void SetDelegate(FrameDelegate* delegate);

private:
    friend class CaptureSession;
    CaptureVideoOutput() = default;
    ~CaptureVideoOutput() override = default;
    void Deliver(FrameBuffer* frame);
    std::mutex mutex_;
    FrameDelegate* delegate_ = nullptr;
    bool inSession_ = false;
};

class CaptureSession : public RefCounted {
public:
    static CaptureSession* Create();

    // One input and one output per session; an input or output already in a session is refused.
    bool AddInput(CaptureDeviceInput* input, std::string* why = nullptr);
    bool AddOutput(CaptureVideoOutput* output, std::string* why = nullptr);
    CaptureDeviceInput* Input() const;
    CaptureVideoOutput* Output() const;

    // Starts the device's stream and the capture thread. False (not running) when the session
    // has no input or the stream does not start.
    bool StartRunning(std::string* why = nullptr);
    // Asks the capture thread to end and waits a little for it; IsRunning tells whether it has.
    void StopRunning();
    bool IsRunning() const;

    // The newest frame of the running session (a shared reference, not a copy), or null before
    // the first frame and after the session ended. For a preview that reads at its own pace.
    Ref<FrameBuffer> LatestFrame() const;

private:
    // What the capture thread uses. The thread holds it too, so that a session let go while
    // its device is still stuck ending does not hold its owner: the thread then finishes
    // alone and the last holder frees the rest.
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable ended;
        bool running = false;
        std::atomic<bool> stop{false};
        Ref<CaptureDeviceInput> input;
        Ref<CaptureVideoOutput> output;
        Ref<FrameBuffer> latest;
    };

    CaptureSession() = default;
    ~CaptureSession() override;
    static void CaptureLoop(std::shared_ptr<Shared> shared);
    // Waits up to limit for the thread to end and joins it; false when it is still running.
    bool WaitForThread(std::chrono::milliseconds limit);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::thread thread_;
};

} // namespace kv::camera
