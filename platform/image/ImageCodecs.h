// Decoders and encoders behind the image object, over libjpeg-turbo, libpng, libtiff, giflib
// and poppler-cpp, plus a BMP reader of our own.
#pragma once

#include "platform/image/ImageObject.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::image {

enum class ImageFormat { Unknown, Jpeg, Png, Tiff, Gif, Bmp, Pdf };

// The format by the data's first bytes ("%PDF-" may follow up to 1 KiB of leading bytes, as
// PDF readers allow).
ImageFormat SniffFormat(const void* data, std::size_t length);

using RepresentationList = std::vector<std::shared_ptr<ImageRepresentation>>;

// Each decoder appends what it read to out and answers true, or answers false with the reason
// in why and leaves out as it was. A TIFF gives one representation per page; a GIF its first
// frame; a PDF one representation holding every page.
bool DecodeImage(const std::uint8_t* data, std::size_t length, RepresentationList& out, std::string* why);
bool DecodeJpeg(const std::uint8_t* data, std::size_t length, RepresentationList& out, std::string* why);
bool DecodePng(const std::uint8_t* data, std::size_t length, RepresentationList& out, std::string* why);
bool DecodeTiff(const std::uint8_t* data, std::size_t length, RepresentationList& out, std::string* why);
bool DecodeGif(const std::uint8_t* data, std::size_t length, RepresentationList& out, std::string* why);
bool DecodeBmp(const std::uint8_t* data, std::size_t length, RepresentationList& out, std::string* why);
bool DecodePdf(const std::uint8_t* data, std::size_t length, RepresentationList& out, std::string* why);

enum class TiffCompression { None, Lzw, PackBits };

// One page per bitmap, in order, with the resolution that each bitmap's size in points gives.
bool EncodeTiff(const std::vector<const BitmapRepresentation*>& pages, TiffCompression compression,
                std::vector<std::uint8_t>& out, std::string* why);
// The same TIFF written straight to a file open for writing, from its start; the caller
// closes it.
bool EncodeTiffToFile(int fd, const std::vector<const BitmapRepresentation*>& pages, TiffCompression compression,
                      std::string* why);

// A GIF of the bitmap: images of up to 256 colours keep them exactly, others are quantised to
// 256; pixels less than half opaque become transparent.
bool EncodeGif(const BitmapRepresentation& bitmap, std::vector<std::uint8_t>& out, std::string* why);

} // namespace kv::image
