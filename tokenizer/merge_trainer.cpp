#include "tokenizer/merge_trainer.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tokenizer/characters.h"
#include "tokenizer/symbol_pair.h"

namespace dakro {

void MergeTrainer::add_document(std::string_view document) {
    const auto [it, inserted] = word_of_text_.try_emplace(document, words_.size());
    if (inserted) {
        words_.push_back({document, 1});
    } else {
        ++words_[it->second].weight;
    }
}

namespace {

// Asks for large pages under an array read at scattered places, so that fewer of its reads wait
// for the address translation. A hint only: nothing changes where it is refused.
void prefer_large_pages([[maybe_unused]] const void* data, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kPage = 4096;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#endif
}

// Interned symbol texts, with the length of each in characters and whether it may be the right
// half of a merge (it does not end in white space).
template <typename Index>
struct SymbolTable {
    std::vector<std::string> texts;
    std::vector<Index> characters;
    std::vector<char> mergeable_right;
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, Index, TextHash, std::equal_to<>> ids;

    Index intern(std::string_view text, Index length) {
        if (const auto it = ids.find(text); it != ids.end()) {
            return it->second;
        }
        const auto [it, inserted] =
            ids.try_emplace(std::string(text), static_cast<Index>(texts.size()));
        if (inserted) {
            texts.push_back(it->first);
            characters.push_back(length);
            mergeable_right.push_back(ends_in_white_space(it->first) ? 0 : 1);
        }
        return it->second;
    }
};

// All words side by side in one array of slots, one slot per character, with a boundary slot
// before every word and after the last. A symbol occupies the slots of its characters: its first
// slot holds its id and its last slot (when it has two or more) the position of its first with
// the top bit set, so both neighbours of a symbol are found in one step. Slots inside a symbol
// hold the top bit too and are never read.
//
// Every occurrence of a pair is found without a list of its own: an adjacency of two base
// characters exists from the start, so those are listed once, grouped by pair; any other
// occurrence has a merged symbol on one side, and each merged symbol lists the positions where
// it was made (some stale once it was merged further, dropped as they are met).
template <typename Index>
class MergeState {
  public:
    static constexpr Index kTop = Index{1} << (std::numeric_limits<Index>::digits - 1);
    static constexpr Index kBoundary = std::numeric_limits<Index>::max();
    static constexpr Index kNone = std::numeric_limits<Index>::max();

    MergeState(SymbolTable<Index>& symbols, size_t min_frequency)
        : symbols_(symbols), min_frequency_(min_frequency) {}

    // Lays out the words and counts every pair in them.
    void load(const std::vector<std::string_view>& texts, const std::vector<size_t>& weights,
              size_t slots) {
        uniform_weight_ = std::all_of(weights.begin(), weights.end(),
                                      [&](size_t w) { return w == weights.front(); });
        weights_ = weights;
        slot_.reserve(slots);
        prefer_large_pages(slot_.data(), slots * sizeof(Index));
        for (const std::string_view text : texts) {
            slot_.push_back(kBoundary);
            word_starts_.push_back(static_cast<Index>(slot_.size()));
            for (size_t pos = 0; pos < text.size();) {
                const size_t length = utf8_step(text, pos).length;
                slot_.push_back(intern_character(text.substr(pos, length)));
                pos += length;
            }
        }
        slot_.push_back(kBoundary);
        if (uniform_weight_) {
            word_starts_.clear();
        }
        occurrences_.resize(symbols_.texts.size());
        sorted_.resize(symbols_.texts.size(), 1);

        // Count the pairs, then list the positions of each, one exact list per pair. While the
        // base characters are few, a square of list numbers spares the hash for every position.
        const size_t bases = symbols_.texts.size();
        std::vector<Index> square;
        if (bases * bases <= std::max<size_t>(size_t{1} << 16, slots / 4)) {
            square.assign(bases * bases, kNone);
        }
        const auto list_of = [&](Index left, Index right) -> Index& {
            if (!square.empty()) {
                return square[left * bases + right];
            }
            return pairs_.get_or_add(SymbolPair{left, right}).initial;
        };
        std::vector<SymbolPair> keys;
        std::vector<size_t> counts;
        std::vector<Index> sizes;
        for_each_initial_pair([&](Index left, Index right, Index p) {
            Index& k = list_of(left, right);
            if (k == kNone) {
                k = static_cast<Index>(sizes.size());
                keys.push_back(SymbolPair{left, right});
                counts.push_back(0);
                sizes.push_back(0);
            }
            counts[k] += weight_at(p);
            ++sizes[k];
        });
        initial_.resize(sizes.size());
        for (size_t k = 0; k < sizes.size(); ++k) {
            PairStats& stats = pairs_.get_or_add(keys[k]);
            stats.count = counts[k];
            stats.initial = static_cast<Index>(k);
            initial_[k].reserve(sizes[k]);
        }
        for_each_initial_pair(
            [&](Index left, Index right, Index p) { initial_[list_of(left, right)].push_back(p); });

        pairs_.for_each_keyed([&](const SymbolPair& key, PairStats& stats) {
            if (stats.count >= min_frequency_) {
                heap_.push_back(candidate(stats.count, key));
                stats.queued = stats.count;
            }
        });
        std::make_heap(heap_.begin(), heap_.end(), ranks_below());
    }

