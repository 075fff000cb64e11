/*
 * Looks up rows of a Float32 weight table by integer id and records an autograd node whose
 * backward adds the incoming gradient rows into a zero table of the weight's size. The constructor
 * allocates the table on the CPU, marks it as needing a gradient and fills it through
 * reset_parameters. forward validates each id with embedding_token_at, copies one row per id and
 * attaches the node only when the weight requires a gradient. The node keeps the tokens and weight
 * tensors and repeats the same id checks when backward runs.
 */
#include "nn/embedding.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/autograd.h"
#include "core/checks.h"
#include "core/kernels/kernel_table.h"
#include "nn/init.h"

namespace dakro {

namespace {

// Reads the id at flat position flat_index as a signed 64-bit value whatever the storage type, and
// rejects ids outside [0, vocab_size). The negative check comes first so that the unsigned cast in
// the range check cannot turn a negative id into a large in-range-looking value. Example:
// vocab_size 10 rejects id 10 and returns 9 for id 9.
int64_t embedding_token_at(const Tensor& tokens, size_t flat_index, size_t vocab_size) {
    int64_t id = 0;
    if (tokens.dtype() == DType::Int32) {
        id = tokens.data_as<int32_t>()[flat_index];
    } else if (tokens.dtype() == DType::Int64) {
        id = tokens.data_as<int64_t>()[flat_index];
    } else {
        throw std::runtime_error("Embedding: input dtype must be Int32 or Int64");
    }
    if (id < 0) throw std::out_of_range("Embedding: token index cannot be negative");
    if (static_cast<uint64_t>(id) >= vocab_size) {
        throw std::out_of_range("Embedding: token index is outside vocabulary");
    }
    return id;
}

std::shared_ptr<AutogradNode> make_embedding_node(const Tensor& tokens, const Tensor& weight,
                                                  size_t vocab_size, size_t embedding_dim);

}  // namespace

Embedding::Embedding(size_t vocab_size, size_t embedding_dim)
    : vocab_size_(vocab_size), embedding_dim_(embedding_dim) {
    if (vocab_size == 0) {
        throw std::invalid_argument("Embedding: vocab_size must be greater than zero");
    }
    if (embedding_dim == 0) {
        throw std::invalid_argument("Embedding: embedding_dim must be greater than zero");
    }
    weight_ = Tensor::empty({vocab_size, embedding_dim}, DType::Float32, Device::cpu());
    weight_.requires_grad_(true);
    reset_parameters();
}

void Embedding::reset_parameters() {
    ensure_float32_cpu(weight_, "Embedding::reset_parameters: weight must be Float32",
                       "Embedding::reset_parameters: only CPU device is currently supported");
    // bound is 1 / sqrt(embedding_dim), so embedding_dim 64 gives 0.125; the generator is seeded
    // with embedding_seed on every call, so each reset refills the same values.
    const float bound = 1.0f / std::sqrt(static_cast<float>(embedding_dim_));
    std::mt19937 gen(embedding_seed);
    uniform_fill(gen, weight_.data_as<float>(), weight_.numel(), bound);
}

Tensor Embedding::forward(const Tensor& tokens) const {
    if (tokens.ndim() == 0) {
        throw std::runtime_error("Embedding::forward: input must have at least one dimension");
    }
    if (tokens.dtype() != DType::Int32 && tokens.dtype() != DType::Int64) {
        throw std::runtime_error("Embedding::forward: input must use Int32 or Int64");
    }
    ensure_cpu(tokens, "Embedding::forward: only CPU device is currently supported");
    ensure_cpu(weight_, "Embedding::forward: weight must be on CPU");
    // The output shape is the token shape with embedding_dim appended: tokens [2, 3] and
    // embedding_dim 4 give [2, 3, 4].
    std::vector<size_t> dims = tokens.shape().dimensions();
    dims.push_back(embedding_dim_);
    Tensor output = Tensor::zeros(Shape(dims), DType::Float32, tokens.device());

    // tokens is [n], W is [vocab, dim], out is [n, dim]
    const float* w = weight_.data_as<float>();
    float* out = output.data_as<float>();
    // Flat token j maps to output row j, which starts at j * embedding_dim, and each id copies one
    // whole table row of embedding_dim floats.
    for (size_t j = 0, n = tokens.numel(); j < n; ++j) {
        const int64_t t = embedding_token_at(tokens, j, vocab_size_);
        std::memcpy(out + j * embedding_dim_, w + static_cast<size_t>(t) * embedding_dim_,
                    embedding_dim_ * sizeof(float));
    }

    // Only the weight can receive a gradient, since integer ids have none, so the node lists the
    // weight as its sole input.
    if (weight_.requires_grad()) {
        output.set_grad_fn(make_embedding_node(tokens, weight_, vocab_size_, embedding_dim_));
    }
    return output;
}

namespace {

void embedding_backward(const Tensor& grad, const Tensor& tokens, const Tensor& weight,
                        size_t vocab_size, size_t embedding_dim) {
    // grad must have exactly the shape forward produced: the token shape plus a trailing axis of
    // embedding_dim.
    if (grad.ndim() != tokens.ndim() + 1) {
        throw std::runtime_error("Embedding backward: gradient rank mismatch");
    }
    if (grad.shape()[grad.ndim() - 1] != embedding_dim) {
        throw std::runtime_error("Embedding backward: gradient embedding dimension mismatch");
    }
    for (size_t d = 0; d < tokens.ndim(); ++d) {
        if (grad.shape()[d] != tokens.shape()[d]) {
            throw std::runtime_error("Embedding backward: gradient shape mismatch");
        }
    }
    ensure_float32(grad, "Embedding backward: gradient must be Float32");

    // tokens is [n], G is [n, dim], dW is [vocab, dim]
    Tensor dw = Tensor::zeros({vocab_size, embedding_dim}, DType::Float32, weight.device());
    const float* g = grad.data_as<float>();
    float* dw_data = dw.data_as<float>();
    // Repeated ids accumulate: each gradient row is added into the table row of its id, so an id
    // seen three times receives the sum of three rows, while ids never seen keep zero rows.
    for (size_t j = 0, n = tokens.numel(); j < n; ++j) {
        // The captured tokens may have changed since forward, so they are validated again.
        const int64_t t = embedding_token_at(tokens, j, vocab_size);
        kernels::add_rows(dw_data + static_cast<size_t>(t) * embedding_dim, g + j * embedding_dim,
                          1, embedding_dim);
    }
    propagate_grad(weight, dw);
}

std::shared_ptr<AutogradNode> make_embedding_node(const Tensor& tokens, const Tensor& weight,
                                                  size_t vocab_size, size_t embedding_dim) {
    // The lambda captures tokens and weight by value, so both tensors stay alive for as long as
    // the node does.
    return make_node({weight}, [tokens, weight, vocab_size, embedding_dim](const Tensor& grad) {
        embedding_backward(grad, tokens, weight, vocab_size, embedding_dim);
    });
}

}  // namespace

}  // namespace dakro
