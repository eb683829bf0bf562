#include "platform/image/ImageObject.h"

#include "platform/image/ImageCodecs.h"
#include "platform/memory/MemoryRegistry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::image {

std::shared_ptr<BitmapRepresentation> BitmapRepresentation::Create(int width, int height, int samplesPerPixel,
                                                                   int bitsPerSample, ColourSpace space,
                                                                   bool hasAlpha, std::string* why) {
    return Make(width, height, samplesPerPixel, bitsPerSample, space, hasAlpha, nullptr, why);
}

std::shared_ptr<BitmapRepresentation> BitmapRepresentation::Adopt(int width, int height, int samplesPerPixel,
                                                                  int bitsPerSample, ColourSpace space, bool hasAlpha,
                                                                  std::vector<std::uint8_t>&& samples,
                                                                  std::string* why) {
    return Make(width, height, samplesPerPixel, bitsPerSample, space, hasAlpha, &samples, why);
}

std::shared_ptr<BitmapRepresentation> BitmapRepresentation::Make(int width, int height, int samplesPerPixel,
                                                                 int bitsPerSample, ColourSpace space, bool hasAlpha,
                                                                 std::vector<std::uint8_t>* samples,
                                                                 std::string* why) {
    auto fail = [why](const char* text) {
        if (why) *why = text;
        return std::shared_ptr<BitmapRepresentation>();
    };
    if (width <= 0 || height <= 0) return fail("empty bitmap size");
    if (width > kMaxDimension || height > kMaxDimension) return fail("bitmap dimensions too large");
    int colours = space == ColourSpace::Rgb ? 3 : 1;
    if (samplesPerPixel != colours + (hasAlpha ? 1 : 0)) return fail("samples per pixel do not fit the colour space");
    if (bitsPerSample != 8 && !(bitsPerSample == 1 && samplesPerPixel == 1)) return fail("unsupported bits per sample");
    std::uint64_t rowBits = std::uint64_t(width) * std::uint64_t(samplesPerPixel) * std::uint64_t(bitsPerSample);
    std::uint64_t rowBytes = (rowBits + 7) / 8;
    if (rowBytes * std::uint64_t(height) > kMaxBitmapBytes) return fail("bitmap too large");
    std::shared_ptr<BitmapRepresentation> rep(new BitmapRepresentation());
    rep->width_ = width;
    rep->height_ = height;
    rep->samplesPerPixel_ = samplesPerPixel;
    rep->bitsPerSample_ = bitsPerSample;
    rep->hasAlpha_ = hasAlpha;
    rep->space_ = space;
    rep->bytesPerRow_ = std::size_t(rowBytes);
    if (samples) {
        if (samples->size() != rowBytes * std::uint64_t(height)) return fail("the samples do not fill the bitmap");
        rep->data_ = std::move(*samples);
    } else {
        try {
            rep->data_.assign(std::size_t(rowBytes * std::uint64_t(height)), 0);
        } catch (const std::bad_alloc&) {
            return fail("not enough memory for the bitmap");
        }
    }
    rep->size_ = PointSize{double(width), double(height)};
    return rep;
}

std::uint8_t BitmapRepresentation::Sample(int x, int y, int channel) const {
    const std::uint8_t* row = Row(y);
    if (bitsPerSample_ == 1) return (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    return row[std::size_t(x) * std::size_t(samplesPerPixel_) + std::size_t(channel)];
}

void BitmapRepresentation::Rgba(int x, int y, std::uint8_t rgba[4]) const {
    if (space_ == ColourSpace::Rgb) {
        rgba[0] = Sample(x, y, 0);
        rgba[1] = Sample(x, y, 1);
        rgba[2] = Sample(x, y, 2);
        rgba[3] = hasAlpha_ ? Sample(x, y, 3) : 255;
        return;
    }
    std::uint8_t g = Sample(x, y, 0);
    if (space_ == ColourSpace::GreyMinIsWhite) g = std::uint8_t(255 - g);
    rgba[0] = rgba[1] = rgba[2] = g;
    rgba[3] = hasAlpha_ ? Sample(x, y, 1) : 255;
}

std::vector<std::uint8_t> BitmapRepresentation::ToRgb() const {
    std::vector<std::uint8_t> out(std::size_t(width_) * std::size_t(height_) * 3);
    std::size_t i = 0;
    std::uint8_t px[4];
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            Rgba(x, y, px);
            out[i++] = px[0];
            out[i++] = px[1];
            out[i++] = px[2];
        }
    }
    return out;
}

