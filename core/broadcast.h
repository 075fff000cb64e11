#pragma once

#include <cstddef>
#include <vector>

#include "core/shape.h"

namespace dakro {

// Right-aligned broadcasting: equal sizes pass, a size 1 takes the other size (0 included).
// Throws std::runtime_error "Broadcast shape mismatch: <a> vs <b>".
Shape broadcast_shapes(const Shape& a, const Shape& b);

// Element strides of an operand of `input` shape as read from a broadcast result of rank
// `out_rank` (>= input's rank): missing leading dimensions and size-1 dimensions get stride 0.
std::vector<size_t> broadcast_strides(const Shape& input, size_t out_rank);

// Row-major coordinates of a flat index (a zero dimension takes the remaining value).
std::vector<size_t> unravel_index(size_t flat, const Shape& shape);
// Row-major offset of coordinates that the caller knows to be in range.
size_t coordinate_offset(const std::vector<size_t>& coords, const Shape& shape);
// Offset inside an input of `input_shape` read by a broadcast output coordinate.
size_t broadcast_offset(const std::vector<size_t>& out_coords, const Shape& input_shape);
// Row-major offset with a range check: std::out_of_range "ravel_index: coordinate out of range".
size_t ravel_index(const std::vector<size_t>& coords, const Shape& shape);

}  // namespace dakro
