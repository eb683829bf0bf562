// Which vector instructions the JPEG codec's inner loops use. SSE2 is part of every x86-64
// processor; AVX2 is used when the processor has it. Every level gives the same bytes and
// pixels as the plain scalar code, so tests and benchmarks can force a lower level.
#pragma once

namespace minijpeg {

enum class SimdLevel { Scalar = 0, Sse2 = 1, Avx2 = 2 };

// The highest level this processor runs.
SimdLevel SupportedSimdLevel();
// The level the codec uses: the supported one, or a lower one that was forced.
SimdLevel ActiveSimdLevel();
// Caps the level at the given one (never above what the processor runs) until the cap is
// lifted again with the supported level; returns the level now in use.
SimdLevel ForceSimdLevel(SimdLevel level);

} // namespace minijpeg
