// The scaled 8-point DCT butterflies of Arai, Agui and Nakajima in single precision, written
// once for plain floats and for four-lane vectors so that the fast paths do exactly the
// arithmetic of the scalar form, lane by lane.
#pragma once

#include <cstdint>

#include <emmintrin.h>

namespace minijpeg {

typedef float Float4 __attribute__((vector_size(16)));
typedef int32_t Int4 __attribute__((vector_size(16)));

// Truncation toward zero to a 16-bit integer, in place (a vector is never passed by value, so
// that no copy of these helpers takes a calling convention that depends on the build's level).
inline void TruncateToShort(float& value)
{
    value = static_cast<float>(static_cast<int16_t>(static_cast<int32_t>(value)));
}
// The sums truncated here stay far inside 16 bits (8-bit samples), so truncating to 32 bits
// is the same as truncating to 16. Any width of vector: the AVX2 forms use eight lanes.
template <typename Vector>
[[gnu::always_inline]] inline void TruncateToShort(Vector& value)
{
    typedef int32_t Lanes __attribute__((vector_size(sizeof(Vector))));
    value = __builtin_convertvector(__builtin_convertvector(value, Lanes), Vector);
}

// Eight 16-bit values (16-byte aligned) as two vectors of four.
inline void LoadEight(const int16_t* values, Float4& low, Float4& high)
{
    const __m128i packed = _mm_load_si128(reinterpret_cast<const __m128i*>(values));
    low = reinterpret_cast<Float4>(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(packed, packed), 16)));
    high = reinterpret_cast<Float4>(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(packed, packed), 16)));
}

// Four vectors of four as a 4 x 4 matrix, transposed: lane i of out[j] is lane j of in[i].
inline void Transpose4(const Float4* in, Float4* out)
{
    __m128 a = reinterpret_cast<__m128>(in[0]);
    __m128 b = reinterpret_cast<__m128>(in[1]);
    __m128 c = reinterpret_cast<__m128>(in[2]);
    __m128 d = reinterpret_cast<__m128>(in[3]);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    out[0] = reinterpret_cast<Float4>(a);
    out[1] = reinterpret_cast<Float4>(b);
    out[2] = reinterpret_cast<Float4>(c);
    out[3] = reinterpret_cast<Float4>(d);
}

// Forward transform of x[0..7] in place (outputs in frequency order). With TruncateFirst the
// eight first-stage sums and differences are truncated toward zero to integers first. Always
// inlined, so that a caller built for AVX2 gets the whole transform in AVX2.
template <typename T, bool TruncateFirst>
[[gnu::always_inline]] inline void ForwardButterfly(T* x)
{
    T t0 = x[0] + x[7];
    T t7 = x[0] - x[7];
    T t1 = x[1] + x[6];
    T t6 = x[1] - x[6];
    T t2 = x[2] + x[5];
    T t5 = x[2] - x[5];
    T t3 = x[3] + x[4];
    T t4 = x[3] - x[4];
    if constexpr (TruncateFirst) {
        TruncateToShort(t0);
        TruncateToShort(t1);
        TruncateToShort(t2);
        TruncateToShort(t3);
        TruncateToShort(t4);
        TruncateToShort(t5);
        TruncateToShort(t6);
        TruncateToShort(t7);
    }

    // Even half.
    T t10 = t0 + t3;
    T t13 = t0 - t3;
    T t11 = t1 + t2;
    T t12 = t1 - t2;
    x[0] = t10 + t11;
    x[4] = t10 - t11;
    T z1 = (t12 + t13) * 0.70710677f;
    x[2] = t13 + z1;
    x[6] = t13 - z1;

    // Odd half.
    t10 = t4 + t5;
    t11 = t5 + t6;
    t12 = t6 + t7;
    T z5 = (t10 - t12) * 0.38268343f;
    T z2 = t10 * 0.5411961f + z5;
    T z4 = t12 * 1.306563f + z5;
    T z3 = t11 * 0.70710677f;
    T z11 = t7 + z3;
    T z13 = t7 - z3;
    x[5] = z13 + z2;
    x[3] = z13 - z2;
    x[1] = z11 + z4;
    x[7] = z11 - z4;
}

// Inverse transform of x[0..7] in place (inputs in frequency order, already dequantised).
template <typename T>
[[gnu::always_inline]] inline void InverseButterfly(T* x)
{
    // Even half.
    T t10 = x[0] + x[4];
    T t11 = x[0] - x[4];
    T t13 = x[2] + x[6];
    T t12 = (x[2] - x[6]) * 1.4142135f - t13;
    T e0 = t10 + t13;
    T e3 = t10 - t13;
    T e1 = t11 + t12;
    T e2 = t11 - t12;

    // Odd half.
    T z13 = x[5] + x[3];
    T z10 = x[5] - x[3];
    T z11 = x[1] + x[7];
    T z12 = x[1] - x[7];
    T o7 = z11 + z13;
    T o11 = (z11 - z13) * 1.4142135f;
    T z5 = (z10 + z12) * 1.847759f;
    T o10 = z12 * 1.0823922f - z5;
    T o12 = z10 * -2.613126f + z5;
    T o6 = o12 - o7;
    T o5 = o11 - o6;
    T o4 = o10 + o5;

    x[0] = e0 + o7;
    x[7] = e0 - o7;
    x[1] = e1 + o6;
    x[6] = e1 - o6;
    x[2] = e2 + o5;
    x[5] = e2 - o5;
    x[4] = e3 + o4;
    x[3] = e3 - o4;
}

} // namespace minijpeg
