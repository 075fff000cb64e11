/*
 * Tensor construction, the debug description and the gradient bookkeeping behind the handle. Every
 * shaped constructor allocates storage from a byte count checked for 64-bit overflow, and each new
 * handle gets a fresh GradState that its copies then share. backward seeds or takes an upstream
 * gradient, adds it into this tensor's own gradient, then hands it to run_backward through the
 * producing node.
 */
#include "core/tensor.h"

#include <stdexcept>

#include "core/autograd.h"

namespace dakro {

namespace {

// Element count times element size, refused when either product leaves 64 bits.
size_t checked_byte_count(const Shape& shape, DType dtype) {
    const size_t element_size = dtype_size(dtype);
    // A zero dimension makes the product zero, whatever the other dimensions are.
    for (size_t d : shape.dimensions()) {
        // So [0, 2^40, 2^40] yields 0 bytes instead of an overflow error, since the count loop
        // below is never reached.
        if (d == 0) return 0;
    }
    size_t count = 1;
    for (size_t d : shape.dimensions()) {
        if (__builtin_mul_overflow(count, d, &count)) {
            throw std::overflow_error("Tensor: element count of shape " + shape.to_string() +
                                      " overflows 64 bits");
        }
    }
    size_t bytes = 0;
    // A count that fits can still overflow once scaled by the element size, so this second product
    // is checked separately.
    if (__builtin_mul_overflow(count, element_size, &bytes)) {
        throw std::overflow_error("Tensor: byte count of shape " + shape.to_string() +
                                  " overflows 64 bits");
    }
    return bytes;
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The default handle has rank 0 and an empty Storage, which makes it the absent tensor: numel 1,
// nbytes 0.
Tensor::Tensor() : storage_(std::make_shared<Storage>()), grad_(std::make_shared<GradState>()) {}

Tensor::Tensor(const Shape& shape, DType dtype, const Device& device)
    : shape_(shape), stride_(Stride::contiguous(shape)), dtype_(dtype), device_(device) {
    storage_ = std::make_shared<Storage>(checked_byte_count(shape, dtype));
    grad_ = std::make_shared<GradState>();
}

Tensor Tensor::empty(const Shape& shape, DType dtype, const Device& device) {
    return Tensor(shape, dtype, device);
}

// Storages start zero-filled, so there is nothing left to clear.
Tensor Tensor::zeros(const Shape& shape, DType dtype, const Device& device) {
    return Tensor(shape, dtype, device);
}

Tensor Tensor::ones(const Shape& shape, DType dtype, const Device& device) {
    Tensor t(shape, dtype, device);
    if (dtype != DType::Float32) {
        throw std::runtime_error("Tensor::ones currently initializes Float32 only");
    }
    float* p = t.data_as<float>();
    for (size_t i = 0, n = t.numel(); i < n; ++i) p[i] = 1.0f;
    return t;
}

std::string Tensor::info() const {
    std::string s = "Tensor(shape=" + shape_.to_string();
    s += ", stride=" + stride_.to_string();
    s += ", dtype=";
    s += dtype_name(dtype_);
    s += ", device=" + device_.to_string();
    s += ", numel=" + std::to_string(numel());
    s += ", nbytes=" + std::to_string(nbytes());
    s += ", contiguous=";
    s += flag(is_contiguous());
    s += ", requires_grad=";
    s += flag(requires_grad());
    s += ", has_grad=";
    s += flag(has_grad());
    s += ")";
    return s;
}

void Tensor::requires_grad_(bool enabled) {
    grad_->requires_grad = enabled;
    // Turning gradients off also forgets the producing node and any stored gradient, making the
    // tensor a leaf again; turning them on keeps both.
    if (!enabled) {
        grad_->grad_fn.reset();
        grad_->grad.reset();
        grad_->is_leaf = true;
    }
}

Tensor& Tensor::grad() {
    if (!grad_->grad) throw std::runtime_error("Tensor::grad: gradient is not available");
    return *grad_->grad;
}

const Tensor& Tensor::grad() const {
    if (!grad_->grad) throw std::runtime_error("Tensor::grad: gradient is not available");
    return *grad_->grad;
}

void Tensor::zero_grad() {
    // Nothing to clear before the first accumulation; otherwise the existing gradient is zeroed in
    // place, so every handle to it sees the zeros.
    if (!grad_->grad) return;
    Tensor& g = *grad_->grad;
    if (g.dtype() != DType::Float32) {
        throw std::runtime_error("Tensor::zero_grad: only Float32 supported");
    }
    float* p = g.data_as<float>();
    for (size_t i = 0, n = g.numel(); i < n; ++i) p[i] = 0.0f;
}

void Tensor::set_grad_fn(const std::shared_ptr<AutogradNode>& node) {
    grad_->grad_fn = node;
    grad_->is_leaf = false;
    grad_->requires_grad = true;
}

void Tensor::accumulate_grad(const Tensor& g) const {
    // Returns without checking g at all when this tensor does not require gradients.
    if (!grad_->requires_grad) return;
    if (g.dtype() != DType::Float32) {
        throw std::runtime_error("Tensor::accumulate_grad: only Float32 supported");
    }
    if (g.shape() != shape_) {
        throw std::runtime_error("Tensor::accumulate_grad: gradient shape mismatch");
    }
    ensure_backed(g, "Tensor::accumulate_grad");
    if (!grad_->grad) {
        // The first accumulation creates the gradient as zeros of this tensor's shape, so the
        // addition below is the same for first and later calls.
        grad_->grad = std::make_shared<Tensor>(Tensor::zeros(shape_, DType::Float32, device_));
    }
    float* acc = grad_->grad->data_as<float>();
    const float* src = g.data_as<float>();
    for (size_t i = 0, n = numel(); i < n; ++i) acc[i] = src[i] + acc[i];
}

void Tensor::backward() {
    if (numel() != 1) {
        throw std::runtime_error("Tensor::backward: implicit gradient requires scalar tensor");
    }
    // The seed takes this tensor's shape, so any one-element shape such as [1, 1] is accepted, not
    // only rank 0.
    Tensor seed(shape_, DType::Float32, device_);
    seed.data_as<float>()[0] = 1.0f;
    backward(seed);
}

void Tensor::backward(const Tensor& g) {
    if (!grad_->requires_grad) {
        throw std::runtime_error("Tensor::backward: tensor does not require gradients");
    }
    if (g.shape() != shape_) {
        throw std::runtime_error("Tensor::backward: gradient shape mismatch");
    }
    // The upstream gradient is stored on this tensor first, even when it is not a leaf, and only
    // then passed to the producing node.
    accumulate_grad(g);
    if (grad_->grad_fn) run_backward(grad_->grad_fn, g);
}

void ensure_backed(const Tensor& t, const char* op) {
    // Every tensor but the absent one holds numel() x element size bytes; the absent tensor
    // promises one element and holds none.
    if (t.nbytes() < t.numel() * dtype_size(t.dtype())) {
        throw std::runtime_error(std::string(op) + ": tensor has no storage for its elements");
    }
}

}  // namespace dakro
