// Saves of small files through AtomicFile, in an empty folder and in one of 300,000 entries, of a
// tokenizer pair, and of 232 MB (the size of a checkpoint of 19 million parameters with Adam),
// replaced by a rename and rewritten in place. A save looks for what killed saves left once per
// target and process, so only the first save of a target in a large folder pays for listing it:
// that one is timed on its own, with a fresh target name every time. Throughput is against a
// plain write of the same bytes with the same syncs, which bounds what a save that syncs can do.
// Last, the refusal of a 2 GiB sparse file whose one record declares 1.5 GiB, more than that
// record may hold, with the peak memory of the process that loads it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files/atomic_file.h"
#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/vocabulary.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLargeFolder = 300000;

// A folder of `entries` empty files, removed when the program ends.
class Folder {
  public:
    explicit Folder(int entries) {
        std::string pattern = (fs::temp_directory_path() / "dakro-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        for (int i = 0; i < entries; ++i) {
            const int fd = ::open((path_ / ("entry" + std::to_string(i))).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
    ~Folder() { fs::remove_all(path_); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

const Folder& folder_of(int entries) {
    static const Folder empty(0);
    static const Folder large(kLargeFolder);
    return entries == 0 ? empty : large;
}

const std::string kBytes(1024, 'x');
const std::string& large_bytes() {
    static const std::string bytes(size_t{232} << 20, 'x');
    return bytes;
}

void save(const std::string& path, const std::string& bytes = kBytes) {
    dakro::AtomicFile file(path);
    file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.commit()) std::abort();
}

// The same bytes and syncs without a temporary file: write, sync the file, sync the folder.
void plain_write(const std::string& path, const std::string& folder, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
        std::abort();
    }
    ::close(fd);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir);
    ::close(dir);
}

void BM_PlainWrite(benchmark::State& state) {
    const Folder& folder = folder_of(static_cast<int>(state.range(0)));
    const std::string path = folder.file("plain");
    const std::string dir = fs::path(path).parent_path().string();
    for (auto _ : state) plain_write(path, dir, kBytes);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes.size()));
}

void BM_PlainWriteLarge(benchmark::State& state) {
    const std::string path = folder_of(0).file("plain-large");
    const std::string dir = fs::path(path).parent_path().string();
    for (auto _ : state) plain_write(path, dir, large_bytes());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(large_bytes().size()));
    fs::remove(path);
}

// 232 MB over an earlier file: renamed over it (range 0), or rewritten in place, with a copy of
// the earlier bytes kept until the rewrite is synced, as a second hard link asks (range 1).
void BM_SaveLarge(benchmark::State& state) {
    const std::string path = folder_of(0).file("large");
    const std::string link = folder_of(0).file("large-link");
    save(path, large_bytes());
    if (state.range(0) == 1) fs::create_hard_link(path, link);
    for (auto _ : state) save(path, large_bytes());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(large_bytes().size()));
    fs::remove(path);
    fs::remove(link);
}

// Saves of one target: all but the first in the process skip the listing.
void BM_Save(benchmark::State& state) {
    const Folder& folder = folder_of(static_cast<int>(state.range(0)));
    const std::string path = folder.file("data");
    save(path);
    for (auto _ : state) save(path);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBytes.size()));
}

// The first save of a target in the process, which lists the folder once.
void BM_FirstSaveOfATarget(benchmark::State& state) {
    const Folder& folder = folder_of(static_cast<int>(state.range(0)));
    int n = 0;
    for (auto _ : state) save(folder.file("first" + std::to_string(n++)));
}

// A tokenizer of 512 tokens, its vocabulary and tokenizer files saved together.
void BM_SaveTokenizerPair(benchmark::State& state) {
    dakro::BPETokenizer::Config config;
    config.vocab_size = 512;
    config.min_frequency = 1;
    dakro::BPETokenizer tokenizer(config);
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 100003) + " ";
    tokenizer.train(text);
    const std::string path = folder_of(0).file("model.bpe");
    tokenizer.save(path);
    for (auto _ : state) tokenizer.save(path);
}

// A sparse file of 2 GiB that begins with `head`.
void write_sparse(const std::string& path, const std::string& head) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
        ::ftruncate(fd, off_t{2} << 30) != 0) {
        std::abort();
    }
    ::close(fd);
}

// A vocabulary whose one token (range 0), or a tokenizer file whose vocabulary path (range 1),
// declares 1.5 GiB. Each load runs in a process of its own, whose peak memory is reported.
void BM_RefuseSparseFile(benchmark::State& state) {
    const std::string declared = "1610612736 ";
    const std::string path = folder_of(0).file("sparse");
    if (state.range(0) == 0) {
        write_sparse(path,
                     "DAKRO_VOCAB_V1\nPAD 1 p\nUNK 1 u\nBOS 1 b\nEOS 1 e\nTOKENS 1\n" + declared);
    } else {
        write_sparse(path, "DAKRO_BPE_V1\nVOCAB_FILE " + declared);
    }
    long peak_kib = 0;
    for (auto _ : state) {
        const pid_t loader = ::fork();
        if (loader == 0) {
            try {
                if (state.range(0) == 0) {
                    dakro::Vocabulary::load(path);
                } else {
                    dakro::BPETokenizer::load(path);
                }
            } catch (const std::exception&) {
                ::_exit(0);
            }
            ::_exit(1);  // loaded
        }
        int status = 0;
        rusage usage{};
        if (::wait4(loader, &status, 0, &usage) != loader || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::abort();
        }
        peak_kib = std::max(peak_kib, usage.ru_maxrss);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
    fs::remove(path);
}

}  // namespace

BENCHMARK(BM_PlainWrite)->Arg(0)->Arg(kLargeFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteLarge)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveLarge)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(0)->Arg(kLargeFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstSaveOfATarget)
    ->Arg(0)
    ->Arg(kLargeFolder)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTokenizerPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseSparseFile)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
