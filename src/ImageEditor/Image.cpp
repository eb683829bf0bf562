// The image class's core: construction, ownership, the record, pixel and palette access.
#include "ImageEditor/Image.h"

#include <algorithm>
#include <cstring>

#include "Pub/MemoryBlocks.h"

namespace {

constexpr unsigned GMEM_INVALID_HANDLE_FLAG = 0x8000;

tagRGBQUAD Colour(uint8_t blue, uint8_t green, uint8_t red, uint8_t reserved = 0) {
    return tagRGBQUAD{blue, green, red, reserved};
}

bool SameColour(tagRGBQUAD a, tagRGBQUAD b) {
    return a.rgbBlue == b.rgbBlue && a.rgbGreen == b.rgbGreen && a.rgbRed == b.rgbRed && a.rgbReserved == b.rgbReserved;
}

}  // namespace

CRect2 CRect2::CrossSection(const CRect2& other) const {
    CRect2 r(std::max(left, other.left), std::max(bottom, other.bottom), std::min(right, other.right),
             std::min(top, other.top));
    // Rectangles that only touch meet in a line of zero width (or height) whose other extent is
    // kept: area sampling reads a row's weight from a cell that may touch the area only at a
    // corner column.
    if (r.left > r.right || r.bottom > r.top) return CRect2();
    return r;
}

CImage::CImage() = default;

CImage::CImage(void* dib) { SetImageHandle(dib, 1, 0); }

CImage::CImage(void* dib, signed char copy, signed char borrow) { SetImageHandle(dib, copy, borrow); }

CImage::CImage(unsigned char* bytes) { SetImage(bytes, 1, 0); }

CImage::CImage(tagBITMAPINFO const* dib) {
    SetImage(reinterpret_cast<unsigned char*>(const_cast<tagBITMAPINFO*>(dib)), 0, 1);
}

CImage::~CImage() { Destroy(); }

void CImage::OnPercentDone(int) {}

void* CImage::Flatten(void* dib, int& code) {
    code = DIB_OK;
    int64_t available = static_cast<int64_t>(GlobalSize(dib));
    if (available < static_cast<int64_t>(DIB_HEADER_SIZE) || (GlobalFlags(dib) & GMEM_INVALID_HANDLE_FLAG)) {
        code = DIB_INVALID;
        return nullptr;
    }
    auto* bytes = static_cast<uint8_t*>(GlobalLock(dib));
    if (!bytes) {
        code = DIB_INVALID;
        return nullptr;
    }
    tagBITMAPINFOHEADER src;
    std::memcpy(&src, bytes, sizeof src);
    if (src.biBitCount < 32) {
        GlobalUnlock(dib);
        return dib;
    }
    // The pixels of a deep DIB follow the header directly; each is blue, green, red, opacity.
    int64_t srcStride = DibStride(src.biWidth, src.biBitCount);
    int64_t srcSize = DIB_HEADER_SIZE + srcStride * src.biHeight;
    if (src.biWidth <= 0 || src.biHeight <= 0 || srcSize > available) {
        GlobalUnlock(dib);
        code = DIB_INVALID;
        return nullptr;
    }
    int64_t dstStride = DibStride(src.biWidth, 24);
    int64_t dstSize = DIB_HEADER_SIZE + dstStride * src.biHeight;
    void* out = dstSize <= DIB_MAX_SIZE ? GlobalAlloc(GMEM_ZEROINIT_FLAG, static_cast<unsigned long>(dstSize)) : nullptr;
    if (!out) {
        GlobalUnlock(dib);
        code = DIB_NO_MEMORY;
        return nullptr;
    }
    tagBITMAPINFOHEADER* dst = DibHeader(out);
    *dst = src;
    dst->biSize = DIB_HEADER_SIZE;
    dst->biBitCount = 24;
    dst->biClrUsed = 0;
    const int step = src.biBitCount / 8;
    const uint8_t* srcRows = bytes + DIB_HEADER_SIZE;
    uint8_t* dstRows = static_cast<uint8_t*>(out) + DIB_HEADER_SIZE;
    for (int32_t y = 0; y < src.biHeight; ++y) {
        const uint8_t* s = srcRows + y * srcStride;
        uint8_t* d = dstRows + y * dstStride;
        for (int32_t x = 0; x < src.biWidth; ++x, s += step, d += 3) {
            const int a = s[3];
            for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((s[c] * a + (255 - a) * 255) / 255);
        }
    }
    GlobalUnlock(dib);
    return out;
}

