#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/tensor.h"

namespace dakro {

// One operation in the graph. `inputs` lists every tensor the closure may hand a gradient to;
// the traversal reaches the nodes below through it.
struct AutogradNode {
    std::vector<Tensor> inputs;
    std::function<void(const Tensor&)> backward;

    AutogradNode() = default;
    AutogradNode(const AutogradNode&) = delete;
    AutogradNode& operator=(const AutogradNode&) = delete;
    // Releases the graph below this node iteratively, never by nested destructors.
    ~AutogradNode();
};

// A node over `inputs` whose closure is `backward`: every node builder, of the tensor
// operations and of the modules, makes its node here.
std::shared_ptr<AutogradNode> make_node(std::vector<Tensor> inputs,
                                        std::function<void(const Tensor&)> backward);

// Hands the gradient g of `input` on: reduces it to input's shape, accumulates it into
// input.grad and adds it to the pending gradient of input's producing node.
void propagate_grad(const Tensor& input, const Tensor& g);
// The same hand-over step, exported for callers outside a closure.
void backward_tensor(const Tensor& input, const Tensor& g);
// Sums a broadcast gradient down to `target` (leading dimensions and size-1 dimensions).
Tensor reduce_to_shape(const Tensor& g, const Shape& target);

// Runs every node reachable from `root` once, consumers first, starting with `g` as the
// gradient of root's output. Used by Tensor::backward.
void run_backward(const std::shared_ptr<AutogradNode>& root, const Tensor& g);

}  // namespace dakro
