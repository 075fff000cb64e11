#pragma once

#include "core/tensor.h"

namespace dakro {

// "<op>: currently only Float32 is supported, got <dtype>", then
// "<op>: only CPU device is currently supported".
void ensure_float32_cpu(const Tensor& t, const char* op);
// ensure_float32_cpu, then ensure_backed: for code that reads the elements itself.
void ensure_readable(const Tensor& t, const char* op);

// The same checks with a caller's own texts: std::runtime_error(dtype_message) unless t is
// Float32, std::runtime_error(device_message) unless t is on the CPU, in that order.
void ensure_float32_cpu(const Tensor& t, const char* dtype_message, const char* device_message);
void ensure_float32(const Tensor& t, const char* dtype_message);
void ensure_cpu(const Tensor& t, const char* device_message);

// "<op>: dtype mismatch: <first> vs <t>".
void ensure_same_dtype(const Tensor& first, const Tensor& t, const char* op);
// "<op>: tensors must be on the same device".
void ensure_same_device(const Tensor& first, const Tensor& t, const char* op);

}  // namespace dakro
