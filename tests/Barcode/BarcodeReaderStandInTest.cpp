// The reader against a missing library, a library without "Search" and a stand-in that
// records its arguments and scripts its answers: the texts, the option, the copied result,
// the DIB freed and the library released on every path.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Barcode/BarcodeReader.h"
#include "Pub/MemoryBlocks.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kName = "libKovraneBarcodeReader.dylib";

class BarcodeReaderStandInTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/barcodereaderXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        record_ = (folder_ / "record.txt").string();
        setenv("BARCODE_STANDIN_RECORD", record_.c_str(), 1);
        reader_.SetDllPath(folder_.c_str());
    }
    void TearDown() override
    {
        unsetenv("BARCODE_STANDIN_RECORD");
        fs::remove_all(folder_);
    }
    void Place(const char* source) { fs::copy_file(source, folder_ / kName, fs::copy_options::overwrite_existing); }
    bool StillLoaded() const
    {
        void* handle = dlopen((folder_ / kName).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle)
            dlclose(handle);
        return handle != nullptr;
    }
    // A 2 x 2 24-bit DIB in a new block whose first byte is 40.
    static void* NewDib()
    {
        void* dib = GlobalAlloc(GMEM_ZEROINIT_FLAG, 40 + 16);
        auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
        bytes[0] = 40;
        bytes[4] = 2;
        bytes[8] = 2;
        bytes[12] = 1;
        bytes[14] = 24;
        GlobalUnlock(dib);
        return dib;
    }
    int Read(int formats, int option, void** out, int left = -1, int right = -1)
    {
        void* dib = NewDib();
        int answer = reader_.ReadBarcode(dib, 56, FileType_DIB, left, 3, right, -1, formats, option, 200.0f, 0,
                                         "secret", out);
        // The reader took the block over and freed it.
        EXPECT_EQ(GlobalSize(dib), 0u);
        EXPECT_FALSE(StillLoaded());
        return answer;
    }
    std::vector<long> Recorded() const
    {
        std::ifstream in(record_);
        std::vector<long> values;
        long v;
        while (in >> v)
            values.push_back(v);
        return values;
    }
    std::string Error() const { return reader_.GetErrorDescription() ? reader_.GetErrorDescription() : ""; }

    fs::path folder_;
    std::string record_;
    CBarcodeReader reader_{nullptr};
};

} // namespace

TEST_F(BarcodeReaderStandInTest, MissingLibraryNamesItsPath)
{
    void* out = nullptr;
    EXPECT_EQ(Read(0, -1, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Error(), "Failed to load dylib " + (folder_ / kName).string() + ". The dylib is missing.");
}

TEST_F(BarcodeReaderStandInTest, LibraryWithoutSearch)
{
    Place(BARCODE_NOENTRY);
    void* out = nullptr;
    EXPECT_EQ(Read(0, -1, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Error(), "Failed to GetProcAddress Search");
}

TEST_F(BarcodeReaderStandInTest, ArgumentsReachTheLibrary)
{
    Place(BARCODE_STANDIN);
    struct Case {
        int option, expected;
    } cases[] = {{-1, 240}, {7, 7}, {0, 0}, {-2, -2}};
    for (const Case& c : cases) {
        void* out = nullptr;
        EXPECT_EQ(Read(3, c.option, &out, 5, 9), 1);
        // size, kind, left, top, right, bottom, formats, option, first byte of the DIB
        EXPECT_EQ(Recorded(), (std::vector<long>{56, 1, 5, 3, 9, -1, 3, c.expected, 40})) << c.option;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(Error(), "Nothing found");
    }
}

TEST_F(BarcodeReaderStandInTest, MessageAndResult)
{
    Place(BARCODE_STANDIN);
    void* out = nullptr;
    EXPECT_EQ(Read(1, -1, &out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Error(), "stand-in refuses");

    EXPECT_EQ(Read(2, -1, &out), 1);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(GlobalSize(out), 34u);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(out));
    int32_t head[3];
    std::memcpy(head, bytes, sizeof head);
    EXPECT_EQ(head[0], 1);
    EXPECT_EQ(head[1], 4);
    EXPECT_EQ(head[2], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 12), 2), "AB");
    float xy[4];
    std::memcpy(xy, bytes + 18, sizeof xy);
    EXPECT_EQ(xy[3], 4.5f);
    GlobalUnlock(out);
    GlobalFree(out);
}

// A null image is refused once the library is there; the library is told the buffered block's
// size, not the one named; an image the temporary buffer refuses answers its code.
TEST_F(BarcodeReaderStandInTest, ImageChecks)
{
    Place(BARCODE_STANDIN);
    void* out = nullptr;
    EXPECT_EQ(reader_.ReadBarcode(nullptr, 56, FileType_DIB, -1, -1, -1, -1, 0, -1, 200.0f, 0, "", &out), -1035);
    EXPECT_FALSE(StillLoaded());
    void* dib = NewDib();
    EXPECT_EQ(reader_.ReadBarcode(dib, 1u << 20, FileType_DIB, -1, -1, -1, -1, 0, -1, 200.0f, 0, "", &out), 1);
    EXPECT_EQ(Recorded()[0], 56);
    EXPECT_EQ(GlobalSize(dib), 0u);

    // 60,000 x 60,000 at 24 bits is past the buffer's memory limit.
    std::remove(record_.c_str());
    dib = NewDib();
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    const int32_t side = 60000;
    std::memcpy(bytes + 4, &side, 4);
    std::memcpy(bytes + 8, &side, 4);
    GlobalUnlock(dib);
    EXPECT_EQ(reader_.ReadBarcode(dib, 56, FileType_DIB, -1, -1, -1, -1, 0, -1, 200.0f, 0, "", &out), -2130);
    EXPECT_EQ(GlobalSize(dib), 0u);
    EXPECT_FALSE(StillLoaded());
    EXPECT_TRUE(Recorded().empty());
    EXPECT_EQ(out, nullptr);
}
