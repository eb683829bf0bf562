// Buffer images prepared as upload data: encoded in memory by type and opened by the reference
// tools, the temporary-file route when memory is short, the largest upload and the pixel sum
// that decides between the two.
#include "TransferTestSupport.h"

using namespace transfertest;

namespace {

const char* const kExtension[] = {"bmp", "jpg", "tif", "png", "pdf"};

std::string WriteOut(const std::vector<uint8_t>& bytes, const std::string& name) {
    std::string path = TempPath(name);
    WriteBytes(path, bytes);
    return path;
}

}  // namespace

TEST(UploadData, MissingListCountOrOutputIsMinus1034) {
    TransferEngine engine;
    engine.AddImages(1);
    short indexes[] = {0};
    long size = 77;
    EXPECT_EQ(engine.GetImageSize(indexes, 0, 1, &size), nullptr);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_EQ(engine.GetImageSize(nullptr, 1, 1, &size), nullptr);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_EQ(engine.GetImageSize(indexes, 1, 1, nullptr), nullptr);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EnumUploadDownloadType type = UploadDownloadPNG;
    EXPECT_EQ(engine.PrePareDataforTransfer(indexes, 0, type, 1, &size), nullptr);
    EXPECT_EQ(engine.m_nErrorCode, -1034);
    EXPECT_EQ(size, 0);
}

// Single-image types take the first listed image, TIFF and PDF every listed one.
TEST(UploadData, EachTypeEncodesTheListedImagesInMemory) {
    TransferEngine engine;
    engine.AddImages(6);
    short indexes[] = {3, 5};
    for (short type = 0; type <= 4; ++type) {
        SCOPED_TRACE(kExtension[type]);
        long size = 0;
        void* data = engine.GetImageSize(indexes, 2, type, &size);
        ASSERT_NE(data, nullptr) << engine.m_nErrorCode;
        EXPECT_EQ(engine.m_nErrorCode, 0);
        std::vector<uint8_t> bytes = BlockBytes(data);
        GlobalFree(data);
        EXPECT_EQ(static_cast<long>(bytes.size()), size);
        std::string path = WriteOut(bytes, std::string("memory.") + kExtension[type]);
        ShellRun checked = Check(type, path);
        EXPECT_EQ(checked.status, 0) << checked.out;
        EXPECT_EQ(Dimensions(path), "70 45\n");  // image 3 (first page for TIFF and PDF)
        if (type == 2 || type == 4) {
            EXPECT_EQ(PageCount(type, path), 2);
        }
    }
}

TEST(UploadData, TheSizeOfOneImageInAType) {
    TransferEngine engine;
    engine.AddImages(2);
    long size = 0;
    ASSERT_TRUE(engine.GetImageSizeWithSpecifiedType(1, 0, &size));
    EXPECT_EQ(size, 54 + (24 * 50 + 31) / 32 * 4 * 35);  // the BMP file of image 1
    EXPECT_FALSE(engine.GetImageSizeWithSpecifiedType(9, 1, &size));
    EXPECT_EQ(size, 0);
    EXPECT_NE(engine.m_nErrorCode, 0);
    EXPECT_FALSE(engine.GetImageSizeWithSpecifiedType(0, 9, &size));  // no such type
    EXPECT_EQ(size, 0);
}

// Short of memory, the data goes through a temporary file of the cache folder: the same bytes
// as in memory, and the block names the file.
TEST(UploadData, ShortOfMemoryTheDataLiesInATemporaryFileOfTheCacheFolder) {
    AsWorkerProcess worker;
    TransferEngine engine;
    engine.AddImages(4);
    short indexes[] = {2, 3};
    for (int asked : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(kExtension[asked]);
        engine.SetMemoryCheck(nullptr);
        EnumUploadDownloadType type = static_cast<EnumUploadDownloadType>(asked);
        long memorySize = 0;
        void* memory = engine.PrePareDataforTransfer(indexes, 2, type, 1, &memorySize);
        ASSERT_NE(memory, nullptr) << engine.m_nErrorCode;
        EXPECT_EQ(type, asked);
        std::vector<uint8_t> inMemory = BlockBytes(memory);
        GlobalFree(memory);

        engine.SetMemoryCheck([] { return false; });
        engine.m_bShowFileDialog = 1;
        long fileSize = 0;
        void* named = engine.PrePareDataforTransfer(indexes, 2, type, 1, &fileSize);
        ASSERT_NE(named, nullptr) << engine.m_nErrorCode;
        EXPECT_EQ(type, UploadDownloadTempFile);
        EXPECT_EQ(engine.m_bShowFileDialog, 1);  // put back after the save
        std::string path(static_cast<const char*>(named));
        GlobalFree(named);
        EXPECT_TRUE(engine.IsTempFile(path.c_str())) << path;
        std::vector<uint8_t> inFile = ReadBytes(path);
        EXPECT_EQ(fileSize, static_cast<long>(inFile.size()));
        ShellRun checked = Check(asked, path);
        EXPECT_EQ(checked.status, 0) << checked.out;
        // BMP, JPEG and PNG are the same bytes. The memory form of a TIFF may end in a pad byte,
        // so its pages are compared; a PDF carries the time it was made.
        if (asked == 2) {
            std::string fromMemory = WriteOut(inMemory, "memory-form.tif");
            EXPECT_EQ(Shell("timeout 20 convert '" + path + "' rgb:- | md5sum").out,
                      Shell("timeout 20 convert '" + fromMemory + "' rgb:- | md5sum").out);
        } else if (asked != 4) {
            EXPECT_TRUE(inFile == inMemory);
        }
        std::filesystem::remove(path);
    }
}

