#include <algorithm>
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

constexpr size_t kTile = 32;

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
    if (a.numel() == 0) throw std::runtime_error(empty_message);
    ensure_backed(a, op);
    const float* x = a.data_as<float>();
    float m = x[0];
    for (size_t i = 1, n = a.numel(); i < n; ++i) {
        if (better(x[i], m)) m = x[i];
    }
    Tensor result = scalar_result(m, a.device());
    if (auto node = builder(a)) result.set_grad_fn(node);
    return result;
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

    std::vector<size_t> dims = t.shape().dimensions();
    std::swap(dims[dim0], dims[dim1]);
    Tensor result = Tensor::zeros(Shape(dims), DType::Float32, t.device());
    const float* src = t.data_as<float>();
    float* out = result.data_as<float>();

    if (std::min(dim0, dim1) == rank - 2 && std::max(dim0, dim1) == rank - 1) {
        // Each [R, C] matrix becomes [C, R]; 32 x 32 tiles keep the rows read and the rows
        // written in cache.
        const size_t R = dims[rank - 1], C = dims[rank - 2], block = R * C;
        const size_t batches = block == 0 ? 0 : t.numel() / block;
        for (size_t b = 0; b < batches; ++b) {
            const float* src_matrix = src + b * block;
            float* out_matrix = out + b * block;
            for (size_t i0 = 0; i0 < R; i0 += kTile) {
                for (size_t j0 = 0; j0 < C; j0 += kTile) {
                    for (size_t j = j0; j < std::min(C, j0 + kTile); ++j) {
                        float* out_row = out_matrix + j * R;
                        for (size_t i = i0; i < std::min(R, i0 + kTile); ++i) {
                            out_row[i] = src_matrix[i * C + j];
                        }
                    }
                }
            }
        }
    } else {
        // The result's dimension d reads t's dimension d with dim0 and dim1 exchanged.
        std::vector<size_t> source_stride = Stride::contiguous(t.shape()).values();
        std::swap(source_stride[dim0], source_stride[dim1]);
        const size_t row_len = dims[rank - 1];
        const size_t step = source_stride[rank - 1];
        const std::array<std::vector<size_t>, 1> strides = {source_stride};
        for_each_row(dims, strides, [&](size_t r, const std::array<size_t, 1>& off) {
            float* out_row = out + r * row_len;
            const float* src_row = src + off[0];
            for (size_t j = 0; j < row_len; ++j) out_row[j] = src_row[j * step];
        });
    }
    if (auto node = make_transpose_node(t, dim0, dim1)) result.set_grad_fn(node);
    return result;
}

}  // namespace dakro
