// The client's methods that reach the worker, with a real worker process over the real
// socket: saves and loads written and read by the worker, PDF bytes rasterised there, the file
// check in front of a question about the disk, and ending the worker in order.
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
        NoPanels();
        static int counter = 0;
        folder = BothSidesFolders().temp + "/files" + std::to_string(++counter);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { client.reset(); }
    // Named paths are saved as named: no save panel.
    void NoPanels() { client->m_bShowFileDialog = 0; }
    void AddTwoImages() {
        for (int width : {10, 11})
            ASSERT_TRUE(client->CMultiImageTWAIN::AddImage(SolidDib(width, 8, 0, 90, 200), TaskFromDefault));
    }

    std::unique_ptr<RecordingClient> client;
    std::string folder;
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

TEST_F(WorkerOps, SavesWrittenByTheWorkerAreReadByTheReferenceTools) {
    AddTwoImages();
    struct Case {
        const char* name;
        void (CTwainClient::*save)(const char*, short, signed char*);
        const char* tool;
    } cases[] = {
        {"a.png", &CTwainClient::SaveAsPNG, "pngcheck"},
        {"a.jpg", &CTwainClient::SaveAsJPEG, "djpeg -outfile /dev/null"},
        {"a.bmp", &CTwainClient::SaveAsBMP, "identify"},
        {"a.tif", &CTwainClient::SaveAsTIFF, "tiffinfo"},
        {"a.pdf", &CTwainClient::SaveAsPDF, "pdfinfo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder + "/" + c.name;
        signed char out = 0;
        (client.get()->*c.save)(path.c_str(), 1, &out);
        ASSERT_EQ(out, 1) << client->m_nErrorCode;
        ShellRun checked = Shell(std::string(c.tool) + " '" + path + "'");
        EXPECT_EQ(checked.status, 0) << checked.out;
    }
    std::string all = folder + "/all.pdf";
    signed char out = 0;
    client->SaveAllAsPDF(all.c_str(), &out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    EXPECT_NE(Shell("pdfinfo '" + all + "'").out.find("Pages:           2"), std::string::npos);
    EXPECT_FALSE(client->handedOver.empty());
}

// The worker finds no image behind its placeholder: that is no image, not a lack of memory,
// and no file is left behind.
TEST_F(WorkerOps, SavingFromAnEmptyBufferSaysThereIsNoImage) {
    struct Case {
        const char* name;
        void (CTwainClient::*save)(const char*, short, signed char*);
    } cases[] = {
        {"e.png", &CTwainClient::SaveAsPNG},
        {"e.jpg", &CTwainClient::SaveAsJPEG},
        {"e.bmp", &CTwainClient::SaveAsBMP},
        {"e.tif", &CTwainClient::SaveAsTIFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder + "/" + c.name;
        signed char out = 1;
        (client.get()->*c.save)(path.c_str(), 0, &out);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(client->m_nErrorCode, -1035);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

TEST_F(WorkerOps, FilesLoadedByTheWorkerJoinTheBuffer) {
    std::string png = folder + "/load.png", tiff = folder + "/load.tif";
    ASSERT_EQ(Shell("convert -size 13x9 xc:red '" + png + "'").status, 0);
    ASSERT_EQ(Shell("convert -size 5x4 xc:red -size 6x4 xc:blue '" + tiff + "'").status, 0);
    signed char out = 0;
    client->LoadImage(png.c_str(), &out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    client->LoadImageEx(tiff.c_str(), 2, &out);
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    short count = 0;
    client->GetHowManyImagesInBuffer(&count);
    ASSERT_EQ(count, 3);
    int width = 0;
    client->GetImageWidth(0, &width);
    EXPECT_EQ(width, 13);
    client->GetImageWidth(2, &width);
    EXPECT_EQ(width, 6);

    void* bytes = client->SaveSelectedImagesToBytes(3, 0, png.c_str());
    ASSERT_NE(bytes, nullptr) << client->m_nErrorCode;
    EXPECT_EQ(BlockBytes(bytes), ReadBytes(png));
    GlobalFree(bytes);
}

TEST_F(WorkerOps, PdfBytesGoToTheWorkerWhenTheConvertModeIsNotZero) {
    std::string png = folder + "/page.png", pdf = folder + "/page.pdf";
    ASSERT_EQ(Shell("convert -size 40x30 xc:white '" + png + "'").status, 0);
    ASSERT_EQ(Shell("img2pdf '" + png + "' -o '" + pdf + "'").status, 0);
    std::vector<uint8_t> bytes = ReadBytes(pdf);
    signed char out = 0;
    client->SetPDFConvertMode(1, &out);
    ASSERT_EQ(out, 1);
    client->LoadImageFromBytes(static_cast<unsigned>(bytes.size()), bytes.data(), 0, -1, "", &out, 0, 0,
                               bytes.size());
    ASSERT_EQ(out, 1) << client->m_nErrorCode;
    EXPECT_NE(std::find(client->handedOver.begin(), client->handedOver.end(), Plugin::LoadImageFromBytesInProcess),
              client->handedOver.end());
    short count = 0;
    client->GetHowManyImagesInBuffer(&count);
    EXPECT_EQ(count, 1);
}

TEST_F(WorkerOps, FileExistsAsksTheWorkerOnlyWhenFilesMayBeRead) {
    std::string present = folder + "/present.txt";
    WriteBytes(present, std::string("x"));
    signed char out = 0;
    client->FileExists(present.c_str(), &out);
    EXPECT_EQ(out, 1) << client->m_nErrorCode;
    client->FileExists((folder + "/absent.txt").c_str(), &out);
    EXPECT_EQ(out, 0);

    client->handedOver.clear();
    g_bEnableFileAccessAuth = TRUE;
    client->m_nFileAuthResult = SECURITY_AUTH_ALWAYS_BLOCK;
    out = 1;
    client->FileExists(present.c_str(), &out);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(client->m_nErrorCode, -2134);
    EXPECT_TRUE(client->handedOver.empty());
}

}  // namespace
