// Differential: training on arbitrary documents must learn exactly the merges and vocabulary of
// the plain recount-every-step algorithm (with 32-bit and with 64-bit positions), and encode the
// documents alike. Input: one byte for min_frequency, one for the room above the base
// vocabulary, then documents separated by zero bytes.
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/bpe_reference.h"
#include "tests/fuzz/fuzz_support.h"
#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/merge_trainer.h"

using dakro::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t min_frequency = 1 + data[0] % 4;
    const size_t room = data[1] % 64;
    const std::vector<std::string> documents = dakro::fuzz::fields(data + 2, size - 2);
    for (const std::string& document : documents) {
        if (!dakro::BPETokenizer::valid_utf8(document)) {
            return 0;
        }
    }
    dakro::Vocabulary base;
    dakro::MergeTrainer trainer;
    for (const std::string& document : documents) {
        for (const std::string& c : dakro::reference::characters(document)) {
            base.add_token(c);
        }
        trainer.add_document(document);
    }
    const size_t vocab_size = base.size() + room;
    const dakro::reference::Model want =
        dakro::reference::train(documents, vocab_size, min_frequency);

    for (const bool wide : {false, true}) {
        dakro::Vocabulary vocabulary = base;
        const std::vector<dakro::Merge> merges =
            trainer.learn(vocabulary, vocab_size, min_frequency, wide);
        require(merges.size() == want.merges.size());
        for (size_t i = 0; i < merges.size(); ++i) {
            require(merges[i].left == want.merges[i].left &&
                    merges[i].right == want.merges[i].right && merges[i].id == want.merges[i].id);
        }
        require(vocabulary.tokens() == want.tokens);
    }

    dakro::BPETokenizer::Config config;
    config.vocab_size = vocab_size;
    config.min_frequency = min_frequency;
    dakro::BPETokenizer tokenizer(config);
    tokenizer.train(documents);
    require(tokenizer.vocabulary().tokens() == want.tokens);
    for (const std::string& document : documents) {
        require(tokenizer.apply_merges(document) == dakro::reference::apply(want.merges, document));
    }
    return 0;
}
