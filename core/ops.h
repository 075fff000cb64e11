#pragma once

// The tensor operations. Every operation returns a new contiguous tensor (transpose excepted,
// which returns its input's handle when there is nothing to swap).

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core/tensor.h"

namespace dakro {

// Shape operations: any element type, no autograd, results share nothing with the inputs.
Tensor reshape(const Tensor& input, const Shape& shape);
Tensor reshape(const Tensor& input, std::initializer_list<size_t> dims);
Tensor flatten(const Tensor& input);
Tensor flatten(const Tensor& input, size_t start_dim, size_t end_dim);
Tensor squeeze(const Tensor& input);
Tensor squeeze(const Tensor& input, size_t dim);
Tensor unsqueeze(const Tensor& input, size_t dim);
Tensor concatenate(const std::vector<Tensor>& tensors, size_t dim);
Tensor stack(const std::vector<Tensor>& tensors, size_t dim);
Tensor index(const Tensor& input, const std::vector<size_t>& indices);
Tensor index(const Tensor& input, size_t position);
Tensor slice(const Tensor& input, size_t dim, size_t start, size_t stop, size_t step);

// Element-wise arithmetic on Float32 with broadcasting.
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor neg(const Tensor& a);

// Whole-tensor reductions to rank 0, the vector product and transposes.
Tensor sum(const Tensor& a);
Tensor mean(const Tensor& a);
Tensor max(const Tensor& a);
Tensor min(const Tensor& a);
Tensor dot(const Tensor& a, const Tensor& b);
Tensor transpose(const Tensor& t);
Tensor transpose(const Tensor& t, size_t dim0, size_t dim1);

// Matrix product with vector operands and broadcast batch dimensions.
Tensor matmul(const Tensor& a, const Tensor& b);

}  // namespace dakro
