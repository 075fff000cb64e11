#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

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

// An open-addressing table from symbol pairs to values, filled once and then only read: encoding
// looks a pair up for every character, and one probe into a flat array beats a node-based map.
template <typename Value>
class FlatPairMap {
  public:
    // Finds or adds `key` (whose symbols are real ids, never kNoSymbol); a new entry holds `fresh`.
    Value& get_or_add(const SymbolPair& key, const Value& fresh) {
        if (2 * (size_ + 1) > slots_.size()) {
            grow();
        }
        Slot& slot = slots_[probe(key)];
        if (slot.key.left == kNoSymbol) {
            slot = Slot{key, fresh};
            ++size_;
        }
        return slot.value;
    }

    const Value* find(const SymbolPair& key) const {
        if (size_ == 0) {
            return nullptr;
        }
        const Slot& slot = slots_[probe(key)];
        return slot.key.left == kNoSymbol ? nullptr : &slot.value;
    }

  private:
    // A free slot has kNoSymbol on the left.
    struct Slot {
        SymbolPair key{kNoSymbol, kNoSymbol};
        Value value{};
    };

    // The slot that holds `key`, or the free slot where it belongs; the table is never full.
    size_t probe(const SymbolPair& key) const {
        const size_t mask = slots_.size() - 1;
        size_t i = SymbolPairHash{}(key)&mask;
        while (slots_[i].key.left != kNoSymbol && !(slots_[i].key == key)) {
            i = (i + 1) & mask;
        }
        return i;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
        for (const Slot& slot : old) {
            if (slot.key.left != kNoSymbol) {
                slots_[probe(slot.key)] = slot;
            }
        }
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

}  // namespace dakro
