// Differential: arbitrary merge lists (as a file can hold them) applied to arbitrary texts must
// give exactly the symbols of one full pass per merge. Input: text, then left and right texts,
// all separated by zero bytes.
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/bpe_reference.h"
#include "tests/fuzz/fuzz_support.h"
#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/merge_index.h"

using dakro::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> fields = dakro::fuzz::fields(data, size);
    const std::string& text = fields[0];
    std::vector<dakro::Merge> merges;
    for (size_t i = 1; i + 1 < fields.size(); i += 2) {
        merges.push_back({fields[i], fields[i + 1], 0});
    }
    const dakro::MergeIndex index(merges);
    if (!dakro::BPETokenizer::valid_utf8(text)) {
        std::string expected;
        try {
            dakro::BPETokenizer::split_utf8(text);
        } catch (const std::runtime_error& e) {
            expected = e.what();
        }
        try {
            index.apply(text);
            require(false);
        } catch (const std::runtime_error& e) {
            require(expected == e.what());
        }
        return 0;
    }
    const std::vector<std::string_view> pieces = index.apply(text);
    require(std::vector<std::string>(pieces.begin(), pieces.end()) ==
            dakro::reference::apply(merges, text));
    return 0;
}
