#include "core/checks.h"

#include <stdexcept>
#include <string>

namespace dakro {

void ensure_float32_cpu(const Tensor& t, const char* op) {
    if (t.dtype() != DType::Float32) {
        throw std::runtime_error(std::string(op) + ": currently only Float32 is supported, got " +
                                 dtype_name(t.dtype()));
    }
    if (!t.device().is_cpu()) {
        throw std::runtime_error(std::string(op) + ": only CPU device is currently supported");
    }
}

void ensure_same_dtype(const Tensor& first, const Tensor& t, const char* op) {
    if (first.dtype() != t.dtype()) {
        throw std::runtime_error(std::string(op) + ": dtype mismatch: " +
                                 dtype_name(first.dtype()) + " vs " + dtype_name(t.dtype()));
    }
}

void ensure_same_device(const Tensor& first, const Tensor& t, const char* op) {
    if (first.device().type() != t.device().type()) {
        throw std::runtime_error(std::string(op) + ": tensors must be on the same device");
    }
}

}  // namespace dakro
