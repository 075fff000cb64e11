#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace dakro {

// Dimensions of a tensor, outermost first. Rank 0 is a scalar with one element.
class Shape {
  public:
    Shape() = default;
    Shape(std::initializer_list<size_t> dims) : dims_(dims) {}
    Shape(const std::vector<size_t>& dims) : dims_(dims) {}

    size_t ndim() const { return dims_.size(); }
    size_t rank() const { return dims_.size(); }
    // Product of the dimensions in unsigned 64-bit arithmetic (wraps; tensors check overflow).
    size_t numel() const;
    const std::vector<size_t>& dimensions() const { return dims_; }

    size_t operator[](size_t i) const;
    bool operator==(const Shape& other) const { return dims_ == other.dims_; }
    bool operator!=(const Shape& other) const { return dims_ != other.dims_; }

    // "[2, 3]"; "[]" for rank 0.
    std::string to_string() const;

  private:
    std::vector<size_t> dims_;
};

// Element (not byte) distances between neighbours along each dimension.
class Stride {
  public:
    Stride() = default;
    explicit Stride(const Shape& shape) : strides_(contiguous(shape).strides_) {}
    Stride(const std::vector<size_t>& strides) : strides_(strides) {}

    // Row-major strides: the last entry is 1, entry i the product of the dimensions after i.
    static Stride contiguous(const Shape& shape);

    const std::vector<size_t>& values() const { return strides_; }
    size_t ndim() const { return strides_.size(); }
    size_t operator[](size_t i) const;
    bool is_contiguous(const Shape& shape) const;
    std::string to_string() const;

  private:
    std::vector<size_t> strides_;
};

}  // namespace dakro
