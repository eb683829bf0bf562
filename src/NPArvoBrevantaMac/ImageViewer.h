// The engine's view-side state: the list of selected buffer indexes, and the settings of an
// outside image-browser view. The engine binds no such view, so the settings stay here and the
// calls that would reach a view answer from them.
#pragma once

#include <cstdint>

#include "ZWindow/Array.h"

class CImageViewer {
public:
    using HWND = void*;

    CImageViewer();
    virtual int ProcessWindowMessage(HWND window, unsigned message, unsigned wParam, int lParam);
    virtual ~CImageViewer() = default;

    CImageViewer(const CImageViewer&) = delete;
    CImageViewer& operator=(const CImageViewer&) = delete;

    int GetSelectedImagesCount() const;
    int SetSelectedImagesCount(unsigned count);
    // -1 for a position outside the list.
    short GetSelectedImageIndex(short position) const;
    // Positions outside the list are ignored.
    int SetSelectedImageIndex(short position, short index);
    // Appends the selection to out and sorts as many leading entries as there are selected.
    void GetSelectedImageIndexInOrder(CArray<short, short>* out) const;
    static int CompareIndex(const void* first, const void* second);

    void SetCurrentImage(short index);
    void CheckImageCount(short count, signed char skipOwn);
    void SetPageMode(short columns, short rows);
    // Without a view the outputs stay as they are.
    void GetPageMode(short* columns, short* rows) const;
    bool GetIfFitWindow() const;
    void SetMaxImages(short count);

    int32_t m_nReserved1;
    int8_t m_bDirectView;
    void* m_pView;
    CArray<void*, void*> m_aryExtraView;
    CArray<short, short> m_arySelectedIndex;
    int16_t m_nPageColumns;
    int16_t m_nPageRows;
    int16_t m_nImageMargin;
    int8_t m_nMouseShape;
    int8_t m_bFitWindow;
    int16_t m_nFitWindowType;
    int32_t m_nBorderStyle;
    float m_fZoom;
    int8_t m_bInteractiveZoom;
    int8_t m_bReserved2;
    uint32_t m_crSelectionBorder;
    uint32_t m_crBackground;
    int8_t m_bAllowMultiSelect;
};
