// What the transfer tests share: an engine over the real transfer levels that records its
// post-load notifications and progress and can cancel, buffer images of distinct sizes, and
// the reference tools' view of encoded bytes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BrevantaBase/BrevantaBase.h"
#include "BrevantaService/KSConfig.h"
#include "ImageEditor/Dib.h"
#include "Pub/MemoryBlocks.h"
#include "tests/common/TestSupport.h"

namespace transfertest {

using namespace kvtest;

struct PostLoad {
    std::string folder;
    std::string file;
    int type;
    bool operator==(PostLoad const&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, PostLoad const& p) {
    return out << "{" << p.folder << ", " << p.file << ", " << p.type << "}";
}

class TransferEngine : public CBrevantaBase {
public:
    TransferEngine() {
        static std::atomic<int> counter{0};
        folder = TempPath("engine" + std::to_string(++counter) + "/");
        SetImageCachingPath(folder.c_str());
    }

    void OnPostLoad(const char* f, const char* name, int type) override { postLoads.push_back({f, name, type}); }
    void OnInternetTransferPercentage(short percent, signed char* cancel) override {
        progress.push_back(percent);
        if (cancel && cancelWhen && cancelWhen(percent)) *cancel = 1;
    }

    // Image i is (40 + 10 i) x (30 + 5 i) pixels of 24 bits, so that its size tells it apart.
    void AddImages(int count) {
        for (int i = 0; i < count; ++i) ASSERT_TRUE(AddImage(MakePage(40 + 10 * i, 30 + 5 * i, i), TaskFromDefault));
    }
    static void* MakePage(int width, int height, int seed) {
        void* dib = DibCreate(width, height, 24, 3780, 3780, 0);
        auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
        uint8_t* px = DibPixels(bytes);
        const int64_t stride = (24 * width + 31) / 32 * 4;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t* p = px + y * stride + 3 * x;
                p[0] = static_cast<uint8_t>(x * 5 + seed * 40);
                p[1] = static_cast<uint8_t>(y * 7);
                p[2] = static_cast<uint8_t>((x ^ y) + seed);
            }
        GlobalUnlock(dib);
        return dib;
    }
    // Files in the cache folder (the buffer's own lock file aside).
    std::vector<std::string> CacheFiles() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
            std::string name = entry.path().filename().string();
            if (name.find("lock") == std::string::npos) names.push_back(name);
        }
        return names;
    }

    std::string folder;
    std::vector<PostLoad> postLoads;
    std::vector<short> progress;
    std::function<bool(short percent)> cancelWhen;
};

// Marks this process as the worker for a scope, so that the file steps of a transfer (saves
// into the cache folder, reading a file whole, writing a downloaded file) run here.
struct AsWorkerProcess {
    AsWorkerProcess() { SetIfScanningProcess(true); }
    ~AsWorkerProcess() { SetIfScanningProcess(false); }
};

inline std::vector<uint8_t> BlockBytes(void* block) {
    auto* p = static_cast<uint8_t*>(GlobalLock(block));
    std::vector<uint8_t> bytes(p, p + GlobalSize(block));
    GlobalUnlock(block);
    return bytes;
}

// What the reference tools make of a file: its width and height by ImageMagick, and whether
// the format's own checker takes it (djpeg, pngcheck, tiffinfo, pdfinfo; identify for BMP).
// PDFs by the size of their first image (ImageMagick may not read PDFs).
inline std::string Dimensions(const std::string& path) {
    if (path.ends_with(".pdf"))
        return Shell("timeout 20 pdfimages -list '" + path + "' | awk 'NR == 3 { print $4, $5 }'").out;
    return Shell("timeout 20 identify -format '%w %h\\n' '" + path + "[0]'").out;
}
// The page count pdfinfo reads, or the TIFF directories tiffinfo lists.
inline int PageCount(int type, const std::string& path) {
    std::string out = type == 2 ? Shell("timeout 20 tiffinfo '" + path + "' | grep -c 'TIFF Directory'").out
                                : Shell("timeout 20 pdfinfo '" + path + "' | awk '/^Pages:/ { print $2 }'").out;
    return std::atoi(out.c_str());
}
inline ShellRun Check(int type, const std::string& path) {
    switch (type) {
        case 0: return Shell("timeout 20 identify '" + path + "'");
        case 1: return Shell("timeout 20 djpeg -pnm -outfile /dev/null '" + path + "'");
        case 2: return Shell("timeout 20 tiffinfo '" + path + "'");
        case 3: return Shell("timeout 20 pngcheck '" + path + "'");
        default: return Shell("timeout 20 pdfinfo '" + path + "'");
    }
}

}  // namespace transfertest
