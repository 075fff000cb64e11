/*
 * Implements a fully connected layer with its gradient. The constructor validates the sizes,
 * allocates a Float32 CPU weight of [in_features, out_features] and an optional bias, marks them
 * as needing gradients and fills them. forward flattens every leading dimension of the input into
 * rows and multiplies them by the weight through the kernel table, accumulating into a zeroed
 * output. It then adds the bias to each row and attaches an autograd node when any operand needs
 * gradients. That node's backward checks the incoming gradient's shape, computes only the
 * gradients whose tensors need them, and passes each to propagate_grad.
 */
#include "nn/linear.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/autograd.h"
#include "core/checks.h"
#include "core/kernels/kernel_table.h"
#include "nn/init.h"

namespace dakro {

namespace {

std::shared_ptr<AutogradNode> make_linear_node(const Tensor& input, const Tensor& weight,
                                               const Tensor& bias, bool has_bias,
                                               size_t in_features, size_t out_features);

}  // namespace

Linear::Linear(size_t in_features, size_t out_features, bool has_bias)
    : in_features_(in_features), out_features_(out_features), has_bias_(has_bias) {
    // A zero size is rejected here, so forward and backward can later divide numel by in_features_
    // without dividing by zero.
    if (in_features == 0) {
        throw std::invalid_argument("Linear: in_features must be greater than zero");
    }
    if (out_features == 0) {
        throw std::invalid_argument("Linear: out_features must be greater than zero");
    }
    weight_ = Tensor::empty({in_features, out_features}, DType::Float32, Device::cpu());
    if (has_bias) bias_ = Tensor::empty({out_features}, DType::Float32, Device::cpu());
    weight_.requires_grad_(true);
    if (has_bias) bias_.requires_grad_(true);
    reset_parameters();
}

void Linear::reset_parameters() {
    ensure_float32_cpu(weight_, "Linear::reset_parameters: weight must be Float32",
                       "Linear::reset_parameters: only CPU device is currently supported");
    // The bound is sqrt(6 / (in + out)), passed to uniform_fill. For example, in = 3 and out = 5
    // gives sqrt(6 / 8) ≈ 0.866.
    const float bound =
        std::sqrt(6.0f / (static_cast<float>(in_features_) + static_cast<float>(out_features_)));
    // A new generator is seeded on every call, so for a given linear_seed each call redraws the
    // same weight sequence.
    std::mt19937 gen(linear_seed);
    uniform_fill(gen, weight_.data_as<float>(), weight_.numel(), bound);
    if (has_bias_) {
        ensure_float32(bias_, "Linear::reset_parameters: bias must be Float32");
        float* b = bias_.data_as<float>();
        for (size_t k = 0, n = bias_.numel(); k < n; ++k) b[k] = 0.0f;
    }
}

Tensor Linear::forward(const Tensor& input) const {
    // A rank-0 tensor has no last dimension to compare with in_features_.
    if (input.ndim() == 0) {
        throw std::runtime_error("Linear::forward: input must have at least 1 dimension");
    }
    ensure_float32_cpu(input, "Linear::forward: currently only Float32 is supported",
                       "Linear::forward: only CPU device is currently supported");
    const size_t last = input.shape()[input.ndim() - 1];
    if (last != in_features_) {
        throw std::runtime_error("Linear::forward: input last dimension must be " +
                                 std::to_string(in_features_) + ", got " + std::to_string(last) +
                                 " for input shape " + input.shape().to_string());
    }
    // Every leading dimension is kept and only the last is replaced. For example, input [2, 3, 4]
    // with in = 4 and out = 5 gives output [2, 3, 5] and rows = 24 / 4 = 6.
    std::vector<size_t> dims = input.shape().dimensions();
    dims.back() = out_features_;
    // The output starts at zero because gemm_accumulate adds its products to out rather than
    // overwriting it.
    Tensor output = Tensor::zeros(Shape(dims), DType::Float32, input.device());

    // x is [rows, in], W is [in, out], out is [rows, out]
    const size_t rows = input.numel() / in_features_;
    const float* x = input.data_as<float>();
    const float* w = weight_.data_as<float>();
    float* out = output.data_as<float>();
    // Each operand is passed with its row stride and then its column stride: x and W are both read
    // row-major, and out has row stride out_features_.
    kernels::table().gemm_accumulate(rows, in_features_, out_features_, x, in_features_, 1, w,
                                     out_features_, 1, out, out_features_);
    if (has_bias_) {
        // The bias is added to the finished sum, not used as its start value: out + 1 * b in one
        // fused step rounds once, as the addition does.
        const float* b = bias_.data_as<float>();
        const kernels::KernelTable& k = kernels::table();
        for (size_t r = 0; r < rows; ++r)
            k.accumulate_row(out + r * out_features_, b, 1.0f, out_features_);
    }

    // The autograd node is attached only when at least one operand needs a gradient; otherwise the
    // output carries no grad_fn.
    if (input.requires_grad() || weight_.requires_grad() || (has_bias_ && bias_.requires_grad())) {
        output.set_grad_fn(
            make_linear_node(input, weight_, bias_, has_bias_, in_features_, out_features_));
    }
    return output;
}

namespace {

void linear_backward(const Tensor& grad, const Tensor& input, const Tensor& weight,
                     const Tensor& bias, bool has_bias, size_t in_features, size_t out_features) {
    ensure_float32(grad, "Linear backward: gradient must be Float32");
    // The gradient must match the forward output's shape: the same rank, the input's leading
    // dimensions, and out_features as the last dimension.
    if (grad.ndim() != input.ndim()) {
        throw std::runtime_error("Linear backward: gradient rank mismatch");
    }
    for (size_t d = 0; d + 1 < grad.ndim(); ++d) {
        if (grad.shape()[d] != input.shape()[d]) {
            throw std::runtime_error("Linear backward: gradient leading dimension mismatch");
        }
    }
    if (grad.shape()[grad.ndim() - 1] != out_features) {
        throw std::runtime_error("Linear backward: gradient output feature dimension mismatch");
    }

    // x is [rows, in], W is [in, out], G is [rows, out]
    const size_t rows = input.numel() / in_features;
    const float* x = input.data_as<float>();
    const float* w = weight.data_as<float>();
    const float* g = grad.data_as<float>();
    const bool want_dx = input.requires_grad();
    const bool want_dw = weight.requires_grad();
    const bool want_db = has_bias && bias.requires_grad();
    const kernels::KernelTable& k = kernels::table();
    Tensor dx, dw, db;
    if (want_dx) {
        // dX[r][i] = sum over k of G[r][k] W[i][k]: B(k, i) reads W transposed.
        dx = Tensor::zeros(input.shape(), DType::Float32, input.device());
        // Passing W with strides (1, out_features) instead of (out_features, 1) makes the kernel
        // read W transposed without copying it.
        k.gemm_accumulate(rows, out_features, in_features, g, out_features, 1, w, 1, out_features,
                          dx.data_as<float>(), in_features);
    }
    if (want_dw) {
        // dW[i][k] = sum over r of x[r][i] G[r][k]: A(i, r) reads x transposed.
        dw = Tensor::zeros(weight.shape(), DType::Float32, weight.device());
        // x is passed with strides (1, in_features), so the sum runs over the rows r. Gradient
        // contributions from every row accumulate into the single dW.
        k.gemm_accumulate(in_features, rows, out_features, x, 1, in_features, g, out_features, 1,
                          dw.data_as<float>(), out_features);
    }
    if (want_db) {
        db = Tensor::zeros(bias.shape(), DType::Float32, bias.device());
        // add_rows sums the rows of G into db, so db[k] is the sum over r of G[r][k].
        kernels::add_rows(db.data_as<float>(), g, rows, out_features);
    }
    if (want_dx) propagate_grad(input, dx);
    if (want_dw) propagate_grad(weight, dw);
    if (want_db) propagate_grad(bias, db);
}

std::shared_ptr<AutogradNode> make_linear_node(const Tensor& input, const Tensor& weight,
                                               const Tensor& bias, bool has_bias,
                                               size_t in_features, size_t out_features) {
    // The lambda captures the tensors and sizes by value, so the node can run backward after
    // forward has returned. When has_bias is false, bias is the absent tensor and is skipped
    // through has_bias.
    return make_node({input, weight, bias}, [input, weight, bias, has_bias, in_features,
                                             out_features](const Tensor& grad) {
        linear_backward(grad, input, weight, bias, has_bias, in_features, out_features);
    });
}

}  // namespace

}  // namespace dakro
