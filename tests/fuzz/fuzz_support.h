#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dakro::fuzz {

// Moves the process into a fresh directory of its own, so relative paths in inputs stay there.
inline void enter_scratch_directory(const char* name) {
    const auto dir = std::filesystem::temp_directory_path() /
                     (std::string(name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
}

inline void write_input(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The input cut at every zero byte.
inline std::vector<std::string> fields(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            out.emplace_back();
        } else {
            out.back().push_back(static_cast<char>(data[i]));
        }
    }
    return out;
}

// Runs a file reader; the readers' refusals (and only those) give no value.
template <typename Load>
auto load_unless_refused(Load load) -> std::optional<decltype(load())> {
    try {
        return load();
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
    return std::nullopt;
}

// A broken invariant is a finding: stop so the fuzzer keeps the input.
inline void require(bool holds) {
    if (!holds) {
        std::abort();
    }
}

}  // namespace dakro::fuzz
