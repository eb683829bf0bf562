// Skew measurement by a Hough transform over the top edges of dark runs in the middle half of
// the page: the mean angle of the twenty strongest lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CImage;

struct CHoughLine {
    int32_t m_iCount = 0;
    int32_t m_iIndex = 0;
    double m_dAngle = 0;
    double m_dDistance = 0;
};

// Caps the vector width of the voting (0 SSE2, 1 AVX2, 2 AVX-512) so that tests can run each form;
// returns the level now in use, which the processor may hold lower.
namespace deskewvector {
int ForceLevel(int level);
}

class CImageDeskew {
public:
    CImageDeskew() = default;
    CImageDeskew(const CImageDeskew&) = delete;
    CImageDeskew& operator=(const CImageDeskew&) = delete;
    ~CImageDeskew();

    // Degrees; the rectangle is top-down, {0, 0, -1, -1} for the whole image. 0 when nothing voted.
    double GetSkewAngle(void* dib, int left, int top, int right, int bottom);
    double GetSkewAngle(void* dib) { return GetSkewAngle(dib, 0, 0, -1, -1); }

    double GetSkewAngle();
    void Calc();
    void Calc(int x, int y);
    // The `count` strongest cells, strongest first (count at most 20).
    void GetTop(int count, CHoughLine* lines);

    static constexpr int kAngles = 450;
    static constexpr int kTop = 20;

private:
    // The voters of one row, left to right.
    struct VoterRow {
        int32_t m_iY;
        std::vector<int32_t> m_Xs;
    };
    static constexpr size_t kPassVoters = 65535;
    void Release();
    void CollectVoters(std::vector<VoterRow>& out) const;
    // Casts the votes of these voters for every angle into the accumulator and empties the lists.
    void VotePass(std::vector<double>& vx, std::vector<double>& vy);
    // Makes the accumulator rows low..high hold counts: rows never used before are zeroed.
    void PrepareRows(int64_t low, int64_t high);

    int32_t m_iWidth = 0;
    int32_t m_iHeight = 0;
    int32_t m_iDistanceMin = 0;
    double m_dFirstAngle = -45.0;
    double m_dAngleStep = 0.2;
    int32_t m_iAngleCount = kAngles;
    double m_dDistanceStep = 1.0;
    int32_t* m_pAccumulator = nullptr;
    int64_t m_iCellCount = 0;
    CImage* m_pImage = nullptr;
    // The accumulator rows that took votes (none while low > high).
    int64_t m_iRowLow = 0;
    int64_t m_iRowHigh = -1;
    // The accumulator is zeroed a row at a time when votes first reach it; these rows hold
    // counts (none while low > high), the others are unused.
    int64_t m_iZeroLow = 0;
    int64_t m_iZeroHigh = -1;
    // The largest count of each row, so that the search for the strongest cells passes over rows
    // that cannot hold one.
    std::vector<int32_t> m_RowMax;
    double m_dSin[kAngles] = {};
    double m_dCos[kAngles] = {};
};
