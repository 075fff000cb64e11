#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <new>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files/input_file.h"
#include "nn/language_model.h"
#include "python/weights_file.h"
#include "tests/cpp/test_support.h"
#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/vocabulary.h"
#include "train/checkpoint_engine.h"
#include "train/sgd.h"

namespace dakro {
namespace {

namespace fs = std::filesystem;
using testing::expect_error;
using testing::TempDir;
using testing::write_file;

// ---- the stream

// Digit grouping that a stream of the global locale would accept inside numbers.
struct Thousands : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

// Lines of words and numbers (some grouped, some too large, some negative) between blocks of
// arbitrary bytes, some longer than a read buffer.
std::string mixed_content(uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out;
    while (out.size() < 400000) {
        switch (gen() % 4) {
            case 0:
                out += "KEY " + std::to_string(gen()) + " word\n";
                break;
            case 1:
                out += "1,234,567 -42 18446744073709551616 7\n";
                break;
            case 2:
                out += std::string(gen() % 300, 'x') + "\n\n";
                break;
            default:
                for (size_t n = gen() % 150000; n > 0; --n) out.push_back(static_cast<char>(gen()));
        }
    }
    return out;
}

struct Operation {
    int kind;
    std::streamsize count;
};

// Runs one of the readers' stream calls and describes what it gave back and the state after it.
std::string run_operation(std::istream& in, const Operation& op) {
    std::ostringstream out;
    const std::streamsize n = op.count;
    switch (op.kind) {
        case 0: {
            std::string bytes(static_cast<size_t>(n), '\0');
            in.read(bytes.data(), n);
            bytes.resize(static_cast<size_t>(in.gcount()));
            out << "read " << std::hash<std::string>()(bytes);
            break;
        }
        case 1:
            out << "get " << in.get();
            break;
        case 2:
            out << "peek " << in.peek();
            break;
        case 3:
            in.ignore(n, '\n');
            break;
        case 4: {
            std::string line(static_cast<size_t>(n), '\0');
            in.getline(line.data(), n);
            out << "line " << line.c_str();
            break;
        }
        case 5: {
            uint64_t value = 3;
            in >> value;
            out << "u64 " << value;
            break;
        }
        case 6: {
            int32_t value = 3;
            in >> value;
            out << "i32 " << value;
            break;
        }
        case 7: {
            std::string word;
            in >> std::setw(static_cast<int>(n)) >> word;
            out << "word " << word;
            break;
        }
        default:
            in.clear();
    }
    out << " gcount " << in.gcount() << " state " << in.rdstate();
    return out.str();
}

Operation random_operation(std::mt19937& gen) {
    static const std::streamsize reads[] = {0, 1, 5, 4096, 65535, 65536, 65537, 150000};
    static const std::streamsize ignores[] = {1, 100, 70000,
                                              std::numeric_limits<std::streamsize>::max()};
    static const std::streamsize lines[] = {1, 16, 300};
    const int kind = static_cast<int>(gen() % 10);
    switch (kind) {
        case 0:
        case 9:
            return {0, reads[gen() % std::size(reads)]};
        case 3:
            return {3, ignores[gen() % std::size(ignores)]};
        case 4:
            return {4, lines[gen() % std::size(lines)]};
        case 7:
            return {7, static_cast<std::streamsize>(1 + gen() % 12)};
        default:
            return {kind == 8 && gen() % 2 == 0 ? 1 : kind, 0};
    }
}

// For its lifetime, a global locale that groups digits.
class GroupingGlobalLocale {
  public:
    GroupingGlobalLocale()
        : previous_(std::locale::global(std::locale(std::locale::classic(), new Thousands))) {}
    ~GroupingGlobalLocale() { std::locale::global(previous_); }

