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

// For each of the 450 angles, a count that no cell of that angle reaches once the voters (x, y)
// of an image `width` pixels wide have voted; the measure counts exactly only the angles whose
// bound can still reach its twentieth strongest cell. Exposed so that tests can hold every bound
// against the exact counts.
namespace deskewbound {
void AngleBounds(const int32_t* xs, const int32_t* ys, size_t n, int width, int32_t* bounds);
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
    // A run of neighbouring angles, at most 16, counted together.
    struct AngleRun {
        int m_iFirst;
        int m_iCount;
    };
    static constexpr size_t kPassVoters = 65535;
    void Release();
    // The voters row by row up the image, left to right within a row.
    void CollectVoters(std::vector<int32_t>& xs, std::vector<int32_t>& ys) const;
    // Casts the votes of the kept voters for the angles of these runs.
    void CountAngles(const std::vector<AngleRun>& runs);
    // Casts the votes of these voters for the angles of these runs into the accumulator and
    // empties the lists.
    void VotePass(std::vector<double>& vx, std::vector<double>& vy, const std::vector<AngleRun>& runs);
    // Counts the angles that a measure passed over, before any other vote changes the cells.
    void CompletePending();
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
    // The voters of the last measure, kept while some angles were passed over as unable to hold
    // one of the strongest cells (their cells read 0 until they are counted).
    std::vector<int32_t> m_VoterXs, m_VoterYs;
    bool m_bPending[kAngles] = {};
    bool m_bAnyPending = false;
};
