/*
 * Picks the codec's vector level from a process-wide cap and a processor check made once.
 */
#include "MiniJPEG/JpegSimd.h"

#include <algorithm>
#include <atomic>

namespace minijpeg {

namespace {

std::atomic<int> g_nCap{static_cast<int>(SimdLevel::Avx2)};

} // namespace

SimdLevel SupportedSimdLevel()
{
    static const SimdLevel supported = __builtin_cpu_supports("avx2") ? SimdLevel::Avx2 : SimdLevel::Sse2;
    return supported;
}

SimdLevel ActiveSimdLevel()
{
    // The minimum relies on the enumerators ascending from Scalar to Avx2.
    return static_cast<SimdLevel>(std::min(g_nCap.load(std::memory_order_relaxed), static_cast<int>(SupportedSimdLevel())));
}

SimdLevel ForceSimdLevel(SimdLevel level)
{
    // Stored unclamped: Avx2 forced on an SSE2-only processor still returns Sse2.
    g_nCap.store(static_cast<int>(level), std::memory_order_relaxed);
    return ActiveSimdLevel();
}

} // namespace minijpeg