    // Takes the best pair off the heap; false when none qualifies. The heap holds for every pair
    // that may be chosen an entry with at least its count (`queued`): an entry whose count is
    // the pair's count now is the best; one above it is put back with the count of now.
    bool pop_best(SymbolPair& best) {
        const auto below = ranks_below();
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), below);
            const Candidate top = heap_.back();
            heap_.pop_back();
            PairStats* stats = pairs_.find(top.pair());
            if (stats == nullptr) {
                continue;
            }
            if (stats->count == top.count) {
                best = top.pair();
                return true;
            }
            if (stats->count < top.count && stats->queued == top.count) {
                stats->queued = 0;
                if (stats->count >= min_frequency_) {
                    stats->queued = stats->count;
                    heap_.push_back(candidate(stats->count, top.pair()));
                    std::push_heap(heap_.begin(), heap_.end(), below);
                }
            }
        }
        return false;
    }

    // Rewrites every occurrence of `pair` into `merged`, leftmost first, as one pass over the
    // words would, and refreshes the counts of the pairs around each occurrence.
    void merge(const SymbolPair& pair, Index merged) {
        ++step_;
        const Index left = static_cast<Index>(pair.left);
        const Index right = static_cast<Index>(pair.right);
        if (merged >= occurrences_.size()) {
            occurrences_.resize(merged + Index{1});
            sorted_.resize(merged + Index{1}, 1);
        }
        const Index left_length = symbols_.characters[left];
        size_t merged_weight = 0;
        const auto apply_at = [&](Index p) {
            const Index q = p + left_length;
            if (slot_[p] != left || slot_[q] != right) {
                return;
            }
            const Index after = q + symbols_.characters[right];
            const Index l = before(p);
            const Index r = slot_[after] == kBoundary ? kNone : after;
            const size_t w = weight_at(p);
            // The neighbours' pairs change by the same amount for every occurrence beside the
            // same symbol, so the table sees each neighbour once, after the pass.
            if (l != kNone) {
                note_neighbour(left_by_, left_seen_, slot_[l], w);
            }
            if (r != kNone) {
                note_neighbour(right_by_, right_seen_, slot_[r], w);
            }
            merged_weight += w;
            slot_[p] = merged;
            slot_[q] = kTop | p;
            slot_[after - 1] = kTop | p;
            made_.push_back(p);
        };
        if (left_by_.size() < occurrences_.size()) {
            left_by_.resize(occurrences_.size(), 0);
            right_by_.resize(occurrences_.size(), 0);
        }

        const bool left_base = symbols_.characters[left] == 1;
        const bool right_base = symbols_.characters[right] == 1;
        if (left_base && right_base) {
            // Two base characters meet only where they met from the start; that list is done
            // with after this.
            const std::vector<Index> positions = std::move(initial_[pairs_.find(pair)->initial]);
            for (size_t k = 0; k < positions.size(); ++k) {
                prefetch_slot(positions, k + kPrefetchAhead);
                apply_at(positions[k]);
            }
        } else if (!left_base &&
                   (right_base || occurrences_[left].size() <= occurrences_[right].size())) {
            // Positions where `left` was made; those it no longer starts are dropped.
            std::vector<Index>& made = sorted_positions(left);
            size_t kept = 0;
            for (size_t k = 0; k < made.size(); ++k) {
                prefetch_slot(made, k + kPrefetchAhead);
                const Index p = made[k];
                apply_at(p);
                if (slot_[p] == left) {
                    made[kept++] = p;
                }
            }
            made.resize(kept);
        } else {
            std::vector<Index>& made = sorted_positions(right);
            size_t kept = 0;
            for (size_t k = 0; k < made.size(); ++k) {
                prefetch_slot(made, k + kPrefetchAhead);
                const Index q = made[k];
                if (slot_[q] == right) {
                    const Index p = before(q);
                    if (p != kNone) {
                        apply_at(p);
                    }
                }
                if (slot_[q] == right) {
                    made[kept++] = q;
                }
            }
            made.resize(kept);
        }

        // The new positions, ascending, join the list of `merged` at its exact size (the same text
        // may have been made before, by another pair).
        std::vector<Index>& list = occurrences_[merged];
        if (!list.empty() && !made_.empty() && list.back() > made_.front()) {
            sorted_[merged] = 0;
        }
        list.reserve(list.size() + made_.size());
        list.insert(list.end(), made_.begin(), made_.end());
        made_.clear();

        // Unsigned sums wrap, so a pair made and unmade within the pass nets out exactly.
        change_pair(left, right, size_t{0} - merged_weight);
        for (const Index x : left_seen_) {
            change_pair(x, left, size_t{0} - left_by_[x]);
            change_pair(x, merged, left_by_[x]);
            left_by_[x] = 0;
        }
        for (const Index y : right_seen_) {
            change_pair(right, y, size_t{0} - right_by_[y]);
            change_pair(merged, y, right_by_[y]);
            right_by_[y] = 0;
        }
        left_seen_.clear();
        right_seen_.clear();

        for (const SymbolPair& key : touched_) {
            PairStats* stats = pairs_.find(key);
            if (stats->count == 0) {
                pairs_.erase(key);
            } else if (stats->count >= min_frequency_ && stats->count > stats->queued) {
                stats->queued = stats->count;
                heap_.push_back(candidate(stats->count, key));
                std::push_heap(heap_.begin(), heap_.end(), ranks_below());
            }
        }
        touched_.clear();
    }

  private:
    struct PairStats {
        size_t count = 0;
        size_t queued = 0;      // the count of this pair's highest entry on the heap, 0 for none
        Index initial = kNone;  // a pair of two base characters: its list in initial_
        Index touched_in = 0;   // the step that last listed this pair in touched_
    };

    // An open-addressing table from pairs to their statistics, with linear probing and
    // deletion by moving later entries back, so no tombstones build up.
    class PairTable {
      public:
        PairStats* find(const SymbolPair& key) {
            if (size_ == 0) {
                return nullptr;
            }
            Slot& slot = slots_[probe(key)];
            return slot.used() ? &slot.stats : nullptr;
        }

        PairStats& get_or_add(const SymbolPair& key) {
            if (4 * (size_ + 1) > 3 * slots_.size()) {
                grow();
            }
            Slot& slot = slots_[probe(key)];
            if (!slot.used()) {
                slot = Slot{static_cast<Index>(key.left), static_cast<Index>(key.right), {}};
                ++size_;
            }
            return slot.stats;
        }

        void erase(const SymbolPair& key) {
            const size_t mask = slots_.size() - 1;
            size_t hole = probe(key);
            slots_[hole] = Slot{};
            --size_;
            for (size_t i = (hole + 1) & mask; slots_[i].used(); i = (i + 1) & mask) {
                const size_t home = home_of(slots_[i]);
                // The entry may fill the hole unless its home lies after the hole, up to i.
                if (((i - home) & mask) >= ((i - hole) & mask)) {
                    slots_[hole] = slots_[i];
                    slots_[i] = Slot{};
                    hole = i;
                }
            }
        }

        template <typename Visit>
        void for_each(Visit&& visit) {
            for (Slot& slot : slots_) {
                if (slot.used()) {
                    visit(slot.stats);
                }
            }
        }

        template <typename Visit>
        void for_each_keyed(Visit&& visit) {
            for (Slot& slot : slots_) {
                if (slot.used()) {
                    visit(SymbolPair{slot.left, slot.right}, slot.stats);
                }
            }
        }

      private:
        // A free slot has kNone on the left.
        struct Slot {
            Index left = kNone;
            Index right = kNone;
            PairStats stats;
            bool used() const { return left != kNone; }
        };

        static size_t hash(size_t left, size_t right) {
            return SymbolPairHash{}(SymbolPair{left, right});
        }
        size_t home_of(const Slot& slot) const {
            return hash(slot.left, slot.right) & (slots_.size() - 1);
        }
        size_t probe(const SymbolPair& key) const {
            const size_t mask = slots_.size() - 1;
            size_t i = hash(key.left, key.right) & mask;
            while (slots_[i].used() &&
                   !(slots_[i].left == key.left && slots_[i].right == key.right)) {
                i = (i + 1) & mask;
            }
            return i;
        }
        void grow() {
            std::vector<Slot> old = std::move(slots_);
            slots_.assign(old.empty() ? 1024 : 2 * old.size(), Slot{});
            for (const Slot& slot : old) {
                if (slot.used()) {
                    slots_[probe(SymbolPair{slot.left, slot.right})] = slot;
                }
            }
        }

        std::vector<Slot> slots_;
        size_t size_ = 0;
    };

    struct Candidate {
        size_t count;
        Index left;
        Index right;
        SymbolPair pair() const { return SymbolPair{left, right}; }
    };

    static Candidate candidate(size_t count, const SymbolPair& pair) {
        return Candidate{count, static_cast<Index>(pair.left), static_cast<Index>(pair.right)};
    }

    Index intern_character(std::string_view character) {
        if (character.size() == 1) {
            Index& id = byte_ids_[static_cast<unsigned char>(character[0])];
            if (id == kNone) {
                id = symbols_.intern(character, 1);
            }
            return id;
        }
        return symbols_.intern(character, 1);
    }

    size_t weight_at(Index p) const {
        if (uniform_weight_) {
            return weights_.front();
        }
        const auto word = std::upper_bound(word_starts_.begin(), word_starts_.end(), p);
        return weights_[static_cast<size_t>(word - word_starts_.begin()) - 1];
    }

    // The first slot of the symbol before the one that starts at p, or kNone at a boundary.
    Index before(Index p) const {
        const Index v = slot_[p - 1];
        if (v == kBoundary) {
            return kNone;
        }
        return (v & kTop) != 0 ? v & ~kTop : p - 1;
    }

    // Pairs whose right symbol ends in white space are never chosen, so they are not counted.
    template <typename Visit>
    void for_each_initial_pair(Visit&& visit) {
        for (size_t p = 0; p + 1 < slot_.size(); ++p) {
            const Index left = slot_[p];
            const Index right = slot_[p + 1];
            if (left != kBoundary && right != kBoundary && symbols_.mergeable_right[right]) {
                visit(left, right, static_cast<Index>(p));
            }
        }
    }

    // The positions of a list lie far apart in the slots, so each visit would wait for memory;
    // the slots of a visit a few entries ahead are requested early.
    static constexpr size_t kPrefetchAhead = 16;
    void prefetch_slot(const std::vector<Index>& positions, size_t k) const {
        if (k < positions.size()) {
            __builtin_prefetch(slot_.data() + positions[k]);
        }
    }

    std::vector<Index>& sorted_positions(Index symbol) {
        std::vector<Index>& positions = occurrences_[symbol];
        if (!sorted_[symbol]) {
            // Ascending order matters only for runs such as a a a, where occurrences overlap.
            std::sort(positions.begin(), positions.end());
            sorted_[symbol] = 1;
        }
        return positions;
    }

    static void note_neighbour(std::vector<size_t>& by, std::vector<Index>& seen, Index symbol,
                               size_t weight) {
        if (by[symbol] == 0) {
            seen.push_back(symbol);
        }
        by[symbol] += weight;
    }

    // Adds `change` (wrapping, so it may take away) to the count of a pair that may be chosen.
    void change_pair(Index left, Index right, size_t change) {
        if (!symbols_.mergeable_right[right]) {
            return;
        }
        const SymbolPair key{left, right};
        PairStats& stats = pairs_.get_or_add(key);
        stats.count += change;
        touch(key, stats);
    }

    void touch(const SymbolPair& key, PairStats& stats) {
        if (stats.touched_in != step_) {
            stats.touched_in = step_;
            touched_.push_back(key);
        }
    }

    // Heap order: a candidate ranks below another with a higher count, or with the same count and
    // a smaller left text, or the same left and a smaller right text (bytes compared unsigned).
    struct RanksBelow {
        const std::vector<std::string>* texts;
        bool operator()(const Candidate& a, const Candidate& b) const {
            if (a.count != b.count) {
                return a.count < b.count;
            }
            if (a.left != b.left) {
                return (*texts)[a.left] > (*texts)[b.left];
            }
            return (*texts)[a.right] > (*texts)[b.right];
        }
    };
    RanksBelow ranks_below() const { return RanksBelow{&symbols_.texts}; }

    SymbolTable<Index>& symbols_;
    size_t min_frequency_;
    std::array<Index, 256> byte_ids_ = [] {
        std::array<Index, 256> ids{};
        ids.fill(kNone);
        return ids;
    }();
    std::vector<Index> slot_;
    // One weight per word; the words start at word_starts_ (kept only when the weights differ).
    bool uniform_weight_ = true;
    std::vector<size_t> weights_;
    std::vector<Index> word_starts_;
    std::vector<std::vector<Index>> initial_;
    std::vector<std::vector<Index>> occurrences_;
    std::vector<char> sorted_;
    PairTable pairs_;
    std::vector<Candidate> heap_;
    std::vector<SymbolPair> touched_;
    std::vector<Index> made_;  // positions of the merge under way
    // Per symbol, the weight of the merge's occurrences it stands just before (left_by_) or just
    // after (right_by_), with the symbols listed once each.
    std::vector<size_t> left_by_;
    std::vector<size_t> right_by_;
    std::vector<Index> left_seen_;
    std::vector<Index> right_seen_;
    Index step_ = 0;  // 0 while the words are loaded; each merge is one step after that
};