void* CImage::ConvertTo24BitBmp(void* dib) {
    int code = 0;
    return Flatten(dib, code);
}

bool CImage::SetImageHandle(void* dib, signed char copy, signed char borrow) {
    if (!dib) {
        Destroy();
        m_Info.m_iErrorCode = DIB_INVALID;
        return false;
    }
    int code = 0;
    void* block = Flatten(dib, code);
    if (!block) {
        Destroy();
        m_Info.m_iErrorCode = code;
        return false;
    }
    if (block != dib) {
        // The flattened copy is ours; a block that was handed over is done with.
        if (!copy && !borrow) GlobalFree(dib);
        copy = 0;
        borrow = 0;
    }
    int64_t available = static_cast<int64_t>(GlobalSize(block));
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    const bool movable = bytes != block;
    // A movable block handed over is copied into a fixed one, so that what the object owns is
    // always freed by its address.
    const bool copyNow = copy || (movable && !borrow);
    bool ok = InstallChecked(bytes, copyNow ? 1 : 0, borrow, available);
    if (!ok) {
        GlobalUnlock(block);
        if (block != dib) GlobalFree(block);
        return false;
    }
    if (movable && borrow) {
        m_hLocked = block;  // stays locked while the object works on it
    } else {
        GlobalUnlock(block);
        if (movable && !copy) GlobalFree(block);
    }
    return true;
}

bool CImage::SetImage(unsigned char* dib, signed char copy, signed char borrow) {
    int64_t available = -1;
    // A fixed block of the platform layer tells its size; other memory is the caller's word.
    if (dib && GlobalLock(dib) == dib) available = static_cast<int64_t>(GlobalSize(dib));
    return InstallChecked(dib, copy, borrow, available);
}

bool CImage::InstallChecked(unsigned char* dib, signed char copy, signed char borrow, int64_t available) {
    Destroy();
    if (!dib) {
        m_Info.m_iErrorCode = DIB_INVALID;
        return false;
    }
    int code = DibCheck(dib, available);
    if (code != DIB_OK) {
        m_Info.m_iErrorCode = code;
        return false;
    }
    m_bBorrowed = borrow;
    tagBITMAPINFOHEADER header;
    std::memcpy(&header, dib, sizeof header);
    const uint32_t size = static_cast<uint32_t>(DibSize(header));
    unsigned char* base = dib;
    if (copy) {
        base = static_cast<unsigned char*>(GlobalAlloc(GMEM_ZEROINIT_FLAG, size));
        if (!base) {
            m_Info.m_iErrorCode = DIB_NO_MEMORY;
            return false;
        }
        std::memcpy(base, dib, size);
        m_bBorrowed = 0;
    }
    m_Info.m_Header = header;
    m_Info.m_iStride = static_cast<int32_t>(DibStride(header.biWidth, header.biBitCount));
    m_Info.m_Header.biSizeImage = static_cast<uint32_t>(DibPixelSize(header));
    m_Info.m_Header.biClrUsed = DibPaletteCount(header);
    m_Info.m_pDIB = base;
    m_Info.m_pPixels = base + DibPixelOffset(header);
    m_Info.m_uDIBSize = size;
    return true;
}

void CImage::Destroy() {
    if (m_hLocked) {
        GlobalUnlock(m_hLocked);
        m_hLocked = nullptr;
    } else if (m_Info.m_pDIB && !m_bBorrowed) {
        GlobalFree(m_Info.m_pDIB);
    }
    m_Info = SImageInfo{};
}

void* CImage::Detach() {
    void* dib = m_Info.m_pDIB;
    if (m_hLocked) {
        GlobalUnlock(m_hLocked);
        m_hLocked = nullptr;
    }
    m_Info = SImageInfo{};
    return dib;
}

void* CImage::GetDIB() const {
    const auto& h = m_Info.m_Header;
    return (m_Info.m_pDIB && m_Info.m_pPixels && h.biBitCount && h.biWidth > 0 && h.biHeight > 0) ? m_Info.m_pDIB
                                                                                                     : nullptr;
}

