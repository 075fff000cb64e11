#pragma once

// exp, erf and expf on vector lanes, giving the bits of the platform library (glibc 2.36 on
// x86-64 with FMA and AVX2, where it runs its FMA builds of exp and expf; its erf has one build
// without fused steps that calls that exp). Every lane is one independent evaluation that does
// the library's operations in the library's order, fused exactly where the library's build
// fuses; where the library branches, every branch some lane needs is computed and the lanes pick
// theirs (erf_array instead queues the lanes of its costliest branch). Two branches of the
// library that give the same bits as the main path when rounding to nearest are left out, where
// noted; the engine never changes the rounding mode. Everything here has internal linkage, so
// each instruction set gets its own copy.
//
// Entry points: exp_lanes<D>(x) and expf_lanes<F32, D>(x) on one vector, erf_array<D>(x, y, n)
// and map_lanes<Vec>(x, y, n, f) on arrays, install_vector_math<F32, D>(table) for the table.
//
// D is a double vector type and F32 a float one of twice the lanes, with the operations that
// core/kernels/vec.h lists (those for the vector math included).

#include <cstddef>
#include <cstdint>

#include "core/kernels/kernel_table.h"
#include "core/kernels/vector_math_tables.h"

namespace dakro::kernels {
namespace {

// ---- exp (double) ----
// x = k ln2 / 128 + r with k = round(x * 128 / ln2); exp(x) = 2^(k/128) exp(r), 2^(k/128) from
// the table as scale * (1 + tail), exp(r) - 1 by a degree-5 polynomial.
namespace exp_constants {
constexpr double inv_ln2_n = 0x1.71547652b82fep7;  // 128 / ln 2
constexpr double neg_ln2_hi_n = -0x1.62e42fefa0000p-8;
constexpr double neg_ln2_lo_n = -0x1.cf79abc9e3b3ap-47;
constexpr double shift = 0x1.8p52;  // adding it rounds to an integer kept in the low bits
constexpr double c2 = 0x1.ffffffffffdbdp-2;
constexpr double c3 = 0x1.555555555543cp-3;
constexpr double c4 = 0x1.55555cf172b91p-5;
constexpr double c5 = 0x1.1111167a4d017p-7;
}  // namespace exp_constants

// Results for 512 <= |x| < 1024, where scale's exponent has left the range of a double: it is
// moved by 2^1009 or 2^-1022 and the result scaled back. A result headed for the subnormal range
// (below 1 before the scaling by 2^-1022) is first rounded to the bits it can keep there, in the
// library's own way, so that the scaling does not round it a second time.
template <class D>
typename D::type exp_scaled_edges(typename D::type tmp, typename D::bits sbits,
                                  typename D::bits ki) {
    using V = typename D::type;
    const V one = D::broadcast(1.0);
    const V up_scale = D::from_bits(D::add_bits(sbits, D::broadcast_bits(0ull - (1009ull << 52))));
    const V up = D::mul(D::fma(up_scale, tmp, up_scale), D::broadcast(0x1p1009));

    const V down_scale = D::from_bits(D::add_bits(sbits, D::broadcast_bits(1022ull << 52)));
    const V product = D::mul(tmp, down_scale);
    V down = D::add(down_scale, product);
    const V hi = D::add(down, one);
    const V lo = D::add(D::sub(down_scale, down), product);
    const V sum = D::add(D::add(D::sub(one, hi), down), lo);
    // (The library turns a -0 here into +0; rounding to nearest never gives -0 from 1 - 1.)
    const V rounded = D::sub(D::add(sum, hi), one);
    down = D::select(D::lt(down, one), rounded, down);
    down = D::mul(down, D::broadcast(0x1p-1022));

    const auto k_positive = D::bits_zero(D::and_bits(ki, D::broadcast_bits(0x80000000ull)));
    return D::select(k_positive, up, down);
}

// exp(x) per lane. Lanes with |x| >= 512, infinities and NaN take the library's edge branches,
// computed only when some lane needs them.
template <class D>
typename D::type exp_lanes(typename D::type x) {
    namespace c = exp_constants;
    using V = typename D::type;
    using B = typename D::bits;
    const V shifted = D::fma(x, D::broadcast(c::inv_ln2_n), D::broadcast(c::shift));
    const B ki = D::to_bits(shifted);
    const V kd = D::sub(shifted, D::broadcast(c::shift));
    V r = D::fma(kd, D::broadcast(c::neg_ln2_hi_n), x);
    r = D::fma(kd, D::broadcast(c::neg_ln2_lo_n), r);
    const B index = D::template shift_left<1>(D::and_bits(ki, D::broadcast_bits(127)));
    B tail_bits, scale_bits;
    D::lookup_pair(exp_table, index, tail_bits, scale_bits);
    const V tail = D::from_bits(tail_bits);
    const B sbits = D::add_bits(scale_bits, D::template shift_left<45>(ki));
    const V r2 = D::mul(r, r);
    const V p23 = D::fma(r, D::broadcast(c::c3), D::broadcast(c::c2));
    const V tail_r = D::add(r, tail);
    const V p45 = D::fma(r, D::broadcast(c::c5), D::broadcast(c::c4));
    const V low = D::fma(p23, r2, tail_r);
    const V r4 = D::mul(r2, r2);
    const V tmp = D::fma(r4, p45, low);
    const V scale = D::from_bits(sbits);
    const V y = D::fma(scale, tmp, scale);

    // Below 2^-54 the library returns 1 + x, which rounds to 1 as y does.
    const V ax = D::abs(x);
    const auto ordinary = D::lt(ax, D::broadcast(512.0));
    if (D::all_of(ordinary)) return y;

    const V one = D::broadcast(1.0);
    const V inf = D::broadcast(__builtin_inf());
    const V zero = D::broadcast(0.0);
    // |x| >= 1024 and finite: 0x1p769 * 0x1p769 overflows, 0x1p-767 * 0x1p-767 underflows to 0.
    V edge = D::select(D::gt(x, zero), inf, zero);
    edge = D::select(D::either(D::unordered(x), D::eq(x, inf)), D::add(one, x), edge);
    edge = D::select(D::eq(x, D::negate(inf)), zero, edge);
    edge = D::select(D::lt(ax, D::broadcast(1024.0)), exp_scaled_edges<D>(tmp, sbits, ki), edge);
    return D::select(ordinary, y, edge);
}

// ---- erf (double) ----
// Rational approximations on |x| < 0.84375 (in x^2) and [0.84375, 1.25) (in |x| - 1), then
// 1 - exp(-x^2 - 0.5625 + R/S) / |x| with R/S in 1/x^2 on [1.25, 2.857...) and [2.857..., 6),
// and 1 from 6 on. The two inner intervals of each pair share one evaluation with their own
// coefficients: a coefficient that one of them lacks is 0, and adding the +0 product leaves
// every sum unchanged (no sum there is -0).
namespace erf_constants {
constexpr double erx = 0x1.b0ac160000000p-1;
constexpr double efx = 0x1.06eba8214db69p-3;
constexpr double efx16 = 0x1.06eba8214db69p+1;  // 16 * efx, exact
constexpr double tiny = 1e-300;
// |x| < 0.84375, in z = x^2: numerator pp0 .. pp4, denominator 1 + qq1 z + ... + qq5 z^5.
constexpr double pp[5] = {0x1.06eba8214db68p-3, -0x1.4cd7d691cb913p-2, -0x1.d2a51dbd7194fp-6,
                          -0x1.7a291236668e4p-8, -0x1.8ead6120016acp-16};
constexpr double qq[6] = {0.0,
                          0x1.97779cddadc09p-2,
                          0x1.0a54c5536cebap-4,
                          0x1.4d022c4d36b0fp-8,
                          0x1.15dc9221c1a10p-13,
                          -0x1.09c4342a26120p-18};
// [0.84375, 1.25), in s = |x| - 1.
constexpr double pa[7] = {-0x1.359b8bef77538p-9, 0x1.a8d00ad92b34dp-2,  -0x1.7d240fbb8c3f1p-2,
                          0x1.45fca805120e4p-2,  -0x1.c63983d3e28ecp-4, 0x1.22a36599795ebp-5,
                          -0x1.1bf380a96073fp-9};
constexpr double qa[7] = {0.0,
                          0x1.b3e6618eee323p-4,
                          0x1.14af092eb6f33p-1,
                          0x1.2635cd99fe9a7p-4,
                          0x1.02660e763351fp-3,
                          0x1.bedc26b51dd1cp-7,
                          0x1.88b545735151dp-7};
// [1.25, 1 / 0.35), in s = 1 / x^2.
constexpr double ra[8] = {-0x1.43412600d6435p-7, -0x1.63416e4ba7360p-1, -0x1.51e0441b0e726p+3,
                          -0x1.f300ae4cba38dp+5, -0x1.44cb184282266p+7, -0x1.7135cebccabb2p+7,
                          -0x1.4526557e4d2f2p+6, -0x1.3a0efc69ac25cp+3};
constexpr double sa[9] = {0.0,
                          0x1.3a6b9bd707687p+4,
                          0x1.1350c526ae721p+7,
                          0x1.b290dd58a1a71p+8,
                          0x1.42b1921ec2868p+9,
                          0x1.ad02157700314p+8,
                          0x1.b28a3ee48ae2cp+6,
                          0x1.a47ef8e484a93p+2,
                          -0x1.eeff2ee749a62p-5};
// [1 / 0.35, 6).
constexpr double rb[7] = {-0x1.4341239e86f4ap-7, -0x1.993ba70c285dep-1, -0x1.1c209555f995ap+4,
                          -0x1.4145d43c5ed98p+7, -0x1.3ec881375f228p+9, -0x1.004616a2e5992p+10,
                          -0x1.e384e9bdc383fp+8};
constexpr double sb[8] = {0.0,
                          0x1.e568b261d5190p+4,
                          0x1.45cae221b9f0ap+8,
                          0x1.802eb189d5118p+10,
                          0x1.8ffb7688c246ap+11,
                          0x1.3f219cedf3be6p+11,
                          0x1.da874e79fe763p+8,
                          -0x1.670e242712d62p+4};
// Interval ends: the library compares the high 32 bits of |x|, which is |x| < the double whose
// low 32 bits are zero.
constexpr double below_tiny = 0x1p-1015;  // high word 0x00800000
constexpr double small = 0x1p-28;
constexpr double first = 0.84375;
constexpr double second = 1.25;
constexpr double third = 0x1.6db6e00000000p+1;  // high word 0x4006db6e, just above 1 / 0.35
constexpr double last = 6.0;
}  // namespace erf_constants

template <class D>
typename D::type pick(typename D::mask m, double a, double b) {
    return D::select(m, D::broadcast(a), D::broadcast(b));
}

// |x| < 1.25, both rational approximations in one: t is x^2 below 0.84375 and |x| - 1 above.
template <class D>
typename D::type erf_near(typename D::type x, typename D::type ax) {
    namespace c = erf_constants;
    using V = typename D::type;
    const auto in_first = D::lt(ax, D::broadcast(c::first));
    const V one = D::broadcast(1.0);
    const V t = D::select(in_first, D::mul(x, x), D::sub(ax, one));
    const auto k = [&](double a, double b) { return pick<D>(in_first, a, b); };
    const V p1 = D::add(k(c::pp[0], c::pa[0]), D::mul(t, k(c::pp[1], c::pa[1])));
    const V t2 = D::mul(t, t);
    const V q1 = D::add(one, D::mul(t, k(c::qq[1], c::qa[1])));
    const V t4 = D::mul(t2, t2);
    const V p2 = D::add(k(c::pp[2], c::pa[2]), D::mul(t, k(c::pp[3], c::pa[3])));
    const V t6 = D::mul(t4, t2);
    const V q2 = D::add(k(c::qq[2], c::qa[2]), D::mul(t, k(c::qq[3], c::qa[3])));
    const V p3 = D::add(k(c::pp[4], c::pa[4]), D::mul(t, k(0.0, c::pa[5])));
    const V q3 = D::add(k(c::qq[4], c::qa[4]), D::mul(t, k(c::qq[5], c::qa[5])));
    const V p4 = k(0.0, c::pa[6]);
    const V q4 = k(0.0, c::qa[6]);
    const V p = D::add(D::add(D::add(p1, D::mul(t2, p2)), D::mul(t4, p3)), D::mul(t6, p4));
    const V q = D::add(D::add(D::add(q1, D::mul(t2, q2)), D::mul(t4, q3)), D::mul(t6, q4));
    const V y = D::div(p, q);

    const V first = D::add(x, D::mul(x, y));
    const V erx = D::broadcast(c::erx);
    const auto negative = D::lt(x, D::broadcast(0.0));
    const V second = D::select(negative, D::sub(D::negate(erx), y), D::add(erx, y));
    return D::select(in_first, first, second);
}

// 1.25 <= |x| < 6: 1 - r / |x| with r = exp(-z^2 - 0.5625) exp((z - |x|)(z + |x|) + R/S), z being
// |x| with its low 32 bits cleared, so that z^2 is exact.
template <class D>
typename D::type erf_far(typename D::type x, typename D::type ax) {
    namespace c = erf_constants;
    using V = typename D::type;
    const V one = D::broadcast(1.0);
    const V s = D::div(one, D::mul(ax, ax));
    const auto in_third = D::lt(ax, D::broadcast(c::third));
    const auto k = [&](double a, double b) { return pick<D>(in_third, a, b); };
    const V r1 = D::add(k(c::ra[0], c::rb[0]), D::mul(s, k(c::ra[1], c::rb[1])));
    const V s2 = D::mul(s, s);
    const V q1 = D::add(one, D::mul(s, k(c::sa[1], c::sb[1])));
    const V s4 = D::mul(s2, s2);
    const V r2 = D::add(k(c::ra[2], c::rb[2]), D::mul(s, k(c::ra[3], c::rb[3])));
    const V s6 = D::mul(s4, s2);
    const V q2 = D::add(k(c::sa[2], c::sb[2]), D::mul(s, k(c::sa[3], c::sb[3])));
    const V s8 = D::mul(s4, s4);
    const V r3 = D::add(k(c::ra[4], c::rb[4]), D::mul(s, k(c::ra[5], c::rb[5])));
    const V q3 = D::add(k(c::sa[4], c::sb[4]), D::mul(s, k(c::sa[5], c::sb[5])));
    const V r4 = D::add(k(c::ra[6], c::rb[6]), D::mul(s, k(c::ra[7], 0.0)));
    const V q4 = D::add(k(c::sa[6], c::sb[6]), D::mul(s, k(c::sa[7], c::sb[7])));
    const V big_r = D::add(D::add(D::add(r1, D::mul(s2, r2)), D::mul(s4, r3)), D::mul(s6, r4));
    const V big_s =
        D::add(D::add(D::add(D::add(q1, D::mul(s2, q2)), D::mul(s4, q3)), D::mul(s6, q4)),
               D::mul(s8, k(c::sa[8], 0.0)));

    const V z = D::from_bits(D::and_bits(D::to_bits(ax), D::broadcast_bits(0xffffffff00000000ull)));
    const V e1 = exp_lanes<D>(D::sub(D::mul(D::negate(z), z), D::broadcast(0.5625)));
    const V e2 = exp_lanes<D>(D::add(D::mul(D::sub(z, ax), D::add(z, ax)), D::div(big_r, big_s)));
    const V r = D::mul(e1, e2);
    const V q = D::div(r, ax);
    return D::select(D::lt(x, D::broadcast(0.0)), D::sub(q, one), D::sub(one, q));
}

// Every lane outside [1.25, 6): the rational approximation below 1.25, and from 6 on, at
// infinity and NaN +-(1 - tiny) and (+-1) + 1 / x. Lanes in [1.25, 6) get a placeholder.
template <class D>
typename D::type erf_except_far(typename D::type x, typename D::type ax) {
    namespace c = erf_constants;
    using V = typename D::type;
    const V one = D::broadcast(1.0);
    const auto negative = D::lt(x, D::broadcast(0.0));
    const auto small = D::lt(ax, D::broadcast(c::small));
    const auto near = D::but_not(D::lt(ax, D::broadcast(c::second)), small);
    const auto finite = D::le(ax, D::broadcast(0x1.fffffffffffffp1023));

    const V tiny = D::broadcast(c::tiny);
    V y = D::select(negative, D::sub(tiny, one), D::sub(one, tiny));
    if (!D::all_of(finite)) {
        const V non_finite = D::add(D::select(negative, D::negate(one), one), D::div(one, x));
        y = D::select(finite, y, non_finite);
    }
    if (D::any_of(near)) y = D::select(near, erf_near<D>(x, ax), y);
    if (D::any_of(small)) {
        const V above = D::add(x, D::mul(D::broadcast(c::efx), x));
        const V sixteen_x = D::mul(D::broadcast(16.0), x);
        const V below =
            D::mul(D::broadcast(0.0625), D::add(sixteen_x, D::mul(D::broadcast(c::efx16), x)));
        y = D::select(small, D::select(D::lt(ax, D::broadcast(c::below_tiny)), below, above), y);
    }
    return y;
}

// y[i] = erf(x[i]) for i < n. The lanes in [1.25, 6), which cost three divisions and two exps,
// are queued and run lanes at a time, so that no lane pays for a branch it does not take. x and y
// may be the same array.
template <class D>
void erf_array(const double* x, double* y, size_t n) {
    namespace c = erf_constants;
    using V = typename D::type;
    constexpr size_t L = D::lanes;
    double queued_x[2 * L];
    size_t queued_at[2 * L];
    size_t queued = 0;
    auto run_queue = [&](size_t count) {
        for (size_t j = count; j < L; ++j) queued_x[j] = 2.0;
        const V v = D::load(queued_x);
        double out[L];
        D::store(out, erf_far<D>(v, D::abs(v)));
        for (size_t j = 0; j < count; ++j) y[queued_at[j]] = out[j];
    };

    // One vector of lanes i .. i + L - 1 whose results go to dst (y + i, or a copy for the last
    // partial vector); only its first m lanes are elements.
    auto step = [&](V v, size_t i, size_t m, double* dst) {
        const V av = D::abs(v);
        const auto far =
            D::both(D::le(D::broadcast(c::second), av), D::lt(av, D::broadcast(c::last)));
        const unsigned bits = D::bitmask(far) & ((1u << m) - 1);
        if (bits != 0) {
            // Every lane is written to the queue's next slot, which only a queued lane claims:
            // no branch depends on which lanes are queued.
            double lanes[L];
            D::store(lanes, v);
            for (size_t j = 0; j < L; ++j) {
                queued_x[queued] = lanes[j];
                queued_at[queued] = i + j;
                queued += (bits >> j) & 1u;
            }
        }
        D::store(dst, erf_except_far<D>(v, av));
    };
    // Runs a full queue; only once the placeholders of its lanes are stored.
    auto drain = [&] {
        if (queued < L) return;
        run_queue(L);
        queued -= L;
        for (size_t j = 0; j < queued; ++j) {
            queued_x[j] = queued_x[L + j];
            queued_at[j] = queued_at[L + j];
        }
    };
    size_t i = 0;
    for (; i + L <= n; i += L) {
        step(D::load(x + i), i, L, y + i);
        drain();
    }
    if (i < n) {
        double in[L] = {}, out[L];
        for (size_t j = 0; i + j < n; ++j) in[j] = x[i + j];
        step(D::load(in), i, n - i, out);
        for (size_t j = 0; i + j < n; ++j) y[i + j] = out[j];
        drain();
    }
    if (queued > 0) run_queue(queued);
}

// ---- expf (float, evaluated in double) ----
// x = k ln2 / 32 + r ln2 / 32; 2^(k/32) from the table, 2^(r/32) by a cubic.
namespace expf_constants {
constexpr double inv_ln2_n = 0x1.71547652b82fep+5;  // 32 / ln 2
constexpr double shift = 0x1.8p52;
constexpr double c0 = 0x1.c6af84b912394p-20;
constexpr double c1 = 0x1.ebfce50fac4f3p-13;
constexpr double c2 = 0x1.62e42ff0c52d6p-6;
constexpr double overflow = 0x1.62e42ep6;        // above: +inf
constexpr double underflow = -0x1.9fe368p6;      // below: +0
constexpr double may_underflow = -0x1.9d1d9ep6;  // below: 0x1.4p-75f squared, 2^-149
}  // namespace expf_constants

// The double whose rounding to float is expf(x), x a float widened.
template <class D>
typename D::type expf_wide(typename D::type xd) {
    namespace c = expf_constants;
    using V = typename D::type;
    using B = typename D::bits;
    const V inv_ln2_n = D::broadcast(c::inv_ln2_n);
    const V shifted = D::fma(xd, inv_ln2_n, D::broadcast(c::shift));
    const B ki = D::to_bits(shifted);
    const V kd = D::sub(shifted, D::broadcast(c::shift));
    const V r = D::fma(inv_ln2_n, xd, D::negate(kd));
    const B t = D::add_bits(D::lookup(expf_table, D::and_bits(ki, D::broadcast_bits(31))),
                            D::template shift_left<47>(ki));
    const V z = D::fma(r, D::broadcast(c::c0), D::broadcast(c::c1));
    const V r2 = D::mul(r, r);
    V y = D::fma(r, D::broadcast(c::c2), D::broadcast(1.0));
    y = D::fma(z, r2, y);
    y = D::mul(y, D::from_bits(t));

    const V ax = D::abs(xd);
    const auto ordinary = D::lt(ax, D::broadcast(88.0));
    if (D::all_of(ordinary)) return y;

    const V zero = D::broadcast(0.0);
    const V inf = D::broadcast(__builtin_inf());
    V edge = D::select(D::lt(xd, D::broadcast(c::may_underflow)),
                       D::mul(D::broadcast(0x1.4p-75), D::broadcast(0x1.4p-75)), y);
    edge = D::select(D::lt(xd, D::broadcast(c::underflow)), zero, edge);
    edge = D::select(D::gt(xd, D::broadcast(c::overflow)), inf, edge);
    edge = D::select(D::either(D::unordered(xd), D::eq(ax, inf)), D::add(xd, xd), edge);
    edge = D::select(D::eq(xd, D::negate(inf)), zero, edge);
    return D::select(ordinary, y, edge);
}

template <class F32, class D>
typename F32::type expf_lanes(typename F32::type x) {
    return D::narrow(expf_wide<D>(D::widen_low(x)), expf_wide<D>(D::widen_high(x)));
}

// ---- arrays ----

// y[i] = f(x[i]) for i < n; the last partial vector runs on a copy padded with zeros, so nothing
// past n is read or written.
template <class Vec, class T, class Fn>
void map_lanes(const T* x, T* y, size_t n, Fn f) {
    constexpr size_t L = Vec::lanes;
    size_t i = 0;
    for (; i + L <= n; i += L) Vec::store(y + i, f(Vec::load(x + i)));
    if (i == n) return;
    T in[L] = {}, out[L];
    for (size_t j = 0; i + j < n; ++j) in[j] = x[i + j];
    Vec::store(out, f(Vec::load(in)));
    for (size_t j = 0; i + j < n; ++j) y[i + j] = out[j];
}

// Puts the vector math into the table of one instruction set.
template <class F32, class D>
void install_vector_math(KernelTable& table) {
    table.erf = erf_array<D>;
    table.exp = [](const double* x, double* y, size_t n) { map_lanes<D>(x, y, n, exp_lanes<D>); };
    table.expf = [](const float* x, float* y, size_t n) {
        map_lanes<F32>(x, y, n, expf_lanes<F32, D>);
    };
}

}  // namespace
}  // namespace dakro::kernels
