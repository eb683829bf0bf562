// Inputs kept in fuzz/regressions/<target>/ after they crashed, hung or tripped a sanitizer in
// a fuzz target; each must now go through that target's entry function cleanly (the sanitizer
// build catches what is not a crash).
#include "fuzz/FuzzTargets.h"

#include "MiniJPEG/MiniJpegDecoder.h"
#include "Pub/MemoryBlocks.h"
#include "Pub/WinTypes.h"
#include "TIFFLib/Tiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Target {
    const char* name;
    int (*entry)(const uint8_t*, size_t);
};

constexpr Target kTargets[] = {
    {"base64", kvfuzz::FuzzBase64}, {"cachefile", kvfuzz::FuzzCacheFile}, {"commands", kvfuzz::FuzzCommands}, {"hostrules", kvfuzz::FuzzHostRules}, {"image", kvfuzz::FuzzImage}, {"ini", kvfuzz::FuzzIni},
    {"jpeg", kvfuzz::FuzzJpeg},     {"json", kvfuzz::FuzzJson},   {"membuffer", kvfuzz::FuzzMemBuffer}, {"opblock", kvfuzz::FuzzOpBlock},
    {"pdf", kvfuzz::FuzzPdf},       {"permstore", kvfuzz::FuzzPermissionStore}, {"png", kvfuzz::FuzzPng},
    {"statecopy", kvfuzz::FuzzStateCopy}, {"taskchannel", kvfuzz::FuzzTaskChannel},
    {"tiff", kvfuzz::FuzzTiff},     {"unzip", kvfuzz::FuzzUnzip}, {"wsmessage", kvfuzz::FuzzWebSocketMessage},
};

class FuzzRegression : public testing::TestWithParam<Target> {};

TEST_P(FuzzRegression, KeptInputsRunCleanly) {
    std::filesystem::path const folder = std::filesystem::path(KV_SOURCE_DIR) / "fuzz" / "regressions" / GetParam().name;
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(folder)) {
        for (auto const& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (auto const& path : inputs) {
        SCOPED_TRACE(path.string());
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> const bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // exactly as long as the file, so that a read past the end is a read past the block
        std::vector<uint8_t> exact(bytes);
        exact.shrink_to_fit();
        EXPECT_EQ(0, GetParam().entry(exact.data(), exact.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, testing::ValuesIn(kTargets),
                         [](testing::TestParamInfo<Target> const& info) { return std::string(info.param.name); });

}  // namespace

// What the decoders now answer for the inputs above, beyond running cleanly.
namespace {

std::vector<uint8_t> Kept(const char* target, const char* name) {
    std::ifstream in(std::filesystem::path(KV_SOURCE_DIR) / "fuzz" / "regressions" / target / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(FuzzMended, JpegFrameFarBeyondItsDataIsRefusedBeforeItsDib) {
    std::vector<uint8_t> bytes = Kept("jpeg", "frame_beyond_its_data.jpg");
    ASSERT_FALSE(bytes.empty());
    CMiniJpegDecoder decoder;
    EXPECT_EQ(2, decoder.JpgMemoryToDibHandle(bytes.data(), static_cast<long>(bytes.size())));
    EXPECT_EQ(nullptr, decoder.GetDIBHandle());
}

TEST(FuzzMended, TiffResolutionBeyondPelsPerMetreSaturates) {
    std::vector<uint8_t> const bytes = Kept("tiff", "resolution_beyond_pels_per_metre.tif");
    ASSERT_FALSE(bytes.empty());
    CTiff tiff;
    ASSERT_EQ(0, tiff.DecodeTIFF(static_cast<unsigned>(bytes.size()), bytes.data(), 0));
    unsigned size = 0;
    void* dib = tiff.GetBMPMemoryHandle(&size, 0);
    ASSERT_NE(nullptr, dib);
    tagBITMAPINFOHEADER header;
    std::memcpy(&header, GlobalLock(dib), sizeof(header));
    GlobalUnlock(dib);
    GlobalFree(dib);
    EXPECT_EQ(INT32_MAX, header.biXPelsPerMeter);
}

TEST(FuzzMended, TiffRowsOfManySamplesBeyondTheirDataAreRefused) {
    // 19 x 10 RGB pixels of 25,088 samples each in 569 bytes: the file's rows would take 3 GB
    // (read from a file, which may end early, as the fuzz target does)
    std::string const path = std::string(KV_SOURCE_DIR) + "/fuzz/regressions/tiff/rows_of_many_samples_beyond_their_data.tif";
    CTiff tiff;
    EXPECT_EQ(-7, tiff.DecodeTIFF(path.c_str(), 0));
    unsigned size = 0;
    EXPECT_EQ(nullptr, tiff.GetBMPMemoryHandle(&size, 0));
}