void CImage::Transfer(CImage& other) {
    Destroy();
    m_bBorrowed = 0;
    m_Info = other.m_Info;
    m_hLocked = other.m_hLocked;
    other.m_Info = SImageInfo{};
    other.m_hLocked = nullptr;
}

bool CImage::IsValid() {
    bool ok = GetDIB() != nullptr;
    m_Info.m_iErrorCode = ok ? DIB_OK : DIB_INVALID;
    return ok;
}

void* CImage::CreateBMP(int width, int height, SImageInfo& templ, unsigned short bits) {
    if (width <= 0 || height <= 0) {
        m_Info.m_iErrorCode = DIB_INVALID;
        templ.m_iErrorCode = DIB_INVALID;
        return nullptr;
    }
    SImageInfo model = templ;  // templ may be this object's own record
    if (bits == 0) bits = model.m_Header.biBitCount;
    unsigned short depth = bits <= 1 ? 1 : bits <= 4 ? 4 : bits <= 8 ? 8 : 24;
    uint32_t colours = depth == 1 ? 2 : depth == 4 ? 16 : depth == 8 ? 256 : 0;
    int code = 0;
    void* dib = DibCreate(width, height, depth, model.m_Header.biXPelsPerMeter, model.m_Header.biYPelsPerMeter,
                          colours, &code);
    if (dib && model.m_pDIB && colours) {
        uint32_t n = std::min(colours, model.m_Header.biClrUsed);
        const auto* from = reinterpret_cast<const tagRGBQUAD*>(static_cast<uint8_t*>(model.m_pDIB) + DIB_HEADER_SIZE);
        std::memcpy(DibPalette(dib), from, n * sizeof(tagRGBQUAD));
    }
    Destroy();
    m_bBorrowed = 0;
    if (!dib) {
        templ.m_iErrorCode = DIB_NO_MEMORY;
        return nullptr;
    }
    m_Info = model;
    m_Info.m_Header = *DibHeader(dib);
    m_Info.m_bCacheValid = 0;
    m_Info.m_bCancel = 0;
    m_Info.m_iProgress = 0;
    m_Info.m_iErrorCode = 0;
    m_Info.m_iStride = static_cast<int32_t>(DibStride(width, depth));
    m_Info.m_uDIBSize = static_cast<uint32_t>(DibSize(m_Info.m_Header));
    m_Info.m_pDIB = dib;
    m_Info.m_pPixels = DibPixels(dib);
    return dib;
}

void* CImage::SaveImage() {
    if (!IsValid()) return nullptr;
    void* copy = GlobalAlloc(GMEM_ZEROINIT_FLAG, m_Info.m_uDIBSize);
    if (!copy) {
        m_Info.m_iErrorCode = DIB_NO_MEMORY;
        return nullptr;
    }
    std::memcpy(copy, m_Info.m_pDIB, m_Info.m_uDIBSize);
    return copy;
}

bool CImage::SaveImage(char const*) { return false; }

uint32_t CImage::GetDIBSize(tagBITMAPINFOHEADER const& header) {
    int64_t size = DibSize(header);
    return size < 0 || size > DIB_MAX_SIZE ? 0 : static_cast<uint32_t>(size);
}

tagRGBQUAD* CImage::GetPalette() const {
    if (!GetDIB() || m_Info.m_Header.biClrUsed == 0) return nullptr;
    return DibPalette(m_Info.m_pDIB);
}

uint32_t CImage::GetPaletteSize() const { return 4 * m_Info.m_Header.biClrUsed; }

uint32_t CImage::GetNumColors() const { return m_Info.m_Header.biClrUsed; }

bool CImage::IsIndexed() const { return m_Info.m_Header.biClrUsed != 0; }

bool CImage::IsInside(int x, int y) const {
    return x >= 0 && y >= 0 && x < m_Info.m_Header.biWidth && y < m_Info.m_Header.biHeight;
}

float CImage::GetImageProportion() const {
    if (!GetDIB()) return 1.0f;
    return static_cast<float>(m_Info.m_Header.biWidth) / static_cast<float>(m_Info.m_Header.biHeight);
}

