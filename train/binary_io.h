#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <type_traits>
#include <vector>

#include "core/files/input_file.h"

// Fixed-width fields of the little-endian binary files: raw bytes, no padding. Every function
// leaves the stream state for the caller to test, since each caller reports its own message.
namespace dakro::binary_io {

static_assert(std::endian::native == std::endian::little,
              "binary files are written in the machine's byte order, which must be little-endian");

template <typename T>
void write_value(std::ostream& os, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    os.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Assigns `value` only when every byte arrived.
template <typename T>
bool read_value(std::istream& is, T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    char bytes[sizeof(T)];
    is.read(bytes, sizeof(T));
    if (is.fail()) return false;
    std::memcpy(&value, bytes, sizeof(T));
    return true;
}

template <typename T>
void write_array(std::ostream& os, const T* values, size_t count) {
    static_assert(std::is_trivially_copyable_v<T>);
    os.write(reinterpret_cast<const char*>(values),
             static_cast<std::streamsize>(count * sizeof(T)));
}

// Reads `count` values into `out`. A stored count is not trusted: one that the file cannot hold
// fails at once, and the buffer grows in bounded chunks as the bytes arrive, so a corrupt count
// costs no more memory than the stream holds. False on a failed or short read.
template <typename T>
bool read_array(std::istream& is, uint64_t count, std::vector<T>& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr uint64_t chunk = (uint64_t{1} << 16) / sizeof(T);
    out.clear();
    if (count > UINT64_MAX / sizeof(T) || !holds_at_least(is, count * sizeof(T))) {
        is.setstate(std::ios::failbit);
        return false;
    }
    while (out.size() < count) {
        const size_t have = out.size();
        const auto step = static_cast<size_t>(std::min<uint64_t>(chunk, count - have));
        out.resize(have + step);
        const auto bytes = static_cast<std::streamsize>(step * sizeof(T));
        is.read(reinterpret_cast<char*>(out.data() + have), bytes);
        if (is.fail() || is.gcount() != bytes) return false;
    }
    return true;
}

// Passes over `count` values without keeping them. False on a failed or short read.
template <typename T>
bool skip_array(std::istream& is, uint64_t count) {
    if (count > UINT64_MAX / sizeof(T) || !holds_at_least(is, count * sizeof(T))) {
        is.setstate(std::ios::failbit);
        return false;
    }
    constexpr auto chunk = std::streamoff{1} << 30;
    for (uint64_t left = count * sizeof(T); left > 0 && !is.fail();) {
        const auto step = static_cast<std::streamoff>(std::min<uint64_t>(chunk, left));
        is.seekg(step, std::ios::cur);
        left -= static_cast<uint64_t>(step);
    }
    return !is.fail();
}

}  // namespace dakro::binary_io
