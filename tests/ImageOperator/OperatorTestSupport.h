// A test engine over the real image operator and buffer: it records the post-load
// notifications and the blocks handed to slot 26, and lets a test answer slot 26 itself (as
// the service-side engine does once the worker has answered).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "BrevantaService/KSConfig.h"
#include "ImageOperator/ImageOperator.h"
#include "tests/ImageOperator/ImageOperatorTestSupport.h"
#include "tests/common/PdfObjects.h"

namespace optest {

struct PostLoad {
    std::string folder;
    std::string file;
    int type;
    bool operator==(PostLoad const&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, PostLoad const& p) {
    return out << "{" << p.folder << ", " << p.file << ", " << p.type << "}";
}

class OperatorEngine : public CImageOperator {
public:
    OperatorEngine() : CImageOperator(0) {
        static std::atomic<int> counter{0};
        folder = TempPath("operator" + std::to_string(++counter) + "/");
        SetImageCachingPath(folder.c_str());
    }

    void OnPostLoad(const char* f, const char* name, int type) override { postLoads.push_back({f, name, type}); }

    unsigned char DoNonScanOperationInNewProcess(int identifier, signed char sendFlag, void* block) override {
        ++handedOver;
        if (!answer) return CImageOperator::DoNonScanOperationInNewProcess(identifier, sendFlag, block);
        unsigned char result = answer(identifier, block);
        GlobalFree(block);
        return result;
    }

    std::string folder;
    std::vector<PostLoad> postLoads;
    int handedOver = 0;
    // Answers a handed-over block (the block is freed afterwards).
    std::function<unsigned char(int, void*)> answer;
};

// Marks this process as the worker for a scope, so that operations run where they are asked.
struct AsWorkerProcess {
    AsWorkerProcess() { SetIfScanningProcess(true); }
    ~AsWorkerProcess() { SetIfScanningProcess(false); }
};

// A BMP3 file of ImageMagick's (uncompressed) at the depth, with its PPM beside it.
inline std::string MakeImageMagickBmp(std::string const& name, int bits, std::string const& size = "37x11") {
    std::string const base = TempPath(name);
    std::string colours = bits == 24 ? "-type truecolor"
                                     : "-colors " + std::to_string(bits == 1 ? 2 : bits == 4 ? 16 : 200) + " -type palette";
    Shell("convert -seed 7 -size " + size + " plasma:fractal " + colours + " -compress none BMP3:" + base +
          ".bmp && convert " + base + ".bmp -depth 8 PPM:" + base + ".ppm");
    return base;
}

// A PDF whose pages are drawn (a filled rectangle each), with no image in it, written with a
// correct cross-reference table so that poppler and qpdf read it without repairs.
inline void WriteDrawnPdf(std::string const& path, int pages, int widthPt, int heightPt) {
    std::vector<std::string> objects;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int i = 0; i < pages; ++i) {
        std::string content = "0 0 1 rg " + std::to_string(10 + 10 * i) + " 10 100 100 re f";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(widthPt) + " " +
                          std::to_string(heightPt) + "] /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    WriteBytes(path, PdfOfObjects(objects));
}

}  // namespace optest