template <typename Index>
std::vector<Merge> learn_with(const std::vector<std::string_view>& texts,
                              const std::vector<size_t>& weights, size_t slots,
                              Vocabulary& vocabulary, size_t vocab_size, size_t min_frequency) {
    SymbolTable<Index> symbols;
    MergeState<Index> state(symbols, min_frequency);
    state.load(texts, weights, slots);

    std::vector<Merge> merges;
    SymbolPair best;
    while (vocabulary.size() < vocab_size && state.pop_best(best)) {
        std::string left = symbols.texts[best.left];
        std::string right = symbols.texts[best.right];
        const size_t id = vocabulary.add_token(left + right);
        const Index length = symbols.characters[best.left] + symbols.characters[best.right];
        const Index merged = symbols.intern(left + right, length);
        state.merge(best, merged);
        merges.push_back({std::move(left), std::move(right), id});
    }
    return merges;
}

}  // namespace

std::vector<Merge> MergeTrainer::learn(Vocabulary& vocabulary, size_t vocab_size,
                                       size_t min_frequency, bool wide_positions) {
    if (words_.empty()) {
        return {};
    }
    std::vector<std::string_view> texts;
    std::vector<size_t> weights;
    size_t slots = 1;
    for (const Word& word : words_) {
        texts.push_back(word.text);
        weights.push_back(word.weight);
        slots += 1 + word.text.size();  // bytes bound the characters
    }
    // 32-bit slots while every position and every symbol id (at most one per character and one
    // per merge, so fewer than twice the slots) keeps its top bit clear.
    if (!wide_positions && slots < (size_t{1} << 30)) {
        return learn_with<uint32_t>(texts, weights, slots, vocabulary, vocab_size, min_frequency);
    }
    return learn_with<uint64_t>(texts, weights, slots, vocabulary, vocab_size, min_frequency);
}

}  // namespace dakro
