#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/device.h"
#include "core/dtype.h"
#include "core/shape.h"
#include "core/storage.h"

namespace dakro {

class Tensor;
struct AutogradNode;

// Autograd record shared by every copy of a tensor.
struct GradState {
    bool requires_grad = false;
    std::shared_ptr<Tensor> grad;           // created by the first accumulation
    std::shared_ptr<AutogradNode> grad_fn;  // producing node; empty for leaves
    bool is_leaf = true;
};

// A handle: copies share the storage and the autograd record. Always row-major and contiguous.
class Tensor {
  public:
    // The absent tensor: rank 0 (one promised element), Float32, CPU, no bytes.
    Tensor();
    Tensor(const Shape& shape, DType dtype, const Device& device);

    static Tensor empty(const Shape& shape, DType dtype, const Device& device);
    static Tensor zeros(const Shape& shape, DType dtype, const Device& device);
    static Tensor ones(const Shape& shape, DType dtype, const Device& device);

    const Shape& shape() const { return shape_; }
    const Stride& stride() const { return stride_; }
    DType dtype() const { return dtype_; }
    const Device& device() const { return device_; }
    size_t ndim() const { return shape_.ndim(); }
    size_t rank() const { return shape_.rank(); }
    size_t numel() const { return shape_.numel(); }
    size_t nbytes() const { return storage_->bytes(); }
    void* data() { return storage_->data(); }
    const void* data() const { return storage_->data(); }
    bool is_contiguous() const { return stride_.is_contiguous(shape_); }
    // True for the absent tensor and for every tensor without elements.
    bool empty() const { return storage_->empty(); }
    std::string info() const;

    // Typed views of data(); callers check dtype() first.
    template <typename T>
    T* data_as() {
        return static_cast<T*>(data());
    }
    template <typename T>
    const T* data_as() const {
        return static_cast<const T*>(data());
    }

    // Gradient operations; they act on the shared record.
    void requires_grad_(bool enabled);
    bool requires_grad() const { return grad_->requires_grad; }
    bool is_leaf() const { return grad_->is_leaf; }
    bool has_grad() const { return grad_->grad != nullptr; }
    Tensor& grad();
    const Tensor& grad() const;
    void zero_grad();
    std::shared_ptr<GradState> grad_state() const { return grad_; }
    void set_grad_fn(const std::shared_ptr<AutogradNode>& node);
    void accumulate_grad(const Tensor& g) const;
    void backward();
    void backward(const Tensor& g);

  private:
    Shape shape_;
    Stride stride_;
    DType dtype_ = DType::Float32;
    Device device_;
    std::shared_ptr<Storage> storage_;
    std::shared_ptr<GradState> grad_;
};

// The one check before reading elements: refuses a tensor whose storage holds fewer bytes than its
// elements need (only the absent tensor can be one). Throws std::runtime_error
// "<op>: tensor has no storage for its elements".
void ensure_backed(const Tensor& t, const char* op);

}  // namespace dakro
