/*
 * Implements BPETokenizer's training and encoding on top of MergeIndex and MergeTrainer. Training
 * empties the vocabulary and merges, adds each distinct UTF-8 character of the documents as a base
 * token in order of first appearance, then has MergeTrainer learn merges up to vocab_size.
 * set_merges rebuilds the shared MergeIndex from merges_ and the current vocabulary whenever
 * merges change. encode and decode require trained_ and hand the work to that index, or to an
 * empty MergeIndex when none is built. split_utf8, count_pairs and merge_pair are static helpers
 * on words held as vectors of strings and touch no tokenizer state.
 */
#include "tokenizer/bpe_tokenizer.h"

#include <array>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "tokenizer/characters.h"
#include "tokenizer/merge_index.h"
#include "tokenizer/merge_trainer.h"

namespace dakro {

size_t BPETokenizer::PairKeyHash::operator()(const PairKey& key) const {
    const std::hash<std::string> hash;
    const uint64_t h = hash(key.left);
    // The right hash gets a constant and shifts of the left hash added before the XOR, so swapped
    // pairs such as ("a","b") and ("b","a") usually hash apart, where a plain XOR of the two would
    // always collide.
    return static_cast<size_t>(h ^ (hash(key.right) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)));
}

BPETokenizer::BPETokenizer() = default;

BPETokenizer::BPETokenizer(const Config& config) : config_(config) {
    // vocabulary_ is still default-constructed here, so its size is what a fresh Vocabulary holds
    // before training.
    if (config_.vocab_size < vocabulary_.size()) {
        throw std::invalid_argument("BPETokenizer: vocab_size is smaller than special token count");
    }
    if (config_.min_frequency == 0) {
        throw std::invalid_argument("BPETokenizer: min_frequency must be greater than zero");
    }
}

std::vector<std::string> BPETokenizer::split_utf8(const std::string& text) {
    std::vector<std::string> characters;
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_step(text, pos);
        if (step.fault != nullptr) {
            // The first malformed character stops the split with its fault text as the exception
            // message.
            throw std::runtime_error(step.fault);
        }
        characters.push_back(text.substr(pos, step.length));
        pos += step.length;
    }
    return characters;
}

bool BPETokenizer::valid_utf8(const std::string& text) { return walks_as_utf8(text); }

BPETokenizer::PairCounts BPETokenizer::count_pairs(const std::vector<Word>& words) {
    PairCounts counts;
    for (const Word& word : words) {
        // Starting at 1 makes empty and one-symbol words add nothing; the word a,a,a counts (a,a)
        // twice.
        for (size_t i = 1; i < word.size(); ++i) {
            ++counts[PairKey{word[i - 1], word[i]}];
        }
    }
    return counts;
}

void BPETokenizer::merge_pair(std::vector<Word>& words, const PairKey& pair,
                              const std::string& merged) {
    for (Word& word : words) {
        if (word.size() < 2) {
            continue;
        }
        Word rebuilt;
        rebuilt.reserve(word.size());
        for (size_t i = 0; i < word.size();) {
            // A match consumes both symbols, so pair (a,a) turns a,a,a into aa,a, never
            // overlapping.
            if (i + 1 < word.size() && word[i] == pair.left && word[i + 1] == pair.right) {
                rebuilt.push_back(merged);
                i += 2;
            } else {
                // Moving out of word[i] is harmless because the whole word is replaced by rebuilt
                // below.
                rebuilt.push_back(std::move(word[i]));
                i += 1;
            }
        }
        word = std::move(rebuilt);
    }
}

void BPETokenizer::set_merges(std::vector<Merge> merges) {
    merges_ = std::move(merges);
    // The index depends on both merges_ and vocabulary_, so it has to be rebuilt after either
    // changes.
    index_ = std::make_shared<const MergeIndex>(merges_, vocabulary_);
}

void BPETokenizer::train(const std::vector<std::string>& documents) {
    train_on(std::vector<std::string_view>(documents.begin(), documents.end()));
}

void BPETokenizer::train(const std::string& text) { train_on({text}); }

void BPETokenizer::train_on(const std::vector<std::string_view>& documents) {
    if (documents.empty()) {
        throw std::invalid_argument("BPETokenizer::train: documents cannot be empty");
    }
    // Resetting first means a training that throws leaves an untrained tokenizer with no stale
    // merges.
    vocabulary_ = Vocabulary();
    set_merges({});
    trained_ = false;

    // Characters seen so far: add_token would change nothing for them.
    std::array<bool, 0x80> seen_byte{};
    std::unordered_set<std::string_view> seen_character;
    MergeTrainer trainer;
    for (const std::string_view document : documents) {
        if (!walks_as_utf8(document)) {
            throw std::runtime_error("BPETokenizer::train: document contains invalid UTF-8");
        }
        for (size_t pos = 0; pos < document.size();) {
            // The length alone suffices because the whole document passed walks_as_utf8 above.
            const size_t length = utf8_step(document, pos).length;
            const std::string_view character = document.substr(pos, length);
            const auto byte = static_cast<unsigned char>(character[0]);
            // One-byte characters take a 128-flag table without hashing; longer ones are views
            // into the documents, which outlive this call.
            const bool fresh = length == 1 ? !std::exchange(seen_byte[byte], true)
                                           : seen_character.insert(character).second;
            if (fresh) {
                vocabulary_.add_token(std::string(character));
            }
            pos += length;
        }
        trainer.add_document(document);
    }
    // Checked only after every document, once the full base vocabulary is known.
    if (vocabulary_.size() > config_.vocab_size) {
        throw std::runtime_error("BPETokenizer::train: base vocabulary already exceeds vocab_size");
    }
    set_merges(trainer.learn(vocabulary_, config_.vocab_size, config_.min_frequency));
    trained_ = true;
}

std::vector<std::string_view> BPETokenizer::symbols(const std::string& text) const {
    // With no index, a fresh empty MergeIndex yields the text's characters unmerged.
    return index_ ? index_->apply(text) : MergeIndex().apply(text);
}

std::vector<std::string> BPETokenizer::apply_merges(const std::string& text) const {
    const std::vector<std::string_view> pieces = symbols(text);
    return std::vector<std::string>(pieces.begin(), pieces.end());
}

std::vector<size_t> BPETokenizer::encode(const std::string& text, bool add_bos,
                                         bool add_eos) const {
    if (!trained_) {
        throw std::runtime_error("BPETokenizer::encode: tokenizer has not been trained");
    }
    if (!walks_as_utf8(text)) {
        throw std::runtime_error("BPETokenizer::encode: text contains invalid UTF-8");
    }
    std::vector<size_t> ids;
    // Most texts take fewer ids than a third of their bytes, so one allocation usually holds them.
    ids.reserve(text.size() / 3 + 2);
    if (add_bos) {
        ids.push_back(vocabulary_.bos_id());
    }
    if (index_) {
        index_->encode(text, vocabulary_, ids);
    } else {
        MergeIndex().encode(text, vocabulary_, ids);
    }
    if (add_eos) {
        ids.push_back(vocabulary_.eos_id());
    }
    return ids;
}

std::vector<size_t> BPETokenizer::encode(const std::string& text) const {
    return encode(text, config_.add_bos, config_.add_eos);
}

std::string BPETokenizer::decode(const std::vector<size_t>& ids) const {
    if (!trained_) {
        throw std::runtime_error("BPETokenizer::decode: tokenizer has not been trained");
    }
    std::string text;
    if (index_) {
        index_->decode(ids, vocabulary_, text);
    } else {
        MergeIndex().decode(ids, vocabulary_, text);
    }
    return text;
}

}  // namespace dakro
