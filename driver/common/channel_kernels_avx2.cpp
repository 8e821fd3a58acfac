// The AVX2 set of the unity-gain channel loops, eight samples per vector.
// This file alone is compiled for AVX2 (driver/common/CMakeLists.txt); its
// code runs only once the processor was found to have it
// (channel_kernels.h), so nothing here may be reachable any other way: all of
// it is internal but the constant table, and it calls no inline function of
// another header.
//
// Same contexts as channel_kernels.h: no lock, no allocation, no waiting.
// The 32-bit absolute value wraps at -2^31 as the plain loops' magnitude does.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "driver/common/channel_kernels.h"

namespace velmo::kernels {
namespace {

struct Avx2 {
    using V = __m256i;
    static constexpr bool kCheapBlend = true;
    static constexpr std::size_t kLanes = 8;

    static V Load(const LONG* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void Store(LONG* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static V Zero() { return _mm256_setzero_si256(); }
    static V Magnitude(V v) { return _mm256_abs_epi32(v); }
    static V Max(V a, V b) { return _mm256_max_epi32(a, b); }
    // Overflow happened exactly where both operands share a sign the sum
    // does not have; there the result is the limit on the operands' side.
    // The float blends choose by each lane's sign bit alone, so neither the
    // overflow word nor the side needs widening to a mask first.
    static V AddSaturated(V a, V b) {
        const V sum = _mm256_add_epi32(a, b);
        const V overflow = _mm256_and_si256(_mm256_xor_si256(a, sum), _mm256_xor_si256(b, sum));
        const __m256 limit =
            _mm256_blendv_ps(_mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)),
                             _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN)), _mm256_castsi256_ps(a));
        return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(sum), limit, _mm256_castsi256_ps(overflow)));
    }
    static V BlendEven(V other, V ours) { return _mm256_blend_epi32(other, ours, 0x55); }
    static void Spread(V v, V& low, V& high) {
        low = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
        high = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
    }
    // unpack works within 128-bit halves; the lane permute puts the halves in order.
    static void Interleave(V left, V right, V& low, V& high) {
        const V a = _mm256_unpacklo_epi32(left, right);  // l0 r0 l1 r1 | l4 r4 l5 r5
        const V b = _mm256_unpackhi_epi32(left, right);  // l2 r2 l3 r3 | l6 r6 l7 r7
        low = _mm256_permute2x128_si256(a, b, 0x20);
        high = _mm256_permute2x128_si256(a, b, 0x31);
    }
    static void Deinterleave(V low, V high, V& evens, V& odds) {
        const __m256 a = _mm256_castsi256_ps(low), b = _mm256_castsi256_ps(high);
        // a0 a2 b0 b2 | a4 a6 b4 b6, then the 64-bit pieces in order.
        evens = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
                                         _MM_SHUFFLE(3, 1, 2, 0));
        odds = _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))),
                                        _MM_SHUFFLE(3, 1, 2, 0));
    }
    // Within 128-bit halves only: the samples come out as 0 1 4 5 | 2 3 6 7,
    // and the in-half unpack puts such vectors back into frames in order.
    static void Split(V low, V high, V& evens, V& odds) {
        const __m256 a = _mm256_castsi256_ps(low), b = _mm256_castsi256_ps(high);
        evens = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        odds = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    static void Join(V evens, V odds, V& low, V& high) {
        low = _mm256_unpacklo_epi32(evens, odds);
        high = _mm256_unpackhi_epi32(evens, odds);
    }
    static V ToFrameOrder(V v) { return _mm256_permute4x64_epi64(v, _MM_SHUFFLE(3, 1, 2, 0)); }
};

}  // namespace
}  // namespace velmo::kernels

#include "driver/common/channel_vector.h"

namespace velmo::kernels {

constinit const KernelSet kAvx2KernelSet = MakeKernelSet<Avx2>("AVX2");

}  // namespace velmo::kernels
