/*
 * Copying transposes of Float32 CPU tensors. Swapping the last two dimensions runs as tiled matrix
 * transposes, and any other pair goes through for_each_row with exchanged source strides. A result
 * built from a tensor that requires gradients gets a node that transposes the gradient back with
 * the same pair.
 */
#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/autograd.h"
#include "core/backward.h"
#include "core/checks.h"
#include "core/ops.h"
#include "core/row_walk.h"

namespace dakro {

namespace {

constexpr size_t kTile = 32;

}  // namespace

Tensor transpose(const Tensor& t) {
    ensure_float32_cpu(t, "transpose");
    // Rank 0 and 1 have nothing to swap; the same handle comes back, sharing storage and autograd
    // record, with no node.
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
        // dims is already swapped, so R and C are the input matrix's rows and columns: a [4, 2, 3]
        // input gives R 2, C 3 and 4 batches of 6.
        const size_t batches = block == 0 ? 0 : t.numel() / block;
        for (size_t b = 0; b < batches; ++b) {
            const float* src_matrix = src + b * block;
            float* out_matrix = out + b * block;
            for (size_t i0 = 0; i0 < R; i0 += kTile) {
                for (size_t j0 = 0; j0 < C; j0 += kTile) {
                    for (size_t j = j0; j < std::min(C, j0 + kTile); ++j) {
                        // Within a tile, each output row is written contiguously while the input
                        // is read down a column with stride C.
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
        // step is the input distance between neighbours along the result's last dimension:
        // swapping dims 0 and 2 of [2, 3, 4] gives strides [1, 4, 12], result [4, 3, 2] and step
        // 12.
        const size_t step = source_stride[rank - 1];
        const std::array<std::vector<size_t>, 1> strides = {source_stride};
        for_each_row(dims, strides, [&](size_t r, const std::array<size_t, 1>& off) {
            // The result is contiguous, so row r starts at r x row_len, and for_each_row supplies
            // the matching input offset.
            float* out_row = out + r * row_len;
            const float* src_row = src + off[0];
            for (size_t j = 0; j < row_len; ++j) out_row[j] = src_row[j * step];
        });
    }
    if (auto node = make_transpose_node(t, dim0, dim1)) result.set_grad_fn(node);
    return result;
}

// ---- Backward rule. g has a's shape with dim0 and dim1 exchanged.

std::shared_ptr<AutogradNode> make_transpose_node(const Tensor& a, size_t dim0, size_t dim1) {
    if (!a.requires_grad() || dim0 == dim1) return nullptr;
    return make_node({a}, [a, dim0, dim1](const Tensor& g) {
        bool swapped_shape = false;
        if (dim0 < a.ndim() && dim1 < a.ndim()) {
            std::vector<size_t> dims = a.shape().dimensions();
            std::swap(dims[dim0], dims[dim1]);
            // Accepts a gradient in the result's shape; transposing the same pair undoes the swap
            // and yields a's shape.
            swapped_shape = g.shape() == Shape(dims);
        }
        if (g.shape() != a.shape() && !swapped_shape) {
            throw std::runtime_error("transpose backward: gradient shape mismatch");
        }
        propagate_grad(a, transpose(g, dim0, dim1));
    });
}

}  // namespace dakro
