#include "NPArvoBrevantaMac/ImageViewer.h"

#include <cstdlib>

CImageViewer::CImageViewer()
    : m_nReserved1(0), m_bDirectView(0), m_pView(nullptr), m_nPageColumns(1), m_nPageRows(1), m_nImageMargin(0),
      m_nMouseShape(0), m_bFitWindow(1), m_nFitWindowType(0), m_nBorderStyle(0), m_fZoom(1.0f),
      m_bInteractiveZoom(1), m_bReserved2(1), m_crSelectionBorder(0x800000), m_crBackground(0xFFFFFF),
      m_bAllowMultiSelect(1) {}

int CImageViewer::ProcessWindowMessage(HWND window, unsigned message, unsigned wParam, int lParam) {
    (void)window;
    (void)message;
    (void)wParam;
    (void)lParam;
    return 0;
}

int CImageViewer::GetSelectedImagesCount() const { return m_arySelectedIndex.GetSize(); }

int CImageViewer::SetSelectedImagesCount(unsigned count) {
    // A count beyond what an int holds is no list size; the list stays as it was.
    if (count <= 0x7FFFFFFFu) m_arySelectedIndex.SetSize(static_cast<int>(count));
    return 1;
}

short CImageViewer::GetSelectedImageIndex(short position) const {
    if (position < 0 || position >= m_arySelectedIndex.GetSize()) return -1;
    return m_arySelectedIndex[position];
}

int CImageViewer::SetSelectedImageIndex(short position, short index) {
    if (position >= 0 && position < m_arySelectedIndex.GetSize()) m_arySelectedIndex[position] = index;
    return 1;
}

int CImageViewer::CompareIndex(const void* first, const void* second) {
    if (first == nullptr || second == nullptr) return 0;
    return *static_cast<const short*>(first) - *static_cast<const short*>(second);
}

void CImageViewer::GetSelectedImageIndexInOrder(CArray<short, short>* out) const {
    if (out == nullptr) return;
    out->Append(m_arySelectedIndex);
    int count = m_arySelectedIndex.GetSize();
    // A failed append leaves fewer entries than selected; only what is there is sorted.
    if (count > out->GetSize()) count = out->GetSize();
    if (count > 1) std::qsort(&(*out)[0], static_cast<size_t>(count), sizeof(short), CompareIndex);
}

void CImageViewer::SetCurrentImage(short index) { (void)index; }

void CImageViewer::CheckImageCount(short count, signed char skipOwn) {
    (void)count;
    (void)skipOwn;
}

void CImageViewer::SetPageMode(short columns, short rows) {
    (void)columns;
    (void)rows;
}

void CImageViewer::GetPageMode(short* columns, short* rows) const {
    (void)columns;
    (void)rows;
}

bool CImageViewer::GetIfFitWindow() const { return m_bFitWindow != 0; }

void CImageViewer::SetMaxImages(short count) { (void)count; }
