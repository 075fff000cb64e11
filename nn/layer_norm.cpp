#include "nn/layer_norm.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/autograd.h"
#include "core/cpu.h"
#include "nn/layer_norm_kernels.h"
#include "nn/row_sum.h"

namespace dakro {

namespace {

// Mean and 1 / sqrt(biased variance + eps) of each row of x ([rows, n]), both in double:
// plain ascending sums, the squared deviations rounded before they are added.
void layer_norm_stats(const float* x, size_t rows, size_t n, float eps, double* mean, double* inv) {
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * n;
        double sum = 0.0;
        for (size_t j = 0; j < n; ++j) sum += static_cast<double>(x_row[j]);
        const double m = sum / static_cast<double>(n);
        double squares = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double d = static_cast<double>(x_row[j]) - m;
            squares += d * d;
        }
        const double var = squares / static_cast<double>(n);
        mean[r] = m;
        inv[r] = 1.0 / std::sqrt(var + static_cast<double>(eps));
    }
}

// out[r][j] = float(fma(inv[r] * (x[r][j] - mean[r]), w[j], b[j])) in double. x and out are
// [rows, n], w and b are [n].
void normalize_rows(const float* x, size_t rows, size_t n, float eps, const float* w,
                    const float* b, float* out) {
#if defined(__x86_64__)
    switch (cpu::active()) {
        case cpu::Isa::Avx512:
            return ln_kernels::forward_avx512(x, rows, n, eps, w, b, out);
        case cpu::Isa::Avx2:
            return ln_kernels::forward_avx2(x, rows, n, eps, w, b, out);
        default:
            break;
    }
#endif
    std::vector<double> mean(rows), inv(rows);
    layer_norm_stats(x, rows, n, eps, mean.data(), inv.data());
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * n;
        float* out_row = out + r * n;
        for (size_t j = 0; j < n; ++j) {
            const double xhat = inv[r] * (static_cast<double>(x_row[j]) - mean[r]);
            out_row[j] = static_cast<float>(
                std::fma(xhat, static_cast<double>(w[j]), static_cast<double>(b[j])));
        }
    }
}

std::shared_ptr<AutogradNode> make_layer_norm_node(const Tensor& input, const Tensor& weight,
                                                   const Tensor& bias, size_t normalized_shape,
                                                   float eps);

}  // namespace

LayerNorm::LayerNorm(size_t normalized_shape, float eps)
    : normalized_shape_(normalized_shape), eps_(eps) {
    if (normalized_shape == 0) {
        throw std::invalid_argument("LayerNorm: normalized_shape must be greater than zero");
    }
    if (!(eps > 0.0f)) throw std::invalid_argument("LayerNorm: eps must be greater than zero");
    weight_ = Tensor::ones({normalized_shape}, DType::Float32, Device::cpu());
    bias_ = Tensor::zeros({normalized_shape}, DType::Float32, Device::cpu());
    weight_.requires_grad_(true);
    bias_.requires_grad_(true);
    reset_parameters();
}

void LayerNorm::reset_parameters() {
    if (weight_.dtype() != DType::Float32) {
        throw std::runtime_error("LayerNorm::reset_parameters: weight must be Float32");
    }
    if (bias_.dtype() != DType::Float32) {
        throw std::runtime_error("LayerNorm::reset_parameters: bias must be Float32");
    }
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
    if (input.dtype() != DType::Float32) {
        throw std::runtime_error("LayerNorm::forward: input must be Float32");
    }
    if (!input.device().is_cpu()) {
        throw std::runtime_error("LayerNorm::forward: only CPU device is currently supported");
    }
    if (weight_.dtype() != DType::Float32 || bias_.dtype() != DType::Float32) {
        throw std::runtime_error("LayerNorm::forward: parameters must be Float32");
    }
    if (input.shape()[input.ndim() - 1] != normalized_shape_) {
        throw std::runtime_error(
            "LayerNorm::forward: input last dimension does not match normalized_shape");
    }
    Tensor output = Tensor::zeros(input.shape(), DType::Float32, input.device());

    // x and out are [rows, N], w and b are [N]
    const size_t n = normalized_shape_;
    const size_t rows = input.numel() / n;
    const float* x = input.data_as<float>();
    const float* w = weight_.data_as<float>();
    const float* b = bias_.data_as<float>();
    float* out = output.data_as<float>();
    normalize_rows(x, rows, n, eps_, w, b, out);

    if (input.requires_grad() || weight_.requires_grad() || bias_.requires_grad()) {
        output.set_grad_fn(make_layer_norm_node(input, weight_, bias_, n, eps_));
    }
    return output;
}

