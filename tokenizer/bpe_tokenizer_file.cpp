// The tokenizer file: settings, the path of the companion vocabulary file and every merge.
#include <limits.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/files/file_error.h"
#include "core/files/input_file.h"
#include "core/files/pair_commit.h"
#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/text_record.h"

namespace dakro {

namespace tr = text_record;

void BPETokenizer::save(const std::string& path) const {
    // Only a trained tokenizer is stored; load sets trained_ again once the merges are read.
    if (!trained_) {
        throw std::runtime_error("BPETokenizer::save: tokenizer has not been trained");
    }
    // Both files are written completely before either replaces an earlier one, then committed
    // together, the vocabulary first: a failure puts the earlier pair back.
    const std::string vocab_path = path + ".vocab";
    // Runs before either file is opened.
    vocabulary_.refuse_unstorable("Vocabulary::save: write failure", vocab_path);
    AtomicFile vocab_file(vocab_path);
    if (!vocab_file.is_open()) {
        throw_file_error("Vocabulary::save: cannot open file", vocab_path, vocab_file);
    }
    vocabulary_.write(vocab_file.stream());
    if (!vocab_file.finish()) {
        throw_file_error("Vocabulary::save: write failure", vocab_path, vocab_file);
    }

    // Opened only after the vocabulary file has finished, so a vocabulary write failure never
    // opens this one.
    AtomicFile file(path);
    if (!file.is_open()) throw_file_error("BPETokenizer::save: cannot open file", path, file);
    std::ostream& out = file.stream();
    out << "DAKRO_BPE_V1\n";
    out << "VOCAB_FILE ";
    // The full vocabulary path is stored: saving to model.bpe records model.bpe.vocab, and load
    // opens it exactly as written.
    tr::write_text(out, vocab_path);
    out << '\n';
    out << "VOCAB_SIZE " << config_.vocab_size << '\n';
    out << "MIN_FREQUENCY " << config_.min_frequency << '\n';
    out << "ADD_BOS " << (config_.add_bos ? 1 : 0) << '\n';
    out << "ADD_EOS " << (config_.add_eos ? 1 : 0) << '\n';
    // The count comes before the records; load reads exactly this many, each as left text, right
    // text and merged id.
    out << "MERGES " << merges_.size() << '\n';
    for (const Merge& merge : merges_) {
        tr::write_text(out, merge.left);
        out << ' ';
        tr::write_text(out, merge.right);
        out << ' ' << merge.id << '\n';
    }
    if (!file.finish()) throw_file_error("BPETokenizer::save: write failure", path, file);
    // Runs only once both files have finished; each failure is reported against the file it names.
    switch (commit_together(vocab_file, file)) {
        case PairOutcome::Committed:
            return;
        case PairOutcome::FirstFailed:
            throw_file_error("Vocabulary::save: write failure", vocab_path, vocab_file);
        case PairOutcome::SecondFailed:
            throw_file_error("BPETokenizer::save: write failure", path, file);
        // Falls through to the error below, whose message names this outcome: both paths are one
        // file.
        case PairOutcome::OneFile:
            break;
    }
    throw std::runtime_error(
        "BPETokenizer::save: the tokenizer file and its vocabulary file are one file");
}

BPETokenizer BPETokenizer::load(const std::string& path) {
    InputFile file(path);
    if (!file.is_open()) throw_file_error("BPETokenizer::load: cannot open file", path, file);
    std::istream& in = file.stream();
    // Fields are read in the order save writes them; any missing or malformed one stops the load
    // with an error.
    if (!tr::read_header(in, "DAKRO_BPE_V1")) {
        throw std::runtime_error("BPETokenizer::load: invalid tokenizer format");
    }
    size_t path_length = 0;
    if (!tr::read_keyed(in, "VOCAB_FILE", path_length)) {
        throw std::runtime_error("BPETokenizer::load: invalid VOCAB_FILE");
    }
    // At the end of the file the separator is missing too; the short read below reports that.
    const auto separator = in.get();
    if (separator != std::char_traits<char>::eof() && separator != ' ') {
        throw std::runtime_error("BPETokenizer::load: invalid vocabulary path");
    }
    std::string vocab_path;
    // The path is opened again to load the vocabulary, which the kernel refuses from PATH_MAX on.
    if (!tr::read_bytes(in, path_length, PATH_MAX - 1, vocab_path) || !tr::next_byte_is(in, '\n')) {
        throw std::runtime_error("BPETokenizer::load: invalid vocabulary path record");
    }

    Config config;
    if (!tr::read_keyed(in, "VOCAB_SIZE", config.vocab_size)) {
        throw std::runtime_error("BPETokenizer::load: invalid VOCAB_SIZE");
    }
    if (!tr::read_keyed(in, "MIN_FREQUENCY", config.min_frequency)) {
        throw std::runtime_error("BPETokenizer::load: invalid MIN_FREQUENCY");
    }
    int32_t add_bos = 0;
    if (!tr::read_keyed(in, "ADD_BOS", add_bos)) {
        throw std::runtime_error("BPETokenizer::load: invalid ADD_BOS");
    }
    int32_t add_eos = 0;
    if (!tr::read_keyed(in, "ADD_EOS", add_eos)) {
        throw std::runtime_error("BPETokenizer::load: invalid ADD_EOS");
    }
    // Any nonzero value counts as true, not only the 1 that save writes.
    config.add_bos = add_bos != 0;
    config.add_eos = add_eos != 0;
    BPETokenizer tokenizer(config);
    // The vocabulary file is read from the VOCAB_FILE path before any merge record is read.
    tokenizer.vocabulary_ = Vocabulary::load(vocab_path);

    size_t count = 0;
    if (!tr::read_keyed(in, "MERGES", count)) {
        throw std::runtime_error("BPETokenizer::load: invalid MERGES section");
    }
    // Drops whatever else is on the MERGES line, its newline included, so the first record starts
    // on the next line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');

    // The count is not trusted for memory: the list grows one record at a time.
    std::vector<Merge> merges;
    for (size_t i = 0; i < count; ++i) {
        Merge merge;
        size_t length = 0;
        // Each text is read back as its byte length, a space and that many bytes, at most
        // Vocabulary::kLongestToken of them.
        if (!(in >> length) || !tr::next_byte_is(in, ' ')) {
            throw std::runtime_error("BPETokenizer::load: invalid left token");
        }
        if (!tr::read_bytes(in, length, Vocabulary::kLongestToken, merge.left) ||
            !tr::next_byte_is(in, ' ')) {
            throw std::runtime_error("BPETokenizer::load: invalid left token separator");
        }
        if (!(in >> length) || !tr::next_byte_is(in, ' ')) {
            throw std::runtime_error("BPETokenizer::load: invalid right token");
        }
        if (!tr::read_bytes(in, length, Vocabulary::kLongestToken, merge.right) ||
            !(in >> merge.id) || !tr::next_byte_is(in, '\n')) {
            throw std::runtime_error("BPETokenizer::load: invalid merge record");
        }
        merges.push_back(std::move(merge));
    }
    // The merges reach set_merges in file order; trained_ is set last, so a throw above returns no
    // tokenizer at all.
    tokenizer.set_merges(std::move(merges));
    tokenizer.trained_ = true;
    return tokenizer;
}

}  // namespace dakro
