#pragma once

// Small helpers shared by the operation tests: building Float32 tensors, reading them back, and
// asserting an exception's exact type and message.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tensor.h"

namespace dakro::testing {

inline Tensor f32(const Shape& shape, const std::vector<float>& values) {
    Tensor t(shape, DType::Float32, Device::cpu());
    EXPECT_EQ(values.size(), t.numel());
    for (size_t i = 0; i < values.size() && i < t.numel(); ++i) t.data_as<float>()[i] = values[i];
    return t;
}

// Deterministic, varied values in [-2, 2) with a few exact zeros mixed in.
inline Tensor f32_pattern(const Shape& shape, uint32_t seed = 1) {
    Tensor t(shape, DType::Float32, Device::cpu());
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < t.numel(); ++i) {
        s = s * 1664525u + 1013904223u;
        const float u = static_cast<float>(s >> 8) / 16777216.0f;
        t.data_as<float>()[i] = i % 7 == 3 ? 0.0f : 4.0f * u - 2.0f;
    }
    return t;
}

inline Tensor leaf(const Tensor& t) {
    Tensor copy = t;
    copy.requires_grad_(true);
    return copy;
}

inline std::vector<float> values(const Tensor& t) {
    const float* p = t.data_as<float>();
    return std::vector<float>(p, p + t.numel());
}

// Row-major coordinates of a flat index, by repeated division: the tests' own reference for the
// index arithmetic of the operations.
inline std::vector<size_t> coordinates_of(size_t flat, const std::vector<size_t>& dims) {
    std::vector<size_t> coord(dims.size());
    for (size_t d = dims.size(); d-- > 0;) {
        coord[d] = flat % dims[d];
        flat /= dims[d];
    }
    return coord;
}

// Offset of the element that a broadcast coordinate reads in an operand of `dims` (aligned at the
// last dimension; a size-1 dimension always reads position 0).
inline size_t broadcast_read_offset(const std::vector<size_t>& coord,
                                    const std::vector<size_t>& dims) {
    const size_t lead = coord.size() - dims.size();
    size_t offset = 0;
    for (size_t d = 0; d < dims.size(); ++d) {
        offset = offset * dims[d] + (dims[d] == 1 ? 0 : coord[lead + d]);
    }
    return offset;
}

inline std::vector<uint32_t> bits(const std::vector<float>& v) {
    std::vector<uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
    return out;
}

// Bit-for-bit equality, so that -0 differs from +0 and NaN payloads count.
#define EXPECT_SAME_BITS(actual, expected) \
    EXPECT_EQ(::dakro::testing::bits(actual), ::dakro::testing::bits(expected))

template <typename E, typename F>
void expect_error(F&& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "wrong exception type, message: " << e.what();
    }
}

}  // namespace dakro::testing
