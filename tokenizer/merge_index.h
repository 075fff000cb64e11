#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/merge.h"
#include "tokenizer/symbol_pair.h"

namespace dakro {

// Applies a list of merges to a text with the result of one full pass per merge in list order,
// while visiting only the merges whose pair actually occurs: each adjacent pair is filed under
// the next merge of that pair still to come, and a merge rewrites just the positions filed there.
class MergeIndex {
  public:
    MergeIndex() = default;
    explicit MergeIndex(const std::vector<Merge>& merges);

    // The symbols of `text` after all merges, as pieces of `text`. A fault in the UTF-8 walk
    // throws std::runtime_error with the walk's message.
    std::vector<std::string_view> apply(std::string_view text) const;

  private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    struct Range {
        size_t begin;
        size_t end;
    };

    size_t intern(const std::string& text);
    size_t character_id(std::string_view character) const;

    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> symbol_ids_;
    std::array<size_t, 256> byte_ids_ = [] {
        std::array<size_t, 256> ids{};
        ids.fill(kNoSymbol);
        return ids;
    }();
    // For each pair, a range of `order_`, which holds the indices of that pair's merges ascending.
    std::unordered_map<SymbolPair, Range, SymbolPairHash> pair_merges_;
    std::vector<size_t> order_;
    // Per merge index: its pair and its merged symbol (kNoSymbol for merges that never apply).
    std::vector<SymbolPair> pair_of_;
    std::vector<size_t> merged_of_;
};

}  // namespace dakro
