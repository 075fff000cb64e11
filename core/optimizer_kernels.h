#pragma once

#include <cstddef>

// The element-wise parameter updates of the optimizers over raw float buffers. Every element is
// independent, so the vector paths spread elements across lanes and give the plain loops' bits.
namespace dakro {

struct SgdConstants {
    float learning_rate;
    float momentum;
    float weight_decay;
};

// Everything the Adam update needs that does not change within one step.
struct AdamConstants {
    float learning_rate;
    float beta1;
    float beta2;
    float one_minus_beta1;  // 1 - beta1, rounded once
    float one_minus_beta2;  // 1 - beta2, rounded once
    float bias_correction1;
    float bias_correction2;
    float epsilon;
    float weight_decay;
};

// The plain loops that define the updates. With d = 0 the decayed gradient g' is g itself,
// otherwise fma(d, w, g):
//   sgd:           w = fma(-lr, g', w)
//   sgd momentum:  buf = fma(momentum, buf, g'); w = fma(-lr, buf, w)
//   adam:          m = fma(b1, m, g' * (1 - b1)); v = fma(b2, v, g' * (g' * (1 - b2)));
//                  w = w - (lr * (m / bc1)) / (sqrtf(v / bc2) + eps), every operation rounded.
// w, g, buf, m and v hold n floats each and do not overlap.
void sgd_update_reference(float* w, const float* g, size_t n, const SgdConstants& c);
void sgd_momentum_update_reference(float* w, const float* g, float* buf, size_t n,
                                   const SgdConstants& c);
void adam_update_reference(float* w, const float* g, float* m, float* v, size_t n,
                           const AdamConstants& c);

// The same updates on the widest instruction set in use.
void sgd_update(float* w, const float* g, size_t n, const SgdConstants& c);
void sgd_momentum_update(float* w, const float* g, float* buf, size_t n, const SgdConstants& c);
void adam_update(float* w, const float* g, float* m, float* v, size_t n, const AdamConstants& c);

}  // namespace dakro