namespace {

// Puts one colour over a pixel of an 8-bit RGB or RGBA bitmap.
inline void BlendOnto(std::uint8_t* dst, bool dstAlpha, const std::uint8_t src[4]) {
    unsigned sa = src[3];
    if (sa == 0) return;
    if (sa == 255) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        if (dstAlpha) dst[3] = 255;
        return;
    }
    if (!dstAlpha) {
        for (int c = 0; c < 3; ++c) dst[c] = std::uint8_t((src[c] * sa + dst[c] * (255 - sa) + 127) / 255);
        return;
    }
    unsigned da = dst[3];
    unsigned keep = da * (255 - sa) / 255; // what shows through of the old pixel
    unsigned outA = sa + keep;
    for (int c = 0; c < 3; ++c) dst[c] = std::uint8_t((src[c] * sa + dst[c] * keep + outA / 2) / outA);
    dst[3] = std::uint8_t(outA);
}

} // namespace

bool DrawBitmapScaled(const BitmapRepresentation& source, BitmapRepresentation& target, const PixelRect& dest) {
    if (target.Space() != ColourSpace::Rgb || target.BitsPerSample() != 8) return false;
    if (dest.width <= 0 || dest.height <= 0) return true;
    int x0 = std::max(0, dest.x), y0 = std::max(0, dest.y);
    int x1 = std::min(target.PixelsWide(), dest.x + dest.width);
    int y1 = std::min(target.PixelsHigh(), dest.y + dest.height);
    bool dstAlpha = target.HasAlpha();
    std::size_t step = std::size_t(target.SamplesPerPixel());
    int sw = source.PixelsWide(), sh = source.PixelsHigh();
    std::uint8_t px[4];
    for (int y = y0; y < y1; ++y) {
        // Nearest source pixel to the centre of the target pixel.
        int sy = int((std::int64_t(y - dest.y) * 2 + 1) * sh / (std::int64_t(dest.height) * 2));
        std::uint8_t* row = target.Row(y);
        for (int x = x0; x < x1; ++x) {
            int sx = int((std::int64_t(x - dest.x) * 2 + 1) * sw / (std::int64_t(dest.width) * 2));
            source.Rgba(sx, sy, px);
            BlendOnto(row + std::size_t(x) * step, dstAlpha, px);
        }
    }
    return true;
}

bool BitmapRepresentation::DrawInto(BitmapRepresentation& target, const PixelRect& dest) const {
    return DrawBitmapScaled(*this, target, dest);
}

std::shared_ptr<ImageRepresentation> BitmapRepresentation::Copy() const {
    try {
        return std::shared_ptr<BitmapRepresentation>(new BitmapRepresentation(*this));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// The addresses of the image objects alive now. Leaked on purpose so that images released
// while static objects are destroyed still find it.
struct LiveImages {
    std::mutex lock;
    std::unordered_set<const void*> addresses;
};

LiveImages& Live() {
    static LiveImages* live = new LiveImages();
    return *live;
}

} // namespace

ImageObject::ImageObject() {
    LiveImages& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    live.addresses.insert(this);
}

ImageObject::~ImageObject() {
    LiveImages& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    live.addresses.erase(this);
}

bool IsLiveImageObject(const void* value) {
    if (!value) return false;
    LiveImages& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    return live.addresses.count(value) != 0;
}

bool IsDibBlock(const void* value) {
    if (kvmem::KindOf(value) == kvmem::BlockKind::None) return false;
    if (kvmem::SizeOf(value) < 41) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(kvmem::Lock(value));
    if (!bytes) return false;
    // The header's fields as laid out in the block (little-endian, as on every target).
    auto u32 = [bytes](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes + at, 4);
        return v;
    };
    auto u16 = [bytes](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, bytes + at, 2);
        return v;
    };
    bool dib = u32(0) == 40 && u16(12) == 1 && u16(14) <= 32 && u32(16) == 0 && u32(32) <= 256;
    kvmem::Unlock(value);
    return dib;
}

void InvertGrey(ImageObject& image) {
    ImageRepresentation* first = image.FirstRepresentation();
    if (!first || first->Kind() != RepresentationKind::Bitmap) return;
    auto* bitmap = static_cast<BitmapRepresentation*>(first);
    if (bitmap->SamplesPerPixel() != 1) return;
    std::uint8_t* data = bitmap->Data();
    for (std::size_t i = 0, n = bitmap->DataSize(); i < n; ++i) data[i] = std::uint8_t(~data[i]);
}

std::shared_ptr<BitmapRepresentation> FirstRepresentationPixels(const ImageObject& image, std::string* why) {
    const ImageRepresentation* first = image.FirstRepresentation();
    if (!first) {
        if (why) *why = "the image has no representation";
        return nullptr;
    }
    return DrawToBitmap(*first, why);
}

ImageObject* ImageObject::Create(PointSize size) {
    auto* image = new ImageObject();
    if (size.width != 0 || size.height != 0) image->SetSize(size);
    return image;
}

