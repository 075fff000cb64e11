/*
 * Computes broadcast shapes and converts between flat indices, coordinates and element offsets of
 * row-major contiguous tensors. broadcast_shapes aligns two shapes from the right, and
 * broadcast_strides gives stride 0 to missing and size-1 dimensions. broadcast_offset applies
 * those strides to an output coordinate to find the input element it reads.
 */
#include "core/broadcast.h"

#include <algorithm>
#include <stdexcept>

namespace dakro {

Shape broadcast_shapes(const Shape& a, const Shape& b) {
    const size_t ra = a.ndim(), rb = b.ndim();
    const size_t r = std::max(ra, rb);
    std::vector<size_t> out(r);
    for (size_t i = 0; i < r; ++i) {
        // Dimensions missing on the left of the shorter shape count as 1; for a [3,1] and b [4], r
        // is 2 and i=0 gives x=3, y=1, so the result is [3,4].
        const size_t x = i + ra >= r ? a.dimensions()[i + ra - r] : 1;
        const size_t y = i + rb >= r ? b.dimensions()[i + rb - r] : 1;
        if (x == y || y == 1) {
            out[i] = x;
        } else if (x == 1) {
            out[i] = y;
        } else {
            throw std::runtime_error("Broadcast shape mismatch: " + a.to_string() + " vs " +
                                     b.to_string());
        }
    }
    return Shape(out);
}

std::vector<size_t> unravel_index(size_t flat, const Shape& shape) {
    const auto& dims = shape.dimensions();
    std::vector<size_t> coords(dims.size(), 0);
    for (size_t i = dims.size(); i-- > 0;) {
        // Left to right, the first zero dimension met from the right absorbs the rest of flat, so
        // every earlier coordinate stays 0.
        if (dims[i] == 0) {
            coords[i] = flat;
            flat = 0;
        } else {
            coords[i] = flat % dims[i];
            flat /= dims[i];
        }
    }
    return coords;
}

size_t coordinate_offset(const std::vector<size_t>& coords, const Shape& shape) {
    const auto& dims = shape.dimensions();
    size_t offset = 0;
    // Unchecked: an out-of-range coordinate silently lands on another element, unlike ravel_index.
    for (size_t i = 0; i < dims.size(); ++i) offset = offset * dims[i] + coords[i];
    return offset;
}

std::vector<size_t> broadcast_strides(const Shape& input, size_t out_rank) {
    const auto& dims = input.dimensions();
    const Stride contiguous = Stride::contiguous(input);
    std::vector<size_t> strides(out_rank, 0);
    // Example: input [3,1] read at rank 3 has contiguous strides [1,1] and lead 1, so the result
    // is [0,1,0].
    const size_t lead = out_rank - dims.size();
    for (size_t i = 0; i < dims.size(); ++i) {
        if (dims[i] != 1) strides[lead + i] = contiguous[i];
    }
    return strides;
}

size_t broadcast_offset(const std::vector<size_t>& out_coords, const Shape& input_shape) {
    const std::vector<size_t> strides = broadcast_strides(input_shape, out_coords.size());
    size_t offset = 0;
    for (size_t i = 0; i < out_coords.size(); ++i) offset += out_coords[i] * strides[i];
    return offset;
}

size_t ravel_index(const std::vector<size_t>& coords, const Shape& shape) {
    const auto& dims = shape.dimensions();
    size_t offset = 0;
    for (size_t i = 0; i < dims.size(); ++i) {
        if (coords[i] >= dims[i]) throw std::out_of_range("ravel_index: coordinate out of range");
        offset = offset * dims[i] + coords[i];
    }
    return offset;
}

}  // namespace dakro
