// What the tests of the client's image, file and local methods share: a client that records
// its status reports, buffer changes, transfer events and every operation it hands to a
// worker, a configuration of the test program's own, and images made to measure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/KSLog.h"
#include "BrevantaService/TwainClient.h"
#include "Broker/Broker.h"
#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"
#include "tests/common/TestSupport.h"

namespace imageopstest {

using namespace kvtest;

// Gives each test a fresh client in a folder of its own and keeps a record of what that client
// reports. The recording client overrides virtual methods, notes their arguments in vectors and,
// except for worker operations, passes the call on to the real class. The fixture points global
// paths, access flags and the temporary folder at the test's own values before it creates the
// client, and destroys the client before it puts the flags back. The image builders return memory
// blocks, which tests hand to the client's buffer.
struct SStatus {
    std::string text;
    int percent;
};

// The indexes are copied, so a record stays valid after the caller's array has gone.
struct SChange {
    int kind;
    std::vector<short> indexes;
};

class RecordingClient : public CTwainClient {
public:
    std::vector<SStatus> statuses;
    std::vector<SChange> changes;
    std::vector<int> handedOver;
    // Off: an operation offered to the worker runs here, as if no worker took it.
    bool passToWorker = false;

    void OnOperateStatus(const char* text, int percent) override {
        // A null text is recorded as an empty one; tests that expect "" accept both.
        statuses.push_back({text ? text : "", percent});
        CTwainClient::OnOperateStatus(text, percent);
    }
    void OnBitmapChanged2(short* indexes, short count, EnumBitmapChangedType kind, int current, int total) override {
        // With a null array the count is ignored and the record holds no indexes, so no null
        // pointer is read.
        changes.push_back({kind, std::vector<short>(indexes, indexes + (indexes ? count : 0))});
        CTwainClient::OnBitmapChanged2(indexes, count, kind, current, total);
    }
    unsigned char DoNonScanOperationInNewProcess(int identifier, signed char flag, void* parameters) override {
        handedOver.push_back(identifier);
        if (passToWorker) return CTwainClient::DoNonScanOperationInNewProcess(identifier, flag, parameters);
        // The base method is not called on this path, so the parameter block is freed here instead
        // of being passed on.
        if (parameters) GlobalFree(parameters);
        return 0;
    }
};

// The whole-transfer events the client raises, with their origins, in order.
class CTransferRecorder {
public:
    // The handlers hold a pointer to this object, and the destructor uses the client, so the
    // recorder must be destroyed before the client. A local recorder in a test body meets this, as
    // the fixture releases the client later.
    explicit CTransferRecorder(CTwainClient& client) : m_Client(client) {
        client.m_eventPreAllTransfers +=
            events::delegate1<CTransferRecorder, CTransferRecorder, int>(this, &CTransferRecorder::Start);
        client.m_eventTransferError +=
            events::delegate1<CTransferRecorder, CTransferRecorder, int>(this, &CTransferRecorder::Error);
        client.m_eventPostAllTransfers +=
            events::delegate1<CTransferRecorder, CTransferRecorder, int>(this, &CTransferRecorder::End);
    }
    ~CTransferRecorder() {
        // Clears the whole event and not just this recorder's handler; a handler that a test added
        // itself goes too.
        m_Client.m_eventPreAllTransfers.Clear();
        m_Client.m_eventTransferError.Clear();
        m_Client.m_eventPostAllTransfers.Clear();
    }
    // A copy would not be registered with the events, yet its destructor would clear them for the
    // original.
    CTransferRecorder(const CTransferRecorder&) = delete;
    CTransferRecorder& operator=(const CTransferRecorder&) = delete;

    std::vector<std::string> seen;

private:
    void Start(int origin) { seen.push_back("start " + std::to_string(origin)); }
    void Error(int origin) { seen.push_back("error " + std::to_string(origin)); }
    void End(int origin) { seen.push_back("end " + std::to_string(origin)); }
    CTwainClient& m_Client;
};

// A 24-bit image of one colour, blue-green-red bytes.
inline void* SolidDib(int width, int height, uint8_t blue, uint8_t green, uint8_t red) {
    void* dib = DibCreate(width, height, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0);
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    tagBITMAPINFOHEADER* header = DibHeader(bytes);
    uint8_t* pixels = DibPixels(bytes);
    // Rows are padded to a multiple of four bytes: a width of 10 needs 30 bytes of pixels but has
    // a stride of 32. Row starts must therefore come from the stride.
    int64_t stride = DibStride(width, 24);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = pixels + y * stride + x * 3;
            p[0] = blue;
            p[1] = green;
            p[2] = red;
        }
    }
    (void)header;
    GlobalUnlock(dib);
    return dib;
}

