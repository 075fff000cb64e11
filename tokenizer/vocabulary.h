#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace dakro {

// Byte-string tokens numbered densely from 0, with four special tokens. A text that is not listed
// maps to the unk id. Tables read from a file may repeat a text or list the empty text, and the
// special ids need not lie below size(), so readers test an id before using it.
class Vocabulary {
  public:
    Vocabulary();

    size_t add_token(const std::string& token);
    bool contains(const std::string& token) const;
    bool contains_id(size_t id) const { return id < tokens_.size(); }
    size_t token_to_id(const std::string& token) const;
    const std::string& id_to_token(size_t id) const;
    size_t size() const { return tokens_.size(); }
    bool empty() const { return tokens_.empty(); }

    size_t pad_id() const { return pad_id_; }
    size_t unk_id() const { return unk_id_; }
    size_t bos_id() const { return bos_id_; }
    size_t eos_id() const { return eos_id_; }
    const std::string& pad_token() const { return pad_token_; }
    const std::string& unk_token() const { return unk_token_; }
    const std::string& bos_token() const { return bos_token_; }
    const std::string& eos_token() const { return eos_token_; }
    const std::vector<std::string>& tokens() const { return tokens_; }

    // Renames the special tokens and re-resolves their ids; adds and removes nothing.
    void set_special_tokens(const std::string& pad, const std::string& unk, const std::string& bos,
                            const std::string& eos);

    // The longest token that the vocabulary file holds, 1 MiB: save refuses a vocabulary with a
    // longer one (special tokens included) before anything is written, and load refuses a record
    // that declares one before it reads or allocates for it.
    static constexpr size_t kLongestToken = size_t{1} << 20;

    // Saves through AtomicFile, whose header says what a failed save leaves. A path
    // holding a NUL byte is refused by both save and load with std::invalid_argument "embedded null
    // byte".
    void save(const std::string& path) const;
    // The records of the vocabulary file, for a caller that saves it together with other files;
    // the caller checks the stream, and first refuse_unstorable(path) with its own message.
    void write(std::ostream& out) const;
    // Throws the FileError `message` (for `path`) when a token is longer than kLongestToken.
    void refuse_unstorable(const char* message, const std::string& path) const;
    static Vocabulary load(const std::string& path);

    // Names the current text-to-id map, so that a table derived from it can tell whether it still
    // holds: two vocabularies that hold the same stamp map every text alike. A change to the map
    // drops the stamp; copies carry it along with the map. Null until one is taken.
    const std::shared_ptr<const char>& map_stamp() const { return map_stamp_; }
    const std::shared_ptr<const char>& take_map_stamp();

  private:
    std::vector<std::string> tokens_;
    std::unordered_map<std::string, size_t> token_ids_;
    std::string pad_token_ = "<PAD>";
    std::string unk_token_ = "<UNK>";
    std::string bos_token_ = "<BOS>";
    std::string eos_token_ = "<EOS>";
    size_t pad_id_ = 0;
    size_t unk_id_ = 1;
    size_t bos_id_ = 2;
    size_t eos_id_ = 3;
    std::shared_ptr<const char> map_stamp_;
};

}  // namespace dakro
