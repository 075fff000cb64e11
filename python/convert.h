#pragma once

// Conversions between Python values and engine values, one function per direction and kind.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/shape.h"
#include "core/tensor.h"

namespace dakro::python {

namespace py = pybind11;

// The `shape` argument of the factories and of Tensor.reshape: a Shape, or a list or tuple of
// ints from 0 to 2^64 - 1, checked item by item so the first bad item decides the error
// (TypeError for an item that is no int, ValueError for a negative one, OverflowError for one of
// 2^64 or more).
Shape shape_from_object(py::handle obj);

// Dimensions or strides as a tuple of ints.
py::tuple sizes_to_tuple(const std::vector<size_t>& sizes);

// A Python int or float operand of an arithmetic operator as a rank-0 Float32 tensor on
// `device`; nullopt for any other object. An int beyond the double range raises OverflowError.
std::optional<Tensor> number_to_tensor(py::handle obj, const Device& device);

// Element `index` of the row-major buffer (t[i]).
py::object tensor_element(const Tensor& t, size_t index);
// The single element of a one-element tensor (item()).
py::object tensor_item(const Tensor& t);
// Nested lists over the dimensions; a bare number for rank 0 (tolist()).
py::object tensor_to_list(const Tensor& t);

// One-dimensional integer tensors from token lists, and integer tensors back to flat lists.
Tensor int64_tensor_from_values(const std::vector<int64_t>& values);
Tensor int32_tensor_from_values(const std::vector<int32_t>& values);
std::vector<int64_t> int64_values_from_tensor(const Tensor& t);

}  // namespace dakro::python