// A white page with a black frame of the given thickness.
inline void* FramedPage(int width, int height, int frame) {
    void* dib = SolidDib(width, height, 255, 255, 255);
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    uint8_t* pixels = DibPixels(bytes);
    int64_t stride = DibStride(width, 24);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // With width 60 and frame 3, columns 0 to 2 and 57 to 59 are black. The frame is the
            // same at top and bottom, so the order in which rows are stored does not matter.
            bool edge = x < frame || y < frame || x >= width - frame || y >= height - frame;
            if (edge) std::memset(pixels + y * stride + x * 3, 0, 3);
        }
    }
    GlobalUnlock(dib);
    return dib;
}

// Copies the block and leaves it to the caller to free; a null block gives an empty vector.
inline std::vector<uint8_t> BlockBytes(void* block) {
    std::vector<uint8_t> bytes;
    if (!block) return bytes;
    auto* data = static_cast<uint8_t*>(GlobalLock(block));
    bytes.assign(data, data + GlobalSize(block));
    GlobalUnlock(block);
    return bytes;
}

// A file made by ImageMagick, as bytes.
inline std::vector<uint8_t> MagickFile(const std::string& arguments, const std::string& name) {
    std::string path = TempPath(name);
    ShellRun made = Shell("convert " + arguments + " '" + path + "'");
    EXPECT_EQ(made.status, 0) << made.out;
    return ReadBytes(path);
}

class ImageOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so the number goes on rising through the tests of one process and no two of them
        // share a folder.
        static int counter = 0;
        folder = TempDir() + "/case" + std::to_string(++counter);
        std::filesystem::create_directories(folder);
        g_init_file = folder + "/KSConfiguration.ini";
        g_log_file = folder + "/brs.log";
        WriteBytes(g_init_file, std::string("[KS]\nLogLevel=6\n"));
        // No prompts unless a test asks for them.
        g_bEnableScannerAccessAuth = FALSE;
        g_bEnableFileAccessAuth = FALSE;
        g_bEnableWebcamAccessAuth = FALSE;
        WriteBytes(g_log_file, std::string());
        unsetenv("TEMP");
        unsetenv("TMP");
        setenv("TMPDIR", folder.c_str(), 1);
        SetExeFile("/bin/true");
        // Created last, so its constructor already runs with this test's configuration path, log
        // path, flags and TMPDIR.
        client = std::make_unique<RecordingClient>();
    }
    void TearDown() override {
        client.reset();
        g_bEnableScannerAccessAuth = TRUE;
        g_bEnableFileAccessAuth = TRUE;
        g_bEnableWebcamAccessAuth = TRUE;
        g_enumLogLevel = 0;
    }
    // Images of widths 10, 11, 12, ... so that each can be told by its width.
    void AddImages(int count) {
        for (int i = 0; i < count; ++i) {
            short before = client->GetHowManyImages();
            // The count before adding serves as the image's number: the first is 10 wide, the
            // fifth 14. A test can thus tell which images are left after a removal.
            void* dib = SolidDib(10 + before, 8, 0, 0, 200);
            ASSERT_TRUE(client->CMultiImageTWAIN::AddImage(dib, TaskFromDefault));
        }
    }
    int WidthOf(short index) {
        int width = 0;
        client->GetImageWidth(index, &width);
        return width;
    }
    short Count() {
        short count = 0;
        client->GetHowManyImagesInBuffer(&count);
        return count;
    }
    // The user's standing answer for the kind, without a prompt.
    void RefuseFiles() {
        // The flag must be switched on again, since SetUp turned the check off; without it the
        // stored answer would have no effect.
        g_bEnableFileAccessAuth = TRUE;
        client->m_nFileAuthResult = SECURITY_AUTH_ALWAYS_BLOCK;
    }
    void RefuseCamera() {
        g_bEnableWebcamAccessAuth = TRUE;
        client->m_nCaptureAuthResult = SECURITY_AUTH_ALWAYS_BLOCK;
    }
    void Select(std::vector<short> indexes) {
        // The count comes before the indexes and is checked against the buffer, so images must be
        // added before they are selected.
        client->SetSelectedImagesCount(static_cast<short>(indexes.size()));
        for (std::size_t i = 0; i < indexes.size(); ++i)
            client->SetSelectedImageIndex(static_cast<short>(i), indexes[i], nullptr);
    }

    std::string folder;
    std::unique_ptr<RecordingClient> client;
};

}  // namespace imageopstest
