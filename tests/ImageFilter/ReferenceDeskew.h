// The skew measure as it stood before its fast voting: every pixel of the middle half read
// through GetPixelColor, each vote cast for the 450 angles in turn into the flat accumulator,
// and the strongest cells taken in index order. The tests' reference for the fast form.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "ImageEditor/Image.h"
#include "Pub/MemoryBlocks.h"

namespace skewref {

// The angle; `top` (when given) receives the twenty strongest cells as (votes, cell index).
inline double SkewAngleByPixel(void* dib, int left, int top, int right, int bottom,
                               std::vector<std::pair<int32_t, int64_t>>* strongest = nullptr) {
    CImage whole(dib, 0, 1);
    if (!whole.IsValid()) return 0;
    CImage part;
    CImage* image = &whole;
    if (!(left == 0 && top == 0 && right == -1 && bottom == -1)) {
        const int h = whole.GetHeight();
        void* copy = whole.CopySelection(tagRECT{left, h - bottom, right, h - top});
        if (copy && part.SetImageHandle(copy, 0, 0)) image = &part;
    }
    const int width = image->GetWidth(), height = image->GetHeight();
    const int angles = 450;
    const int64_t rows = static_cast<int64_t>((2.0 * height + 2.0 * width) / 1.0);
    std::vector<int32_t> acc(static_cast<size_t>(rows * angles), 0);
    double sines[450], cosines[450];
    for (int i = 0; i < angles; ++i) {
        const double alpha = (-45.0 + 0.2 * i) * 3.14159265354 / 180.0;
        sines[i] = std::sin(alpha);
        cosines[i] = std::cos(alpha);
    }
    auto dark = [&](int x, int y) {
        const tagRGBQUAD c = image->GetPixelColor(x, y);
        return 0.114 * c.rgbBlue + 0.299 * c.rgbRed + 0.587 * c.rgbGreen < 140.0;
    };
    for (int y = height / 4; y <= 3 * height / 4; ++y)
        for (int x = 1; x <= width - 2; ++x)
            if (dark(x, y) && !dark(x, y + 1))
                for (int i = 0; i < angles; ++i) {
                    const int64_t row = static_cast<int64_t>(y * cosines[i] - x * sines[i] + width);
                    if (row >= 0 && row < rows) ++acc[static_cast<size_t>(i + angles * row)];
                }
    std::pair<int32_t, int64_t> top20[20] = {};
    for (int64_t cell = 0; cell < rows * angles; ++cell) {
        const int32_t votes = acc[static_cast<size_t>(cell)];
        if (votes <= top20[19].first) continue;
        int k = 19;
        top20[k] = {votes, cell};
        while (k > 0 && top20[k - 1].first < top20[k].first) {
            std::swap(top20[k - 1], top20[k]);
            --k;
        }
    }
    if (strongest) strongest->assign(std::begin(top20), std::end(top20));
    double sum = 0;
    for (const auto& line : top20) sum += static_cast<double>(line.second % angles) * 0.2 + -45.0;
    const double mean = sum / 20;
    return mean == -45.0 ? 0.0 : mean;
}

// The voters of the whole image as the per-pixel form finds them (row by row up the image, left
// to right), and the strongest count of each angle once they have voted.
inline void VotersByPixel(void* dib, std::vector<int32_t>& xs, std::vector<int32_t>& ys) {
    CImage image(dib, 0, 1);
    xs.clear();
    ys.clear();
    if (!image.IsValid()) return;
    const int width = image.GetWidth(), height = image.GetHeight();
    auto dark = [&](int x, int y) {
        const tagRGBQUAD c = image.GetPixelColor(x, y);
        return 0.114 * c.rgbBlue + 0.299 * c.rgbRed + 0.587 * c.rgbGreen < 140.0;
    };
    for (int y = height / 4; y <= 3 * height / 4; ++y)
        for (int x = 1; x <= width - 2; ++x)
            if (dark(x, y) && !dark(x, y + 1)) {
                xs.push_back(x);
                ys.push_back(y);
            }
}

inline std::vector<int32_t> StrongestPerAngle(const std::vector<int32_t>& xs, const std::vector<int32_t>& ys, int width,
                                              int height) {
    const int angles = 450;
    const int64_t rows = static_cast<int64_t>((2.0 * height + 2.0 * width) / 1.0);
    std::vector<int32_t> top(angles, 0), column(static_cast<size_t>(rows));
    for (int i = 0; i < angles; ++i) {
        const double alpha = (-45.0 + 0.2 * i) * 3.14159265354 / 180.0, s = std::sin(alpha), c = std::cos(alpha);
        std::fill(column.begin(), column.end(), 0);
        for (size_t k = 0; k < xs.size(); ++k) {
            const int64_t row = static_cast<int64_t>(ys[k] * c - xs[k] * s + width);
            if (row >= 0 && row < rows) top[static_cast<size_t>(i)] = std::max(top[static_cast<size_t>(i)], ++column[static_cast<size_t>(row)]);
        }
    }
    return top;
}

}  // namespace skewref
