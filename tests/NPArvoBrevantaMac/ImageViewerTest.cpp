// The viewer's selection list and its view settings, with no view bound.
#include <gtest/gtest.h>

#include <vector>

#include "NPArvoBrevantaMac/ImageViewer.h"

namespace {

// The count is set first because SetSelectedImageIndex stores nothing at a position outside the
// current count.
void Select(CImageViewer& viewer, const std::vector<short>& indexes) {
    viewer.SetSelectedImagesCount(static_cast<unsigned>(indexes.size()));
    for (size_t i = 0; i < indexes.size(); ++i) viewer.SetSelectedImageIndex(static_cast<short>(i), indexes[i]);
}

// Copies the list into a vector, so a test can compare the whole list in one assertion.
std::vector<short> Entries(const CArray<short, short>& list) {
    std::vector<short> out;
    for (int i = 0; i < list.GetSize(); ++i) out.push_back(list[i]);
    return out;
}

}  // namespace

TEST(ImageViewer, Defaults) {
    CImageViewer viewer;
    EXPECT_EQ(viewer.GetSelectedImagesCount(), 0);
    EXPECT_EQ(viewer.m_bDirectView, 0);
    EXPECT_EQ(viewer.m_pView, nullptr);
    EXPECT_EQ(viewer.m_aryExtraView.GetSize(), 0);
    EXPECT_EQ(viewer.m_nPageColumns, 1);
    EXPECT_EQ(viewer.m_nPageRows, 1);
    EXPECT_EQ(viewer.m_nImageMargin, 0);
    EXPECT_EQ(viewer.m_nMouseShape, 0);
    EXPECT_TRUE(viewer.GetIfFitWindow());
    EXPECT_EQ(viewer.m_nFitWindowType, 0);
    EXPECT_EQ(viewer.m_nBorderStyle, 0);
    EXPECT_EQ(viewer.m_fZoom, 1.0f);
    EXPECT_EQ(viewer.m_bInteractiveZoom, 1);
    EXPECT_EQ(viewer.m_crSelectionBorder, 0x800000u);
    EXPECT_EQ(viewer.m_crBackground, 0xFFFFFFu);
    EXPECT_EQ(viewer.m_bAllowMultiSelect, 1);
    EXPECT_EQ(viewer.ProcessWindowMessage(nullptr, 1, 2, 3), 0);
    // Position 0 is already past the end of an empty list, and such a read gives -1.
    EXPECT_EQ(viewer.GetSelectedImageIndex(0), -1);
}

TEST(ImageViewer, PositionsOutsideTheSelection) {
    CImageViewer viewer;
    Select(viewer, {4, 1, 3});
    // With three entries the valid positions are 0 to 2, so 3 is the first one past the end. The
    // last two rows are the limits of short.
    const struct {
        short position;
        short index;
    } reads[] = {{0, 4}, {2, 3}, {3, -1}, {-1, -1}, {32767, -1}, {-32768, -1}};
    for (const auto& r : reads) EXPECT_EQ(viewer.GetSelectedImageIndex(r.position), r.index) << r.position;

    for (short position : {short(5), short(3), short(-1)}) {
        // The setter answers 1 even when it stores nothing, so only the count and the entries show
        // that the position was refused.
        EXPECT_EQ(viewer.SetSelectedImageIndex(position, 7), 1) << position;
        EXPECT_EQ(viewer.GetSelectedImagesCount(), 3) << position;
    }
    EXPECT_EQ(Entries(viewer.m_arySelectedIndex), (std::vector<short>{4, 1, 3}));

    // Resizing keeps the leading entries.
    EXPECT_EQ(viewer.SetSelectedImagesCount(2), 1);
    EXPECT_EQ(Entries(viewer.m_arySelectedIndex), (std::vector<short>{4, 1}));
    EXPECT_EQ(viewer.SetSelectedImagesCount(0), 1);
    EXPECT_EQ(viewer.GetSelectedImageIndex(0), -1);
}

TEST(ImageViewer, SelectionInOrder) {
    // The last row has duplicates, which must both survive, and the limits of short: 32767 -
    // (-32768) is 65535, which no longer fits a short.
    const struct {
        std::vector<short> selected;
        std::vector<short> sorted;
    } cases[] = {
        {{4, 1, 3}, {1, 3, 4}},
        {{}, {}},
        {{2}, {2}},
        {{-3, 32767, -32768, 0, 0}, {-32768, -3, 0, 0, 32767}},
    };
    for (const auto& c : cases) {
        CImageViewer viewer;
        Select(viewer, c.selected);
        CArray<short, short> out;
        viewer.GetSelectedImageIndexInOrder(&out);
        EXPECT_EQ(Entries(out), c.sorted);
        // The selection itself keeps its order.
        EXPECT_EQ(Entries(viewer.m_arySelectedIndex), c.selected);
    }
    // A null on both sides, or only on the second, compares as equal.
    EXPECT_EQ(CImageViewer::CompareIndex(nullptr, nullptr), 0);
    short one = 1;
    EXPECT_EQ(CImageViewer::CompareIndex(&one, nullptr), 0);
}

TEST(ImageViewer, ViewCallsAnswerFromTheStoredSettings) {
    CImageViewer viewer;
    viewer.SetPageMode(3, 4);
    viewer.SetCurrentImage(2);
    viewer.CheckImageCount(0, 0);
    viewer.SetMaxImages(10);
    // These start values differ from the 3 and 4 set above, so the checks show that GetPageMode
    // leaves its arguments untouched when no view is bound.
    short columns = 9, rows = 8;
    viewer.GetPageMode(&columns, &rows);
    EXPECT_EQ(columns, 9);
    EXPECT_EQ(rows, 8);
    // GetIfFitWindow answers from this field, so writing it directly is enough.
    viewer.m_bFitWindow = 0;
    EXPECT_FALSE(viewer.GetIfFitWindow());
}
