#pragma once

// Node builders of the tensor operations, each defined beside its forward operation
// (elementwise.cpp, reduction.cpp, transpose.cpp, matmul.cpp). Each returns an empty pointer when
// no input requires gradients; the closures hand gradients on with propagate_grad, first input
// first.

#include <cstddef>
#include <memory>

#include "core/autograd.h"

namespace dakro {

std::shared_ptr<AutogradNode> make_add_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_sub_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_mul_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_div_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_matmul_node(const Tensor& a, const Tensor& b);
std::shared_ptr<AutogradNode> make_neg_node(const Tensor& a);
std::shared_ptr<AutogradNode> make_sum_node(const Tensor& a);
std::shared_ptr<AutogradNode> make_mean_node(const Tensor& a);
std::shared_ptr<AutogradNode> make_max_node(const Tensor& a);
std::shared_ptr<AutogradNode> make_min_node(const Tensor& a);
std::shared_ptr<AutogradNode> make_transpose_node(const Tensor& a, size_t dim0, size_t dim1);

// The outer-product helper of the matmul rule; attaches no node.
Tensor matmul_outer_product(const Tensor& u, const Tensor& v);

}  // namespace dakro
