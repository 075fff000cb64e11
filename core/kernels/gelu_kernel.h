#pragma once

// The GELU of KernelTable::gelu written once over a double vector type (core/kernels/vec.h).
// Internal linkage, so each instruction set gets its own copy.
//
// Lane layout: lane l holds element i + l. The elements go in chunks: the arguments of erf and
// exp are computed in lanes into two buffers, the table's erf and exp (the vector math where the
// library is the one it repeats, the library calls elsewhere) map the buffers, and the rest of
// each result is computed in lanes from the buffers. Every operation is the reference loop's, in
// its order, on each element.

#include <cstddef>

#include "core/cpu.h"
#include "core/kernels/kernel_table.h"
#include "core/kernels/scratch.h"

namespace dakro::kernels {
namespace {

// Isa is the set whose table holds this kernel: its erf and exp are the ones it calls.
template <class D, cpu::Isa Isa>
void gelu_lanes(const float* z, float* a, float* slope, size_t n) {
    using V = typename D::type;
    constexpr size_t L = D::lanes, chunk = 512;
    const KernelTable& table = table_for(Isa);
    const V root_2 = D::broadcast(gelu_sqrt_2), root_2pi = D::broadcast(gelu_sqrt_2pi);
    const V half = D::broadcast(0.5), minus_half = D::broadcast(-0.5), one = D::broadcast(1.0);
    // e holds erf's arguments, then its results; g the same for exp
    alignas(64) double e[chunk], g[chunk];
    auto widen = [](const float* p, size_t count) {
        return count == L ? D::widen(p) : D::widen_partial(p, count);
    };
    auto round_store = [](float* p, V v, size_t count) {
        if (count == L) {
            D::round_store(p, v);
        } else {
            D::round_store_partial(p, v, count);
        }
    };
    for (size_t i0 = 0; i0 < n; i0 += chunk) {
        const size_t m = smaller(chunk, n - i0);
        const float* zc = z + i0;
        for (size_t j = 0; j < m; j += L) {
            const V v = widen(zc + j, smaller(L, m - j));
            D::store(e + j, D::div(v, root_2));
            if (slope != nullptr) D::store(g + j, D::mul(D::mul(v, minus_half), v));
        }
        table.erf(e, e, m);
        if (slope != nullptr) table.exp(g, g, m);
        // z is read again lane by lane before the same lanes of a or slope are written, so
        // either may be z.
        for (size_t j = 0; j < m; j += L) {
            const size_t count = smaller(L, m - j);
            const V v = widen(zc + j, count);
            const V e1 = D::add(D::load(e + j), one);
            const V av = D::mul(D::mul(v, half), e1);
            if (slope != nullptr) {
                const V sv = D::fma(v, D::div(D::load(g + j), root_2pi), D::mul(e1, half));
                round_store(slope + i0 + j, sv, count);
            }
            round_store(a + i0 + j, av, count);
        }
    }
}

}  // namespace
}  // namespace dakro::kernels
