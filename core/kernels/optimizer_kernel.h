#pragma once

// The optimizer updates written once over a float vector type (core/kernels/vec.h). Every element
// is independent: each lane performs the reference loop's operations in its order, and the
// elements past the last whole vector run through the reference itself. Everything here has
// internal linkage, so each instruction set gets its own copy.

#include <cstddef>

#include "core/kernels/kernel_table.h"

namespace dakro::kernels {
namespace {

// g' = g, or fma(d, w, g) with a decay d that is not zero.
template <class F32, bool Decay>
typename F32::type decayed_lanes(typename F32::type g, typename F32::type w, typename F32::type d) {
    if constexpr (Decay) {
        return F32::fma(d, w, g);
    } else {
        return g;
    }
}

template <class F32, bool Decay>
void sgd_lanes(float* w, const float* g, size_t n, const SgdConstants& c) {
    constexpr size_t L = F32::lanes;
    const auto neg_lr = F32::broadcast(-c.learning_rate);
    const auto d = F32::broadcast(c.weight_decay);
    size_t i = 0;
    for (; i + L <= n; i += L) {
        const auto wi = F32::load(w + i);
        const auto gi = decayed_lanes<F32, Decay>(F32::load(g + i), wi, d);
        F32::store(w + i, F32::fma(neg_lr, gi, wi));
    }
    sgd_update_reference(w + i, g + i, n - i, c);
}

template <class F32, bool Decay>
void sgd_momentum_lanes(float* w, const float* g, float* buf, size_t n, const SgdConstants& c) {
    constexpr size_t L = F32::lanes;
    const auto neg_lr = F32::broadcast(-c.learning_rate);
    const auto momentum = F32::broadcast(c.momentum);
    const auto d = F32::broadcast(c.weight_decay);
    size_t i = 0;
    for (; i + L <= n; i += L) {
        const auto wi = F32::load(w + i);
        const auto gi = decayed_lanes<F32, Decay>(F32::load(g + i), wi, d);
        const auto bi = F32::fma(momentum, F32::load(buf + i), gi);
        F32::store(buf + i, bi);
        F32::store(w + i, F32::fma(neg_lr, bi, wi));
    }
    sgd_momentum_update_reference(w + i, g + i, buf + i, n - i, c);
}

template <class F32, bool Decay>
void adam_lanes(float* w, const float* g, float* m, float* v, size_t n, const AdamConstants& c) {
    constexpr size_t L = F32::lanes;
    const auto lr = F32::broadcast(c.learning_rate);
    const auto beta1 = F32::broadcast(c.beta1);
    const auto beta2 = F32::broadcast(c.beta2);
    const auto one_minus_beta1 = F32::broadcast(c.one_minus_beta1);
    const auto one_minus_beta2 = F32::broadcast(c.one_minus_beta2);
    const auto bc1 = F32::broadcast(c.bias_correction1);
    const auto bc2 = F32::broadcast(c.bias_correction2);
    const auto eps = F32::broadcast(c.epsilon);
    const auto d = F32::broadcast(c.weight_decay);
    size_t i = 0;
    for (; i + L <= n; i += L) {
        const auto wi = F32::load(w + i);
        const auto gi = decayed_lanes<F32, Decay>(F32::load(g + i), wi, d);
        const auto mi = F32::fma(beta1, F32::load(m + i), F32::mul(gi, one_minus_beta1));
        const auto vi =
            F32::fma(beta2, F32::load(v + i), F32::mul(gi, F32::mul(gi, one_minus_beta2)));
        F32::store(m + i, mi);
        F32::store(v + i, vi);
        const auto m_hat = F32::div(mi, bc1);
        const auto v_hat = F32::div(vi, bc2);
        const auto delta = F32::div(F32::mul(lr, m_hat), F32::add(F32::sqrt(v_hat), eps));
        F32::store(w + i, F32::sub(wi, delta));
    }
    adam_update_reference(w + i, g + i, m + i, v + i, n - i, c);
}

// The table entries choose the decay once per call; the reference tests it per element, to the
// same effect.
template <class F32>
void sgd_update_lanes(float* w, const float* g, size_t n, const SgdConstants& c) {
    (c.weight_decay == 0.0f ? sgd_lanes<F32, false> : sgd_lanes<F32, true>)(w, g, n, c);
}

template <class F32>
void sgd_momentum_update_lanes(float* w, const float* g, float* buf, size_t n,
                               const SgdConstants& c) {
    (c.weight_decay == 0.0f ? sgd_momentum_lanes<F32, false>
                            : sgd_momentum_lanes<F32, true>)(w, g, buf, n, c);
}

template <class F32>
void adam_update_lanes(float* w, const float* g, float* m, float* v, size_t n,
                       const AdamConstants& c) {
    (c.weight_decay == 0.0f ? adam_lanes<F32, false> : adam_lanes<F32, true>)(w, g, m, v, n, c);
}

template <class F32>
void install_optimizer_lanes(KernelTable& table) {
    table.sgd_update = sgd_update_lanes<F32>;
    table.sgd_momentum_update = sgd_momentum_update_lanes<F32>;
    table.adam_update = adam_update_lanes<F32>;
}

}  // namespace
}  // namespace dakro::kernels