  private:
    std::locale previous_;
};

// The reference is a binary file stream with the classic locale, which the loads used before.
TEST(InputFile, ReadsAsABinaryFileStreamWithTheClassicLocale) {
    TempDir dir;
    const GroupingGlobalLocale grouping;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const std::string path = dir.file("file");
        write_file(path, mixed_content(seed));
        std::ifstream expected(path, std::ios::binary);
        expected.imbue(std::locale::classic());
        InputFile file(path);
        ASSERT_TRUE(file.is_open());
        std::mt19937 gen(seed);
        // On to the end of the file, and some way past it.
        int past_end = 0;
        for (int step = 0; step < 100000 && past_end < 50; ++step) {
            const Operation op = random_operation(gen);
            ASSERT_EQ(run_operation(file.stream(), op), run_operation(expected, op))
                << "step " << step << ", operation " << op.kind << " of " << op.count;
            if (expected.eof()) ++past_end;
        }
        EXPECT_EQ(past_end, 50);
    }
}

// /proc/self/mem is a regular file whose first page cannot be read.
TEST(InputFile, AReadErrorSetsBadbitAsAFileStreamDoes) {
    if (!fs::exists("/proc/self/mem")) GTEST_SKIP() << "no /proc/self/mem";
    std::ifstream expected("/proc/self/mem", std::ios::binary);
    InputFile file("/proc/self/mem");
    ASSERT_TRUE(file.is_open());
    for (const Operation op : {Operation{0, 8}, Operation{0, 100000}, Operation{1, 0}}) {
        expected.clear();
        file.stream().clear();
        EXPECT_EQ(run_operation(file.stream(), op), run_operation(expected, op));
        EXPECT_TRUE(file.stream().bad());
    }
}

TEST(InputFile, OpensOnlyARegularFileAndFollowsLinks) {
    TempDir dir;
    write_file(dir.file("file"), "bytes");
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_directory(dir.file("folder"));
    fs::create_symlink(dir.file("file"), dir.file("to-file"));
    fs::create_symlink(dir.file("fifo"), dir.file("to-fifo"));
    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {dir.file("file"), true},      {dir.file("to-file"), true},
        {dir.file("missing"), false},  {dir.file("file/"), false},
        {dir.file("folder"), false},   {dir.file("fifo"), false},  // no writer is waited for
        {dir.file("to-fifo"), false},  {"/dev/null", false},
        {dir.file("dangling"), false},
    };
    fs::create_symlink(dir.file("missing"), dir.file("dangling"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        InputFile file(c.path);
        EXPECT_EQ(file.is_open(), c.opens);
        std::string bytes(5, '\0');
        file.stream().read(bytes.data(), 5);
        EXPECT_EQ(file.stream().gcount(), c.opens ? 5 : 0);
        EXPECT_EQ(file.stream().fail(), !c.opens);
        if (c.opens) {
            EXPECT_EQ(bytes, "bytes");
        }
    }
}

TEST(InputFile, APathWithANulByteIsRefusedBeforeAnyFileIsTouched) {
    TempDir dir;
    // Cut at its NUL byte, the path names a file that would open.
    write_file(dir.file("file"), "bytes");
    expect_error<std::invalid_argument>([&] { InputFile file(dir.file("file") + '\0' + "x"); },
                                        "embedded null byte");
}

// ---- the loads, while another thread swaps a FIFO and a regular file at the loaded name

// What the loads read into, and what their files are saved from.
struct Subjects {
    LanguageModel model{10, 8, 4, 2, 8, 1, true};
    SGD sgd{0.1f, 0.9f, 0.0f};
    BPETokenizer tokenizer{small_config()};

    Subjects() {
        sgd.add_parameters(model.parameters());
        tokenizer.train("the cat sat on the mat, a tab and more");
    }
    static BPETokenizer::Config small_config() {
        BPETokenizer::Config config;
        config.vocab_size = 40;
        config.min_frequency = 1;
        return config;
    }
};

struct Load {
    const char* name;
    void (*save)(Subjects&, const std::string& path);
    void (*load)(Subjects&, const std::string& path);
    // The cannot-open message; the path follows it where `names_path`.
    const char* refused;
    bool names_path;
};

const Load loads[] = {
    {"Checkpoint",
     [](Subjects& s, const std::string& path) {
         CheckpointEngine::save(path, s.model, s.sgd, CheckpointMetadata());
     },
     [](Subjects& s, const std::string& path) { CheckpointEngine::load(path, s.model, s.sgd); },
     "Cannot open checkpoint for reading: ", true},
    {"Weights",
     [](Subjects& s, const std::string& path) { python::write_weights_file(s.model, path); },
     [](Subjects& s, const std::string& path) { python::read_weights_file(s.model, path); },
     "ZORUVERO: tidak dapat membuka file weights: ", true},
    {"Vocabulary",
     [](Subjects& s, const std::string& path) { s.tokenizer.vocabulary().save(path); },
     [](Subjects&, const std::string& path) { Vocabulary::load(path); },
     "Vocabulary::load: cannot open file", false},
    // The vocabulary stays where the save put it, beside the first file.
    {"Tokenizer", [](Subjects& s, const std::string& path) { s.tokenizer.save(path); },
     [](Subjects&, const std::string& path) { BPETokenizer::load(path); },
     "BPETokenizer::load: cannot open file", false},
};

// Puts `fifo` and `file` at `target` by turns, each as a fresh hard link renamed over it, so
// the name is never missing. Doubles as the watchdog: once a load has run for longer than
// kPatience, a reader that still holds the FIFO is one waiting for a writer, and opening the FIFO
// for writing (which succeeds only then) releases it.
class Swapper {
  public:
    static constexpr auto kPatience = std::chrono::seconds(10);

