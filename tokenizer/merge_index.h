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
// while visiting only the merges whose pair actually occurs: each adjacent pair is queued under
// the next merge of that pair still to come, and merges run in index order on what is queued.
// The text is first cut wherever two neighbouring characters appear together in no merged text:
// no symbol can ever span such a cut, so the pieces between cuts are merged one after another,
// each in cache.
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
    bool may_join(size_t left_character, size_t right_character) const;

    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> symbol_ids_;
    std::array<size_t, 256> byte_ids_ = [] {
        std::array<size_t, 256> ids{};
        ids.fill(kNoSymbol);
        return ids;
    }();
    // Per symbol: whether it is the left, or the right, text of some merge; most pairs fail
    // these tests before the table is probed.
    std::vector<char> is_left_;
    std::vector<char> is_right_;
    // Neighbouring characters inside some merged text; a text is cut between any other two.
    FlatPairMap<bool> joins_;
    // For each pair, a range of `order_`, which holds the indices of that pair's merges ascending.
    FlatPairMap<Range> pair_merges_;
    std::vector<size_t> order_;
    // Per merge index: its pair and its merged symbol (kNoSymbol for merges that never apply).
    std::vector<SymbolPair> pair_of_;
    std::vector<size_t> merged_of_;
};

}  // namespace dakro