uint8_t* CImage::BlindGetPixelPointer(int x, int y) const {
    if (!GetDIB() || HasIndexedPixels() || m_Info.m_Header.biBitCount < 24) return nullptr;
    return Row(y) + static_cast<int64_t>(x) * (m_Info.m_Header.biBitCount / 8);
}

int64_t CImage::GetImageSize(int width, int height) {
    if (!IsValid()) return -1;
    if (width == -1 && height == -1) {
        width = m_Info.m_Header.biWidth;
        height = m_Info.m_Header.biHeight;
    } else if (width < 0 || height < 0) {
        m_Info.m_iErrorCode = 5;
        return -1;
    }
    return DibStride(width, m_Info.m_Header.biBitCount) * height;
}

uint8_t CImage::BlindGetPixelIndex(int x, int y) const {
    const uint8_t* row = Row(y);
    switch (m_Info.m_Header.biBitCount) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
    case 8: return row[x];
    default: return 0;
    }
}

uint8_t CImage::GetPixelIndex(int x, int y) const {
    if (!GetDIB() || !IsInside(x, y)) return 0;
    return BlindGetPixelIndex(x, y);
}

void CImage::SetPixelIndex(int x, int y, uint8_t index) {
    if (!GetDIB() || !IsInside(x, y) || !HasIndexedPixels()) return;
    uint8_t* row = Row(y);
    switch (m_Info.m_Header.biBitCount) {
    case 1: {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
        row[x >> 3] = (index & 1) ? (row[x >> 3] | mask) : (row[x >> 3] & ~mask);
        break;
    }
    case 4: {
        uint8_t& b = row[x >> 1];
        b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (index & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (index << 4));
        break;
    }
    case 8: row[x] = index; break;
    default: break;
    }
}

tagRGBQUAD CImage::BlindGetPixelColor(int x, int y) const {
    if (HasIndexedPixels()) {
        const uint8_t index = BlindGetPixelIndex(x, y);
        // An index past the end of a short palette reads as black rather than beyond it.
        if (index >= m_Info.m_Header.biClrUsed) return Colour(0, 0, 0);
        return DibPalette(m_Info.m_pDIB)[index];
    }
    const uint8_t* p = Row(y) + static_cast<int64_t>(x) * (m_Info.m_Header.biBitCount / 8);
    return Colour(p[0], p[1], p[2]);
}

tagRGBQUAD CImage::GetPixelColor(int x, int y) const {
    if (!GetDIB()) return Colour(0, 0, 0);
    if (!IsInside(x, y)) {
        x = 0;
        y = 0;
    }
    return BlindGetPixelColor(x, y);
}

void CImage::SetPixelColor(int x, int y, tagRGBQUAD colour) {
    if (!GetDIB() || !IsInside(x, y)) return;
    if (m_Info.m_Header.biBitCount <= 8) {
        SetPixelIndex(x, y, GetNearestIndex(colour));
        return;
    }
    uint8_t* p = Row(y) + static_cast<int64_t>(x) * (m_Info.m_Header.biBitCount / 8);
    p[0] = colour.rgbBlue;
    p[1] = colour.rgbGreen;
    p[2] = colour.rgbRed;
}

uint8_t CImage::GetNearestIndex(tagRGBQUAD colour) {
    if (!GetDIB() || m_Info.m_Header.biClrUsed == 0) return 0;
    if (m_Info.m_bCacheValid && SameColour(colour, m_Info.m_LastColor)) return m_Info.m_byLastIndex;
    m_Info.m_LastColor = colour;
    m_Info.m_bCacheValid = 1;
    uint32_t limit = m_Info.m_Header.biClrImportant != 0 ? m_Info.m_Header.biClrImportant : m_Info.m_Header.biClrUsed;
    limit = std::min({limit, m_Info.m_Header.biClrUsed, 256u});
    const tagRGBQUAD* pal = DibPalette(m_Info.m_pDIB);
    long best = 200000;
    uint8_t found = 0;
    for (uint32_t i = 0; i < limit; ++i) {
        const long db = pal[i].rgbBlue - colour.rgbBlue;
        const long dg = pal[i].rgbGreen - colour.rgbGreen;
        const long dr = pal[i].rgbRed - colour.rgbRed;
        const long d = db * db + dg * dg + dr * dr;
        if (d < best) {
            best = d;
            found = static_cast<uint8_t>(i);
            if (d == 0) break;
        }
    }
    m_Info.m_byLastIndex = found;
    return found;
}

