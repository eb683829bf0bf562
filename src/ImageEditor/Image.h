// The image class over one DIB: construction and ownership, pixel and palette access,
// resolution, and the geometry, resampling, colour-depth and filter operations. An object is
// made for one call on one thread; it takes no locks.
//
// Operations that build a new image never write into the DIB they were given: the result is a
// new block that the object owns (so a borrowed block stays as it was). Each operation returns
// false on failure with a code read by GetErrorCode(): 0 none, 1 cancelled, 2 not enough memory,
// 3 no image or an invalid one, 5 invalid value, 6 text that cannot be drawn here.
#pragma once

#include <cstdint>

#include "ImageEditor/Dib.h"
#include "Pub/WinTypes.h"

struct tagLOGFONT;

// A rectangle of floats: x minimum, y minimum, x maximum, y maximum.
struct CRect2 {
    float left = 0, bottom = 0, right = 0, top = 0;
    CRect2() = default;
    CRect2(float xMin, float yMin, float xMax, float yMax) : left(xMin), bottom(yMin), right(xMax), top(yMax) {}
    CRect2 CrossSection(const CRect2& other) const;
    float Width() const { return right - left; }
    float Height() const { return top - bottom; }
    float CenterX() const { return (left + right) * 0.5f; }
    float CenterY() const { return (bottom + top) * 0.5f; }
    float Surface() const { return Width() * Height(); }
};

class CImage {
public:
    // Sampling kernels. Resample3 reads the same numbers differently (see Resample3).
    enum EnumInterpolationMethod : int32_t {
        InterpolationNearest = 1,
        InterpolationBilinear = 2,
        InterpolationCubic = 3,
        InterpolationKeys = 4,
        InterpolationArea = 5,
    };
    // What a sample outside the image takes.
    enum EnumOverflowMethod : int32_t {
        OverflowColour = 1,
        OverflowBackground = 2,
        OverflowTransparent = 3,
        OverflowWrap = 4,
        OverflowClamp = 5,
        OverflowMirror = 6,
    };

    // The image record.
    struct SImageInfo {
        tagBITMAPINFOHEADER m_Header;  // image size = stride x height, colours-used = palette count
        int32_t m_iStride;
        void* m_pDIB;
        uint8_t* m_pPixels;
        uint32_t m_uDIBSize;
        tagRGBQUAD m_LastColor;  // nearest-colour cache
        uint8_t m_byLastIndex;
        int8_t m_bCacheValid;
        int8_t m_bCancel;
        int32_t m_iProgress;
        int32_t m_iErrorCode;
    };

    CImage();
    explicit CImage(void* dib);  // works on a private copy
    CImage(void* dib, signed char copy, signed char borrow);
    explicit CImage(unsigned char* bytes);
    explicit CImage(tagBITMAPINFO const* dib);
    CImage(const CImage&) = delete;
    CImage& operator=(const CImage&) = delete;
    virtual ~CImage();
    virtual void OnPercentDone(int percent);

    // Construction and ownership.
    bool SetImageHandle(void* dib, signed char copy, signed char borrow);
    bool SetImage(unsigned char* dib, signed char copy, signed char borrow);
    static void* ConvertTo24BitBmp(void* dib);
    void Destroy();
    void* Detach();
    void* GetDIB() const;
    void Transfer(CImage& other);
    bool IsValid();
    void* CreateBMP(int width, int height, SImageInfo& templ, unsigned short bits);
    void* SaveImage();
    bool SaveImage(char const* path);
    static uint32_t GetDIBSize(tagBITMAPINFOHEADER const& header);

    // Accessors.
    tagRGBQUAD* GetPalette() const;
    uint32_t GetPaletteSize() const;
    uint32_t GetNumColors() const;
    bool IsIndexed() const;
    bool IsInside(int x, int y) const;
    float GetImageProportion() const;
    uint8_t* BlindGetPixelPointer(int x, int y) const;
    int64_t GetImageSize(int width, int height);
    int GetWidth() const { return m_Info.m_Header.biWidth; }
    int GetHeight() const { return m_Info.m_Header.biHeight; }
    int GetBpp() const { return m_Info.m_Header.biBitCount; }
    int GetStride() const { return m_Info.m_iStride; }
    uint8_t* GetBits() const { return m_Info.m_pPixels; }
    const SImageInfo& GetInfo() const { return m_Info; }
    SImageInfo& GetInfo() { return m_Info; }
    int GetErrorCode() const { return m_Info.m_iErrorCode; }
    bool IsBorrowed() const { return m_bBorrowed != 0; }

    // Pixels (x from the left, y DIB rows from the bottom) and palette.
    uint8_t GetPixelIndex(int x, int y) const;
    void SetPixelIndex(int x, int y, uint8_t index);
    tagRGBQUAD GetPixelColor(int x, int y) const;
    void SetPixelColor(int x, int y, tagRGBQUAD colour);
    uint8_t BlindGetPixelIndex(int x, int y) const;
    tagRGBQUAD BlindGetPixelColor(int x, int y) const;
    uint8_t GetNearestIndex(tagRGBQUAD colour);
    tagRGBQUAD GetPaletteColor(uint8_t i) const;
    void SetPaletteColor(uint8_t i, uint8_t red, uint8_t green, uint8_t blue);
    void SetPaletteColor(uint8_t i, tagRGBQUAD colour);
    void SetPalette(tagRGBQUAD* entries, unsigned count);
    void SetGrayPalette();

    // Resolution.
    int GetXDPI() const;
    int GetYDPI() const;
    int32_t SetXDPI(int dpi);
    int32_t SetYDPI(int dpi);

    void Cancel() { m_Info.m_bCancel = 1; }

