#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/merge.h"
#include "tokenizer/symbol_pair.h"
#include "tokenizer/vocabulary.h"

namespace dakro {

// Applies a list of merges to a text with the result of one full pass per merge in list order,
// while visiting only the merges whose pair actually occurs: each adjacent pair is ranked by the
// next merge of that pair still to come, and the lowest rank (leftmost among equals) runs first.
// Every symbol is some merged text found in the text, so the text is first cut at every boundary
// between two characters that no occurrence of a merged text spans (an automaton over all merged
// texts finds the occurrences in one pass); the pieces between cuts are merged one after another,
// each distinct piece once, its result kept for later calls (up to a bound). Calls may run on
// several threads at once.
class MergeIndex {
  public:
    MergeIndex();
    explicit MergeIndex(const std::vector<Merge>& merges);
    // Also learns the vocabulary id of every symbol, valid while the vocabulary keeps its map.
    MergeIndex(const std::vector<Merge>& merges, Vocabulary& vocabulary);
    ~MergeIndex();

    // The symbols of `text` after all merges, as pieces of `text`. A fault in the UTF-8 walk
    // throws std::runtime_error with the walk's message.
    std::vector<std::string_view> apply(std::string_view text) const;

    // Appends, for each symbol of `text` after all merges, what vocabulary.token_to_id gives for
    // its text. Faults as apply.
    void encode(std::string_view text, const Vocabulary& vocabulary,
                std::vector<size_t>& ids) const;

    // Appends the texts of `ids` as BPETokenizer::decode gives them: nothing for the pad, bos
    // and eos ids, the unk text for an id past the vocabulary.
    void decode(const std::vector<size_t>& ids, const Vocabulary& vocabulary,
                std::string& text) const;

  private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // The merges of one pair, keyed by the pair packed as left << 32 | right (kFreePair in a free
    // slot): `first` is the earliest; when the pair merges again, later_[more] is the range of
    // order_ that lists the rest (kOnce: it does not).
    struct PairSlot {
        uint64_t key;
        uint32_t first;
        uint32_t more;
    };
    static constexpr uint64_t kFreePair = ~uint64_t{0};
    static constexpr uint32_t kOnce = ~uint32_t{0};

    size_t intern(const std::string& text);
    size_t character_id(std::string_view character) const;
    // Builds the automaton from the merged texts, each given as its characters.
    void build_automaton(const std::vector<std::vector<size_t>>& texts);
    // The automaton state after `state` reads `character`.
    size_t step(size_t state, size_t character) const;
    // The first merge at index `from` or later whose pair is (left, right), or kNoSymbol.
    size_t rank(size_t left, size_t right, size_t from) const;
    // Calls emit(symbol) for each symbol of `text` after all merges, in text order.
    template <typename Emit>
    void run(std::string_view text, Emit&& emit) const;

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
    // The automaton over the merged texts, as characters: state 0 is the root; a state stands
    // for a prefix of some merged text, `depth_` characters long, and `longest_match_` is the
    // length of the longest merged text that ends that prefix (0 for none). When it is small
    // enough, the moves form a table (`table_`), by state and by the column of the character
    // (column 0 for characters no merged text holds); otherwise a move follows the edges of the
    // trie (`children_`, and `root_children_` by character) and, where there is none, the
    // fallback to the longest proper suffix that is a prefix too.
    std::vector<size_t> depth_{0};
    std::vector<size_t> longest_match_{0};
    // What the walk needs of a state, by the number that `step` gives it, when there is no
    // table: `lag` is its depth, at least 1, and `reach` its longest match less one, at least 0,
    // so that neither needs a test per character.
    struct StateSpan {
        uint32_t lag;
        uint32_t reach;
    };
    std::vector<StateSpan> spans_{StateSpan{1, 0}};
    // With the table, states are numbered breadth first, and state s moves as row table_[s].row
    // of `rows_` says except in the columns of its exceptions (kNoColumn: none), which move to
    // their targets. A deep state mostly differs from a shallower state's row in a column or two,
    // so it shares that row, and the table fits the caches. Each state carries its span too.
    struct TableState {
        uint16_t row;
        uint16_t lag;
        uint16_t reach;
        std::array<uint16_t, 2> column;
        std::array<uint16_t, 2> target;
    };
    static constexpr uint16_t kNoColumn = 0xFFFF;
    std::vector<TableState> table_;
    std::vector<uint16_t> rows_;
    // The table's move from `state` on the character of column `column`.
    size_t table_move(size_t state, size_t column) const {
        return table_move(table_[state], rows_.data(), columns_, column);
    }
    static size_t table_move(const TableState& from, const uint16_t* rows, size_t columns,
                             size_t column) {
        size_t next = rows[from.row * columns + column];
        next = from.column[0] == column ? from.target[0] : next;
        next = from.column[1] == column ? from.target[1] : next;
        return next;
    }
    std::vector<uint32_t> column_of_;
    size_t columns_ = 0;
    // The column of each byte below 0x80, as column_of_ gives it for the byte's symbol.
    std::array<uint32_t, 128> byte_columns_{};
    void fill_byte_columns();
    FlatPairMap<size_t> children_;
    std::vector<size_t> root_children_;
    std::vector<size_t> fallback_{0};
    // Open addressing, at most a quarter full, probed from the top bits of key * a constant.
    std::vector<PairSlot> pair_slots_;
    unsigned pair_shift_ = 64;
    // For pairs merged more than once, the indices of their merges after the first, ascending,
    // and per such pair its range [first, second) of order_.
    std::vector<uint32_t> order_;
    std::vector<std::pair<uint32_t, uint32_t>> later_;
    // Per merge index: its merged symbol (kNoSymbol for merges that never apply).
    std::vector<size_t> merged_of_;
    bool merges_apply_ = false;
    // Whether every rank packs into the key of a short piece's scan.
    bool short_keys_fit_ = false;

    // Per symbol, the vocabulary id of its text, or kNoSymbol when the text was not listed; and
    // every token's text, by id, in one buffer padded so that short texts copy as one fixed-size
    // block, with the pad, bos and eos ids of `silent_ids_` given no bytes. Valid while the
    // vocabulary still holds `vocabulary_stamp_`; the texts only while it also keeps those ids
    // and `token_spans_` covers every id (empty when the buffer outgrows 32-bit offsets).
    struct TokenSpan {
        uint32_t offset;
        uint32_t length;
    };
    std::vector<size_t> vocabulary_ids_;
    std::string token_bytes_;
    std::vector<TokenSpan> token_spans_;
    std::array<size_t, 3> silent_ids_{};
    std::shared_ptr<const char> vocabulary_stamp_;

    // What pieces merged to in earlier calls; one call at a time uses it.
    class PieceCache;
    mutable std::mutex cache_mutex_;
    std::unique_ptr<PieceCache> cache_;
};

}  // namespace dakro