tagRGBQUAD CImage::GetPaletteColor(uint8_t i) const {
    if (!GetDIB() || i >= m_Info.m_Header.biClrUsed) return Colour(0, 0, 0);
    return DibPalette(m_Info.m_pDIB)[i];
}

void CImage::SetPaletteColor(uint8_t i, uint8_t red, uint8_t green, uint8_t blue) {
    SetPaletteColor(i, Colour(blue, green, red, 0));
}

void CImage::SetPaletteColor(uint8_t i, tagRGBQUAD colour) {
    if (!GetDIB() || i >= m_Info.m_Header.biClrUsed) return;
    DibPalette(m_Info.m_pDIB)[i] = colour;
    m_Info.m_bCacheValid = 0;
}

void CImage::SetPalette(tagRGBQUAD* entries, unsigned count) {
    if (!entries || !GetDIB() || m_Info.m_Header.biClrUsed == 0) return;
    const unsigned n = std::min<unsigned>(count, m_Info.m_Header.biClrUsed);
    std::memcpy(DibPalette(m_Info.m_pDIB), entries, n * sizeof(tagRGBQUAD));
    m_Info.m_bCacheValid = 0;
}

void CImage::SetGrayPalette() {
    if (!GetDIB() || m_Info.m_Header.biClrUsed == 0) return;
    const uint32_t n = m_Info.m_Header.biClrUsed;
    tagRGBQUAD* pal = DibPalette(m_Info.m_pDIB);
    const uint32_t step = n > 1 ? 255 / (n - 1) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const auto g = static_cast<uint8_t>(i * step);
        pal[i].rgbBlue = pal[i].rgbGreen = pal[i].rgbRed = g;
    }
    m_Info.m_bCacheValid = 0;
}

int CImage::GetXDPI() const { return GetDIB() ? DibDpiFromPpm(m_Info.m_Header.biXPelsPerMeter) : 0; }

int CImage::GetYDPI() const { return GetDIB() ? DibDpiFromPpm(m_Info.m_Header.biYPelsPerMeter) : 0; }

int32_t CImage::SetXDPI(int dpi) { return m_Info.m_Header.biXPelsPerMeter = DibPpmFromDpi(dpi); }

int32_t CImage::SetYDPI(int dpi) { return m_Info.m_Header.biYPelsPerMeter = DibPpmFromDpi(dpi); }

bool CImage::NormalizeRect(tagRECT const& rect, SSpan& span) {
    const int w = m_Info.m_Header.biWidth;
    const int h = m_Info.m_Header.biHeight;
    int left = rect.left, right = rect.right, top = rect.top, bottom = rect.bottom;
    if (right == -1) {
        left = 0;
        right = w;
    } else {
        left = std::clamp(left, 0, w);
        right = std::clamp(right, 0, w);
    }
    if (bottom == -1) {
        top = 0;
        bottom = h;
    } else {
        top = std::clamp(top, 0, h);
        bottom = std::clamp(bottom, 0, h);
    }
    span.x0 = std::min(left, right);
    span.x1 = std::max(left, right);
    span.y0 = std::min(top, bottom);
    span.y1 = std::max(top, bottom);
    if (span.x0 == span.x1 || span.y0 == span.y1) {
        m_Info.m_iErrorCode = 5;
        return false;
    }
    return true;
}

bool CImage::Progress(int64_t done, int64_t total) {
    m_Info.m_iProgress = total > 0 ? static_cast<int32_t>(100 * done / total) : 0;
    OnPercentDone(m_Info.m_iProgress);
    if (m_Info.m_bCancel) {
        m_Info.m_iErrorCode = 1;
        return true;
    }
    return false;
}

bool CImage::MakeLike(CImage& out, int width, int height, unsigned short bits) {
    return out.CreateBMP(width, height, m_Info, bits) != nullptr;
}

bool CImage::Adopt(CImage& result) {
    Transfer(result);
    m_Info.m_bCancel = 0;
    m_Info.m_iProgress = 0;
    m_Info.m_iErrorCode = 0;
    return true;
}
