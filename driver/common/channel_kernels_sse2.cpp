// The baseline set of the unity-gain channel loops: SSE2, four samples per
// vector. Every x86-64 processor has it.
//
// Same contexts as channel_kernels.h: no lock, no allocation, no waiting.
// SSE2 has no 32-bit absolute value, maximum or saturating add; they are
// built from shifts, compares and masks, exact at -2^31.
#include <emmintrin.h>

#include <cstddef>

#include "driver/common/channel_kernels.h"

namespace velmo::kernels {
namespace {

struct Sse2 {
    using V = __m128i;
    static constexpr bool kCheapBlend = false;
    static constexpr std::size_t kLanes = 4;

    static V Load(const LONG* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void Store(LONG* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static V Zero() { return _mm_setzero_si128(); }
    // no ^ ((yes ^ no) & mask): one operation and one register copy fewer
    // than and/andnot/or in the two-operand forms.
    static V Select(V mask, V yes, V no) { return _mm_xor_si128(no, _mm_and_si128(_mm_xor_si128(yes, no), mask)); }
    static V Magnitude(V v) {
        const V sign = _mm_srai_epi32(v, 31);
        return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
    }
    static V Max(V a, V b) { return Select(_mm_cmpgt_epi32(a, b), a, b); }
    // Overflow happened exactly where both operands share a sign the sum
    // does not have; there the result is the limit on the operands' side.
    static V AddSaturated(V a, V b) {
        const V sum = _mm_add_epi32(a, b);
        const V overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
        const V limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(0x7FFFFFFF));
        return Select(overflow, limit, sum);
    }
    static V BlendEven(V other, V ours) { return Select(_mm_set_epi32(0, -1, 0, -1), ours, other); }
    static void Spread(V v, V& low, V& high) {
        low = _mm_unpacklo_epi32(v, v);
        high = _mm_unpackhi_epi32(v, v);
    }
    static void Interleave(V left, V right, V& low, V& high) {
        low = _mm_unpacklo_epi32(left, right);
        high = _mm_unpackhi_epi32(left, right);
    }
    static void Deinterleave(V low, V high, V& evens, V& odds) {
        const __m128 a = _mm_castsi128_ps(low), b = _mm_castsi128_ps(high);
        evens = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        odds = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // Sample order is already the cheapest.
    static void Split(V low, V high, V& evens, V& odds) { Deinterleave(low, high, evens, odds); }
    static void Join(V evens, V odds, V& low, V& high) { Interleave(evens, odds, low, high); }
    static V ToFrameOrder(V v) { return v; }
};

}  // namespace
}  // namespace velmo::kernels

#include "driver/common/channel_vector.h"

namespace velmo::kernels {

constinit const KernelSet kSse2KernelSet = MakeKernelSet<Sse2>("SSE2");

}  // namespace velmo::kernels
