// Trains the byte-pair tokenizer on about 1 MB of English text (the Debian fortune files) to a
// vocabulary of 4096, then encodes and decodes the same text; and trains on 10 MB (the fortunes
// and the Debian license texts, shuffled anew for every round) with its peak heap use.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/characters.h"

// ---- Heap use: every operator new and delete of the program is counted ----

namespace {

std::atomic<size_t> live_bytes{0};
std::atomic<size_t> peak_bytes{0};

void* counted_alloc(size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    const size_t now = live_bytes += malloc_usable_size(p);
    size_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void counted_free(void* p) {
    if (p != nullptr) {
        live_bytes -= malloc_usable_size(p);
        std::free(p);
    }
}

// Bytes of heap that `work` holds at its peak, above what was live when it started.
template <typename Work>
size_t peak_heap_of(Work&& work) {
    const size_t before = live_bytes.load();
    peak_bytes = before;
    work();
    return peak_bytes.load() - before;
}

}  // namespace

void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;

constexpr size_t kCorpusBytes = size_t{1} << 20;
constexpr size_t kLargeCorpusBytes = size_t{10} << 20;
const fs::path kFortunes = "/usr/share/games/fortunes";
const fs::path kLicenses = "/usr/share/common-licenses";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The plain-text files of `dir` (no extension) that walk as UTF-8, in name order.
std::vector<std::string> text_files(const fs::path& dir) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file() && !entry.path().has_extension()) {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    for (const fs::path& path : paths) {
        std::string text = read_file(path);
        if (dakro::walks_as_utf8(text)) {
            texts.push_back(std::move(text));
        }
    }
    return texts;
}

// Installs the fortunes package when it is missing.
const std::vector<std::string>& fortune_files() {
    static const std::vector<std::string> files = [] {
        if (!fs::is_directory(kFortunes)) {
            const fs::path script = fs::path(__FILE__).parent_path() / "setup_fortunes.sh";
            if (std::system(("bash " + script.string()).c_str()) != 0) {
                throw std::runtime_error("cannot install the fortunes package");
            }
        }
        return text_files(kFortunes);
    }();
    return files;
}

// Cuts `text` to at most `bytes`, at a character boundary.
void cut_at_character(std::string& text, size_t bytes) {
    size_t cut = std::min(text.size(), bytes);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    text.resize(cut);
}

// The fortune files in name order, concatenated up to kCorpusBytes.
const std::string& corpus() {
    static const std::string text = [] {
        std::string all;
        for (const std::string& file : fortune_files()) {
            all += file;
            if (all.size() >= kCorpusBytes) {
                break;
            }
        }
        cut_at_character(all, kCorpusBytes);
        return all;
    }();
    return text;
}

// Every fortune (the files are cut at their "%" lines) and every license text, in an order shuffled
// with the round number as seed, round after round up to kLargeCorpusBytes.
const std::string& large_corpus() {
    static const std::string text = [] {
        std::vector<std::string> entries;
        for (const std::string& file : fortune_files()) {
            size_t begin = 0;
            while (begin < file.size()) {
                size_t end = file.find("\n%\n", begin);
                end = end == std::string::npos ? file.size() : end + 1;
                entries.push_back(file.substr(begin, end - begin));
                begin = end + 2;
            }
        }
        if (fs::is_directory(kLicenses)) {
            for (std::string& license : text_files(kLicenses)) {
                entries.push_back(std::move(license));
            }
        }
        std::string all;
        for (uint32_t round = 1; all.size() < kLargeCorpusBytes; ++round) {
            std::mt19937 rng(round);
            std::shuffle(entries.begin(), entries.end(), rng);
            for (const std::string& entry : entries) {
                all += entry;
            }
        }
        cut_at_character(all, kLargeCorpusBytes);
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

// Trains on `text` as one document; reports the merges and the peak heap of the last run.
void train_on(benchmark::State& state, const std::string& text) {
    size_t merges = 0;
    size_t peak = 0;
    for (auto _ : state) {
        peak = peak_heap_of([&] {
            dakro::BPETokenizer tokenizer(config_4096());
            tokenizer.train(text);
            merges = tokenizer.merge_count();
        });
    }
    state.counters["corpus_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["merges"] = static_cast<double>(merges);
    state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["heap_per_byte"] = static_cast<double>(peak) / static_cast<double>(text.size());
}

void BM_Train(benchmark::State& state) { train_on(state, corpus()); }
BENCHMARK(BM_Train)->Unit(benchmark::kSecond)->Iterations(3);

void BM_Train10MB(benchmark::State& state) { train_on(state, large_corpus()); }
BENCHMARK(BM_Train10MB)->Unit(benchmark::kSecond)->Iterations(2);

// Throughput in decimal megabytes of `text` per second.
void report_rate(benchmark::State& state, const std::string& text) {
    state.counters["MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(text.size()) / 1e6,
        benchmark::Counter::kIsRate);
}

void BM_Encode(benchmark::State& state) {
    const std::string& text = corpus();
    const dakro::BPETokenizer& tokenizer = trained();
    size_t tokens = 0;
    for (auto _ : state) {
        const std::vector<size_t> ids = tokenizer.encode(text);
        tokens = ids.size();
        benchmark::DoNotOptimize(ids.data());
    }
    report_rate(state, text);
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

// The fortunes of the text, each with the "%" line that ends it.
std::vector<std::string> fortunes_of(const std::string& text) {
    std::vector<std::string> entries;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find("\n%\n", begin);
        end = end == std::string::npos ? text.size() : end + 3;
        entries.push_back(text.substr(begin, end - begin));
        begin = end;
    }
    return entries;
}

void encode_each(const dakro::BPETokenizer& tokenizer, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        const std::vector<size_t> ids = tokenizer.encode(entry);
        benchmark::DoNotOptimize(ids.data());
    }
}

// The same text, one fortune per call.
void BM_EncodeEntries(benchmark::State& state) {
    const std::string& text = corpus();
    const std::vector<std::string> entries = fortunes_of(text);
    const dakro::BPETokenizer& tokenizer = trained();
    for (auto _ : state) {
        encode_each(tokenizer, entries);
    }
    report_rate(state, text);
    state.counters["calls"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_EncodeEntries)->Unit(benchmark::kMillisecond);

// As BM_EncodeEntries, but every round with a tokenizer just loaded from its file, so that no
// piece of the text has been seen before the round (the rate of a first pass over a corpus).
void BM_EncodeEntriesFirstPass(benchmark::State& state) {
    const std::string& text = corpus();
    const std::vector<std::string> entries = fortunes_of(text);
    const fs::path path =
        fs::temp_directory_path() / ("bench_tokenizer_" + std::to_string(::getpid()) + ".tok");
    trained().save(path.string());
    for (auto _ : state) {
        state.PauseTiming();
        const dakro::BPETokenizer tokenizer = dakro::BPETokenizer::load(path.string());
        state.ResumeTiming();
        encode_each(tokenizer, entries);
    }
    fs::remove(path);
    fs::remove(path.string() + ".vocab");
    report_rate(state, text);
}
BENCHMARK(BM_EncodeEntriesFirstPass)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
    const std::string& text = corpus();
    const dakro::BPETokenizer& tokenizer = trained();
    const std::vector<size_t> ids = tokenizer.encode(text);
    for (auto _ : state) {
        const std::string decoded = tokenizer.decode(ids);
        benchmark::DoNotOptimize(decoded.data());
    }
    report_rate(state, text);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
