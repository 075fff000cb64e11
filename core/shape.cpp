/*
 * Shape keeps a tensor's dimensions and Stride the matching element distances. Stride::contiguous
 * derives row-major strides from a Shape, and is_contiguous compares against that derivation, so
 * both classes share one layout rule.
 */
#include "core/shape.h"

#include <stdexcept>

namespace dakro {

namespace {

std::string bracketed(const std::vector<size_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(values[i]);
    }
    out += "]";
    return out;
}

}  // namespace

size_t Shape::numel() const {
    size_t n = 1;
    for (size_t d : dims_) n *= d;
    return n;
}

size_t Shape::operator[](size_t i) const {
    if (i >= dims_.size()) throw std::out_of_range("Shape index out of range");
    return dims_[i];
}

std::string Shape::to_string() const { return bracketed(dims_); }

Stride Stride::contiguous(const Shape& shape) {
    const auto& dims = shape.dimensions();
    std::vector<size_t> strides(dims.size(), 1);
    size_t running = 1;
    // Walks from the last dimension inward, so dims [2, 3, 4] give strides [12, 4, 1]; a rank-0
    // shape gives an empty stride.
    for (size_t i = dims.size(); i-- > 0;) {
        strides[i] = running;
        running *= dims[i];
    }
    return Stride(strides);
}

size_t Stride::operator[](size_t i) const {
    if (i >= strides_.size()) throw std::out_of_range("Stride index out of range");
    return strides_[i];
}

bool Stride::is_contiguous(const Shape& shape) const {
    return strides_ == contiguous(shape).strides_;
}

std::string Stride::to_string() const { return bracketed(strides_); }

}  // namespace dakro
