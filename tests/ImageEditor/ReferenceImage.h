// The plain per-pixel forms of the image operations that have fast paths, kept as the tests'
// reference: each states the operation pixel by pixel through the accessors, as it stood before
// the fast path replaced it. The fast paths must give the same bytes.
#pragma once

#include "ImageEditor/Image.h"
#include "ImageEditor/Quantizer.h"

class CReferenceImage : public CImage {
public:
    using CImage::CImage;

    bool QuarterTurnByPixel(bool clockwise);
    bool Resample3ByPixel(long width, long height, EnumInterpolationMethod method);
    bool DecreaseBppByPixel(unsigned bits, bool diffuse, tagRGBQUAD* palette, unsigned count);
    // ChangeBitDepth down with the per-pixel quantiser and DecreaseBppByPixel.
    bool ChangeBitDepthByPixel(short bits, signed char quantize);
    bool ThresholdByPixel(tagRECT const& rect, int level);
    bool RotateByPixel(float angle, EnumInterpolationMethod method, EnumOverflowMethod overflow, tagRGBQUAD* background,
                       signed char keepSize);
    double GetStdDevByPixel(tagRECT const& rect);
    bool FilterByPixel(int* kernel, int size, int divisor, int offset);
};

// The octree quantiser fed one pixel at a time.
class CReferenceQuantizer : public CQuantizer {
public:
    using CQuantizer::CQuantizer;
    bool ProcessImageByPixel(void* dib);
};
