/*
 * Implements a slow reference for byte-pair tokenisation. characters splits text into UTF-8
 * characters. train repeatedly counts adjacent pairs across all documents, then merges the most
 * frequent eligible pair everywhere with pass and records the merge. apply replays the recorded
 * merges in order on new text. Token ids are positions in Model::tokens, assigned by add.
 */
#pragma once

// The plain byte-pair algorithm, written out step by step: every training step recounts every
// pair, and every merge is one full pass. Tests and fuzz targets compare the engine against it.

#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer/merge.h"

namespace dakro::reference {

using Strings = std::vector<std::string>;

inline bool white_space(unsigned char byte) {
    // Below 0x80 only space and tab through carriage return count; other bytes go to std::isspace
    // under the current C locale.
    if (byte < 0x80) {
        return byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
    }
    return std::isspace(byte) != 0;
}

// Characters of text that walks cleanly as UTF-8, by the leading byte alone.
inline Strings characters(const std::string& text) {
    Strings out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Length comes from the lead byte alone: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A cut
        // final character is shortened by substr.
        const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

inline void pass(Strings& word, const std::string& left, const std::string& right) {
    Strings rebuilt;
    for (size_t i = 0; i < word.size();) {
        // Matches are taken left to right without overlap, so merging (a, a) on a a a gives aa a.
        if (i + 1 < word.size() && word[i] == left && word[i + 1] == right) {
            rebuilt.push_back(left + right);
            i += 2;
        } else {
            rebuilt.push_back(word[i]);
            i += 1;
        }
    }
    word = rebuilt;
}

struct Model {
    Strings tokens;
    std::vector<Merge> merges;
};

inline size_t add(Strings& tokens, const std::string& text) {
    for (size_t id = 0; id < tokens.size(); ++id) {
        if (tokens[id] == text) {
            return id;
        }
    }
    tokens.push_back(text);
    return tokens.size() - 1;
}

inline Model train(const Strings& documents, size_t vocab_size, size_t min_frequency) {
    // Ids 0 to 3 are always these four tokens, placed before any character.
    Model model{{"<PAD>", "<UNK>", "<BOS>", "<EOS>"}, {}};
    std::vector<Strings> words;
    for (const std::string& document : documents) {
        words.push_back(characters(document));
        for (const std::string& c : words.back()) {
            add(model.tokens, c);
        }
    }
    // The loop can also stop early when no pair is eligible; add returns the existing id when the
    // merged text is already a token.
    while (model.tokens.size() < vocab_size) {
        std::map<std::pair<std::string, std::string>, size_t> counts;
        for (const Strings& word : words) {
            for (size_t i = 1; i < word.size(); ++i) {
                ++counts[{word[i - 1], word[i]}];
            }
        }
        // std::map visits left, then right, ascending: the first of the highest count wins.
        const std::pair<std::string, std::string>* best = nullptr;
        size_t best_count = 0;
        for (const auto& [pair, count] : counts) {
            // A pair whose right side ends in white space is never merged, and apply skips such
            // merges the same way.
            const bool eligible = count >= min_frequency &&
                                  !white_space(static_cast<unsigned char>(pair.second.back()));
            if (eligible && count > best_count) {
                best = &pair;
                best_count = count;
            }
        }
        if (best == nullptr) {
            break;
        }
        const auto [left, right] = *best;
        model.merges.push_back({left, right, add(model.tokens, left + right)});
        for (Strings& word : words) {
            pass(word, left, right);
        }
    }
    return model;
}

inline Strings apply(const std::vector<Merge>& merges, const std::string& text) {
    Strings symbols = characters(text);
    for (const Merge& merge : merges) {
        if (symbols.size() < 2) {
            break;
        }
        if (!merge.right.empty() && white_space(static_cast<unsigned char>(merge.right.back()))) {
            continue;
        }
        pass(symbols, merge.left, merge.right);
    }
    return symbols;
}

}  // namespace dakro::reference
