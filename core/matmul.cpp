#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/autograd.h"
#include "core/backward.h"
#include "core/broadcast.h"
#include "core/checks.h"
#include "core/kernels/kernel_table.h"
#include "core/ops.h"

namespace dakro {

namespace {

// Every dimension before the last two; empty below rank 3.
Shape batch_shape(const Shape& shape) {
    const std::vector<size_t>& dims = shape.dimensions();
    if (dims.size() < 3) return Shape();
    return Shape(std::vector<size_t>(dims.begin(), dims.end() - 2));
}

}  // namespace

Tensor matmul(const Tensor& a, const Tensor& b) {
    ensure_float32_cpu(a, "matmul");
    ensure_float32_cpu(b, "matmul");
    ensure_same_dtype(a, b, "matmul");
    ensure_same_device(a, b, "matmul");
    // Also refuses the absent tensor, the only one without storage for its elements.
    if (a.rank() == 0 || b.rank() == 0) {
        throw std::runtime_error("matmul: scalar tensors are not supported");
    }
    if (a.rank() == 1 && b.rank() == 1) return dot(a, b);

    const std::vector<size_t>& a_dims = a.shape().dimensions();
    const std::vector<size_t>& b_dims = b.shape().dimensions();
    const size_t M = a.rank() == 1 ? 1 : a_dims[a_dims.size() - 2];
    const size_t K = a_dims.back();
    const size_t b_k = b.rank() == 1 ? b_dims[0] : b_dims[b_dims.size() - 2];
    const size_t N = b.rank() == 1 ? 1 : b_dims.back();
    if (K != b_k) {
        throw std::runtime_error("matmul: incompatible matrix dimensions " + a.shape().to_string() +
                                 " and " + b.shape().to_string());
    }
    const Shape batch = broadcast_shapes(batch_shape(a.shape()), batch_shape(b.shape()));

    std::vector<size_t> dims = batch.dimensions();
    if (a.rank() > 1) dims.push_back(M);
    if (b.rank() > 1) dims.push_back(N);
    Tensor result = Tensor::zeros(Shape(dims), DType::Float32, a.device());

    // Every element is the chain acc = +0.0 (the zero-filled result), then
    // acc = fma(A[i][k], B[k][j], acc) for k ascending. A vector b is the one-column case of the
    // same chain, so its products are fused too.
    if (result.numel() != 0 && K != 0) {
        const float* A = a.data_as<float>();
        const float* B = b.data_as<float>();
        float* R = result.data_as<float>();
        const size_t b_row = N;  // a vector b is one column: B[k][0] = b[k]
        const kernels::KernelTable& k = kernels::table();
        if (a.rank() >= 3 && b.rank() <= 2) {
            // One b for every batch: a's matrices are consecutive rows of one tall matrix.
            k.gemm_accumulate(batch.numel() * M, K, N, A, K, 1, B, b_row, 1, R, N);
        } else {
            for (size_t w = 0, count = batch.numel(); w < count; ++w) {
                std::vector<size_t> coords = unravel_index(w, batch);
                coords.push_back(0);
                coords.push_back(0);
                const size_t a_off = broadcast_offset(coords, a.shape());
                const size_t b_off = broadcast_offset(coords, b.shape());
                k.gemm_accumulate(M, K, N, A + a_off, K, 1, B + b_off, b_row, 1, R + w * M * N, N);
            }
        }
    }

    if (a.requires_grad() || b.requires_grad()) result.set_grad_fn(make_matmul_node(a, b));
    return result;
}

// ---- Backward rule (also the rule of dot).

Tensor matmul_outer_product(const Tensor& u, const Tensor& v) {
    if (u.ndim() != 1 || v.ndim() != 1) {
        throw std::runtime_error("matmul_outer_product: both tensors must be 1D");
    }
    ensure_readable(u, "matmul_outer_product");
    ensure_readable(v, "matmul_outer_product");
    // u is [M], v is [N], the result is [M, N].
    const size_t m = u.numel(), n = v.numel();
    Tensor result = Tensor::zeros(Shape({m, n}), DType::Float32, u.device());
    const float* x = u.data_as<float>();
    const float* y = v.data_as<float>();
    float* out = result.data_as<float>();
    for (size_t i = 0; i < m; ++i) {
        float* out_row = out + i * n;
        for (size_t j = 0; j < n; ++j) out_row[j] = x[i] * y[j];
    }
    return result;
}

namespace {

constexpr const char* kMatmulBackward = "matmul backward";

void ensure_matmul_gradient(const Tensor& g, const Shape& expected) {
    if (g.shape() != expected) {
        throw std::runtime_error("matmul backward: gradient shape mismatch");
    }
    ensure_readable(g, kMatmulBackward);
}

// Two vectors (dot): a and b are [K], g is [].
void vector_product_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    ensure_readable(a, kMatmulBackward);
    ensure_readable(b, kMatmulBackward);
    if (a.numel() != b.numel()) {
        throw std::runtime_error("matmul backward: incompatible matrix dimensions");
    }
    ensure_matmul_gradient(g, Shape());
    const float s = g.data_as<float>()[0];
    const size_t n = a.numel();
    // The gradient of one vector is s times the other one.
    auto scaled = [&](const Tensor& other) {
        Tensor grad = Tensor::zeros(other.shape(), DType::Float32, other.device());
        const float* x = other.data_as<float>();
        float* out = grad.data_as<float>();
        for (size_t i = 0; i < n; ++i) out[i] = s * x[i];
        return grad;
    };
    if (a.requires_grad()) propagate_grad(a, scaled(b));
    if (b.requires_grad()) propagate_grad(b, scaled(a));
}

// Batched matrices: a is [batch_a..., M, K], b is [batch_b..., K, N], g is [batch..., M, N]
// with batch the broadcast of batch_a and batch_b. Per batch index w, with G the [M, N] block
// of g and A, B the blocks that the forward product read:
//   GA[i][k] = fma(G[i][j], B[k][j], GA[i][k]) for ascending w, then j;
//   GB[k][j] = fma(G[i][j], A[i][k], GB[k][j]) for ascending w, then i.
// Both are fused multiply-add chains, which is what the matrix kernel computes when it is handed
// G and the transposed reading of B (or of A), so a broadcast batch collects every contribution.
void batched_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    const auto& a_dims = a.shape().dimensions();
    const auto& b_dims = b.shape().dimensions();
    const size_t ra = a_dims.size(), rb = b_dims.size();
    const size_t M = a_dims[ra - 2], K = a_dims[ra - 1], N = b_dims[rb - 1];
    if (K != b_dims[rb - 2]) {
        throw std::runtime_error("matmul backward: incompatible matrix dimensions");
    }
    const Shape a_batch = batch_shape(a.shape());
    const Shape b_batch = batch_shape(b.shape());
    Shape batch;
    try {
        batch = broadcast_shapes(a_batch, b_batch);
    } catch (const std::runtime_error&) {
        throw std::runtime_error("matmul backward: incompatible batch dimensions");
    }
    ensure_readable(a, kMatmulBackward);
    ensure_readable(b, kMatmulBackward);
    std::vector<size_t> g_dims = batch.dimensions();
    g_dims.push_back(M);
    g_dims.push_back(N);
    ensure_matmul_gradient(g, Shape(g_dims));

