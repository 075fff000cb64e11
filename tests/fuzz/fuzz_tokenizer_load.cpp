// Reads arbitrary bytes as a tokenizer file (a valid vocabulary file "v" sits beside it). A
// refusal must be one of the reader's exceptions; a tokenizer that loads must encode and decode
// without faults and survive a save and a second load with the same encodings.
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tokenizer/bpe_tokenizer.h"

using dakro::BPETokenizer;
using dakro::fuzz::require;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dakro::fuzz::enter_scratch_directory("dakro-fuzz-tokenizer");
    std::ofstream("v", std::ios::binary)
        << "DAKRO_VOCAB_V1\nPAD 5 <PAD>\nUNK 5 <UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\nTOKENS 9\n"
           "5 <PAD>\n5 <UNK>\n5 <BOS>\n5 <EOS>\n1 a\n1 b\n1  \n2 ab\n3 a b\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dakro::fuzz::write_input("input.bpe", data, size);
    const auto loaded =
        dakro::fuzz::load_unless_refused([] { return BPETokenizer::load("input.bpe"); });
    if (!loaded) {
        return 0;
    }
    const BPETokenizer& tokenizer = *loaded;
    require(tokenizer.trained());
    const std::string texts[] = {"", "a", "ab ab", "aaab b ba", "a b\n\xC3\xA9", "abababab"};
    for (const std::string& text : texts) {
        const auto ids = tokenizer.encode(text, true, true);
        tokenizer.decode(ids);
    }
    tokenizer.save("again.bpe");
    const BPETokenizer again = BPETokenizer::load("again.bpe");
    for (const std::string& text : texts) {
        require(again.encode(text) == tokenizer.encode(text));
    }
    return 0;
}
