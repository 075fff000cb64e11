// Trains the byte-pair tokenizer on about 1 MB of English text (the Debian fortune files) to a
// vocabulary of 4096, then encodes and decodes the same text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/characters.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kCorpusBytes = size_t{1} << 20;
const fs::path kFortunes = "/usr/share/games/fortunes";

// The plain-text fortune files in name order, concatenated up to kCorpusBytes (cut at a character
// boundary). Installs the package first when it is missing.
const std::string& corpus() {
    static const std::string text = [] {
        if (!fs::is_directory(kFortunes)) {
            const fs::path script = fs::path(__FILE__).parent_path() / "setup_fortunes.sh";
            if (std::system(("bash " + script.string()).c_str()) != 0) {
                throw std::runtime_error("cannot install the fortunes package");
            }
        }
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(kFortunes)) {
            if (entry.is_regular_file() && !entry.path().has_extension()) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        std::string all;
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            const std::string part{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            if (dakro::walks_as_utf8(part)) {
                all += part;
            }
            if (all.size() >= kCorpusBytes) {
                break;
            }
        }
        size_t cut = std::min(all.size(), kCorpusBytes);
        while (cut > 0 && cut < all.size() &&
               (static_cast<unsigned char>(all[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        all.resize(cut);
        return all;
    }();
    return text;
}

dakro::BPETokenizer::Config config_4096() {
    dakro::BPETokenizer::Config config;
    config.vocab_size = 4096;
    return config;
}

const dakro::BPETokenizer& trained() {
    static const dakro::BPETokenizer tokenizer = [] {
        dakro::BPETokenizer t(config_4096());
        t.train(corpus());
        return t;
    }();
    return tokenizer;
}

void BM_Train(benchmark::State& state) {
    const std::string& text = corpus();
    size_t merges = 0;
    for (auto _ : state) {
        dakro::BPETokenizer tokenizer(config_4096());
        tokenizer.train(text);
        merges = tokenizer.merge_count();
    }
    state.counters["corpus_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["merges"] = static_cast<double>(merges);
}
BENCHMARK(BM_Train)->Unit(benchmark::kSecond)->Iterations(3);

void BM_Encode(benchmark::State& state) {
    const std::string& text = corpus();
    const dakro::BPETokenizer& tokenizer = trained();
    size_t tokens = 0;
    for (auto _ : state) {
        const std::vector<size_t> ids = tokenizer.encode(text);
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
    const std::string& text = corpus();
    const dakro::BPETokenizer& tokenizer = trained();
    const std::vector<size_t> ids = tokenizer.encode(text);
    for (auto _ : state) {
        const std::string decoded = tokenizer.decode(ids);
        benchmark::DoNotOptimize(decoded.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
