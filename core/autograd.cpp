#include "core/autograd.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/broadcast.h"
#include "core/row_walk.h"

namespace dakro {

namespace {

// The gradient a node has received so far in the running backward call. A single contribution is
// held as it came (`owned` false: others may hold the same storage); a second one makes the sum in
// storage of its own.
struct Pending {
    Tensor grad;
    bool owned;
};

// Gradients received so far by the nodes of the running backward call.
using PendingTable = std::unordered_map<const AutogradNode*, Pending>;

thread_local PendingTable* running_table = nullptr;

// Sets the table of the running call for its lifetime, also when a closure throws.
class TableScope {
  public:
    explicit TableScope(PendingTable* table) : previous_(running_table) { running_table = table; }
    ~TableScope() { running_table = previous_; }
    TableScope(const TableScope&) = delete;
    TableScope& operator=(const TableScope&) = delete;

  private:
    PendingTable* previous_;
};

// Post-order of the nodes below root: each node is recorded after every node below it.
std::vector<AutogradNode*> collect_post_order(AutogradNode* root) {
    std::vector<AutogradNode*> order;
    std::unordered_set<const AutogradNode*> visited;
    // Each frame is a node and the index of the next input to follow.
    std::vector<std::pair<AutogradNode*, size_t>> stack;
    visited.insert(root);
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next < node->inputs.size()) {
            const Tensor& input = node->inputs[next++];
            AutogradNode* below = input.grad_state()->grad_fn.get();
            if (below != nullptr && visited.insert(below).second) stack.emplace_back(below, 0);
        } else {
            order.push_back(node);
            stack.pop_back();
        }
    }
    return order;
}

// What a released node still holds. Dropping it may release the nodes below.
struct NodeParts {
    std::vector<Tensor> inputs;
    std::function<void(const Tensor&)> backward;
};

// Parts of the nodes released while an outer release on this thread runs; the queue lives in
// that outer release. Every node hands its parts over, so a release never nests deeper than one
// node, whatever the graph's shape: shared, repeated and diamond-shaped inputs included.
thread_local std::vector<NodeParts>* release_queue = nullptr;

void add_into(Tensor& acc, const Tensor& g) {
    float* dst = acc.data_as<float>();
    const float* src = g.data_as<float>();
    for (size_t i = 0, n = acc.numel(); i < n; ++i) dst[i] = dst[i] + src[i];
}

// Whether 0.0f + x keeps the bits of every element: all but -0 (which becomes +0) and signalling
// NaNs (which become quiet).
bool survives_zero_start(const Tensor& g) {
    const uint32_t* bits = static_cast<const uint32_t*>(g.data());
    uint32_t changed = 0;
    for (size_t i = 0, n = g.numel(); i < n; ++i) {
        const uint32_t b = bits[i];
        // Bitwise, not short-circuit, so that the loop vectorises.
        const uint32_t negative_zero = b == 0x80000000u;
        const uint32_t signalling = static_cast<uint32_t>((b & 0x7fc00000u) == 0x7f800000u) &
                                    static_cast<uint32_t>((b & 0x003fffffu) != 0);
        changed |= negative_zero | signalling;
    }
    return changed == 0;
}

// The first gradient of a node, as if added to a zero-filled sum.
Pending first_contribution(const Tensor& g) {
    if (survives_zero_start(g)) return {g, false};
    Tensor sum = Tensor::zeros(g.shape(), DType::Float32, g.device());
    add_into(sum, g);
    return {std::move(sum), true};
}

// Adds g to a node's pending gradient; a held contribution is summed into new storage.
void add_contribution(Pending& pending, const Tensor& g) {
    if (pending.owned) {
        add_into(pending.grad, g);
        return;
    }
    Tensor sum = Tensor::empty(pending.grad.shape(), DType::Float32, pending.grad.device());
    float* dst = sum.data_as<float>();
    const float* a = pending.grad.data_as<float>();
    const float* b = g.data_as<float>();
    for (size_t i = 0, n = sum.numel(); i < n; ++i) dst[i] = a[i] + b[i];
    pending = {std::move(sum), true};
}

}  // namespace

