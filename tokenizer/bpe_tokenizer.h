#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/merge.h"
#include "tokenizer/vocabulary.h"

namespace dakro {

class MergeIndex;

// Byte-pair encoding over UTF-8 characters. Training takes each document whole as one word (pairs
// span spaces and line ends) and learns merges greedily; encoding applies them in learned order.
class BPETokenizer {
  public:
    struct Config {
        size_t vocab_size = 30000;
        size_t min_frequency = 2;
        bool add_bos = false;
        bool add_eos = false;
    };

    struct PairKey {
        std::string left;
        std::string right;
        bool operator==(const PairKey&) const = default;
    };

    struct PairKeyHash {
        size_t operator()(const PairKey& key) const;
    };

    using Word = std::vector<std::string>;
    using PairCounts = std::unordered_map<PairKey, size_t, PairKeyHash>;

    BPETokenizer();
    explicit BPETokenizer(const Config& config);

    static std::vector<std::string> split_utf8(const std::string& text);
    static bool valid_utf8(const std::string& text);
    // Counts of adjacent symbol pairs; overlapping occurrences all count.
    static PairCounts count_pairs(const std::vector<Word>& words);
    // Replaces each occurrence of `pair` by `merged`, left to right, occurrences never overlapping.
    static void merge_pair(std::vector<Word>& words, const PairKey& pair,
                           const std::string& merged);

    void train(const std::vector<std::string>& documents);
    void train(const std::string& text);

    std::vector<std::string> apply_merges(const std::string& text) const;
    std::vector<size_t> encode(const std::string& text, bool add_bos, bool add_eos) const;
    std::vector<size_t> encode(const std::string& text) const;
    std::string decode(const std::vector<size_t>& ids) const;

    // Saves the vocabulary file `<path>.vocab` and the tokenizer file as a pair (commit_together):
    // a failed save leaves the earlier pair byte for byte, and two names of one file are refused
    // before anything changes. A path holding a NUL byte (also a stored vocabulary path) throws
    // std::invalid_argument "embedded null byte".
    void save(const std::string& path) const;
    static BPETokenizer load(const std::string& path);

    Vocabulary& vocabulary() { return vocabulary_; }
    const Vocabulary& vocabulary() const { return vocabulary_; }
    const Config& config() const { return config_; }
    bool trained() const { return trained_; }
    size_t merge_count() const { return merges_.size(); }

  private:
    void set_merges(std::vector<Merge> merges);
    // Training on texts that stay alive for the call.
    void train_on(const std::vector<std::string_view>& documents);
    // The symbols of `text` after all merges, as pieces of `text`.
    std::vector<std::string_view> symbols(const std::string& text) const;

    Config config_;
    Vocabulary vocabulary_;
    std::vector<Merge> merges_;
    bool trained_ = false;
    // Built from merges_ whenever they change; immutable, so copies share it. Empty before the
    // first training or load.
    std::shared_ptr<const MergeIndex> index_;
};

}  // namespace dakro
