#include "tokenizer/merge_index.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tokenizer/characters.h"

namespace dakro {

size_t MergeIndex::intern(const std::string& text) {
    const auto [it, inserted] = symbol_ids_.try_emplace(text, symbol_ids_.size());
    if (inserted && text.size() == 1) {
        byte_ids_[static_cast<unsigned char>(text[0])] = it->second;
    }
    return it->second;
}

size_t MergeIndex::character_id(std::string_view character) const {
    if (character.size() == 1) {
        return byte_ids_[static_cast<unsigned char>(character[0])];
    }
    const auto it = symbol_ids_.find(character);
    return it == symbol_ids_.end() ? kNoSymbol : it->second;
}

MergeIndex::MergeIndex(const std::vector<Merge>& merges)
    : pair_of_(merges.size()), merged_of_(merges.size(), kNoSymbol) {
    std::vector<std::pair<SymbolPair, size_t>> filed;
    for (size_t m = 0; m < merges.size(); ++m) {
        const Merge& merge = merges[m];
        // Symbols are never empty, and a right text that ends in white space is skipped (only a
        // file can hold one): such merges never change a text.
        if (merge.left.empty() || merge.right.empty() || ends_in_white_space(merge.right)) {
            continue;
        }
        const SymbolPair pair{intern(merge.left), intern(merge.right)};
        pair_of_[m] = pair;
        merged_of_[m] = intern(merge.left + merge.right);
        filed.push_back({pair, m});
    }
    std::sort(filed.begin(), filed.end(), [](const auto& a, const auto& b) {
        if (a.first.left != b.first.left) {
            return a.first.left < b.first.left;
        }
        if (a.first.right != b.first.right) {
            return a.first.right < b.first.right;
        }
        return a.second < b.second;
    });
    order_.reserve(filed.size());
    for (size_t i = 0; i < filed.size(); ++i) {
        if (i == 0 || !(filed[i].first == filed[i - 1].first)) {
            pair_merges_.emplace(filed[i].first, Range{i, i});
        }
        pair_merges_.find(filed[i].first)->second.end = i + 1;
        order_.push_back(filed[i].second);
    }
}

std::vector<std::string_view> MergeIndex::apply(std::string_view text) const {
    // One node per character; a merge keeps its left node and retires the right one.
    std::vector<size_t> start;
    std::vector<size_t> symbol;
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        if (step.fault != nullptr) {
            throw std::runtime_error(step.fault);
        }
        start.push_back(pos);
        symbol.push_back(character_id(text.substr(pos, step.length)));
        pos += step.length;
    }
    const size_t nodes = start.size();
    std::vector<size_t> next(nodes);
    std::vector<size_t> prev(nodes);
    for (size_t p = 0; p < nodes; ++p) {
        next[p] = p + 1 < nodes ? p + 1 : kNoSymbol;
        prev[p] = p > 0 ? p - 1 : kNoSymbol;
    }

    if (nodes >= 2 && !order_.empty()) {
        // Pending occurrences, filed per merge index as singly linked lists.
        struct Filed {
            size_t node;
            size_t next;
        };
        std::vector<size_t> head(pair_of_.size(), kNoSymbol);
        std::vector<Filed> filed;
        filed.reserve(nodes);
        // Files the pair that starts at node p under its first merge at index `from` or later.
        const auto file = [&](size_t p, size_t from) {
            const size_t q = next[p];
            if (symbol[p] == kNoSymbol || symbol[q] == kNoSymbol) {
                return;
            }
            const auto it = pair_merges_.find(SymbolPair{symbol[p], symbol[q]});
            if (it == pair_merges_.end()) {
                return;
            }
            const auto first = order_.begin() + static_cast<std::ptrdiff_t>(it->second.begin);
            const auto last = order_.begin() + static_cast<std::ptrdiff_t>(it->second.end);
            const auto found = std::lower_bound(first, last, from);
            if (found == last) {
                return;
            }
            filed.push_back({p, head[*found]});
            head[*found] = filed.size() - 1;
        };
        for (size_t p = 0; p + 1 < nodes; ++p) {
            file(p, 0);
        }

        std::vector<size_t> occurrences;
        for (size_t m = 0; m < head.size(); ++m) {
            if (head[m] == kNoSymbol) {
                continue;
            }
            occurrences.clear();
            for (size_t f = head[m]; f != kNoSymbol; f = filed[f].next) {
                occurrences.push_back(filed[f].node);
            }
            const SymbolPair pair = pair_of_[m];
            // Only overlapping occurrences (a run of one symbol) depend on the order: leftmost
            // first, as a left-to-right pass takes them.
            if (pair.left == pair.right) {
                std::sort(occurrences.begin(), occurrences.end());
            }
            for (const size_t p : occurrences) {
                const size_t q = next[p];
                if (symbol[p] != pair.left || q == kNoSymbol || symbol[q] != pair.right) {
                    continue;  // filed before a neighbouring merge changed this pair
                }
                symbol[p] = merged_of_[m];
                symbol[q] = kNoSymbol;
                next[p] = next[q];
                if (next[p] != kNoSymbol) {
                    prev[next[p]] = p;
                    file(p, m + 1);
                }
                if (prev[p] != kNoSymbol) {
                    file(prev[p], m + 1);
                }
            }
        }
    }

    std::vector<std::string_view> pieces;
    for (size_t p = 0; p < nodes; p = next[p]) {
        const size_t end = next[p] == kNoSymbol ? text.size() : start[next[p]];
        pieces.push_back(text.substr(start[p], end - start[p]));
    }
    return pieces;
}

}  // namespace dakro
