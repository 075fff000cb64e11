/*
 * Maps each DType code to a name and a byte size through two tables indexed by the code, and
 * classifies codes by their range; for example, Float32 (11) gives kNames[11] "float32" and
 * kSizes[11] 4.
 */
#include "core/dtype.h"

#include <stdexcept>

namespace dakro {

namespace {

constexpr uint32_t kDTypeCount = 15;

constexpr const char* kNames[kDTypeCount] = {
    "bool",   "int8",    "int16",    "int32",   "int64",   "uint8",     "uint16",     "uint32",
    "uint64", "float16", "bfloat16", "float32", "float64", "complex64", "complex128",
};

constexpr size_t kSizes[kDTypeCount] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 2, 4, 8, 8, 16};

// Negative values wrap to large unsigned ones and fall out of range with the rest.
uint32_t code(DType dtype) { return static_cast<uint32_t>(dtype); }

}  // namespace

const char* dtype_name(DType dtype) {
    // An out-of-range code yields "unknown" rather than throwing, unlike dtype_size.
    return code(dtype) < kDTypeCount ? kNames[code(dtype)] : "unknown";
}

size_t dtype_size(DType dtype) {
    if (code(dtype) >= kDTypeCount) throw std::runtime_error("Unknown DType");
    return kSizes[code(dtype)];
}

bool dtype_is_floating(DType dtype) { return code(dtype) >= 9 && code(dtype) <= 12; }

// Bool (0) counts as neither integral nor floating.
bool dtype_is_integral(DType dtype) { return code(dtype) >= 1 && code(dtype) <= 8; }

bool dtype_is_complex(DType dtype) { return code(dtype) == 13 || code(dtype) == 14; }

}  // namespace dakro
