// Each operation with a fast path gives, byte for byte, the DIB of its plain per-pixel form
// (ReferenceImage.cpp) on pages of every depth and odd widths.
#include <gtest/gtest.h>

#include <functional>

#include "ReferenceImage.h"
#include "TestPages.h"

using namespace dibtest;

namespace {

// Runs `fast` and `reference` on two copies of each page and compares the resulting DIBs and
// return values.
void ExpectSameOnEveryPage(const std::function<bool(CImage&)>& fast, const std::function<bool(CReferenceImage&)>& reference,
                           const std::vector<PageSpec>& pages = EqualityPages()) {
    for (const PageSpec& spec : pages) {
        void* page = MakePage(spec);
        ASSERT_NE(page, nullptr);
        CImage ours(page, 1, 0);
        CReferenceImage theirs(page, 1, 0);
        GlobalFree(page);
        const bool a = fast(ours), b = reference(theirs);
        EXPECT_EQ(a, b) << Describe(spec);
        EXPECT_EQ(ours.GetErrorCode(), theirs.GetErrorCode()) << Describe(spec);
        EXPECT_TRUE(DibBytes(ours) == DibBytes(theirs)) << Describe(spec);
    }
}

}  // namespace

TEST(FastPaths, QuarterTurns) {
    ExpectSameOnEveryPage([](CImage& i) { return i.RotateRight(); },
                          [](CReferenceImage& i) { return i.QuarterTurnByPixel(true); });
    ExpectSameOnEveryPage([](CImage& i) { return i.RotateLeft(); },
                          [](CReferenceImage& i) { return i.QuarterTurnByPixel(false); });
}