    const bool grad_a = a.requires_grad(), grad_b = b.requires_grad();
    Tensor ga, gb;
    if (grad_a) ga = Tensor::zeros(a.shape(), DType::Float32, a.device());
    if (grad_b) gb = Tensor::zeros(b.shape(), DType::Float32, b.device());
    const float* A = a.data_as<float>();
    const float* B = b.data_as<float>();
    const float* G = g.data_as<float>();
    if (M > 0 && K > 0 && N > 0) {
        const kernels::KernelTable& k = kernels::table();
        for (size_t w = 0, batches = batch.numel(); w < batches; ++w) {
            const std::vector<size_t> coords = unravel_index(w, batch);
            const size_t a_off = broadcast_offset(coords, a_batch) * M * K;
            const size_t b_off = broadcast_offset(coords, b_batch) * K * N;
            const float* g_block = G + w * M * N;
            if (grad_a) {
                k.gemm_accumulate(M, N, K, g_block, N, 1, B + b_off, 1, N,
                                  ga.data_as<float>() + a_off, K);
            }
            if (grad_b) {
                k.gemm_accumulate(K, M, N, A + a_off, 1, K, g_block, N, 1,
                                  gb.data_as<float>() + b_off, N);
            }
        }
    }
    if (grad_a) propagate_grad(a, ga);
    if (grad_b) propagate_grad(b, gb);
}

void matmul_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    const size_t ra = a.ndim(), rb = b.ndim();
    if (ra == 1 && rb == 1) {
        vector_product_backward(a, b, g);
    } else if (ra >= 2 && rb >= 2) {
        batched_backward(a, b, g);
    } else if (ra == 2 && rb == 1) {
        // a is [M, K], b is [K], g is [M].
        if (a.requires_grad()) propagate_grad(a, matmul_outer_product(g, b));
        if (b.requires_grad()) propagate_grad(b, matmul(transpose(a), g));
    } else if (ra == 1 && rb == 2) {
        // a is [K], b is [K, N], g is [N].
        if (a.requires_grad()) propagate_grad(a, matmul(g, transpose(b)));
        if (b.requires_grad()) propagate_grad(b, matmul_outer_product(a, g));
    } else {
        throw std::runtime_error("matmul backward: unsupported rank combination");
    }
}

}  // namespace

std::shared_ptr<AutogradNode> make_matmul_node(const Tensor& a, const Tensor& b) {
    if (!a.requires_grad() && !b.requires_grad()) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) { matmul_backward(a, b, g); });
}

}  // namespace dakro