AutogradNode::~AutogradNode() {
    if (release_queue != nullptr) {
        // The outer release drops these parts from its loop. Without memory for the queue they
        // are dropped here, nested, as a last resort.
        try {
            release_queue->push_back({std::move(inputs), std::move(backward)});
        } catch (...) {
        }
        return;
    }
    std::vector<NodeParts> queue;
    release_queue = &queue;
    {
        // Dropping the closure and the input handles may release nodes below: they queue.
        NodeParts own{std::move(inputs), std::move(backward)};
    }
    while (!queue.empty()) {
        NodeParts parts = std::move(queue.back());
        queue.pop_back();
    }
    release_queue = nullptr;
}

std::shared_ptr<AutogradNode> make_node(std::vector<Tensor> inputs,
                                        std::function<void(const Tensor&)> backward) {
    auto node = std::make_shared<AutogradNode>();
    node->inputs = std::move(inputs);
    node->backward = std::move(backward);
    return node;
}

void run_backward(const std::shared_ptr<AutogradNode>& root, const Tensor& g) {
    std::vector<AutogradNode*> order = collect_post_order(root.get());
    PendingTable table;
    table.emplace(root.get(), Pending{g, false});
    TableScope scope(&table);
    for (size_t i = order.size(); i-- > 0;) {
        AutogradNode* node = order[i];
        auto entry = table.find(node);
        if (entry == table.end()) continue;
        Tensor grad = std::move(entry->second.grad);
        table.erase(entry);
        node->backward(grad);
    }
}

void propagate_grad(const Tensor& input, const Tensor& g) {
    if (!input.requires_grad()) return;
    Tensor g2 = reduce_to_shape(g, input.shape());
    input.accumulate_grad(g2);
    const std::shared_ptr<AutogradNode>& node = input.grad_state()->grad_fn;
    if (!node) return;
    if (running_table == nullptr) {
        run_backward(node, g2);
        return;
    }
    auto entry = running_table->find(node.get());
    if (entry == running_table->end()) {
        running_table->emplace(node.get(), first_contribution(g2));
    } else {
        add_contribution(entry->second, g2);
    }
}

void backward_tensor(const Tensor& input, const Tensor& g) {
    if (!input.requires_grad()) return;
    if (g.shape() == input.shape()) {
        propagate_grad(input, g);
    } else {
        propagate_grad(input, reduce_to_shape(g, input.shape()));
    }
}

Tensor reduce_to_shape(const Tensor& g, const Shape& target) {
    if (g.shape() == target) return g;
    if (g.dtype() != DType::Float32) {
        throw std::runtime_error("reduce_to_shape: only Float32 supported");
    }
    const size_t g_rank = g.ndim();
    const size_t t_rank = target.ndim();
    if (g_rank < t_rank) {
        throw std::runtime_error("reduce_to_shape: target rank exceeds gradient rank");
    }
    const size_t k = g_rank - t_rank;
    for (size_t j = 0; j < t_rank; ++j) {
        if (target[j] != 1 && target[j] != g.shape()[k + j]) {
            throw std::runtime_error("reduce_to_shape: incompatible broadcast shape");
        }
    }
    Tensor out = Tensor::zeros(target, DType::Float32, g.device());
    const size_t n = g.numel();
    if (n == 0) return out;
    ensure_backed(g, "reduce_to_shape");

    // Every element of g is added into the output element its coordinates read, in flat order.
    const std::array<std::vector<size_t>, 1> out_strides = {broadcast_strides(target, g_rank)};
    const auto& dims = g.shape().dimensions();
    const size_t row_len = dims[g_rank - 1];
    const size_t step = out_strides[0][g_rank - 1];
    const float* src = g.data_as<float>();
    float* dst = out.data_as<float>();
    for_each_row(dims, out_strides, [&](size_t r, const std::array<size_t, 1>& off) {
        const float* src_row = src + r * row_len;
        float* dst_row = dst + off[0];
        for (size_t j = 0; j < row_len; ++j) dst_row[j * step] = src_row[j] + dst_row[j * step];
    });
    return out;
}

}  // namespace dakro