    // Sampling and resampling.
    bool SetDPI(int xdpi, int ydpi, signed char resample, EnumInterpolationMethod method = InterpolationKeys);
    bool Resample(int width, int height, EnumInterpolationMethod method, EnumOverflowMethod overflow,
                  signed char noArea);
    bool Resample2(long width, long height, EnumInterpolationMethod method);
    bool Resample3(long width, long height, EnumInterpolationMethod method);
    tagRGBQUAD GetPixelColorInterpolated(float x, float y, EnumInterpolationMethod method,
                                         EnumOverflowMethod overflow, tagRGBQUAD* background);
    tagRGBQUAD GetAreaColorInterpolated(float x, float y, float areaWidth, float areaHeight,
                                        EnumInterpolationMethod method, EnumOverflowMethod overflow,
                                        tagRGBQUAD* background);
    tagRGBQUAD GetPixelColorWithOverflow(int x, int y, EnumOverflowMethod overflow, tagRGBQUAD* background);
    void OverflowCoordinates(float& x, float& y, EnumOverflowMethod overflow) const;
    void OverflowCoordinates(int& x, int& y, EnumOverflowMethod overflow) const;
    static float KernelBSpline(float x);
    static float KernelCubic(float x);
    static float KernelGeneralizedCubic(float x, float a);

    // Bit depth and palettes.
    bool ChangeBitDepth(short bits, signed char quantize);
    bool IncreaseBpp(unsigned bits);
    bool DecreaseBpp(unsigned bits, bool diffuse, tagRGBQUAD* palette, unsigned count);
    void SetStdPalette();
    static const tagRGBQUAD* StdPalette16();
    static const tagRGBQUAD* StdPalette256();

    // Geometry.
    bool RotateRight();
    bool RotateLeft();
    bool Rotate180();
    bool Rotate(float angle, EnumInterpolationMethod method, EnumOverflowMethod overflow, tagRGBQUAD* background,
                signed char keepSize);
    bool RotateOptimize(double angle);
    bool Flip();
    bool Mirror();
    bool Crop(tagRECT const& rect);
    bool Crop(tagRECT const& rect, CImage& target);
    void* CopySelection(tagRECT const& rect);
    bool CopySelectionToClipboard(tagRECT const& rect);
    bool Erase(tagRECT const& rect, tagRGBQUAD const& colour);
    bool Cut(tagRECT const& rect, tagRGBQUAD const& colour);
    uint8_t AddOrUpdateOrGetPixelInPalete(tagRGBQUAD const& colour, short count);
    bool SetImageWidth(int width, unsigned colour);
    bool DrawBitmap(int x, int y, tagBITMAPINFO const* bitmap);

    // Grey, threshold, filters and auto-crop.
    bool GrayScale(tagRECT const& rect, signed char* newImage);
    bool IsGrayScale();
    bool Threshold(tagRECT const& rect, int level);
    double GetStdDev(tagRECT const& rect);
    bool Filter(int* kernel, int size, int divisor, int offset);
    bool AddText(int x1, int y1, char const* text, unsigned corner, unsigned colour, float roundness, float opacity,
                 tagLOGFONT const* font);
    bool AddRect(int x1, int y1, int x2, int y2, tagRGBQUAD colour, float roundness, float opacity);
    bool AutoCrop(int level, tagRECT* result);

    // Luminance with integer weights (blue 117, green 601, red 306, out of 1,024).
    static uint8_t GreyLevel(tagRGBQUAD colour) {
        return static_cast<uint8_t>((colour.rgbBlue * 117 + colour.rgbGreen * 601 + colour.rgbRed * 306) >> 10);
    }

protected:
    // A normalised rectangle in DIB rows: columns x0..x1-1, rows y0..y1-1.
    struct SSpan {
        int x0, y0, x1, y1;
    };
    bool NormalizeRect(tagRECT const& rect, SSpan& span);
    // Stores and reports the progress; true when the operation must stop (cancelled, code 1).
    bool Progress(int64_t done, int64_t total);
    // Makes `out` a blank image of this image's settings (and palette) at the given size and depth.
    bool MakeLike(CImage& out, int width, int height, unsigned short bits = 0);
    // The last step of every operation that built its result in `result`.
    bool Adopt(CImage& result);
    // Whether pixels are palette indexes (depth 8 or less with a palette).
    bool HasIndexedPixels() const { return m_Info.m_Header.biBitCount <= 8 && m_Info.m_Header.biClrUsed != 0; }
    // Copies one pixel between images: bytes or indexes where the depths agree, colours otherwise.
    static void CopyPixel(CImage& dst, int dx, int dy, const CImage& src, int sx, int sy);
    bool QuarterTurn(bool clockwise);
    // The nearest-sample and exact area-average steps of Resample3 into a blank `out`.
    void NearestRows(CImage& out, float sx, float sy) const;
    void AreaAverage(CImage& out) const;
    // DecreaseBpp of a 24-bit image into `out`, which has the new depth and palette.
    void DecreaseFrom24(CImage& out, bool diffuse);
    // The colour of a palette index; black past the end of a short palette.
    tagRGBQUAD IndexColour(unsigned index) const;
    bool Reflect(bool horizontal, bool vertical);
    uint8_t* Row(int y) const { return m_Info.m_pPixels + static_cast<int64_t>(y) * m_Info.m_iStride; }

private:
    bool InstallChecked(unsigned char* dib, signed char copy, signed char borrow, int64_t available);
    static void* Flatten(void* dib, int& code);

    int8_t m_bBorrowed = 0;
    SImageInfo m_Info{};
    // A movable block that this object keeps locked while it works on it in place.
    void* m_hLocked = nullptr;
};
