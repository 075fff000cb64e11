/*
 * Argument checks that throw std::runtime_error before an operation reads its tensors. The forms
 * that take an op name build their messages from that name. The three-argument ensure_float32_cpu
 * instead passes the caller's texts through ensure_float32 and then ensure_cpu, so the dtype is
 * checked before the device.
 */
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

void ensure_readable(const Tensor& t, const char* op) {
    // Dtype and device are checked before ensure_backed, so a tensor that fails several checks
    // reports the dtype message.
    ensure_float32_cpu(t, op);
    ensure_backed(t, op);
}

void ensure_float32_cpu(const Tensor& t, const char* dtype_message, const char* device_message) {
    ensure_float32(t, dtype_message);
    ensure_cpu(t, device_message);
}

void ensure_float32(const Tensor& t, const char* dtype_message) {
    if (t.dtype() != DType::Float32) throw std::runtime_error(dtype_message);
}

void ensure_cpu(const Tensor& t, const char* device_message) {
    if (!t.device().is_cpu()) throw std::runtime_error(device_message);
}

void ensure_same_dtype(const Tensor& first, const Tensor& t, const char* op) {
    if (first.dtype() != t.dtype()) {
        throw std::runtime_error(std::string(op) + ": dtype mismatch: " +
                                 dtype_name(first.dtype()) + " vs " + dtype_name(t.dtype()));
    }
}

void ensure_same_device(const Tensor& first, const Tensor& t, const char* op) {
    // Only the device types are compared, since Device has no equality operator.
    if (first.device().type() != t.device().type()) {
        throw std::runtime_error(std::string(op) + ": tensors must be on the same device");
    }
}

}  // namespace dakro
