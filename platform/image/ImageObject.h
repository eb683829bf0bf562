// The image object: an ordered list of representations of one picture, each of which can draw
// itself into a bitmap.
//
// Representations come in three kinds: a bitmap (decoded pixels), a PDF document with a
// selected page, and a raw camera frame. Every representation has a pixel size and a size in
// points; the ratio of the two is its resolution (72 points per inch). Pixel coordinates count
// from the top-left corner, rows top to bottom.
//
// An image object is reference counted: whoever makes or copies one holds one reference and
// releases it. One thread uses an image object at a time.
#pragma once

#include "platform/runloop/RefCounted.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::image {

// Bounds that keep a hostile header from making us allocate without limit.
constexpr int kMaxDimension = 100000;
constexpr std::uint64_t kMaxBitmapBytes = std::uint64_t(1) << 30;

struct PointSize {
    double width = 0;
    double height = 0;
};

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

enum class RepresentationKind { Bitmap, Pdf, CameraFrame };

// Rgb: red, green, blue samples. Grey: one sample, 0 black. GreyMinIsWhite: one sample that
// counts ink, 0 white (bilevel scans and fax pages are stored this way).
enum class ColourSpace { Rgb, Grey, GreyMinIsWhite };

// How an image keeps drawn copies of itself. Kept for callers that set it; this layer never
// keeps such copies, whatever the mode.
enum class CacheMode { Default = 0, Always = 1, BySize = 2, Never = 3 };

class BitmapRepresentation;

class ImageRepresentation {
public:
    virtual ~ImageRepresentation() = default;
    virtual RepresentationKind Kind() const = 0;
    virtual int PixelsWide() const = 0;
    virtual int PixelsHigh() const = 0;
    PointSize Size() const { return size_; }
    void SetSize(PointSize size) { size_ = size; }

    // Draws the representation scaled into dest of target (8-bit RGB or RGBA), over what is
    // there: opaque pixels replace, partly transparent ones are blended. Pixels of dest
    // outside target are skipped. False when it cannot draw.
    virtual bool DrawInto(BitmapRepresentation& target, const PixelRect& dest) const = 0;
    // An independent copy.
    virtual std::shared_ptr<ImageRepresentation> Copy() const = 0;

protected:
    PointSize size_;
};

class BitmapRepresentation : public ImageRepresentation {
public:
    // A zero-filled bitmap. samplesPerPixel counts the alpha sample when hasAlpha is set: 3 or
    // 4 for Rgb, 1 or 2 for the grey spaces. bitsPerSample is 8, or 1 for one-sample grey.
    // Null (with the reason in why) when the layout is not one of these or too large. The
    // size in points starts equal to the pixel size (72 dpi).
    static std::shared_ptr<BitmapRepresentation> Create(int width, int height, int samplesPerPixel,
                                                        int bitsPerSample, ColourSpace space,
                                                        bool hasAlpha, std::string* why = nullptr);
    // The same layout over samples that are already laid out so (rows packed, from the top),
    // which the bitmap takes over; null also when they do not fill it exactly.
    static std::shared_ptr<BitmapRepresentation> Adopt(int width, int height, int samplesPerPixel,
                                                       int bitsPerSample, ColourSpace space, bool hasAlpha,
                                                       std::vector<std::uint8_t>&& samples,
                                                       std::string* why = nullptr);

    RepresentationKind Kind() const override { return RepresentationKind::Bitmap; }
    int PixelsWide() const override { return width_; }
    int PixelsHigh() const override { return height_; }
    int SamplesPerPixel() const { return samplesPerPixel_; }
    int BitsPerSample() const { return bitsPerSample_; }
    int BitsPerPixel() const { return samplesPerPixel_ * bitsPerSample_; }
    bool HasAlpha() const { return hasAlpha_; }
    ColourSpace Space() const { return space_; }
    // Rows are packed without padding beyond the last byte of each row; one-bit rows hold
    // pixel 0 in the most significant bit.
    std::size_t BytesPerRow() const { return bytesPerRow_; }
    std::uint8_t* Data() { return data_.data(); }
    const std::uint8_t* Data() const { return data_.data(); }
    std::size_t DataSize() const { return data_.size(); }
    std::uint8_t* Row(int y) { return data_.data() + std::size_t(y) * bytesPerRow_; }
    const std::uint8_t* Row(int y) const { return data_.data() + std::size_t(y) * bytesPerRow_; }

