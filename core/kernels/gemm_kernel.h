#pragma once

// The blocked single-precision matrix product, written once over a float vector type
// (core/kernels/vec.h) and instantiated by the per-instruction-set sources. Everything here has
// internal linkage, so each instruction set gets its own copy and none can leak into a build for
// another.

#include <cstddef>
#include <utility>

#include "core/kernels/scratch.h"

namespace dakro::kernels {
namespace {

// n floats through vector registers. The copies are short (a panel row, a strip row), and the
// string move the compiler would turn a plain copy loop into starts too slowly for them; the
// empty asm keeps each step a register load and store.
template <class F32>
void copy_floats(float* dst, const float* src, size_t n) {
    size_t j = 0;
    for (; j + F32::lanes <= n; j += F32::lanes) {
        typename F32::type v = F32::load(src + j);
        __asm__("" : "+v"(v));
        F32::store(dst + j, v);
    }
    for (; j < n; ++j) dst[j] = src[j];
}

// B(pc + k, jc + j) for k < kc, j < nc into panels of NR columns (zeros past nc).
template <class Kernel>
void pack_b(size_t kc, size_t nc, const float* B, size_t b_row, size_t b_col, float* dst) {
    constexpr size_t NR = Kernel::NR;
    for (size_t jr = 0; jr < nc; jr += NR, dst += kc * NR) {
        const size_t cols = smaller(NR, nc - jr);
        const float* src = B + jr * b_col;
        for (size_t k = 0; k < kc; ++k) {
            float* out = dst + k * NR;
            const float* in = src + k * b_row;
            if (b_col == 1) {
                copy_floats<typename Kernel::Vector>(out, in, cols);
            } else {
                for (size_t j = 0; j < cols; ++j) out[j] = in[j * b_col];
            }
            for (size_t j = cols; j < NR; ++j) out[j] = 0.0f;
        }
    }
}

// A(i, k) for i < rows, k < kc as kc steps of MR values (rows <= MR; the rest is never read),
// for an A whose rows do not run along k.
template <class Kernel>
void pack_a(size_t rows, size_t kc, const float* A, size_t a_row, size_t a_col, float* dst) {
    constexpr size_t MR = Kernel::MR;
    if (a_row == 1 && rows == MR) {
        // The strip's values of one k lie side by side: a fixed-length copy per step.
        for (size_t k = 0; k < kc; ++k) {
            const float* src = A + k * a_col;
#pragma GCC unroll 16
            for (size_t i = 0; i < MR; ++i) dst[k * MR + i] = src[i];
        }
        return;
    }
    for (size_t k = 0; k < kc; ++k) {
        for (size_t i = 0; i < rows; ++i) dst[k * MR + i] = A[i * a_row + k * a_col];
    }
}

// The micro-kernel: R rows (R <= MR) by NR = two vectors of C held in 2R registers while k
// walks 0 .. kc - 1. A(r, k) is a[r * a_rs + k] read in place (Direct: rows of A with unit
// stride along k) or a[k * MR + r] from a packed strip; pb holds NR values of B per k step.
template <class F32, size_t Rows>
struct RegisterKernel {
    using Vector = F32;
    static constexpr size_t MR = Rows, NR = 2 * F32::lanes, KC = 256, NC = 512;

