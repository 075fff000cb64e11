/*
 * Implements layer normalisation with an autograd hook. The constructor validates its sizes and
 * sets the scale to ones and the shift to zeros. forward checks its input, hands the row work to
 * the kernel table, and attaches a node only when some tensor needs gradients. That node's
 * backward allocates only the wanted gradients, fills them through the kernel table and add_rows,
 * and passes each one to propagate_grad.
 */
#include "nn/layer_norm.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/autograd.h"
#include "core/checks.h"
#include "core/kernels/kernel_table.h"

namespace dakro {

namespace {

// Declared ahead so forward can build the node; the definition follows layer_norm_backward, which
// it calls.
std::shared_ptr<AutogradNode> make_layer_norm_node(const Tensor& input, const Tensor& weight,
                                                   const Tensor& bias, size_t normalized_shape,
                                                   float eps);

}  // namespace

LayerNorm::LayerNorm(size_t normalized_shape, float eps)
    : normalized_shape_(normalized_shape), eps_(eps) {
    if (normalized_shape == 0) {
        throw std::invalid_argument("LayerNorm: normalized_shape must be greater than zero");
    }
    // Written as a negated comparison so that NaN, which fails every comparison, is rejected along
    // with zero and negative values.
    if (!(eps > 0.0f)) throw std::invalid_argument("LayerNorm: eps must be greater than zero");
    weight_ = Tensor::ones({normalized_shape}, DType::Float32, Device::cpu());
    bias_ = Tensor::zeros({normalized_shape}, DType::Float32, Device::cpu());
    weight_.requires_grad_(true);
    bias_.requires_grad_(true);
    // reset_parameters writes the same ones and zeros again, after its Float32 checks.
    reset_parameters();
}

void LayerNorm::reset_parameters() {
    ensure_float32(weight_, "LayerNorm::reset_parameters: weight must be Float32");
    ensure_float32(bias_, "LayerNorm::reset_parameters: bias must be Float32");
    float* w = weight_.data_as<float>();
    float* b = bias_.data_as<float>();
    for (size_t i = 0; i < normalized_shape_; ++i) {
        w[i] = 1.0f;
        b[i] = 0.0f;
    }
}

Tensor LayerNorm::forward(const Tensor& input) const {
    if (input.ndim() < 2) {
        throw std::runtime_error("LayerNorm::forward: input must have at least 2 dimensions");
    }
    ensure_float32_cpu(input, "LayerNorm::forward: input must be Float32",
                       "LayerNorm::forward: only CPU device is currently supported");
    ensure_float32(weight_, "LayerNorm::forward: parameters must be Float32");
    ensure_float32(bias_, "LayerNorm::forward: parameters must be Float32");
    // Only the last dimension must match; any leading dimensions are flattened into rows below.
    if (input.shape()[input.ndim() - 1] != normalized_shape_) {
        throw std::runtime_error(
            "LayerNorm::forward: input last dimension does not match normalized_shape");
    }
    Tensor output = Tensor::zeros(input.shape(), DType::Float32, input.device());

    // x and out are [rows, N], w and b are [N]
    const size_t n = normalized_shape_;
    // Example: input [2, 3, 8] with n = 8 gives 48 / 8 = 6 rows.
    const size_t rows = input.numel() / n;
    const float* x = input.data_as<float>();
    const float* w = weight_.data_as<float>();
    const float* b = bias_.data_as<float>();
    float* out = output.data_as<float>();
    // Row statistics and the output step in double: kernels::layer_norm_forward_reference.
    kernels::table().layer_norm_forward(x, rows, n, eps_, w, b, out);

    // When no tensor wants gradients, no node is attached and nothing is captured.
    if (input.requires_grad() || weight_.requires_grad() || bias_.requires_grad()) {
        output.set_grad_fn(make_layer_norm_node(input, weight_, bias_, n, eps_));
    }
    return output;
}

namespace {

void layer_norm_backward(const Tensor& grad, const Tensor& input, const Tensor& weight,
                         const Tensor& bias, size_t normalized_shape, float eps) {
    ensure_float32(grad, "LayerNorm backward: gradient must be Float32");
    if (grad.shape() != input.shape()) {
        throw std::runtime_error("LayerNorm backward: gradient shape mismatch");
    }
    const bool want_dx = input.requires_grad();
    const bool want_dw = weight.requires_grad();
    const bool want_db = bias.requires_grad();
    Tensor dx, dw, db;
    // Gradients are allocated only for tensors that want them; the others stay default-constructed
    // and are never touched.
    if (want_dx) dx = Tensor::zeros(input.shape(), DType::Float32, input.device());
    if (want_dw) dw = Tensor::zeros(weight.shape(), DType::Float32, weight.device());
    if (want_db) db = Tensor::zeros(bias.shape(), DType::Float32, bias.device());

    // x, G and dX are [rows, N]; w, dW and dB are [N]
    const size_t n = normalized_shape;
    const size_t rows = input.numel() / n;
    const float* x = input.data_as<float>();
    const float* w = weight.data_as<float>();
    const float* g = grad.data_as<float>();
    float* dx_data = want_dx ? dx.data_as<float>() : nullptr;
    float* dw_data = want_dw ? dw.data_as<float>() : nullptr;
    // The shift gradient is the incoming gradient summed over rows, independent of x and w.
    if (want_db) kernels::add_rows(db.data_as<float>(), g, rows, n);
    // dX from the row sums S1 and S2, dW row by row: kernels::layer_norm_backward_reference.
    kernels::table().layer_norm_backward(x, g, w, rows, n, eps, dx_data, dw_data);
    if (want_dx) propagate_grad(input, dx);
    if (want_dw) propagate_grad(weight, dw);
    if (want_db) propagate_grad(bias, db);
}

std::shared_ptr<AutogradNode> make_layer_norm_node(const Tensor& input, const Tensor& weight,
                                                   const Tensor& bias, size_t normalized_shape,
                                                   float eps) {
    // The closure captures the three tensors and both scalars by value, so backward still has the
    // forward inputs after the caller's references are gone.
    return make_node({input, weight, bias},
                     [input, weight, bias, normalized_shape, eps](const Tensor& grad) {
                         layer_norm_backward(grad, input, weight, bias, normalized_shape, eps);
                     });
}

}  // namespace

}  // namespace dakro
