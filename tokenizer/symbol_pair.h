#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace dakro {

// Interned symbols are numbered; kNoSymbol marks a removed position or a text no merge mentions.
inline constexpr size_t kNoSymbol = std::numeric_limits<size_t>::max();

// Two adjacent interned symbols, the key of the merge trainer's counts and of the encoder's index.
struct SymbolPair {
    size_t left = 0;
    size_t right = 0;
    bool operator==(const SymbolPair&) const = default;
};

struct SymbolPairHash {
    size_t operator()(const SymbolPair& pair) const {
        // Ids are small and dense, so they are mixed before the table sees them.
        uint64_t h = static_cast<uint64_t>(pair.left) * 0x9E3779B97F4A7C15ULL + pair.right;
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 32;
        return static_cast<size_t>(h);
    }
};

}  // namespace dakro
