// A client that the registry sweeps and a new client of the same id made before the old one is
// gone: each keeps its own cached images. The old client is held in its end by the last event
// of a real scan, which its engine raises on a thread of its own and which the host's side here
// does not let go of until the new client has cached an image in a file.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "BrevantaService/TwainClient.h"
#include "BrevantaService/TwainTask.h"
#include "BrevantaService/VirtualTWAINAdapter.h"
#include "BrevantaService/VirtualTWAINClient.h"
#include "ImageEditor/Dib.h"
#include "MultiImageTWAIN/CachedImage.h"
#include "Pub/FolderLock.h"
#include "Pub/MemoryBlocks.h"
#include "tests/BrevantaService/registry/RegistrySupport.h"

namespace {

using namespace kvtest::registry;

// The host's side of the callback: keeps every text; the message that names the held event
// waits in the callback until it is let go (or a generous limit passes).
class HoldingHost {
public:
    explicit HoldingHost(std::string held) : m_held(std::move(held)) {}

    static signed char Callback(int, void* context, const char* text, const void*, unsigned, const char*)
    {
        auto* self = static_cast<HoldingHost*>(context);
        std::string const message = text ? text : "";
        std::unique_lock<std::mutex> lock(self->m_mutex);
        self->m_texts.push_back(message);
        self->m_wake.notify_all();
        if (message.find(self->m_held) != std::string::npos) {
            self->m_holding = true;
            self->m_wake.notify_all();
            self->m_wake.wait_for(lock, 60s, [self] { return self->m_released; });
            self->m_holding = false;
        }
        return 1;
    }

    bool WaitUntilHolding(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_wake.wait_for(lock, limit, [this] { return m_holding; });
    }

    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

    // The texts from the index on, waiting up to the limit for at least one.
    std::vector<std::string> From(size_t index, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, limit, [&] { return m_texts.size() > index || m_holding; });
        return std::vector<std::string>(m_texts.begin() + static_cast<long>(std::min(index, m_texts.size())),
                                        m_texts.end());
    }

private:
    std::string m_held;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::string> m_texts;
    bool m_holding = false;
    bool m_released = false;
};

class CacheFolderTest : public InProcessRegistry {
protected:
    void SetUp() override
    {
        std::string const scenario = TheFolders().temp + "/cache-folder.scenario";
        std::ofstream(scenario) << "pages = 1\n";
        setenv("KV_TWAIN_SCENARIO", scenario.c_str(), 1);
        // The page's site is not asked before the scan: no window can answer here.
        g_bEnableScannerAccessAuth = 0;
    }

    void TearDown() override
    {
        host.Release();
        InProcessRegistry::TearDown();
        unsetenv("KV_TWAIN_SCENARIO");
    }

    // A WebSocket command of client "x" on the connection (its socket id too, so that its
    // worker is started).
    void Send(int connection, const std::string& method, const std::string& parameters = "")
    {
        std::string text = "{\"id\":\"x\",\"method\":\"" + method + "\"";
        if (!parameters.empty()) text += ",\"parameter\":" + parameters;
        VirtualTWAINClient::GetInstance()->DistributeCommand(connection, &host, (text + "}").c_str(), 1,
                                                             &HoldingHost::Callback, connection, {}, "");
    }

    // Scans one page on the connection, acknowledging the events that wait for the page, until
    // the scan's last event is held in the callback.
    bool ScanUntilTheLastEventIsHeld(int connection)
    {
        static const std::regex awaited(
            "\"event\" : \"(OnPreAllTransfers|OnPreTransfer|OnPostTransfer)\",\\s*\"id\" : \"x\",\\s*\"result\" : "
            "\\[ \"([0-9]+)\"");
        Send(connection, "OpenSourceManager");
        Send(connection, "AcquireImage", "[{\"IfShowUI\": false}]");
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        size_t seen = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (host.WaitUntilHolding(0ms)) return true;
            for (std::string const& text : host.From(seen, 200ms)) {
                ++seen;
                std::smatch event;
                if (std::regex_search(text, event, awaited)) Send(connection, event[1].str(), "[" + event[2].str() + "]");
            }
        }
        return host.WaitUntilHolding(0ms);
    }

    HoldingHost host{"\"event\" : \"OnPostAllTransfers\""};
};

TEST_F(CacheFolderTest, AClientMadeWhileItsPredecessorEndsKeepsItsCachedImages)
{
    VirtualTWAINClient* registry = VirtualTWAINClient::GetInstance();
    ASSERT_TRUE(ScanUntilTheLastEventIsHeld(1)) << ServiceLog();
    registry->CloseClient(1);
    // Swept and on its way out, held there by the event that has not come back.
    ASSERT_TRUE(LogShows("to close client id = [x]", 15s)) << ServiceLog();
    EXPECT_EQ(registry->GetClientCount(), 0);
    ASSERT_EQ(ServiceLog().find("Client closed, id = [x]"), std::string::npos);

    // The page comes back under the same id before its old client is gone, and an image of its
    // is cached in a file.
    VirtualTWAINAdapter* adapter = registry->AddNewClient("x", 2);
    ASSERT_NE(adapter, nullptr);
    CTwainClient* engine = adapter->GetTwainTask()->GetTwainClient();
    ASSERT_TRUE(engine->SetCachedImageFormat(CachedImageFormatTmp1));
    void* dib = DibCreate(64, 48, 24, DIB_DEFAULT_PPM, DIB_DEFAULT_PPM, 0);
    ASSERT_NE(dib, nullptr);
    ASSERT_TRUE(engine->AddImage(dib, TaskFromDefault));
    std::string const file = engine->GetCachedImage(0)->GetCacheFile();
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    std::string const folder = engine->GetImageCachingPath();

    host.Release();
    ASSERT_TRUE(LogShows("Client closed, id = [x]", 15s)) << ServiceLog();
    EXPECT_TRUE(std::filesystem::exists(file)) << "the old client took the new one's cache file with it";
    EXPECT_TRUE(CFolderLock::IsHeld(folder.c_str())) << "the new client's cache folder is nobody's";
    // The image is still whole: its pixels come back from the file.
    unsigned size = 0;
    EXPECT_TRUE(adapter->GetImageDIP(0, nullptr, &size));
    EXPECT_EQ(size, 40u + 48u * 192u);
    adapter->Release();
}

}  // namespace
