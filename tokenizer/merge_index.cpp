#include "tokenizer/merge_index.h"

#include <algorithm>
#include <functional>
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

bool MergeIndex::may_join(size_t left_character, size_t right_character) const {
    return left_character != kNoSymbol && right_character != kNoSymbol &&
           joins_.find(SymbolPair{left_character, right_character}) != nullptr;
}

MergeIndex::MergeIndex(const std::vector<Merge>& merges)
    : pair_of_(merges.size()), merged_of_(merges.size(), kNoSymbol) {
    std::vector<std::pair<SymbolPair, size_t>> filed;
    for (size_t m = 0; m < merges.size(); ++m) {
        const Merge& merge = merges[m];
        // Symbols are non-empty runs of whole characters, and a right text that ends in white
        // space is skipped (only a file can hold one): other merges never change a text.
        if (merge.left.empty() || merge.right.empty() || !walks_as_utf8(merge.left) ||
            !walks_as_utf8(merge.right) || ends_in_white_space(merge.right)) {
            continue;
        }
        const std::string merged = merge.left + merge.right;
        size_t previous = kNoSymbol;
        for (size_t pos = 0; pos < merged.size();) {
            const size_t length = utf8_step(merged, pos).length;
            const size_t character = intern(merged.substr(pos, length));
            if (previous != kNoSymbol) {
                joins_.get_or_add(SymbolPair{previous, character}, true);
            }
            previous = character;
            pos += length;
        }
        const SymbolPair pair{intern(merge.left), intern(merge.right)};
        pair_of_[m] = pair;
        merged_of_[m] = intern(merged);
        filed.push_back({pair, m});
    }
    is_left_.assign(symbol_ids_.size(), 0);
    is_right_.assign(symbol_ids_.size(), 0);
    for (const auto& [pair, m] : filed) {
        is_left_[pair.left] = 1;
        is_right_[pair.right] = 1;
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
        pair_merges_.get_or_add(filed[i].first, Range{i, i}).end = i + 1;
        order_.push_back(filed[i].second);
    }
}

std::vector<std::string_view> MergeIndex::apply(std::string_view text) const {
    // The piece being merged: one node per character, with its byte offset and its symbol; a
    // merge keeps its left node and retires the right one. Reused from piece to piece.
    std::vector<size_t> start;
    std::vector<size_t> symbol;
    std::vector<size_t> next;
    std::vector<size_t> prev;

    // Queued occurrences: the smallest merge index first, and within one merge the leftmost node
    // first, as a left-to-right pass takes overlapping occurrences (a a a).
    struct Queued {
        size_t merge;
        size_t node;
    };
    std::vector<Queued> queue;
    const auto later = [](const Queued& a, const Queued& b) {
        return a.merge > b.merge || (a.merge == b.merge && a.node > b.node);
    };
    // Queues the pair that starts at node p under its first merge at index `from` or later.
    const auto enqueue = [&](size_t p, size_t from) {
        const size_t left = symbol[p];
        const size_t right = symbol[next[p]];
        if (left == kNoSymbol || right == kNoSymbol || !is_left_[left] || !is_right_[right]) {
            return;
        }
        const Range* range = pair_merges_.find(SymbolPair{left, right});
        if (range == nullptr) {
            return;
        }
        const auto first = order_.begin() + static_cast<std::ptrdiff_t>(range->begin);
        const auto last = order_.begin() + static_cast<std::ptrdiff_t>(range->end);
        const auto found = std::lower_bound(first, last, from);
        if (found != last) {
            queue.push_back({*found, p});
            std::push_heap(queue.begin(), queue.end(), later);
        }
    };
    // Runs every queued merge on the current piece, which no symbol can leave.
    const auto merge_piece = [&] {
        const size_t nodes = symbol.size();
        next.resize(nodes);
        prev.resize(nodes);
        for (size_t p = 0; p < nodes; ++p) {
            next[p] = p + 1 < nodes ? p + 1 : kNoSymbol;
            prev[p] = p > 0 ? p - 1 : kNoSymbol;
        }
        for (size_t p = 0; p + 1 < nodes; ++p) {
            enqueue(p, 0);
        }
        while (!queue.empty()) {
            std::pop_heap(queue.begin(), queue.end(), later);
            const auto [m, p] = queue.back();
            queue.pop_back();
            const SymbolPair pair = pair_of_[m];
            const size_t q = next[p];
            if (symbol[p] != pair.left || q == kNoSymbol || symbol[q] != pair.right) {
                continue;  // queued before a neighbouring merge changed this pair
            }
            symbol[p] = merged_of_[m];
            symbol[q] = kNoSymbol;
            next[p] = next[q];
            if (next[p] != kNoSymbol) {
                prev[next[p]] = p;
                enqueue(p, m + 1);
            }
            if (prev[p] != kNoSymbol) {
                enqueue(prev[p], m + 1);
            }
        }
    };

    // Equal pieces merge alike, so each distinct piece is merged once per call.
    std::unordered_map<std::string_view, Range> seen;
    std::vector<size_t> lengths;

    std::vector<std::string_view> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        // The next piece: characters up to the first pair that no merged text holds.
        start.clear();
        symbol.clear();
        while (pos < text.size()) {
            const Utf8Step step = utf8_step(text, pos);
            if (step.fault != nullptr) {
                throw std::runtime_error(step.fault);
            }
            const size_t character = character_id(text.substr(pos, step.length));
            if (!symbol.empty() && !may_join(symbol.back(), character)) {
                break;
            }
            start.push_back(pos);
            symbol.push_back(character);
            pos += step.length;
        }
        const size_t offset = start.front();
        const std::string_view piece = text.substr(offset, pos - offset);
        const size_t first = pieces.size();
        if (symbol.size() < 2 || order_.empty()) {
            for (size_t k = 0; k < start.size(); ++k) {
                const size_t end = k + 1 < start.size() ? start[k + 1] : pos;
                pieces.push_back(text.substr(start[k], end - start[k]));
            }
        } else if (const auto it = seen.find(piece); it != seen.end()) {
            size_t at = offset;
            for (size_t k = it->second.begin; k < it->second.end; ++k) {
                pieces.push_back(text.substr(at, lengths[k]));
                at += lengths[k];
            }
        } else {
            merge_piece();
            for (size_t p = 0; p != kNoSymbol; p = next[p]) {
                const size_t end = next[p] == kNoSymbol ? pos : start[next[p]];
                pieces.push_back(text.substr(start[p], end - start[p]));
            }
            seen.emplace(piece, Range{lengths.size(), lengths.size() + pieces.size() - first});
            for (size_t k = first; k < pieces.size(); ++k) {
                lengths.push_back(pieces[k].size());
            }
        }
    }
    return pieces;
}

}  // namespace dakro
