/*
 * Updates flat float buffers in place, one optimizer step at a time. Each reference loop handles
 * every index once: it folds weight decay into the gradient through decayed, then updates the
 * state buffers before the weight that reads them. The public sgd_update, sgd_momentum_update and
 * adam_update shown here forward to those loops, so both give the same bits.
 */
#include "core/optimizer_kernels.h"

#include <cmath>

namespace dakro {

namespace {

float decayed(float g, float w, float weight_decay) {
    // Returning g unchanged at zero decay avoids fma(0, w, g). That call would turn g = -0.0 into
    // +0.0 for a positive w, and would give NaN for an infinite w.
    return weight_decay == 0.0f ? g : std::fma(weight_decay, w, g);
}

}  // namespace

void sgd_update_reference(float* w, const float* g, size_t n, const SgdConstants& c) {
    for (size_t i = 0; i < n; ++i) {
        w[i] = std::fma(-c.learning_rate, decayed(g[i], w[i], c.weight_decay), w[i]);
    }
}

void sgd_momentum_update_reference(float* w, const float* g, float* buf, size_t n,
                                   const SgdConstants& c) {
    for (size_t i = 0; i < n; ++i) {
        // buf is updated before w, so the step uses the new velocity. For example, momentum 0.9,
        // buf 1 and g' 0.5 give buf 1.4, and with lr 0.1 w falls by 0.14.
        buf[i] = std::fma(c.momentum, buf[i], decayed(g[i], w[i], c.weight_decay));
        w[i] = std::fma(-c.learning_rate, buf[i], w[i]);
    }
}

void adam_update_reference(float* w, const float* g, float* m, float* v, size_t n,
                           const AdamConstants& c) {
    for (size_t i = 0; i < n; ++i) {
        const float gd = decayed(g[i], w[i], c.weight_decay);
        m[i] = std::fma(c.beta1, m[i], gd * c.one_minus_beta1);
        v[i] = std::fma(c.beta2, v[i], gd * (gd * c.one_minus_beta2));
        // Only local copies are bias-corrected, so m and v keep the uncorrected running averages
        // for the next step.
        const float m_hat = m[i] / c.bias_correction1;
        const float v_hat = v[i] / c.bias_correction2;
        w[i] = w[i] - (c.learning_rate * m_hat) / (std::sqrt(v_hat) + c.epsilon);
    }
}

void sgd_update(float* w, const float* g, size_t n, const SgdConstants& c) {
    sgd_update_reference(w, g, n, c);
}

void sgd_momentum_update(float* w, const float* g, float* buf, size_t n, const SgdConstants& c) {
    sgd_momentum_update_reference(w, g, buf, n, c);
}

void adam_update(float* w, const float* g, float* m, float* v, size_t n, const AdamConstants& c) {
    adam_update_reference(w, g, m, v, n, c);
}

}  // namespace dakro
