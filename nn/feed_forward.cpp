/*
 * Implements a two-layer position-wise block: forward runs the first affine into a scratch buffer,
 * applies GELU in place, then runs the second affine into a new output tensor. An autograd node is
 * attached when the input or any parameter requires a gradient. The node keeps the input and all
 * four parameters, and backward recomputes the hidden pre-activation and activation from them
 * instead of storing them from forward. Both layers in both passes go through feed_forward_affine
 * and the kernel table's double-precision affine routine, and the bias tensors are read only when
 * has_bias is set.
 */
#include "nn/feed_forward.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "core/checks.h"
#include "core/kernels/kernel_table.h"
#include "nn/init.h"

namespace dakro {

namespace {

// x is [rows, in_dim], W is [in_dim, out_dim], b is [out_dim], y is [rows, out_dim]; the sums in
// double, rounded once: kernels::affine_f64_reference.
void feed_forward_affine(const float* x, const Tensor& w, const Tensor& b, bool has_bias,
                         size_t rows, size_t in_dim, size_t out_dim, float* y) {
    // x is read with row stride in_dim and y written with row stride out_dim, so both are packed
    // row-major; a null bias pointer means no bias is added.
    kernels::table().affine_f64(rows, in_dim, out_dim, x, in_dim, w.data_as<float>(),
                                has_bias ? b.data_as<float>() : nullptr, y, out_dim);
}

// Scratch of n floats whose values start undefined: every buffer below is written in full before
// it is read.
std::unique_ptr<float[]> scratch(size_t n) { return std::unique_ptr<float[]>(new float[n]); }

std::shared_ptr<AutogradNode> make_feed_forward_node(const Tensor& x, const Tensor& input_weight,
                                                     const Tensor& input_bias,
                                                     const Tensor& output_weight,
                                                     const Tensor& output_bias, size_t embed_dim,
                                                     size_t hidden_dim, bool has_bias);

}  // namespace

// The weights are allocated with undefined contents and only receive values when reset_parameters
// runs at the end.
FeedForward::FeedForward(size_t embed_dim, size_t hidden_dim, bool has_bias)
    : embed_dim_(embed_dim), hidden_dim_(hidden_dim), has_bias_(has_bias) {
    if (embed_dim == 0) {
        throw std::invalid_argument("FeedForward: embed_dim must be greater than zero");
    }
    if (hidden_dim == 0) {
        throw std::invalid_argument("FeedForward: hidden_dim must be greater than zero");
    }
    input_weight_ = Tensor::empty({embed_dim, hidden_dim}, DType::Float32, Device::cpu());
    output_weight_ = Tensor::empty({hidden_dim, embed_dim}, DType::Float32, Device::cpu());
    if (has_bias) {
        input_bias_ = Tensor::zeros({hidden_dim}, DType::Float32, Device::cpu());
        output_bias_ = Tensor::zeros({embed_dim}, DType::Float32, Device::cpu());
    }
    input_weight_.requires_grad_(true);
    output_weight_.requires_grad_(true);
    if (has_bias) {
        input_bias_.requires_grad_(true);
        output_bias_.requires_grad_(true);
    }
    reset_parameters();
}

void FeedForward::reset_parameters() {
    // bound is sqrt(6 / (E + H)); E 64 and H 256 give sqrt(6 / 320), about 0.137. One generator
    // feeds both weights in turn, so the output weight's values depend on how many draws the input
    // weight took.
    const float bound = std::sqrt(6.0f / static_cast<float>(embed_dim_ + hidden_dim_));
    std::mt19937 gen(feed_forward_seed);
    uniform_fill(gen, input_weight_.data_as<float>(), input_weight_.numel(), bound);
    uniform_fill(gen, output_weight_.data_as<float>(), output_weight_.numel(), bound);
    if (has_bias_) {
        // Biases are zeroed here as well as at construction, so a later reset returns all four
        // parameters to their starting values.
        for (Tensor* b : {&input_bias_, &output_bias_}) {
            float* p = b->data_as<float>();
            for (size_t i = 0, n = b->numel(); i < n; ++i) p[i] = 0.0f;
        }
    }
}

Tensor FeedForward::forward(const Tensor& input) const {
    if (input.ndim() != 2 && input.ndim() != 3) {
        throw std::runtime_error("FeedForward::forward: input must be 2D or 3D");
    }
    ensure_float32_cpu(input, "FeedForward::forward: only Float32 is currently supported",
                       "FeedForward::forward: only CPU device is currently supported");
    const size_t last = input.shape()[input.ndim() - 1];
    if (last != embed_dim_) {
        throw std::runtime_error("FeedForward::forward: input last dimension must be " +
                                 std::to_string(embed_dim_) + ", got " + std::to_string(last));
    }
    // A zero second-last axis is rejected even though the last axis already matched.
    if (input.shape()[input.ndim() - 2] == 0) {
        throw std::runtime_error("FeedForward::forward: sequence length must be greater than zero");
    }

    // x is [rows, E], hidden is [rows, H], output is [rows, E]
    const size_t rows = input.numel() / embed_dim_;
    // rows folds every leading axis together: input [2, 5, E] gives 10 rows, and hidden holds rows
    // * H floats.
    const std::unique_ptr<float[]> hidden = scratch(rows * hidden_dim_);
    feed_forward_affine(input.data_as<float>(), input_weight_, input_bias_, has_bias_, rows,
                        embed_dim_, hidden_dim_, hidden.get());
    // GELU in double, in place: kernels::gelu_reference.
    kernels::table().gelu(hidden.get(), hidden.get(), nullptr, rows * hidden_dim_);
    // The output takes the input's shape because the second affine maps each row back to E values.
    Tensor output = Tensor::zeros(input.shape(), DType::Float32, input.device());
    feed_forward_affine(hidden.get(), output_weight_, output_bias_, has_bias_, rows, hidden_dim_,
                        embed_dim_, output.data_as<float>());

    // Bias flags are consulted only under has_bias, because without it the bias tensors are
    // absent.
    if (input.requires_grad() || input_weight_.requires_grad() || output_weight_.requires_grad() ||
        (has_bias_ && (input_bias_.requires_grad() || output_bias_.requires_grad()))) {
        output.set_grad_fn(make_feed_forward_node(input, input_weight_, input_bias_, output_weight_,
                                                  output_bias_, embed_dim_, hidden_dim_,
                                                  has_bias_));
    }
    return output;
}

namespace {

void feed_forward_backward(const Tensor& grad, const Tensor& x, const Tensor& input_weight,
                           const Tensor& input_bias, const Tensor& output_weight,
                           const Tensor& output_bias, size_t embed_dim, size_t hidden_dim,
                           bool has_bias) {
    ensure_float32(grad, "FeedForward backward: gradient must be Float32");
    if (grad.shape() != x.shape()) {
        throw std::runtime_error("FeedForward backward: gradient shape mismatch");
    }
    const size_t E = embed_dim, H = hidden_dim;
    const size_t R = x.numel() / E;
    // Each want flag decides whether a gradient is allocated, computed and propagated; the bias
    // flags are false without has_bias, so absent biases are never read.
    const bool want_dx = x.requires_grad();
    const bool want_dw1 = input_weight.requires_grad();
    const bool want_db1 = has_bias && input_bias.requires_grad();
    const bool want_dw2 = output_weight.requires_grad();
    const bool want_db2 = has_bias && output_bias.requires_grad();

    // x, G and dX are [R, E]; W1 and dW1 are [E, H]; W2 and dW2 are [H, E]; b1 and db1 are [H];
    // b2 and db2 are [E]; Z (then the slope of GELU at Z), A and dA (then dZ) are [R, H]
    const float* xs = x.data_as<float>();
    const float* w1 = input_weight.data_as<float>();
    const float* w2 = output_weight.data_as<float>();
    const float* g = grad.data_as<float>();
    // dZ serves only gradients on the input side; when only W2 or b2 need gradients, both the GELU
    // slope and dZ are skipped.
    const bool want_dz = want_dx || want_dw1 || want_db1;
    const kernels::KernelTable& k = kernels::table();
    const std::unique_ptr<float[]> z = scratch(R * H), a = scratch(R * H);
    feed_forward_affine(xs, input_weight, input_bias, has_bias, R, E, H, z.get());
    // With a third pointer, gelu writes the activation into a and overwrites z with the slope of
    // GELU at z, which the dZ step reads.
    k.gelu(z.get(), a.get(), want_dz ? z.get() : nullptr, R * H);

    Tensor dx, dw1, db1, dw2, db2;
    if (want_dx) dx = Tensor::zeros(x.shape(), DType::Float32, x.device());
    if (want_dw1) dw1 = Tensor::zeros(input_weight.shape(), DType::Float32, input_weight.device());
    if (want_db1) db1 = Tensor::zeros(input_bias.shape(), DType::Float32, input_bias.device());
    if (want_dw2) {
        dw2 = Tensor::zeros(output_weight.shape(), DType::Float32, output_weight.device());
    }
    if (want_db2) db2 = Tensor::zeros(output_bias.shape(), DType::Float32, output_bias.device());

    // Output layer: dW2[k][e] sums A[r][k] G[r][e] over r; db2[e] sums G[r][e] over r.
    if (want_dw2) {
        // The stride pairs give each element's row and column step: A(k, r) is read at a[k + r *
        // H], the activation transposed, and B(r, e) at g[r * E + e]. Products are added into dw2,
        // which starts at zero.
        k.gemm_accumulate(H, R, E, a.get(), 1, H, g, E, 1, dw2.data_as<float>(), E);
    }
    if (want_db2) kernels::add_rows(db2.data_as<float>(), g, R, E);
    if (want_dz) {
        // dA[r][k] sums G[r][e] W2[k][e] over e: B(e, k) reads W2 transposed.
        std::vector<float> dz(R * H);
        // dz is value-initialised to zero, which the accumulating product needs; B(e, k) is read
        // at w2[e + k * E], which is W2[k][e].
        k.gemm_accumulate(R, E, H, g, E, 1, w2, 1, E, dz.data(), H);
        const float* slope = z.get();
        // Chain rule through GELU: multiplying dA elementwise by the slope at Z leaves dZ in dz.
        for (size_t i = 0; i < R * H; ++i) dz[i] = dz[i] * slope[i];

        // Input layer: dX[r][i] sums dZ[r][k] W1[i][k] over k; dW1[i][k] sums x[r][i] dZ[r][k]
        // over r; db1[k] sums dZ[r][k] over r.
        if (want_dx) {
            // B(k, i) is read at w1[k + i * H], which is W1[i][k], so this forms dZ times W1
            // transposed.
            k.gemm_accumulate(R, H, E, dz.data(), H, 1, w1, 1, H, dx.data_as<float>(), E);
        }
        if (want_dw1) {
            // A(i, r) is read at xs[i + r * E], the input transposed, so this forms x transposed
            // times dZ.
            k.gemm_accumulate(E, R, H, xs, 1, E, dz.data(), H, 1, dw1.data_as<float>(), H);
        }
        if (want_db1) kernels::add_rows(db1.data_as<float>(), dz.data(), R, H);
    }

    // Each gradient is handed on only after all of them have been computed from the same z, a and
    // dz buffers.
    if (want_dx) propagate_grad(x, dx);
    if (want_dw1) propagate_grad(input_weight, dw1);
    if (want_db1) propagate_grad(input_bias, db1);
    if (want_dw2) propagate_grad(output_weight, dw2);
    if (want_db2) propagate_grad(output_bias, db2);
}

std::shared_ptr<AutogradNode> make_feed_forward_node(const Tensor& x, const Tensor& input_weight,
                                                     const Tensor& input_bias,
                                                     const Tensor& output_weight,
                                                     const Tensor& output_bias, size_t embed_dim,
                                                     size_t hidden_dim, bool has_bias) {
    return make_node({x, input_weight, input_bias, output_weight, output_bias},
                     [x, input_weight, input_bias, output_weight, output_bias, embed_dim,
                      hidden_dim, has_bias](const Tensor& grad) {
                         feed_forward_backward(grad, x, input_weight, input_bias, output_weight,
                                               output_bias, embed_dim, hidden_dim, has_bias);
                     });
}

}  // namespace

}  // namespace dakro
