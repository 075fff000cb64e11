// Reads arbitrary bytes as a vocabulary file. A refusal must be one of the reader's exceptions; a
// vocabulary that loads must survive a save and a second load unchanged.
#include "tests/fuzz/fuzz_support.h"
#include "tokenizer/vocabulary.h"

using dakro::Vocabulary;
using dakro::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dakro::fuzz::enter_scratch_directory("dakro-fuzz-vocabulary");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dakro::fuzz::write_input("input.vocab", data, size);
    const auto loaded =
        dakro::fuzz::load_unless_refused([] { return Vocabulary::load("input.vocab"); });
    if (!loaded) {
        return 0;
    }
    const Vocabulary& vocab = *loaded;
    for (size_t id = 0; id < vocab.size(); ++id) {
        require(vocab.token_to_id(vocab.id_to_token(id)) <= id);
    }
    vocab.save("again.vocab");
    const Vocabulary again = Vocabulary::load("again.vocab");
    require(again.tokens() == vocab.tokens());
    require(again.pad_token() == vocab.pad_token() && again.eos_token() == vocab.eos_token());
    require(again.unk_id() == vocab.unk_id() && again.bos_id() == vocab.bos_id());
    return 0;
}
