// A product of two single-precision values added to a double, as one fused
// multiply-add where the processor has the instruction.
//
// Why the two forms give the same bits: a float has a 24-bit significand and
// an exponent in [-149, 127], so the product of two floats has at most 48
// significant bits and an exponent in [-298, 255]. A double holds 53 bits
// down to 2^-1074 and up past 2^1023, so the double product is exact: no
// rounding, no underflow, no overflow. a * b + c then rounds once, in the
// addition, and fma(a, b, c) rounds the same exact sum once. Both round to
// nearest even, so every result is the same, zeros' signs included (the
// exact product has the sign an exact multiplication gives it either way),
// and an infinite or NaN operand gives the same infinity or NaN. (Where two
// operands are NaNs, which payload survives is the instruction's choice in
// both forms: the compiler orders an addition's operands as it likes too.)
//
// It holds only when a and b hold float values: a double that came from a
// double operation generally has more than 24 bits, and then the fused form
// rounds differently.
//
// The build does not assume the instruction (it has no -march), so code that
// uses it is built twice: a clone with ZEF_TARGET_FMA for processors with
// FMA, and the plain one for the others, chosen at run time by
// cpu_has_fma(). WebAssembly has no deterministic fused multiply-add, so
// there, and wherever no clone can be built, the fused form is the unfused
// one.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZEF_TARGET_FMA [[gnu::target("fma")]]
#define ZEF_FMA_CLONES 1
#else
#define ZEF_TARGET_FMA
#define ZEF_FMA_CLONES 0
#endif

namespace zef {

// Whether the fused clones may run here.
inline bool cpu_has_fma() {
#if ZEF_FMA_CLONES
    return __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// a * b + c for a and b holding float values; FUSED only inside a clone built
// with ZEF_TARGET_FMA (elsewhere the compiler would call the library's fma:
// the same bits, but slow).
template <bool FUSED>
[[gnu::always_inline]] inline double float_product_plus(double a, double b, double c) {
    if constexpr (FUSED && ZEF_FMA_CLONES) return __builtin_fma(a, b, c);
    else return a * b + c;
}

#if defined(__SSE2__)
// The same for each lane of a register. The lanes' fused multiply-adds come
// together into one instruction in the clones (the intrinsic cannot be used
// in code that is also built without FMA).
template <bool FUSED>
[[gnu::always_inline]] inline __m128d float_product_plus(__m128d a, __m128d b, __m128d c) {
    if constexpr (FUSED && ZEF_FMA_CLONES) {
        return __m128d{__builtin_fma(a[0], b[0], c[0]), __builtin_fma(a[1], b[1], c[1])};
    } else {
        return _mm_add_pd(_mm_mul_pd(a, b), c);
    }
}
#endif

}  // namespace zef
