#pragma once

#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/merge.h"
#include "tokenizer/vocabulary.h"

namespace dakro {

// Learns byte-pair merges with pair counts kept up to date instead of recounted: each merge
// touches only the pairs around its own occurrences. The choice in every step is the one a full
// recount gives: the highest count, then the smaller left text, then the smaller right text,
// never a right symbol that ends in white space. Positions and symbols take 32 bits each while
// the corpus allows, so memory stays near ten bytes per character.
class MergeTrainer {
  public:
    // Adds one document, already known to walk as UTF-8, as one word. The text is not copied and
    // must outlive learn(). Equal documents share one word counted with their multiplicity, which
    // changes nothing because a word's merges depend on nothing but its own symbols.
    void add_document(std::string_view document);

    // Merges until `vocabulary` holds vocab_size entries or no pair counts min_frequency (at
    // least 1). Each merged text goes through add_token; the merges come back in learned order.
    // `wide_positions` takes 64-bit positions even for a corpus that 32 bits would hold.
    std::vector<Merge> learn(Vocabulary& vocabulary, size_t vocab_size, size_t min_frequency,
                             bool wide_positions = false);

  private:
    struct Word {
        std::string_view text;
        size_t weight;
    };
    std::vector<Word> words_;
    std::unordered_map<std::string_view, size_t> word_of_text_;
};

}  // namespace dakro