    Swapper(const TempDir& dir, const std::string& target)
        : fifo_(dir.file("fifo")),
          file_(dir.file("file")),
          link_(dir.file("link")),
          target_(target),
          thread_([this] { run(); }) {}
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }

    // Between these two calls a load runs.
    void load_starts() { started_ = now(); }
    void load_ends() { started_ = 0; }
    bool released_a_load() const { return released_; }

  private:
    static int64_t now() {
        return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
    }

    void run() {
        std::mt19937 gen(1);
        bool fifo_next = true;
        while (!stop_) {
            const std::string& source = fifo_next ? fifo_ : file_;
            ::unlink(link_.c_str());
            if (::link(source.c_str(), link_.c_str()) == 0) {
                ::rename(link_.c_str(), target_.c_str());
            }
            fifo_next = !fifo_next;
            // A pause of random length, so that the swaps do not fall into step with the loads.
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(gen() % 20);
            while (std::chrono::steady_clock::now() < until) {
            }
            const int64_t started = started_;
            if (started != 0 && now() - started > std::chrono::nanoseconds(kPatience).count()) {
                const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) {
                    released_ = true;
                    ::close(writer);
                }
            }
        }
    }

    const std::string fifo_, file_, link_, target_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> started_{0};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

void PrintTo(const Load& load, std::ostream* os) { *os << load.name; }

class SwappedLoad : public ::testing::TestWithParam<Load> {};

// Each load either reads the whole file or refuses the FIFO with its cannot-open message; none
// waits for a writer.
TEST_P(SwappedLoad, NeverWaitsOnAFifoSwappedInAtItsName) {
    const Load& load = GetParam();
    TempDir dir;
    Subjects subjects;
    const std::string target = dir.file("target");
    load.save(subjects, dir.file("file"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::link(dir.file("file").c_str(), target.c_str()), 0);
    const std::string refused = load.refused + (load.names_path ? target : "");

    int loaded = 0;
    int refusals = 0;
    std::string other;
    {
        Swapper swapper(dir, target);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((loaded + refusals < 3000 || loaded < 20 || refusals < 20) && other.empty() &&
               !swapper.released_a_load() && std::chrono::steady_clock::now() < give_up) {
            swapper.load_starts();
            try {
                load.load(subjects, target);
                ++loaded;
            } catch (const std::runtime_error& e) {
                if (e.what() == refused) {
                    ++refusals;
                } else {
                    other = e.what();
                }
            }
            swapper.load_ends();
        }
        EXPECT_FALSE(swapper.released_a_load()) << "a load waited on the FIFO";
    }
    EXPECT_EQ(other, "");
    // Both kinds of file were met, so the race was run.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refusals, 0);
}

INSTANTIATE_TEST_SUITE_P(Loads, SwappedLoad, ::testing::ValuesIn(loads),
                         [](const ::testing::TestParamInfo<Load>& info) {
                             return std::string(info.param.name);
                         });

// ---- stored lengths against the bytes the file still holds

// A file of `head` followed by a hole, so that it holds gigabytes without taking room.
void write_sparse(const std::string& path, const std::string& head) {
    write_file(path, head);
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 32), 0);
}

// The bytes of a checkpoint of `s` saved before any step, with the first parameter's momentum
// flag set and followed by a buffer length of `length`, cut there.
std::string checkpoint_declaring(Subjects& s, const TempDir& dir, const std::string& length) {
    const std::string path = dir.file("saved.ckpt");
    CheckpointEngine::save(path, s.model, s.sgd, CheckpointMetadata());
    const std::string bytes = testing::read_file(path);
    const std::string name("\3\0\0\0\0\0\0\0SGD", 11);
    const size_t flags = bytes.rfind(name) + name.size() + 3 * sizeof(float) + sizeof(uint64_t);
    uint64_t count = std::stoull(length);
    std::string declared(sizeof count, '\0');
    std::memcpy(declared.data(), &count, sizeof count);
    return bytes.substr(0, flags) + '\1' + declared;
}

struct SparseLoad {
    const char* name;
    // The file's bytes before its hole, with `declared` as the length of the record.
    std::function<std::string(Subjects&, const TempDir&, const std::string& declared)> head;
    const Load& load;
    const char* past_the_end;  // the message for a length past the end of the file
    const char* too_long;      // for one within the file, over the most its record may hold
};

