// The JPEG codec's inner loops in AVX2, run only where the processor has it (see JpegSimd.h).
// Each does exactly the arithmetic of its scalar form.
#pragma once

#include <cstdint>

namespace minijpeg::avx2 {

// The six blocks (four luminance, Cb, Cr) of a 16 x 16 colour tile from rows of blue, green,
// red pixels. rows[i] points at the tile's first pixel in its row i; each row holds at least
// 17 pixels from there.
void LoadColourTile(const uint8_t* const* rows, int16_t (*tile)[64]);

// Forward DCT of one block of level-shifted samples and quantisation with the divisors; all
// three in natural order.
void ForwardDct(const int16_t* samples, const float* divisors, int16_t* out);

// Bit i set where the coefficient at zigzag position i of the block (natural order) is not 0.
uint64_t ZigzagNonZero(const int16_t* coefficients);

// Inverse DCT of one block of coefficients with the decoder's scaled quantisation table (both
// natural order); 64 samples out.
void InverseDct(const int16_t* coefficients, const float* quant, uint8_t* out);

// One MCU's luminance blocks (mcuH x mcuV of them) with the colour terms of its 64 chroma
// samples, as rows of blue, green, red pixels at out (stride bytes from one row to the next).
void ConvertMcu(const uint8_t* blocks, unsigned mcuH, unsigned mcuV, const int16_t* toBlue, const int16_t* toGreen,
                const int16_t* toRed, uint8_t* out, long stride);

} // namespace minijpeg::avx2
