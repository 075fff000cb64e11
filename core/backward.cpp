#include "core/backward.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/broadcast.h"
#include "core/checks.h"
#include "core/gemm.h"
#include "core/ops.h"

namespace dakro {

namespace {

std::shared_ptr<AutogradNode> make_node(std::vector<Tensor> inputs,
                                        std::function<void(const Tensor&)> backward) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = std::move(inputs);
    node->backward = std::move(backward);
    return node;
}

bool either_requires_grad(const Tensor& a, const Tensor& b) {
    return a.requires_grad() || b.requires_grad();
}

// Closures that read elements themselves (rather than through the forward operations, which
// check their operands) first make sure the bytes are Float32 and really there: nodes can be
// built and run directly through the native interface.
void ensure_readable(const Tensor& t, const char* op) {
    ensure_float32_cpu(t, op);
    ensure_backed(t, op);
}

Tensor ones_like(const Tensor& a) { return Tensor::ones(a.shape(), DType::Float32, a.device()); }

}  // namespace

// ---- add, sub: g is the broadcast shape; propagate_grad sums it down to each input.

std::shared_ptr<AutogradNode> make_add_node(const Tensor& a, const Tensor& b) {
    if (!either_requires_grad(a, b)) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) {
        if (a.requires_grad()) propagate_grad(a, g);
        if (b.requires_grad()) propagate_grad(b, g);
    });
}

std::shared_ptr<AutogradNode> make_sub_node(const Tensor& a, const Tensor& b) {
    if (!either_requires_grad(a, b)) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) {
        if (a.requires_grad()) propagate_grad(a, g);
        if (b.requires_grad()) propagate_grad(b, neg(g));
    });
}

// ---- mul, div: g is the broadcast shape; the inputs are read as they are when backward runs.

std::shared_ptr<AutogradNode> make_mul_node(const Tensor& a, const Tensor& b) {
    if (!either_requires_grad(a, b)) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) {
        if (a.requires_grad()) propagate_grad(a, mul(g, b));
        if (b.requires_grad()) propagate_grad(b, mul(g, a));
    });
}

std::shared_ptr<AutogradNode> make_div_node(const Tensor& a, const Tensor& b) {
    if (!either_requires_grad(a, b)) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) {
        if (a.requires_grad()) propagate_grad(a, div(g, b));
        // -(g * a) / (b * b), rounded step by step in exactly this order.
        if (b.requires_grad()) propagate_grad(b, neg(div(mul(g, a), mul(b, b))));
    });
}

// ---- neg: g has a's shape.

std::shared_ptr<AutogradNode> make_neg_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) { propagate_grad(a, neg(g)); });
}

// ---- sum, mean: g is rank 0, broadcast back over a's shape.

std::shared_ptr<AutogradNode> make_sum_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) { propagate_grad(a, mul(ones_like(a), g)); });
}

std::shared_ptr<AutogradNode> make_mean_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) {
        Tensor count = Tensor::zeros(Shape(), DType::Float32, a.device());
        count.data_as<float>()[0] = static_cast<float>(a.numel());
        propagate_grad(a, div(mul(ones_like(a), g), count));
    });
}

// ---- max, min: g is rank 0; tied extremes share it equally.

namespace {

void extreme_backward(const Tensor& a, const Tensor& g, bool is_max) {
    const char* op = is_max ? "max backward" : "min backward";
    if (g.numel() != 1) throw std::runtime_error(std::string(op) + ": expected scalar gradient");
    ensure_readable(g, op);
    // Recomputed with the forward rule from a's elements as they are now.
    const float m = (is_max ? max(a) : min(a)).data_as<float>()[0];
    const float* x = a.data_as<float>();
    const size_t n = a.numel();
    size_t ties = 0;
    for (size_t i = 0; i < n; ++i) ties += x[i] == m ? 1 : 0;
    const float share = g.data_as<float>()[0] / static_cast<float>(ties);
    Tensor grad = Tensor::zeros(a.shape(), DType::Float32, a.device());
    float* out = grad.data_as<float>();
    for (size_t i = 0; i < n; ++i) {
        if (x[i] == m) out[i] = share;
    }
    propagate_grad(a, grad);
}

}  // namespace

std::shared_ptr<AutogradNode> make_max_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) { extreme_backward(a, g, true); });
}

std::shared_ptr<AutogradNode> make_min_node(const Tensor& a) {
    if (!a.requires_grad()) return nullptr;
    return make_node({a}, [a](const Tensor& g) { extreme_backward(a, g, false); });
}

// ---- transpose: g has a's shape with dim0 and dim1 exchanged.

std::shared_ptr<AutogradNode> make_transpose_node(const Tensor& a, size_t dim0, size_t dim1) {
    if (!a.requires_grad() || dim0 == dim1) return nullptr;
    return make_node({a}, [a, dim0, dim1](const Tensor& g) {
        bool swapped_shape = false;
        if (dim0 < a.ndim() && dim1 < a.ndim()) {
            std::vector<size_t> dims = a.shape().dimensions();
            std::swap(dims[dim0], dims[dim1]);
            swapped_shape = g.shape() == Shape(dims);
        }
        if (g.shape() != a.shape() && !swapped_shape) {
            throw std::runtime_error("transpose backward: gradient shape mismatch");
        }
        propagate_grad(a, transpose(g, dim0, dim1));
    });
}

// ---- matmul and dot.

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
// Both are fused multiply-add chains, which is what gemm_accumulate computes when it is handed
// G and the transposed reading of B (or of A), so a broadcast batch collects every contribution.
void batched_backward(const Tensor& a, const Tensor& b, const Tensor& g) {
    const auto& a_dims = a.shape().dimensions();
    const auto& b_dims = b.shape().dimensions();
    const size_t ra = a_dims.size(), rb = b_dims.size();
    const size_t M = a_dims[ra - 2], K = a_dims[ra - 1], N = b_dims[rb - 1];
    if (K != b_dims[rb - 2]) {
        throw std::runtime_error("matmul backward: incompatible matrix dimensions");
    }
    const Shape a_batch(std::vector<size_t>(a_dims.begin(), a_dims.end() - 2));
    const Shape b_batch(std::vector<size_t>(b_dims.begin(), b_dims.end() - 2));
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
        for (size_t w = 0, batches = batch.numel(); w < batches; ++w) {
            const std::vector<size_t> coords = unravel_index(w, batch);
            const size_t a_off = broadcast_offset(coords, a_batch) * M * K;
            const size_t b_off = broadcast_offset(coords, b_batch) * K * N;
            const float* g_block = G + w * M * N;
            if (grad_a) {
                gemm_accumulate(M, N, K, g_block, N, 1, B + b_off, 1, N,
                                ga.data_as<float>() + a_off, K);
            }
            if (grad_b) {
                gemm_accumulate(K, M, N, A + a_off, 1, K, g_block, N, 1,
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
    if (!either_requires_grad(a, b)) return nullptr;
    return make_node({a, b}, [a, b](const Tensor& g) { matmul_backward(a, b, g); });
}

}  // namespace dakro
