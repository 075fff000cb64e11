#pragma once

// The vector types of the kernel layer, described once here. Each instruction set has one float
// type and one double type, defined in its own header and included only by that set's sources
// (the build compiles *_avx2.cpp and *_avx512.cpp with the set's flags; *_neon.cpp is built on
// arm64 only):
//
//   vec_avx2.h     F32x8   (__m256)      F64x4  (__m256d)     AVX2 + FMA
//   vec_avx512.h   F32x16  (__m512)      F64x8  (__m512d)     AVX-512 F, DQ, VL, BW
//   vec_neon.h     F32x4   (float32x4_t) F64x2  (float64x2_t) Advanced SIMD, arm64
//
// The scalar path has no vector type: it runs the plain reference loops of kernel_table.cpp.
// Everything in these headers has internal linkage, so code compiled for one set can never be
// picked by the linker for another.
//
// Lane layout: lane l of a vector loaded from p holds p[l], and a store writes lane l to p[l].
// No operation mixes lanes (there are no horizontal sums): kernels vectorise across independent
// outputs, each lane carrying the whole chain of one output in the plain loop's order.
//
// Rounding: each operation acts on every lane as the scalar IEEE-754 operation, rounded to
// nearest even (the engine never changes the rounding mode or enables flush-to-zero, so
// subnormals pass through):
//   add, sub, mul, div, sqrt     one rounding each, as +, -, *, / and std::sqrt
//   fma(a, b, c)                 a * b + c with one rounding, as std::fma
//   zero, broadcast, load, store exact
//   F64 widen, widen_partial     float to double: exact
//   F64 round_store(_partial)    double to float: one rounding, as static_cast<float>
//   F64 add_rounded(p, v)        p[l] = p[l] + static_cast<float>(v[l]): two roundings
//   F64 gather                   widened floats read through an index: exact
//   F64 round                    double to float, into a `floats` vector: one rounding
//   F64 floats_add               single-precision addition of `floats` vectors: one rounding
// A kernel built from these operations therefore gives, lane by lane, the bits of the plain loop
// that performs the same operations in the same order.
//
// Both types provide: `type`, `lanes`, zero(), broadcast(x), load(p), store(p, v), add, sub, mul,
// div, sqrt and fma(a, b, c). The float type adds:
//   max(a, b)                                  a where a > b, else b: b where they are equal or
//                                              either is NaN (exact, as the plain `a > b ? a : b`)
// The double type adds:
//   widen(const float* p)                      lanes floats from p
//   widen_partial(const float* p, size_t n)    n < lanes floats from p (other lanes 0); reads
//                                              nothing past p[n - 1]
//   store_partial(double* p, v, size_t n)      lanes 0 .. n - 1 only
//   round_store(float* p, v), round_store_partial(float* p, v, size_t n)
//   add_rounded(float* p, v)
//   index_type, index(size_t stride, size_t count), gather(const float* p, index): lane l
//                                              reads p[l * stride] for l < count, p[0] after
//   floats: the float vector of `lanes` floats (__m256 beside F64x8, __m128 beside F64x4), with
//   round(v), floats_load(p), floats_store(p, v) and floats_add(a, b)
//
// For the vector math (vector_math_kernel.h) the double type also provides:
//   mask, bits                                 a per-lane truth value, the lanes' 64-bit patterns
//   abs(a), negate(a)                          the sign bit cleared, flipped
//   lt, le, gt, eq                             ordered comparisons (false where a lane is NaN)
//   unordered(a)                               the lanes that are NaN
//   both, either, but_not, any, all            mask and, or, and-not; some lane, every lane
//   bitmask(m)                                 bit l set for lane l
//   select(m, a, b)                            a where m holds, b elsewhere
//   to_bits, from_bits                         reinterpretation, exact
//   broadcast_bits(u), add_bits (wrapping), and_bits, shift_left<n>(b)
//   bits_zero(b)                               the lanes whose pattern is 0
//   lookup(const uint64_t* t, index)           t[index] per lane
//   lookup_pair(t, index, first, second)       t[index] and t[index + 1] per lane
//   halves, widen_low(h), widen_high(h)        the float vector of twice the lanes, its halves
//                                              widened (exact)
//   narrow(low, high)                          two double vectors rounded into one float vector
//                                              (one rounding, as static_cast<float>)
