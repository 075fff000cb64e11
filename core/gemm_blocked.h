#pragma once

// The blocked driver shared by the vector gemm kernels. Included only by the per-ISA sources:
// everything here has internal linkage, so each instruction set gets its own copy and none can
// leak into a build for another.
//
// Loop nest, for C[M x N] += A[M x K] x B[K x N]:
//   jc over N in steps of NC     B block kc x nc packed into NR-wide column panels
//     pc over K in steps of KC   (ascending: every C element sees its k in order)
//       ir over M in steps of MR A strip packed as kc steps of MR values
//         jr over nc in steps of NR: a micro-kernel holds the MR x NR tile of C in registers
//                                    while k walks 0 .. kc - 1.
// Each C element is loaded, takes kc fused multiply-adds in ascending k and is stored back, so
// the chain of one element is the same as the plain loop's whatever the block sizes.
//
// A Kernel provides MR, NR, KC, NC and `template <size_t R> static void run(size_t kc,
// const float* pa, const float* pb, float* c, size_t ldc)` that updates R full rows of NR
// columns; pa holds MR values per k step, pb NR values per k step.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace dakro::isa {
namespace {

// 64-byte aligned float scratch, so packed rows start on cache lines.
class Scratch {
  public:
    explicit Scratch(size_t count)
        : data_(static_cast<float*>(::operator new[](count * sizeof(float), align))) {}
    ~Scratch() { ::operator delete[](data_, align); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    float* get() const { return data_; }

  private:
    static constexpr std::align_val_t align{64};
    float* data_;
};

// B(pc + k, jc + j) for k < kc, j < nc into panels of NR columns (zeros past nc).
template <class Kernel>
void pack_b(size_t kc, size_t nc, const float* B, size_t b_row, size_t b_col, float* dst) {
    constexpr size_t NR = Kernel::NR;
    for (size_t jr = 0; jr < nc; jr += NR, dst += kc * NR) {
        const size_t cols = std::min(NR, nc - jr);
        const float* src = B + jr * b_col;
        for (size_t k = 0; k < kc; ++k) {
            float* out = dst + k * NR;
            const float* in = src + k * b_row;
            if (b_col == 1) {
                std::memcpy(out, in, cols * sizeof(float));
            } else {
                for (size_t j = 0; j < cols; ++j) out[j] = in[j * b_col];
            }
            for (size_t j = cols; j < NR; ++j) out[j] = 0.0f;
        }
    }
}

// A(i, k) for i < rows, k < kc as kc steps of MR values (rows <= MR; the rest is never read).
template <class Kernel>
void pack_a(size_t rows, size_t kc, const float* A, size_t a_row, size_t a_col, float* dst) {
    constexpr size_t MR = Kernel::MR;
    for (size_t k = 0; k < kc; ++k) {
        for (size_t i = 0; i < rows; ++i) dst[k * MR + i] = A[i * a_row + k * a_col];
    }
}

template <class Kernel, size_t... R>
constexpr auto row_kernels(std::index_sequence<R...>) {
    using Fn = void (*)(size_t, const float*, const float*, float*, size_t);
    return std::array<Fn, sizeof...(R)>{&Kernel::template run<R + 1>...};
}

template <class Kernel>
void gemm_blocked(size_t M, size_t K, size_t N, const float* A, size_t a_row, size_t a_col,
                  const float* B, size_t b_row, size_t b_col, float* C, size_t ldc) {
    constexpr size_t MR = Kernel::MR, NR = Kernel::NR, KC = Kernel::KC, NC = Kernel::NC;
    static constexpr auto kernels = row_kernels<Kernel>(std::make_index_sequence<MR>());
    if (M == 0 || N == 0 || K == 0) return;

    // A few columns would leave most lanes idle: solve the transposed problem (C^T += B^T A^T,
    // each fma with its two factors swapped, which is exact) on a copy of C^T instead.
    if (N < NR / 2 && M > N) {
        std::vector<float> ct(N * M);
        for (size_t i = 0; i < M; ++i) {
            for (size_t j = 0; j < N; ++j) ct[j * M + i] = C[i * ldc + j];
        }
        gemm_blocked<Kernel>(N, K, M, B, b_col, b_row, A, a_col, a_row, ct.data(), M);
        for (size_t i = 0; i < M; ++i) {
            for (size_t j = 0; j < N; ++j) C[i * ldc + j] = ct[j * M + i];
        }
        return;
    }

    const size_t nc_max = std::min(NC, (N + NR - 1) / NR * NR);
    Scratch packed_b(std::min(KC, K) * nc_max);
    alignas(64) float packed_a[MR * KC];
    // Edge tiles narrower than NR run on this copy, so kernels never touch memory past C's row.
    alignas(64) float edge[MR * NR] = {};

    for (size_t jc = 0; jc < N; jc += NC) {
        const size_t nc = std::min(NC, N - jc);
        for (size_t pc = 0; pc < K; pc += KC) {
            const size_t kc = std::min(KC, K - pc);
            pack_b<Kernel>(kc, nc, B + pc * b_row + jc * b_col, b_row, b_col, packed_b.get());
            for (size_t ir = 0; ir < M; ir += MR) {
                const size_t rows = std::min(MR, M - ir);
                pack_a<Kernel>(rows, kc, A + ir * a_row + pc * a_col, a_row, a_col, packed_a);
                const auto kernel = kernels[rows - 1];
                for (size_t jr = 0; jr < nc; jr += NR) {
                    const size_t cols = std::min(NR, nc - jr);
                    const float* pb = packed_b.get() + jr * kc;
                    float* c = C + ir * ldc + jc + jr;
                    if (cols == NR) {
                        kernel(kc, packed_a, pb, c, ldc);
                        continue;
                    }
                    for (size_t i = 0; i < rows; ++i) {
                        std::memcpy(edge + i * NR, c + i * ldc, cols * sizeof(float));
                    }
                    kernel(kc, packed_a, pb, edge, NR);
                    for (size_t i = 0; i < rows; ++i) {
                        std::memcpy(c + i * ldc, edge + i * NR, cols * sizeof(float));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace dakro::isa
