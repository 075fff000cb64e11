#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/backward.h"
#include "core/checks.h"
#include "core/ops.h"
#include "core/row_walk.h"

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

// The first element stays unless a later one wins an ordered comparison, so a leading NaN
// wins and any other NaN is passed over.
template <typename Better>
float extreme(const float* x, size_t n, Better better) {
    float m = x[0];
    for (size_t i = 1; i < n; ++i) {
        if (better(x[i], m)) m = x[i];
    }
    return m;
}

float max_of(const float* x, size_t n) {
    return extreme(x, n, [](float v, float m) { return m < v; });
}

float min_of(const float* x, size_t n) {
    return extreme(x, n, [](float v, float m) { return v < m; });
}

}  // namespace

Tensor sum(const Tensor& a) {
    ensure_float32_cpu(a, "sum");
    ensure_backed(a, "sum");
    Tensor result = scalar_result(flat_sum(a), a.device());
    if (auto node = make_sum_node(a)) result.set_grad_fn(node);
    return result;
}

Tensor mean(const Tensor& a) {
    ensure_float32_cpu(a, "mean");
    if (a.numel() == 0) throw std::runtime_error("mean: cannot calculate mean of empty tensor");
    ensure_backed(a, "mean");
    const float count = static_cast<float>(a.numel());
    Tensor result = scalar_result(flat_sum(a) / count, a.device());
    if (auto node = make_mean_node(a)) result.set_grad_fn(node);
    return result;
}

Tensor max(const Tensor& a) {
    ensure_float32_cpu(a, "max");
    if (a.numel() == 0) throw std::runtime_error("max: cannot calculate maximum of empty tensor");
    ensure_backed(a, "max");
    Tensor result = scalar_result(max_of(a.data_as<float>(), a.numel()), a.device());
    if (auto node = make_max_node(a)) result.set_grad_fn(node);
    return result;
}

Tensor min(const Tensor& a) {
    ensure_float32_cpu(a, "min");
    if (a.numel() == 0) throw std::runtime_error("min: cannot calculate minimum of empty tensor");
    ensure_backed(a, "min");
    Tensor result = scalar_result(min_of(a.data_as<float>(), a.numel()), a.device());
    if (auto node = make_min_node(a)) result.set_grad_fn(node);
    return result;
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
    for (size_t i = 0, n = a.numel(); i < n; ++i) acc = std::fma(x[i], y[i], acc);
    Tensor result = scalar_result(acc, a.device());
    if (auto node = make_matmul_node(a, b)) result.set_grad_fn(node);
    return result;
}

Tensor transpose(const Tensor& t) {
    ensure_float32_cpu(t, "transpose");
    if (t.ndim() < 2) return t;
    return transpose(t, t.ndim() - 2, t.ndim() - 1);
}

Tensor transpose(const Tensor& t, size_t dim0, size_t dim1) {
    ensure_float32_cpu(t, "transpose");
    const size_t rank = t.ndim();
    if (dim0 >= rank || dim1 >= rank) {
        throw std::out_of_range("transpose: dimension out of range");
    }
    if (dim0 == dim1) return t;

    // The result's dimension d reads t's dimension d with dim0 and dim1 exchanged.
    std::vector<size_t> dims = t.shape().dimensions();
    std::swap(dims[dim0], dims[dim1]);
    std::vector<size_t> source_stride = Stride::contiguous(t.shape()).values();
    std::swap(source_stride[dim0], source_stride[dim1]);
    Tensor result = Tensor::zeros(Shape(dims), DType::Float32, t.device());

    const float* src = t.data_as<float>();
    float* out = result.data_as<float>();
    const size_t row_len = dims[rank - 1];
    const size_t step = source_stride[rank - 1];
    const std::array<std::vector<size_t>, 1> strides = {source_stride};
    for_each_row(dims, strides, [&](size_t r, const std::array<size_t, 1>& off) {
        float* out_row = out + r * row_len;
        const float* src_row = src + off[0];
        for (size_t j = 0; j < row_len; ++j) out_row[j] = src_row[j * step];
    });
    if (auto node = make_transpose_node(t, dim0, dim1)) result.set_grad_fn(node);
    return result;
}

}  // namespace dakro
