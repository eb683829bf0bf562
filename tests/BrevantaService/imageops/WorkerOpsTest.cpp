// The client's methods that reach the worker, with a real worker process over the real
// socket: ending the worker in order.
#include "ImageOpsTestSupport.h"
#include "tests/BrevantaService/WorkerBothSidesSupport.h"

using namespace imageopstest;

namespace {

class WorkerOps : public ::testing::Test {
protected:
    static void SetUpTestSuite() { BothSidesFolders(); }
    void SetUp() override {
        g_bEnableScannerAccessAuth = FALSE;
        g_bEnableFileAccessAuth = FALSE;
        g_bEnableWebcamAccessAuth = FALSE;
        client = std::make_unique<RecordingClient>();
        client->passToWorker = true;
    }
    void TearDown() override { client.reset(); }

    std::unique_ptr<RecordingClient> client;
};

TEST_F(WorkerOps, CloseWorkerProcessEndsTheWorker) {
    client->SetClientSock(7);
    pid_t worker = WorkerOf(*client);
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(client->GetIfServerReady(10000));
    signed char out = 0;
    client->CloseWorkerProcess(&out);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(client->m_nErrorCode, 0);
    EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(worker); }, 10000));
}

}  // namespace
