// Saves a file in a process of its own, for the tests that save as another user, in another pid
// namespace, or with no earlier save in the process:
//
//     dakro_save_file <path> <text>              saves the text through AtomicFile
//     dakro_save_file --tokenizer <path> <text>  saves a tokenizer trained on the text
//                                                (vocabulary of 40, pairs seen once merged)
//
// Exit status 0 when the file is in place, 1 when it does not open, 2 when the commit fails.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/atomic_file.h"
#include "tokenizer/bpe_tokenizer.h"

int main(int argc, char** argv) {
    const bool tokenizer = argc == 4 && std::string(argv[1]) == "--tokenizer";
    if (argc != 3 && !tokenizer) {
        std::fputs("usage: dakro_save_file [--tokenizer] <path> <text>\n", stderr);
        return 64;
    }
    const std::string path = argv[argc - 2];
    const std::string text = argv[argc - 1];
    if (tokenizer) {
        dakro::BPETokenizer::Config config;
        config.vocab_size = 40;
        config.min_frequency = 1;
        dakro::BPETokenizer trained(config);
        trained.train(text);
        try {
            trained.save(path);
        } catch (const std::runtime_error& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return std::string(error.what()).ends_with("cannot open file") ? 1 : 2;
        }
        return 0;
    }
    dakro::AtomicFile file(path);
    if (!file.is_open()) return 1;
    file.stream() << text;
    return file.commit() ? 0 : 2;
}