    template <size_t R, bool Direct>
    static void run(size_t kc, const float* a, size_t a_rs, const float* pb, float* c, size_t ldc) {
        const size_t rs = Direct ? a_rs : 1;
        constexpr size_t ks = Direct ? 1 : MR;
        typename F32::type lo[R], hi[R];
#pragma GCC unroll 16
        for (size_t r = 0; r < R; ++r) {
            lo[r] = F32::load(c + r * ldc);
            hi[r] = F32::load(c + r * ldc + F32::lanes);
        }
        for (size_t k = 0; k < kc; ++k, pb += NR) {
            const typename F32::type b0 = F32::load(pb);
            const typename F32::type b1 = F32::load(pb + F32::lanes);
#pragma GCC unroll 16
            for (size_t r = 0; r < R; ++r) {
                const typename F32::type x = F32::broadcast(a[r * rs + k * ks]);
                lo[r] = F32::fma(x, b0, lo[r]);
                hi[r] = F32::fma(x, b1, hi[r]);
            }
        }
#pragma GCC unroll 16
        for (size_t r = 0; r < R; ++r) {
            F32::store(c + r * ldc, lo[r]);
            F32::store(c + r * ldc + F32::lanes, hi[r]);
        }
    }
};

using MicroKernel = void (*)(size_t, const float*, size_t, const float*, float*, size_t);

// run<R, Direct> for R = 1 .. MR, indexed by R - 1.
template <class Kernel, bool Direct, class Rows>
struct MicroKernels;
template <class Kernel, bool Direct, size_t... R>
struct MicroKernels<Kernel, Direct, std::index_sequence<R...>> {
    static constexpr MicroKernel at[] = {&Kernel::template run<R + 1, Direct>...};
};

// C[M x N] += A[M x K] x B[K x N] through a Kernel (MR, NR, KC, NC and run<R>):
//   jc over N in steps of NC     B block kc x nc packed into NR-wide column panels
//     pc over K in steps of KC   (ascending: every C element sees its k in order)
//       ir over M in steps of MR A strip read in place, copied, or packed as kc steps of MR
//         jr over nc in steps of NR: one micro-kernel call on an MR x NR tile of C.
// Each C element is loaded, takes kc fused multiply-adds in ascending k and is stored back, so
// its chain is the plain loop's whatever the block sizes.
template <class Kernel>
void gemm_blocked(size_t M, size_t K, size_t N, const float* A, size_t a_row, size_t a_col,
                  const float* B, size_t b_row, size_t b_col, float* C, size_t ldc) {
    constexpr size_t MR = Kernel::MR, NR = Kernel::NR, KC = Kernel::KC, NC = Kernel::NC;
    using Rows = std::make_index_sequence<MR>;
    if (M == 0 || N == 0 || K == 0) return;

    // A few columns would leave most lanes idle: solve the transposed problem (C^T += B^T A^T,
    // each fma with its two factors swapped, which is exact) on a copy of C^T instead.
    if (N < NR / 2 && M > N) {
        Scratch<float> ct(N * M);
        for (size_t i = 0; i < M; ++i) {
            for (size_t j = 0; j < N; ++j) ct.get()[j * M + i] = C[i * ldc + j];
        }
        gemm_blocked<Kernel>(N, K, M, B, b_col, b_row, A, a_col, a_row, ct.get(), M);
        for (size_t i = 0; i < M; ++i) {
            for (size_t j = 0; j < N; ++j) C[i * ldc + j] = ct.get()[j * M + i];
        }
        return;
    }

    const size_t nc_max = smaller(NC, (N + NR - 1) / NR * NR);
    Scratch<float> packed_b(smaller(KC, K) * nc_max);
    constexpr size_t strip_row = KC + 16;
    alignas(64) float packed_a[MR * strip_row];
    // Edge tiles narrower than NR run on this copy, so kernels never touch memory past C's row.
    alignas(64) float edge[MR * NR] = {};

    for (size_t jc = 0; jc < N; jc += NC) {
        const size_t nc = smaller(NC, N - jc);
        for (size_t pc = 0; pc < K; pc += KC) {
            const size_t kc = smaller(KC, K - pc);
            pack_b<Kernel>(kc, nc, B + pc * b_row + jc * b_col, b_row, b_col, packed_b.get());
            for (size_t ir = 0; ir < M; ir += MR) {
                const size_t rows = smaller(MR, M - ir);
                // Rows of A that run along k are read in place when the strip serves only a few
                // column panels; for more they are first copied apart by a stride that is no
                // multiple of a page, so that the rows do not contend for the same L1 sets.
                const bool direct = a_col == 1;
                const float* a = A + ir * a_row + pc * a_col;
                size_t a_rs = a_row;
                if (!direct) {
                    pack_a<Kernel>(rows, kc, a, a_row, a_col, packed_a);
                    a = packed_a;
                } else if (nc > 4 * NR) {
                    for (size_t i = 0; i < rows; ++i) {
                        copy_floats<typename Kernel::Vector>(packed_a + i * strip_row,
                                                             a + i * a_row, kc);
                    }
                    a = packed_a;
                    a_rs = strip_row;
                }
                const MicroKernel kernel = direct ? MicroKernels<Kernel, true, Rows>::at[rows - 1]
                                                  : MicroKernels<Kernel, false, Rows>::at[rows - 1];
                for (size_t jr = 0; jr < nc; jr += NR) {
                    const size_t cols = smaller(NR, nc - jr);
                    const float* pb = packed_b.get() + jr * kc;
                    float* c = C + ir * ldc + jc + jr;
                    if (cols == NR) {
                        kernel(kc, a, a_rs, pb, c, ldc);
                        continue;
                    }
                    for (size_t i = 0; i < rows; ++i) {
                        copy_floats<typename Kernel::Vector>(edge + i * NR, c + i * ldc, cols);
                    }
                    kernel(kc, a, a_rs, pb, edge, NR);
                    for (size_t i = 0; i < rows; ++i) {
                        copy_floats<typename Kernel::Vector>(c + i * ldc, edge + i * NR, cols);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace dakro::kernels
