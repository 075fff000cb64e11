#pragma once

#include "core/tensor.h"

namespace dakro {

// "<op>: currently only Float32 is supported, got <dtype>", then
// "<op>: only CPU device is currently supported".
void ensure_float32_cpu(const Tensor& t, const char* op);
// "<op>: dtype mismatch: <first> vs <t>".
void ensure_same_dtype(const Tensor& first, const Tensor& t, const char* op);
// "<op>: tensors must be on the same device".
void ensure_same_device(const Tensor& first, const Tensor& t, const char* op);

}  // namespace dakro
