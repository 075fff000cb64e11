/*
 * Reduces a whole Float32 tensor to a rank-0 result: sum, mean, max, min, or the fused dot
 * product. It also builds the autograd nodes that send the scalar gradient back over the input's
 * shape. Each forward checks the input, computes one float, and wraps it with scalar_result. It
 * attaches a node only when the builder returns one, which happens only when an input requires
 * grad. dot reuses the matmul node, so its backward is matmul's vector rule.
 */
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/autograd.h"
#include "core/backward.h"
#include "core/checks.h"
#include "core/ops.h"

namespace dakro {

namespace {

// Single-precision sum in flat order from +0.0, so sum([-0.0]) is +0.0 and the rounding of
// every partial sum is part of the result.
float flat_sum(const Tensor& a) {
    const float* x = a.data_as<float>();
    float acc = 0.0f;
    for (size_t i = 0, n = a.numel(); i < n; ++i) acc = acc + x[i];
    return acc;
}

Tensor scalar_result(float value, const Device& device) {
    Tensor result = Tensor::zeros(Shape(), DType::Float32, device);
    result.data_as<float>()[0] = value;
    return result;
}

using UnaryBuilder = std::shared_ptr<AutogradNode> (*)(const Tensor&);

// The first element stays unless a later one wins the ordered comparison `better`, so a leading
// NaN is the result and any other NaN is passed over.
template <typename Better>
Tensor extreme(const Tensor& a, const char* op, const char* empty_message, Better better,
               UnaryBuilder builder) {
    ensure_float32_cpu(a, op);
    // An empty tensor has no x[0] to start from, so it is refused with the operation's own
    // message.
    if (a.numel() == 0) throw std::runtime_error(empty_message);
    ensure_backed(a, op);
    const float* x = a.data_as<float>();
    float m = x[0];
    for (size_t i = 1, n = a.numel(); i < n; ++i) {
        // Both comparisons are strict, so an equal later element never replaces m and a NaN x[i]
        // compares false. For example, max over [3, NaN, 5] gives 5, while max over [NaN, 3] stays
        // NaN.
        if (better(x[i], m)) m = x[i];
    }
    Tensor result = scalar_result(m, a.device());
    if (auto node = builder(a)) result.set_grad_fn(node);
    return result;
}

}  // namespace

Tensor sum(const Tensor& a) {
    ensure_float32_cpu(a, "sum");
    // There is no empty check here: an empty tensor sums to +0.0, the starting value of flat_sum.
    ensure_backed(a, "sum");
    Tensor result = scalar_result(flat_sum(a), a.device());
    if (auto node = make_sum_node(a)) result.set_grad_fn(node);
    return result;
}

Tensor mean(const Tensor& a) {
    ensure_float32_cpu(a, "mean");
    if (a.numel() == 0) throw std::runtime_error("mean: cannot calculate mean of empty tensor");
    ensure_backed(a, "mean");
    // numel is converted to float, so above 2^24 elements the count itself may be rounded before
    // the division.
    const float count = static_cast<float>(a.numel());
    Tensor result = scalar_result(flat_sum(a) / count, a.device());
    if (auto node = make_mean_node(a)) result.set_grad_fn(node);
    return result;
}

Tensor max(const Tensor& a) {
    return extreme(
        a, "max", "max: cannot calculate maximum of empty tensor",
        [](float x, float m) { return m < x; }, make_max_node);
}

Tensor min(const Tensor& a) {
    return extreme(
        a, "min", "min: cannot calculate minimum of empty tensor",
        [](float x, float m) { return x < m; }, make_min_node);
}

Tensor dot(const Tensor& a, const Tensor& b) {
    ensure_float32_cpu(a, "dot");
    ensure_float32_cpu(b, "dot");
    ensure_same_dtype(a, b, "dot");
    ensure_same_device(a, b, "dot");
    if (a.ndim() != 1 || b.ndim() != 1) throw std::runtime_error("dot: both tensors must be 1D");
    if (a.numel() != b.numel()) throw std::runtime_error("dot: vector sizes must match");
    const float* x = a.data_as<float>();
    const float* y = b.data_as<float>();
    float acc = 0.0f;
    // Unlike flat_sum, each product is fused into the accumulator, matching matmul's per-element
    // chain. Two empty vectors give +0.0.
    for (size_t i = 0, n = a.numel(); i < n; ++i) acc = std::fma(x[i], y[i], acc);
    Tensor result = scalar_result(acc, a.device());
    if (auto node = make_matmul_node(a, b)) result.set_grad_fn(node);
    return result;
}

// ---- Backward rules. g is rank 0 and broadcast back over a's shape.

namespace {

Tensor ones_like(const Tensor& a) { return Tensor::ones(a.shape(), DType::Float32, a.device()); }

// Tied extremes share g equally; m is recomputed with the forward rule from a's elements as they
// are now.
void extreme_backward(const Tensor& a, const Tensor& g, bool is_max) {
    const char* op = is_max ? "max backward" : "min backward";
    if (g.numel() != 1) throw std::runtime_error(std::string(op) + ": expected scalar gradient");
    ensure_readable(g, op);
    // Because m is recomputed, changes to a after the forward pass move the gradient. With a
    // leading NaN, m is NaN and no element equals it, so every element gets zero gradient.
    const float m = (is_max ? max(a) : min(a)).data_as<float>()[0];
    const float* x = a.data_as<float>();
    const size_t n = a.numel();
    size_t ties = 0;
    for (size_t i = 0; i < n; ++i) ties += x[i] == m ? 1 : 0;
    // Tied elements split g evenly. For example, max over a = [2, 5, 5] with g = 1 gives ties 2
    // and a gradient of [0, 0.5, 0.5].
    const float share = g.data_as<float>()[0] / static_cast<float>(ties);
    Tensor grad = Tensor::zeros(a.shape(), DType::Float32, a.device());
    float* out = grad.data_as<float>();
    for (size_t i = 0; i < n; ++i) {
        if (x[i] == m) out[i] = share;
    }
    propagate_grad(a, grad);
}

}  // namespace

std::shared_ptr<AutogradNode> make_sum_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    // Multiplying ones of a's shape by the rank-0 g broadcasts g into every position.
    return make_node({a}, [a](const Tensor& g) { propagate_grad(a, mul(ones_like(a), g)); });
}

std::shared_ptr<AutogradNode> make_mean_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) {
        Tensor count = Tensor::zeros(Shape(), DType::Float32, a.device());
        count.data_as<float>()[0] = static_cast<float>(a.numel());
        // Dividing by a rank-0 count gives each element g / numel. For example, four elements with
        // g = 2 give 0.5 each. An empty a never gets here, because mean refuses it.
        propagate_grad(a, div(mul(ones_like(a), g), count));
    });
}

std::shared_ptr<AutogradNode> make_max_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) { extreme_backward(a, g, true); });
}

std::shared_ptr<AutogradNode> make_min_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) { extreme_backward(a, g, false); });
}

}  // namespace dakro