void PrintTo(const SparseLoad& c, std::ostream* os) { *os << c.name; }

// Loads a file of `head` and a hole, in a process of its own that may take only `memory` bytes
// more than it holds, and tells how it went: 0 refused with `message`, 1 with another message, 2
// out of memory, 3 loaded.
int sparse_load(const SparseLoad& c, const std::string& declared, const std::string& message,
                rlim_t memory) {
    TempDir dir;
    Subjects subjects;
    const std::string path = dir.file("target");
    write_sparse(path, c.head(subjects, dir, declared));
    return testing::statuses_of_children({[&] {
#if !defined(__SANITIZE_ADDRESS__)
                                             const rlim_t mapped = testing::mapped_bytes();
                                             const rlimit cap{mapped + memory, mapped + memory};
                                             ::setrlimit(RLIMIT_AS, &cap);
#endif
                                             try {
                                                 c.load.load(subjects, path);
                                             } catch (const std::runtime_error& e) {
                                                 return std::string(e.what()) == message ? 0 : 1;
                                             } catch (const std::bad_alloc&) {
                                                 return 2;
                                             }
                                             return 3;
                                         }},
                                         std::chrono::seconds(60))
        .front();
}

class SparseFile : public ::testing::TestWithParam<SparseLoad> {};

// A length that runs past the end of the file is refused with its record's message before
// anything is allocated for it, however large the file: a sparse one holds its gigabytes of
// zeros without taking room, and reading them would take all the memory first.
TEST_P(SparseFile, ALengthPastTheEndIsRefusedBeforeAnyAllocation) {
    const SparseLoad& c = GetParam();
    EXPECT_EQ(sparse_load(c, "9999999999999", c.past_the_end, rlim_t{1} << 30), 0)
        << "1: another message, 2: out of memory, 3: loaded";
}

// So is one that the file holds, 1.5 GiB, but that is more than the record may hold: a path
// longer than the kernel opens, a token over the vocabulary's longest, an optimizer vector of
// another length than its parameter's. Neither it nor anything after it is read.
TEST_P(SparseFile, ALengthOverItsRecordsBoundIsRefusedBeforeAnyRead) {
    const SparseLoad& c = GetParam();
    EXPECT_EQ(sparse_load(c, "1610612736", c.too_long, rlim_t{200} << 20), 0)
        << "1: another message, 2: out of memory, 3: loaded";
}

INSTANTIATE_TEST_SUITE_P(
    Records, SparseFile,
    ::testing::Values(
        SparseLoad{"VocabularySpecialText",
                   [](Subjects&, const TempDir&, const std::string& declared) {
                       return "DAKRO_VOCAB_V1\nPAD " + declared + " ";
                   },
                   loads[2], "Vocabulary::load: invalid token data",
                   "Vocabulary::load: invalid token data"},
        SparseLoad{"VocabularyToken",
                   [](Subjects&, const TempDir&, const std::string& declared) {
                       return "DAKRO_VOCAB_V1\nPAD 1 p\nUNK 1 u\nBOS 1 b\nEOS 1 e\nTOKENS 1\n" +
                              declared + " ";
                   },
                   loads[2], "Vocabulary::load: invalid token record",
                   "Vocabulary::load: invalid token record"},
        SparseLoad{"TokenizerVocabularyPath",
                   [](Subjects&, const TempDir&, const std::string& declared) {
                       return "DAKRO_BPE_V1\nVOCAB_FILE " + declared + " ";
                   },
                   loads[3], "BPETokenizer::load: invalid vocabulary path record",
                   "BPETokenizer::load: invalid vocabulary path record"},
        SparseLoad{"TokenizerMerge",
                   [](Subjects& s, const TempDir& dir, const std::string& declared) {
                       s.tokenizer.save(dir.file("saved.bpe"));
                       const std::string bytes = testing::read_file(dir.file("saved.bpe"));
                       const size_t merges = bytes.find('\n', bytes.find("MERGES ")) + 1;
                       return bytes.substr(0, merges) + declared + " ";
                   },
                   loads[3], "BPETokenizer::load: invalid left token separator",
                   "BPETokenizer::load: invalid left token separator"},
        SparseLoad{"CheckpointOptimizerState",
                   [](Subjects& s, const TempDir& dir, const std::string& declared) {
                       // The declared bytes, as a count of floats.
                       const std::string count = std::to_string(std::stoull(declared) / 4);
                       return checkpoint_declaring(s, dir, count);
                   },
                   loads[0], "Failed to read optimizer vector",
                   "SGD momentum buffer size mismatch"}),
    [](const ::testing::TestParamInfo<SparseLoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dakro