namespace {

// The row sums S1 = sum of g_j and S2 = sum of g_j xhat_j (g_j = dy_j w_j) ascending in double,
// then dx[r][j] = float((inv / N) ((N g_j - S1) - xhat_j S2)) when dx is given, and dw[j] +=
// float(xhat_j dy_j) row by row when dw is given. x, dy and dx are [rows, n], w and dw are [n].
void input_and_scale_grads(const float* x, const float* dy, const float* w, size_t rows, size_t n,
                           float eps, float* dx, float* dw) {
#if defined(__x86_64__)
    switch (cpu::active()) {
        case cpu::Isa::Avx512:
            return ln_kernels::backward_avx512(x, dy, w, rows, n, eps, dx, dw);
        case cpu::Isa::Avx2:
            return ln_kernels::backward_avx2(x, dy, w, rows, n, eps, dx, dw);
        default:
            break;
    }
#endif
    // xhat and gw hold one row
    const double n_d = static_cast<double>(n);
    std::vector<double> mean(rows), inv(rows), xhat(n), gw(n);
    layer_norm_stats(x, rows, n, eps, mean.data(), inv.data());
    for (size_t r = 0; r < rows; ++r) {
        const float* x_row = x + r * n;
        const float* dy_row = dy + r * n;
        double s1 = 0.0, s2 = 0.0;
        for (size_t j = 0; j < n; ++j) {
            xhat[j] = inv[r] * (static_cast<double>(x_row[j]) - mean[r]);
            const double d = static_cast<double>(dy_row[j]);
            if (dw != nullptr) dw[j] = dw[j] + static_cast<float>(xhat[j] * d);
            gw[j] = d * static_cast<double>(w[j]);
            s1 += gw[j];
            s2 += gw[j] * xhat[j];
        }
        if (dx == nullptr) continue;
        float* dx_row = dx + r * n;
        const double scale = inv[r] / n_d;
        for (size_t j = 0; j < n; ++j) {
            dx_row[j] = static_cast<float>(scale * ((n_d * gw[j] - s1) - xhat[j] * s2));
        }
    }
}

void layer_norm_backward(const Tensor& grad, const Tensor& input, const Tensor& weight,
                         const Tensor& bias, size_t normalized_shape, float eps) {
    if (grad.dtype() != DType::Float32) {
        throw std::runtime_error("LayerNorm backward: gradient must be Float32");
    }
    if (grad.shape() != input.shape()) {
        throw std::runtime_error("LayerNorm backward: gradient shape mismatch");
    }
    const bool want_dx = input.requires_grad();
    const bool want_dw = weight.requires_grad();
    const bool want_db = bias.requires_grad();
    Tensor dx, dw, db;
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
    if (want_db) add_rows(db.data_as<float>(), g, rows, n);
    input_and_scale_grads(x, g, w, rows, n, eps, dx_data, dw_data);
    if (want_dx) propagate_grad(input, dx);
    if (want_dw) propagate_grad(weight, dw);
    if (want_db) propagate_grad(bias, db);
}

std::shared_ptr<AutogradNode> make_layer_norm_node(const Tensor& input, const Tensor& weight,
                                                   const Tensor& bias, size_t normalized_shape,
                                                   float eps) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = {input, weight, bias};
    node->backward = [input, weight, bias, normalized_shape, eps](const Tensor& grad) {
        layer_norm_backward(grad, input, weight, bias, normalized_shape, eps);
    };
    return node;
}

}  // namespace

}  // namespace dakro
