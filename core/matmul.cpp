#include <stdexcept>
#include <vector>

#include "core/backward.h"
#include "core/broadcast.h"
#include "core/checks.h"
#include "core/gemm.h"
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
        if (a.rank() >= 3 && b.rank() <= 2) {
            // One b for every batch: a's matrices are consecutive rows of one tall matrix.
            gemm_accumulate(batch.numel() * M, K, N, A, K, 1, B, b_row, 1, R, N);
        } else {
            for (size_t w = 0, count = batch.numel(); w < count; ++w) {
                std::vector<size_t> coords = unravel_index(w, batch);
                coords.push_back(0);
                coords.push_back(0);
                const size_t a_off = broadcast_offset(coords, a.shape());
                const size_t b_off = broadcast_offset(coords, b.shape());
                gemm_accumulate(M, K, N, A + a_off, K, 1, B + b_off, b_row, 1, R + w * M * N, N);
            }
        }
    }

    if (a.requires_grad() || b.requires_grad()) result.set_grad_fn(make_matmul_node(a, b));
    return result;
}

}  // namespace dakro