    // A sample as stored, scaled to 8 bits (a set one-bit sample reads 255).
    std::uint8_t Sample(int x, int y, int channel) const;
    // The pixel's colour as shown (min-is-white grey turned round) and its opacity.
    void Rgba(int x, int y, std::uint8_t rgba[4]) const;
    // The whole bitmap as shown, 3 bytes per pixel, rows top to bottom, alpha dropped.
    std::vector<std::uint8_t> ToRgb() const;

    bool DrawInto(BitmapRepresentation& target, const PixelRect& dest) const override;
    std::shared_ptr<ImageRepresentation> Copy() const override;

private:
    BitmapRepresentation() = default;
    // Zero-filled, or over the given samples.
    static std::shared_ptr<BitmapRepresentation> Make(int width, int height, int samplesPerPixel, int bitsPerSample,
                                                      ColourSpace space, bool hasAlpha,
                                                      std::vector<std::uint8_t>* samples, std::string* why);

    int width_ = 0;
    int height_ = 0;
    int samplesPerPixel_ = 0;
    int bitsPerSample_ = 0;
    bool hasAlpha_ = false;
    ColourSpace space_ = ColourSpace::Rgb;
    std::size_t bytesPerRow_ = 0;
    std::vector<std::uint8_t> data_;
};

class ImageObject : public RefCounted {
public:
    // An empty image of the given size in points.
    static ImageObject* Create(PointSize size = {});
    // Decodes a file or bytes of any format this layer reads (JPEG, PNG, TIFF with one
    // representation per page, GIF, BMP, PDF). Null, with the reason in why, when the data is
    // of no such format or cannot be read whole.
    static ImageObject* FromFile(const std::string& path, std::string* why = nullptr);
    static ImageObject* FromBytes(const void* data, std::size_t length, std::string* why = nullptr);
    // An image holding one representation.
    static ImageObject* WithRepresentation(std::shared_ptr<ImageRepresentation> representation);

    // A new, independent image (one reference, the caller's) with copies of the
    // representations.
    ImageObject* Copy() const;

    const std::vector<std::shared_ptr<ImageRepresentation>>& Representations() const { return reps_; }
    ImageRepresentation* FirstRepresentation() const { return reps_.empty() ? nullptr : reps_.front().get(); }
    void AddRepresentation(std::shared_ptr<ImageRepresentation> representation);
    bool RemoveRepresentation(const ImageRepresentation* representation);

    // The size in points: as set, else that of the first representation.
    PointSize Size() const;
    void SetSize(PointSize size) { size_ = size; sizeSet_ = true; }
    CacheMode GetCacheMode() const { return cacheMode_; }
    void SetCacheMode(CacheMode mode) { cacheMode_ = mode; }

    // The image as TIFF file bytes: one page per representation, in order; a representation
    // that is no bitmap is drawn at its pixel size first. Empty, with the reason in why, when
    // the image has no representation or a page cannot be made.
    std::vector<std::uint8_t> TiffRepresentation(std::string* why = nullptr) const;

protected:
    ~ImageObject() override;

private:
    ImageObject();

    std::vector<std::shared_ptr<ImageRepresentation>> reps_;
    PointSize size_;
    bool sizeSet_ = false;
    CacheMode cacheMode_ = CacheMode::Default;
};

// Draws any representation into a new bitmap of its own pixel size; a bitmap comes back as a
// copy. The result carries the representation's size in points. Null when it cannot be drawn.
std::shared_ptr<BitmapRepresentation> DrawToBitmap(const ImageRepresentation& representation,
                                                   std::string* why = nullptr);

// The first representation's pixels as a bitmap of its own: a bitmap is copied sample for
// sample, anything else is drawn at its pixel size first, as TiffRepresentation makes its
// first page (a re-read of that TIFF gives the same samples, so callers use this instead).
// Null, with the reason in why, for an image without representations or out of memory.
std::shared_ptr<BitmapRepresentation> FirstRepresentationPixels(const ImageObject& image,
                                                                std::string* why = nullptr);

// Whether value is the address of an image object that is alive now. Every image object is
// entered in a registry while it lives; the value is looked up there and never read through,
// so a DIB block, a stray pointer or a freed image are answered safely.
bool IsLiveImageObject(const void* value);

// Whether value is a live memory block (of the memory registry) that holds a DIB: at least
// 41 bytes, a 40-byte header without compression, one plane, at most 32 bits per pixel and at
// most 256 palette entries. Anything the registry does not know is no DIB, unread.
bool IsDibBlock(const void* value);

// Turns the grey of the first representation round (each sample becomes 255 minus itself)
// when it has one sample per pixel; a one-bit bitmap has its bits flipped. Other
// representations are left alone.
void InvertGrey(ImageObject& image);

} // namespace kv::image