ImageObject* ImageObject::WithRepresentation(std::shared_ptr<ImageRepresentation> representation) {
    ImageObject* image = Create();
    image->AddRepresentation(std::move(representation));
    return image;
}

ImageObject* ImageObject::FromBytes(const void* data, std::size_t length, std::string* why) {
    if (!data || length == 0) {
        if (why) *why = "no data";
        return nullptr;
    }
    RepresentationList reps;
    if (!DecodeImage(static_cast<const std::uint8_t*>(data), length, reps, why)) return nullptr;
    ImageObject* image = Create();
    for (auto& r : reps) image->AddRepresentation(std::move(r));
    return image;
}

ImageObject* ImageObject::FromFile(const std::string& path, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = "cannot open the file";
        return nullptr;
    }
    // Read straight into a block of the file's size; a file that grows meanwhile is read on in
    // steps, up to the limit.
    std::vector<std::uint8_t> bytes;
    struct stat st {};
    std::size_t room = 65536;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        room = std::size_t(std::min<std::uint64_t>(std::uint64_t(st.st_size), kMaxBitmapBytes));
    std::size_t used = 0;
    bool failed = false;
    for (;;) {
        if (used == bytes.size()) {
            if (used >= kMaxBitmapBytes) {
                // Full at the limit: only a file that ends here fits.
                std::uint8_t probe;
                ssize_t more;
                do {
                    more = read(fd, &probe, 1);
                } while (more < 0 && errno == EINTR);
                failed = more != 0;
                break;
            }
            bytes.resize(std::min<std::size_t>(used + room, kMaxBitmapBytes));
            room = bytes.size();
        }
        ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        used += std::size_t(n);
    }
    close(fd);
    if (failed) {
        if (why) *why = "cannot read the file";
        return nullptr;
    }
    return FromBytes(bytes.data(), used, why);
}

ImageObject* ImageObject::Copy() const {
    ImageObject* image = Create();
    image->size_ = size_;
    image->sizeSet_ = sizeSet_;
    image->cacheMode_ = cacheMode_;
    for (const auto& r : reps_) {
        auto copy = r->Copy();
        if (!copy) {
            image->Release();
            return nullptr;
        }
        image->reps_.push_back(std::move(copy));
    }
    return image;
}

void ImageObject::AddRepresentation(std::shared_ptr<ImageRepresentation> representation) {
    if (representation) reps_.push_back(std::move(representation));
}

bool ImageObject::RemoveRepresentation(const ImageRepresentation* representation) {
    auto it = std::find_if(reps_.begin(), reps_.end(), [&](const auto& r) { return r.get() == representation; });
    if (it == reps_.end()) return false;
    reps_.erase(it);
    return true;
}

PointSize ImageObject::Size() const {
    if (sizeSet_) return size_;
    if (!reps_.empty()) return reps_.front()->Size();
    return {};
}

std::vector<std::uint8_t> ImageObject::TiffRepresentation(std::string* why) const {
    std::vector<std::uint8_t> out;
    if (reps_.empty()) {
        if (why) *why = "the image has no representation";
        return out;
    }
    std::vector<std::shared_ptr<BitmapRepresentation>> drawn;
    std::vector<const BitmapRepresentation*> pages;
    for (const auto& r : reps_) {
        if (r->Kind() == RepresentationKind::Bitmap) {
            pages.push_back(static_cast<const BitmapRepresentation*>(r.get()));
            continue;
        }
        auto bitmap = DrawToBitmap(*r, why);
        if (!bitmap) return out;
        pages.push_back(bitmap.get());
        drawn.push_back(std::move(bitmap));
    }
    if (!EncodeTiff(pages, TiffCompression::None, out, why)) out.clear();
    return out;
}

std::shared_ptr<BitmapRepresentation> DrawToBitmap(const ImageRepresentation& representation, std::string* why) {
    if (representation.Kind() == RepresentationKind::Bitmap) {
        auto copy = std::static_pointer_cast<BitmapRepresentation>(representation.Copy());
        if (!copy && why) *why = "not enough memory for the bitmap";
        return copy;
    }
    int w = representation.PixelsWide(), h = representation.PixelsHigh();
    auto bitmap = BitmapRepresentation::Create(w, h, 3, 8, ColourSpace::Rgb, false, why);
    if (!bitmap) return nullptr;
    // What is not drawn stays white, as on paper.
    std::fill(bitmap->Data(), bitmap->Data() + bitmap->DataSize(), std::uint8_t(255));
    if (!representation.DrawInto(*bitmap, PixelRect{0, 0, w, h})) {
        if (why) *why = "the representation cannot be drawn";
        return nullptr;
    }
    bitmap->SetSize(representation.Size());
    return bitmap;
}

} // namespace kv::image