// The largest upload counts only where a file may be used, that is for a transfer: a size
// that reaches it is refused and nothing is left behind.
TEST(UploadData, DataThatReachesTheLargestUploadIsMinus2100) {
    AsWorkerProcess worker;
    TransferEngine engine;
    engine.AddImages(1);
    short indexes[] = {0};
    long size = 0;
    const long bmpSize = 54 + (24 * 40 + 31) / 32 * 4 * 30;
    struct Case {
        bool shortOfMemory;
        int maximum;
        signed char allowFile;
        bool refused;
    } cases[] = {
        {false, static_cast<int>(bmpSize), 1, true},
        {false, static_cast<int>(bmpSize) + 1, 1, false},
        {true, static_cast<int>(bmpSize), 1, true},
        {true, static_cast<int>(bmpSize) + 1, 1, false},
        {false, static_cast<int>(bmpSize), 0, false},
        {false, -1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shortOfMemory << " " << c.maximum << " " << int(c.allowFile));
        engine.SetMemoryCheck([&c] { return !c.shortOfMemory; });
        engine.m_nMaxUploadImageSize = c.maximum;
        engine.SetErrorCode(0);
        EnumUploadDownloadType type = UploadDownloadBMP;
        void* data = engine.PrePareDataforTransfer(indexes, 1, type, c.allowFile, &size);
        if (c.refused) {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(engine.m_nErrorCode, -2100);
            EXPECT_EQ(size, 0);
        } else {
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(engine.m_nErrorCode, 0);
            EXPECT_EQ(size, bmpSize);
            if (type == UploadDownloadTempFile) std::filesystem::remove(static_cast<const char*>(data));
            GlobalFree(data);
        }
        EXPECT_TRUE(engine.CacheFiles().empty());
    }
}

TEST(UploadData, AFailedSaveLeavesNoTemporaryFile) {
    AsWorkerProcess worker;
    TransferEngine engine;
    engine.AddImages(1);
    engine.SetMemoryCheck([] { return false; });
    short indexes[] = {4};  // no such image
    long size = 0;
    for (int asked : {0, 2, 7}) {
        EnumUploadDownloadType type = static_cast<EnumUploadDownloadType>(asked);
        EXPECT_EQ(engine.PrePareDataforTransfer(indexes, 1, type, 1, &size), nullptr) << asked;
        EXPECT_EQ(size, 0);
    }
    EXPECT_TRUE(engine.CacheFiles().empty());
}

// The pixel bytes of the listed images, [-1] meaning every image, decide; the images stay
// compressed in the buffer, so only their headers count.
TEST(UploadData, ThePixelSumOfTheListedImagesDecidesWhetherMemoryWillDo) {
    TransferEngine engine;
    ASSERT_TRUE(engine.SetCachedImageFormat(static_cast<EnumCachedImageFormat>(3)));
    // 1 bit, 32,768 x 5,000: 20,480,000 pixel bytes each; 19 are below the bound, 20 above it.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(engine.AddImage(DibCreate(32768, 5000, 1, 3780, 3780, 2), TaskFromDefault));
    short all[] = {-1};
    EXPECT_FALSE(engine.CanSaveInMemory(all, 1));
    std::vector<short> first19(19);
    for (short i = 0; i < 19; ++i) first19[i] = i;
    EXPECT_TRUE(engine.CanSaveInMemory(first19.data(), 19));
    first19.push_back(19);
    EXPECT_FALSE(engine.CanSaveInMemory(first19.data(), 20));
    short missing[] = {0, 40, -3, 1};  // indexes that name no image do not count
    EXPECT_TRUE(engine.CanSaveInMemory(missing, 4));
    EXPECT_EQ(engine.m_nErrorCode, 0);
    engine.SetMemoryCheck([] { return false; });
    EXPECT_FALSE(engine.CanSaveInMemory(missing, 1));
}
