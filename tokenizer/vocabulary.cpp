/*
 * Keeps a vocabulary as a vector of texts indexed by id plus a hash map from text to id. add_token
 * appends to both and drops the map stamp, so a table built against an older stamp can tell the
 * map changed. Special ids are resolved by lookup, falling back to the unk id. write emits a
 * header line, four keyed special records and a counted list of length-prefixed tokens. load reads
 * these records in the same order, checking each declared length against kLongestToken before
 * reading, and rebuilds the map.
 */
#include "tokenizer/vocabulary.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include "core/files/atomic_file.h"
#include "core/files/file_error.h"
#include "core/files/input_file.h"
#include "tokenizer/text_record.h"

namespace dakro {

namespace tr = text_record;

// The defaults get ids 0 to 3, which matches the initial pad_id_ to eos_id_ values without
// resolving them.
Vocabulary::Vocabulary() {
    add_token(pad_token_);
    add_token(unk_token_);
    add_token(bos_token_);
    add_token(eos_token_);
}

size_t Vocabulary::add_token(const std::string& token) {
    if (token.empty()) {
        throw std::invalid_argument("Vocabulary::add_token: token cannot be empty");
    }
    // try_emplace offers tokens_.size() as the id, so a new text takes the next dense id. A
    // repeated text keeps its first id and appends nothing.
    const auto [it, inserted] = token_ids_.try_emplace(token, tokens_.size());
    if (inserted) {
        tokens_.push_back(token);
        // Only an inserted text changes the map, so only then is the stamp dropped.
        map_stamp_.reset();
    }
    return it->second;
}

bool Vocabulary::contains(const std::string& token) const { return token_ids_.count(token) != 0; }

size_t Vocabulary::token_to_id(const std::string& token) const {
    const auto it = token_ids_.find(token);
    return it == token_ids_.end() ? unk_id_ : it->second;
}

const std::string& Vocabulary::id_to_token(size_t id) const {
    if (id >= tokens_.size()) {
        throw std::out_of_range("Vocabulary::id_to_token: id out of range");
    }
    return tokens_[id];
}

const std::shared_ptr<const char>& Vocabulary::take_map_stamp() {
    if (!map_stamp_) {
        // Each new allocation is a distinct identity, so the byte it holds does not matter.
        map_stamp_ = std::make_shared<const char>('\0');
    }
    return map_stamp_;
}

void Vocabulary::set_special_tokens(const std::string& pad, const std::string& unk,
                                    const std::string& bos, const std::string& eos) {
    if (pad.empty() || unk.empty() || bos.empty() || eos.empty()) {
        throw std::invalid_argument(
            "Vocabulary::set_special_tokens: special tokens cannot be empty");
    }
    pad_token_ = pad;
    unk_token_ = unk;
    bos_token_ = bos;
    eos_token_ = eos;
    // Each unlisted text falls back to the unk id of that moment, so the order matters.
    pad_id_ = token_to_id(pad_token_);
    unk_id_ = token_to_id(unk_token_);
    bos_id_ = token_to_id(bos_token_);
    eos_id_ = token_to_id(eos_token_);
}

void Vocabulary::refuse_unstorable(const char* message, const std::string& path) const {
    const auto too_long = [](const std::string& token) { return token.size() > kLongestToken; };
    // The special texts are checked too, because write stores them even when they are not listed
    // in tokens_.
    if (std::any_of(tokens_.begin(), tokens_.end(), too_long) || too_long(pad_token_) ||
        too_long(unk_token_) || too_long(bos_token_) || too_long(eos_token_)) {
        throw FileError(message, path, EOVERFLOW,
                        "a token is longer than the vocabulary file holds");
    }
}

void Vocabulary::save(const std::string& path) const {
    // This check runs before AtomicFile opens, so an overlong token throws before anything is
    // written.
    refuse_unstorable("Vocabulary::save: write failure", path);
    AtomicFile file(path);
    if (!file.is_open()) throw_file_error("Vocabulary::save: cannot open file", path, file);
    write(file.stream());
    if (!file.commit()) throw_file_error("Vocabulary::save: write failure", path, file);
}

void Vocabulary::write(std::ostream& out) const {
    out << "DAKRO_VOCAB_V1\n";
    // Each key carries its trailing space, so the default pad record reads "PAD 5 <PAD>" followed
    // by a line feed.
    const std::pair<const char*, const std::string*> specials[] = {
        {"PAD ", &pad_token_}, {"UNK ", &unk_token_}, {"BOS ", &bos_token_}, {"EOS ", &eos_token_}};
    for (const auto& [key, text] : specials) {
        out << key;
        tr::write_text(out, *text);
        out << '\n';
    }
    out << "TOKENS " << tokens_.size() << '\n';
    for (const std::string& token : tokens_) {
        tr::write_text(out, token);
        out << '\n';
    }
}

Vocabulary Vocabulary::load(const std::string& path) {
    InputFile file(path);
    if (!file.is_open()) throw_file_error("Vocabulary::load: cannot open file", path, file);
    std::istream& in = file.stream();
    if (!tr::read_header(in, "DAKRO_VOCAB_V1")) {
        throw std::runtime_error("Vocabulary::load: invalid vocabulary format");
    }
    Vocabulary vocab;
    // The constructor added the default specials. Clearing them leaves the ids exactly as the file
    // lists them.
    vocab.tokens_.clear();
    vocab.token_ids_.clear();

    std::string specials[4];
    const char* const keys[4] = {"PAD", "UNK", "BOS", "EOS"};
    for (int k = 0; k < 4; ++k) {
        size_t length = 0;
        if (!tr::read_keyed(in, keys[k], length)) {
            throw std::runtime_error("Vocabulary::load: invalid special token section");
        }
        in.get();  // the separator; any byte is accepted here
        const bool complete = tr::read_bytes(in, length, kLongestToken, specials[k]);
        if (!complete || !tr::next_byte_is(in, '\n')) {
            throw std::runtime_error("Vocabulary::load: invalid token data");
        }
    }

    size_t count = 0;
    if (!tr::read_keyed(in, "TOKENS", count)) {
        throw std::runtime_error("Vocabulary::load: missing TOKENS section");
    }
    // This skips the rest of the TOKENS line, so the first record starts at the beginning of a
    // line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');

    // The count is not trusted for memory: the table grows one record at a time.
    std::string token;
    for (size_t i = 0; i < count; ++i) {
        size_t length = 0;
        if (!(in >> length) || !tr::next_byte_is(in, ' ')) {
            throw std::runtime_error("Vocabulary::load: invalid token length");
        }
        if (!tr::read_bytes(in, length, kLongestToken, token) || !tr::next_byte_is(in, '\n')) {
            throw std::runtime_error("Vocabulary::load: invalid token record");
        }
        // A repeated text keeps the id of its first record, but tokens_ still takes every record,
        // so position i stays id i.
        vocab.token_ids_.try_emplace(token, i);
        vocab.tokens_.push_back(std::move(token));
    }
    // This runs after every record is in the map, so the specials resolve against the loaded
    // tokens rather than the defaults.
    vocab.set_special_tokens(specials[0], specials[1], specials[2], specials[3]);
    return vocab;
}

}  // namespace dakro
