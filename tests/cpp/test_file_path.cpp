/*
 * Checks that every path-taking open or save, and the tokenizer's stored vocabulary path, refuses
 * a path with a NUL byte by throwing std::invalid_argument "embedded null byte". Each case starts
 * in a fresh directory holding one file, "model", which the NUL-cut path names, and afterwards
 * checks that the directory and that file are unchanged.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include "core/files/atomic_file.h"
#include "nn/language_model.h"
#include "tests/cpp/test_support.h"
#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/vocabulary.h"
#include "train/checkpoint_engine.h"
#include "train/sgd.h"

namespace dakro {
namespace {

using testing::expect_error;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds a small tokenizer trained on a short phrase; the save case calls it afresh on each run.
BPETokenizer trained_tokenizer() {
    BPETokenizer::Config config;
    config.vocab_size = 20;
    config.min_frequency = 1;
    BPETokenizer tokenizer(config);
    tokenizer.train("the quick brown fox");
    return tokenizer;
}

// Pairs a label, shown through SCOPED_TRACE, with a call that takes the path under test.
struct PathUse {
    const char* name;
    std::function<void(const std::string&)> use;
};

// A path cut at its NUL byte names "model", which already exists: every opener refuses the path
// before it touches that file or makes another.
TEST(FilePath, EveryOpenerRefusesAPathWithANulByte) {
    // The checkpoint lambdas capture these by reference, so both must outlive the loop over uses.
    LanguageModel model(7, 6, 4, 2, 8, 1, true);
    SGD optimizer(0.1f, 0.0f, 0.0f);
    const std::vector<PathUse> uses = {
        {"AtomicFile", [](const std::string& p) { AtomicFile file(p); }},
        {"Vocabulary::save", [](const std::string& p) { Vocabulary().save(p); }},
        {"Vocabulary::load", [](const std::string& p) { Vocabulary::load(p); }},
        {"BPETokenizer::save", [](const std::string& p) { trained_tokenizer().save(p); }},
        {"BPETokenizer::load", [](const std::string& p) { BPETokenizer::load(p); }},
        {"CheckpointEngine::save",
         [&](const std::string& p) { CheckpointEngine::save(p, model, optimizer, {}); }},
        {"CheckpointEngine::load",
         [&](const std::string& p) { CheckpointEngine::load(p, model, optimizer); }},
    };
    for (const PathUse& u : uses) {
        // The length argument keeps the NUL inside each string; a plain literal would end there.
        // Both tails cut back to the existing "model" path.
        for (const std::string& tail : {std::string("\0.bin", 5), std::string(1, '\0')}) {
            SCOPED_TRACE(u.name);
            TempDir dir;
            write_file(dir.file("model"), "old");
            expect_error<std::invalid_argument>([&] { u.use(dir.file("model") + tail); },
                                                "embedded null byte");
            // The name set proves no temporary or sibling file was left; the content check proves
            // "model" was neither truncated nor replaced.
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"model"});
            EXPECT_EQ(read_file(dir.file("model")), "old");
        }
    }
}

TEST(FilePath, AStoredVocabularyPathWithANulByteIsRefused) {
    TempDir dir;
    Vocabulary().save(dir.file("vocab"));
    const std::string stored = dir.file("vocab") + std::string("\0.vocab", 7);
    // The record gives the path's full byte length, NUL included, so parsing reaches the path
    // intact and the refusal has to come from the path check itself.
    write_file(dir.file("t"), "DAKRO_BPE_V1\nVOCAB_FILE " + std::to_string(stored.size()) + " " +
                                  stored +
                                  "\nVOCAB_SIZE 20\nMIN_FREQUENCY 1\nADD_BOS 0\nADD_EOS 0\n"
                                  "MERGES 0\n");
    expect_error<std::invalid_argument>([&] { BPETokenizer::load(dir.file("t")); },
                                        "embedded null byte");
}

}  // namespace
}  // namespace dakro
