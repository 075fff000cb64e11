#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/autograd.h"
#include "core/backward.h"
#include "core/broadcast.h"
#include "core/checks.h"
#include "core/ops.h"
#include "core/row_walk.h"

namespace dakro {

namespace {

struct Add {
    float operator()(float x, float y) const { return x + y; }
};
struct Sub {
    float operator()(float x, float y) const { return x - y; }
};
struct Mul {
    float operator()(float x, float y) const { return x * y; }
};
struct Div {
    float operator()(float x, float y) const { return x / y; }
};

using BinaryBuilder = std::shared_ptr<AutogradNode> (*)(const Tensor&, const Tensor&);

// The bulk runs in fixed blocks of 8 and the rest one by one: a loop of a fixed trip count
// vectorises without a runtime trip-count check or an epilogue, under any of GCC's cost models.
// Each element is computed alone, so the blocking changes no result.
template <typename Body>
void blocked_loop(size_t n, Body&& body) {
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        for (size_t l = 0; l < 8; ++l) body(j + l);
    }
    for (; j < n; ++j) body(j);
}

// The row functions stay out of line: GCC honours __restrict on parameters, and only there, and
// with it the loops need no runtime alias checks before their vector code. Results are fresh
// tensors, so out never aliases an input.

// One output row of length n; sa and sb are 0 (broadcast) or 1. The four stride pairs get loops
// of their own so that each one vectorises.
template <typename Op>
[[gnu::noinline]] void binary_row(const float* __restrict x, size_t sa, const float* __restrict y,
                                  size_t sb, float* __restrict out, size_t n, Op op) {
    if (sa == 1 && sb == 1) {
        blocked_loop(n, [&](size_t j) { out[j] = op(x[j], y[j]); });
    } else if (sa == 1) {
        const float v = y[0];
        blocked_loop(n, [&, v](size_t j) { out[j] = op(x[j], v); });
    } else if (sb == 1) {
        const float u = x[0];
        blocked_loop(n, [&, u](size_t j) { out[j] = op(u, y[j]); });
    } else {
        const float r = op(x[0], y[0]);
        blocked_loop(n, [&, r](size_t j) { out[j] = r; });
    }
}

// Flipping the sign bit (not 0 - x) turns +0 into -0 and keeps NaN payloads.
[[gnu::noinline]] void negate_row(const float* __restrict x, float* __restrict out, size_t n) {
    blocked_loop(n, [&](size_t i) {
        out[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(x[i]) ^ 0x80000000u);
    });
}

template <typename Op>
Tensor binary(const Tensor& a, const Tensor& b, const char* name, Op op, BinaryBuilder builder) {
    ensure_float32_cpu(a, name);
    ensure_float32_cpu(b, name);
    ensure_same_dtype(a, b, name);
    ensure_same_device(a, b, name);
    const Shape shape = broadcast_shapes(a.shape(), b.shape());
    ensure_backed(a, name);
    ensure_backed(b, name);

    Tensor result = Tensor::zeros(shape, DType::Float32, a.device());
    const float* x = a.data_as<float>();
    const float* y = b.data_as<float>();
    float* out = result.data_as<float>();
    const size_t n = result.numel();
    if (a.shape() == b.shape()) {
        binary_row(x, 1, y, 1, out, n, op);
    } else if (a.numel() == 1) {
        // A one-element operand broadcasts to everything, so the other one is read in order.
        binary_row(x, 0, y, 1, out, n, op);
    } else if (b.numel() == 1) {
        binary_row(x, 1, y, 0, out, n, op);
    } else if (n > 0) {
        const auto& dims = shape.dimensions();
        const size_t rank = dims.size();
        const std::array<std::vector<size_t>, 2> strides = {broadcast_strides(a.shape(), rank),
                                                            broadcast_strides(b.shape(), rank)};
        const size_t row_len = dims[rank - 1];
        const size_t sa = strides[0][rank - 1], sb = strides[1][rank - 1];
        for_each_row(dims, strides, [&](size_t r, const std::array<size_t, 2>& off) {
            binary_row(x + off[0], sa, y + off[1], sb, out + r * row_len, row_len, op);
        });
    }
    if (auto node = builder(a, b)) result.set_grad_fn(node);
    return result;
}

}  // namespace

Tensor add(const Tensor& a, const Tensor& b) { return binary(a, b, "add", Add{}, make_add_node); }

Tensor sub(const Tensor& a, const Tensor& b) { return binary(a, b, "sub", Sub{}, make_sub_node); }

Tensor mul(const Tensor& a, const Tensor& b) { return binary(a, b, "mul", Mul{}, make_mul_node); }

Tensor div(const Tensor& a, const Tensor& b) { return binary(a, b, "div", Div{}, make_div_node); }

// ---- Backward rules. g has the broadcast shape of the forward call; propagate_grad sums it down
// to each input's shape. mul and div read their inputs as they are when backward runs.

std::shared_ptr<AutogradNode> make_add_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) {
        if (a.requires_grad()) propagate_grad(a, g);
        if (b.requires_grad()) propagate_grad(b, g);
    });
}

std::shared_ptr<AutogradNode> make_sub_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) {
        if (a.requires_grad()) propagate_grad(a, g);
        if (b.requires_grad()) propagate_grad(b, neg(g));
    });
}

std::shared_ptr<AutogradNode> make_mul_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) {
        if (a.requires_grad()) propagate_grad(a, mul(g, b));
        if (b.requires_grad()) propagate_grad(b, mul(g, a));
    });
}

std::shared_ptr<AutogradNode> make_div_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) {
        if (a.requires_grad()) propagate_grad(a, div(g, b));
        // -(g * a) / (b * b), rounded step by step in exactly this order.
        if (b.requires_grad()) propagate_grad(b, neg(div(mul(g, a), mul(b, b))));
    });
}

Tensor neg(const Tensor& a) {
    ensure_float32_cpu(a, "neg");
    ensure_backed(a, "neg");
    Tensor result = Tensor::empty(a.shape(), DType::Float32, a.device());
    negate_row(a.data_as<float>(), result.data_as<float>(), a.numel());
    if (auto node = make_neg_node(a)) result.set_grad_fn(node);
    return result;
}

// g has a's shape.
std::shared_ptr<AutogradNode> make_neg_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) { propagate_grad(a, neg(g)); });
}

}  // namespace dakro
