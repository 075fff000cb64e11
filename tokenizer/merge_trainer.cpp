#include "tokenizer/merge_trainer.h"

#include <algorithm>
#include <array>
#include <string>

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

// Interned symbol texts; `mergeable_right` caches the white-space test of each.
struct SymbolTable {
    std::vector<std::string> texts;
    std::vector<char> mergeable_right;
    std::unordered_map<std::string, size_t> ids;

    size_t intern(std::string text) {
        const auto [it, inserted] = ids.try_emplace(std::move(text), texts.size());
        if (inserted) {
            texts.push_back(it->first);
            mergeable_right.push_back(ends_in_white_space(it->first) ? 0 : 1);
        }
        return it->second;
    }
};

struct PairStats {
    size_t count = 0;
    std::vector<size_t> positions;  // left positions; some are stale once their pair changed
    size_t touched_in = kNoSymbol;  // the step that last queued this pair for a heap update
};

struct Candidate {
    size_t count;
    SymbolPair pair;
};

// All words side by side; a word is a run of positions linked through prev/next, and a merge
// keeps its left position and retires the right one (symbol kNoSymbol).
class MergeState {
  public:
    MergeState(SymbolTable& symbols, size_t min_frequency)
        : symbols_(symbols), min_frequency_(min_frequency) {}

    void add_word(std::string_view text, size_t weight) {
        const size_t first = symbol_.size();
        for (size_t pos = 0; pos < text.size();) {
            const size_t length = utf8_step(text, pos).length;
            symbol_.push_back(intern_character(text.substr(pos, length)));
            pos += length;
        }
        const size_t end = symbol_.size();
        for (size_t p = first; p < end; ++p) {
            prev_.push_back(p == first ? kNoSymbol : p - 1);
            next_.push_back(p + 1 == end ? kNoSymbol : p + 1);
            weight_.push_back(weight);
        }
        for (size_t p = first; p + 1 < end; ++p) {
            add_pair(symbol_[p], symbol_[p + 1], p, weight);
        }
    }

    // Every pair that can be chosen, after the last word.
    void start_heap() {
        for (const auto& [pair, stats] : pairs_) {
            if (stats.count >= min_frequency_) {
                heap_.push_back({stats.count, pair});
            }
        }
        std::make_heap(heap_.begin(), heap_.end(), ranks_below());
    }

    // Takes the best pair off the heap; false when none qualifies. Entries whose count no longer
    // matches were superseded by a later push and are dropped.
    bool pop_best(SymbolPair& best) {
        const auto below = ranks_below();
        while (!heap_.empty()) {
            std::pop_heap(heap_.begin(), heap_.end(), below);
            const Candidate top = heap_.back();
            heap_.pop_back();
            const auto it = pairs_.find(top.pair);
            if (it != pairs_.end() && it->second.count == top.count) {
                best = top.pair;
                return true;
            }
        }
        return false;
    }

    // Rewrites every occurrence of `pair` into `merged`, leftmost first, as one pass over the
    // words would, and refreshes the counts of the pairs around each occurrence.
    void merge(const SymbolPair& pair, size_t merged) {
        ++step_;
        std::vector<size_t> positions = std::move(pairs_[pair].positions);
        // Ascending order matters only for runs such as a a a, where occurrences overlap.
        std::sort(positions.begin(), positions.end());
        for (const size_t p : positions) {
            if (symbol_[p] != pair.left) {
                continue;
            }
            const size_t q = next_[p];
            if (q == kNoSymbol || symbol_[q] != pair.right) {
                continue;
            }
            const size_t l = prev_[p];
            const size_t r = next_[q];
            const size_t w = weight_[p];
            if (l != kNoSymbol) {
                remove_pair(symbol_[l], pair.left, w);
            }
            remove_pair(pair.left, pair.right, w);
            if (r != kNoSymbol) {
                remove_pair(pair.right, symbol_[r], w);
            }
            symbol_[p] = merged;
            symbol_[q] = kNoSymbol;
            next_[p] = r;
            if (r != kNoSymbol) {
                prev_[r] = p;
            }
            if (l != kNoSymbol) {
                add_pair(symbol_[l], merged, l, w);
            }
            if (r != kNoSymbol) {
                add_pair(merged, symbol_[r], p, w);
            }
        }
        for (const SymbolPair& key : touched_) {
            const auto it = pairs_.find(key);
            if (it->second.count == 0) {
                pairs_.erase(it);
            } else if (it->second.count >= min_frequency_) {
                heap_.push_back({it->second.count, key});
                std::push_heap(heap_.begin(), heap_.end(), ranks_below());
            }
        }
        touched_.clear();
    }

  private:
    size_t intern_character(std::string_view character) {
        if (character.size() == 1) {
            size_t& id = byte_ids_[static_cast<unsigned char>(character[0])];
            if (id == kNoSymbol) {
                id = symbols_.intern(std::string(character));
            }
            return id;
        }
        return symbols_.intern(std::string(character));
    }

    // Pairs whose right symbol ends in white space are never chosen, so they are not counted.
    void add_pair(size_t left, size_t right, size_t position, size_t weight) {
        if (!symbols_.mergeable_right[right]) {
            return;
        }
        const SymbolPair key{left, right};
        PairStats& stats = pairs_[key];
        stats.count += weight;
        stats.positions.push_back(position);
        touch(key, stats);
    }

    void remove_pair(size_t left, size_t right, size_t weight) {
        if (!symbols_.mergeable_right[right]) {
            return;
        }
        const SymbolPair key{left, right};
        PairStats& stats = pairs_.find(key)->second;
        stats.count -= weight;
        touch(key, stats);
    }

    void touch(const SymbolPair& key, PairStats& stats) {
        if (step_ != 0 && stats.touched_in != step_) {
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
            if (a.pair.left != b.pair.left) {
                return (*texts)[a.pair.left] > (*texts)[b.pair.left];
            }
            return (*texts)[a.pair.right] > (*texts)[b.pair.right];
        }
    };
    RanksBelow ranks_below() const { return RanksBelow{&symbols_.texts}; }

    SymbolTable& symbols_;
    size_t min_frequency_;
    std::array<size_t, 256> byte_ids_ = [] {
        std::array<size_t, 256> ids{};
        ids.fill(kNoSymbol);
        return ids;
    }();
    std::vector<size_t> symbol_, prev_, next_, weight_;
    std::unordered_map<SymbolPair, PairStats, SymbolPairHash> pairs_;
    std::vector<Candidate> heap_;
    std::vector<SymbolPair> touched_;
    size_t step_ = 0;  // 0 while the words are loaded; each merge is one step after that
};

}  // namespace

std::vector<Merge> MergeTrainer::learn(Vocabulary& vocabulary, size_t vocab_size,
                                       size_t min_frequency) {
    SymbolTable symbols;
    MergeState state(symbols, min_frequency);
    for (const Word& word : words_) {
        state.add_word(word.text, word.weight);
    }
    state.start_heap();

    std::vector<Merge> merges;
    SymbolPair best;
    while (vocabulary.size() < vocab_size && state.pop_best(best)) {
        std::string left = symbols.texts[best.left];
        std::string right = symbols.texts[best.right];
        const size_t id = vocabulary.add_token(left + right);
        const size_t merged = symbols.intern(left + right);
        state.merge(best, merged);
        merges.push_back({std::move(left), std::move(right), id});
    }
    return merges;
}

}  // namespace dakro
