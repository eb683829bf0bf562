// ImageMagick's 256-colour quantiser behind a plain interface: its headers define macros that
// clash with the image model's accessor names, so they stay in MagickReference.cpp.
#pragma once

#include <cstdint>

namespace magickref {

// Starts ImageMagick on one thread.
void Start(const char* program);
void Stop();
// Makes a page from top-down RGB bytes; the page lives until Stop.
void* MakePage(const uint8_t* rgb, int width, int height);
// Quantises a copy of the page to 256 colours, with Floyd-Steinberg dithering or none.
bool Quantize256(void* page, bool dither);

}  // namespace magickref
