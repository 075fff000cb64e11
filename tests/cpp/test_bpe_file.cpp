#include <gtest/gtest.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cpp/test_support.h"
#include "tokenizer/bpe_tokenizer.h"

namespace dakro {
namespace {

namespace fs = std::filesystem;
using testing::expect_error;
using testing::expect_file_error;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Config = BPETokenizer::Config;

BPETokenizer sample_tokenizer() {
    Config config;
    config.vocab_size = 60;
    config.min_frequency = 1;
    config.add_bos = true;
    BPETokenizer tokenizer(config);
    tokenizer.train({"the cat sat on the mat\n", "a \t tab\r\nand\vmore \xE2\x82\xAC\xE2\x82\xAC",
                     "aaaaaa bbb"});
    return tokenizer;
}

std::string path_record(const std::string& vocab_path) {
    return "VOCAB_FILE " + std::to_string(vocab_path.size()) + " " + vocab_path + "\n";
}

// The bytes of a tokenizer file saved at `path` without the record of its vocabulary's path,
// which differs with the path; where it names no `path`.vocab, the bytes as they are.
std::string without_path_record(std::string tokenizer_file, const std::string& path) {
    const std::string record = path_record(path + ".vocab");
    if (const size_t at = tokenizer_file.find(record); at != std::string::npos) {
        tokenizer_file.erase(at, record.size());
    }
    return tokenizer_file;
}

// The pair of files saved at `path`, the tokenizer file without its path record.
std::pair<std::string, std::string> pair_at(const std::string& path) {
    return {without_path_record(read_file(path), path), read_file(path + ".vocab")};
}

// Whether `name` is a file that a save of `target` made beside it: with `suffix` ".kept", a copy
// of its earlier bytes; with ".tmp", its new file, or the earlier file once the new one has its
// name.
bool is_left_for(const std::string& name, const std::string& target, const std::string& suffix) {
    static const std::regex form(R"(\.(.*)\.[0-9A-Za-z]{12}(\.tmp|\.kept))");
    std::smatch match;
    return std::regex_match(name, match, form) && match[1] == target && match[2] == suffix;
}

// Runs a test from inside its temporary directory, so relative paths stay inside it.
class InTempDir : public ::testing::Test {
  protected:
    explicit InTempDir(const fs::path& base = fs::temp_directory_path()) : dir_(base) {}

    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(previous_); }

    TempDir dir_;
    fs::path previous_;
};

// The same in a folder in memory where there is one: saves there take no time to sync, so that
// many of them race, or a kill falls in a copy as often as anywhere.
class InMemoryDir : public InTempDir {
  protected:
    InMemoryDir() : InTempDir(testing::memory_folder()) {}
};

TEST_F(InTempDir, RoundTripKeepsSettingsVocabularyAndMerges) {
    const BPETokenizer tokenizer = sample_tokenizer();
    tokenizer.save("model.bpe");
    EXPECT_EQ(read_file("model.bpe").substr(0, 44),
              "DAKRO_BPE_V1\nVOCAB_FILE 15 model.bpe.vocab\nV");

    const BPETokenizer loaded = BPETokenizer::load("model.bpe");
    EXPECT_TRUE(loaded.trained());
    EXPECT_EQ(loaded.config().vocab_size, 60u);
    EXPECT_EQ(loaded.config().min_frequency, 1u);
    EXPECT_TRUE(loaded.config().add_bos);
    EXPECT_FALSE(loaded.config().add_eos);
    EXPECT_EQ(loaded.vocabulary().tokens(), tokenizer.vocabulary().tokens());
    EXPECT_EQ(loaded.merge_count(), tokenizer.merge_count());
    for (const std::string text :
         {"the cat", "aaaaaaa bb", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "tab\r\n and more"}) {
        EXPECT_EQ(loaded.encode(text), tokenizer.encode(text)) << text;
    }
    // Saving the loaded copy writes the same merges and ids; only the path record differs.
    loaded.save("again.bpe");
    EXPECT_EQ(read_file("again.bpe.vocab"), read_file("model.bpe.vocab"));
    const std::string first = read_file("model.bpe");
    const std::string second = read_file("again.bpe");
    EXPECT_EQ(second.substr(second.find("VOCAB_SIZE")), first.substr(first.find("VOCAB_SIZE")));
}

TEST_F(InTempDir, SaveRefusesAnUntrainedTokenizerAndWritesNothing) {
    expect_error<std::runtime_error>([] { BPETokenizer().save("model.bpe"); },
                                     "BPETokenizer::save: tokenizer has not been trained");
    EXPECT_TRUE(fs::is_empty(fs::current_path()));
}

TEST_F(InTempDir, SaveReportsEachFileItsOwnFailure) {
    const BPETokenizer tokenizer = sample_tokenizer();
    expect_file_error([&] { tokenizer.save("missing/model.bpe"); },
                      "Vocabulary::save: cannot open file", "missing/model.bpe.vocab", ENOENT);
    fs::create_directory("taken");
    expect_file_error([&] { tokenizer.save("taken"); }, "BPETokenizer::save: cannot open file",
                      "taken", EISDIR);
    fs::create_symlink("/dev/full", "full");
    expect_file_error([&] { tokenizer.save("full"); }, "BPETokenizer::save: write failure", "full",
                      ENOSPC);
    fs::create_symlink("/dev/full", "vocab.bpe.vocab");
    expect_file_error([&] { tokenizer.save("vocab.bpe"); }, "Vocabulary::save: write failure",
                      "vocab.bpe.vocab", ENOSPC);
    // Neither file is put in place unless both were written completely.
    EXPECT_EQ(names_in("."), (std::set<std::string>{"full", "taken", "vocab.bpe.vocab"}));
    EXPECT_TRUE(fs::is_empty("taken"));
}

// A tokenizer file names its vocabulary file by a path that the load opens again: one that the
// kernel would refuse to open is refused by the save, before anything is written.
TEST_F(InTempDir, APathTooLongToBeOpenedAgainIsRefused) {
    std::string folder = ".";
    while (folder.size() < PATH_MAX - 300) folder += "/" + std::string(200, 'd');
    fs::create_directories(folder);
    const std::string path = folder + "/" + std::string(PATH_MAX - 6 - folder.size() - 1, 't');
    ASSERT_EQ((path + ".vocab").size(), size_t{PATH_MAX});
    expect_file_error([&] { sample_tokenizer().save(path); }, "Vocabulary::save: cannot open file",
                      path + ".vocab", ENAMETOOLONG);
    EXPECT_TRUE(fs::is_empty(folder));
}

// A save that fails after the earlier pair of files was written leaves that pair as it was.
TEST_F(InTempDir, FailedSaveKeepsTheEarlierFiles) {
    const BPETokenizer earlier = sample_tokenizer();
    earlier.save("model.bpe");
    const std::string tokenizer_file = read_file("model.bpe");
    const std::string vocab_file = read_file("model.bpe.vocab");

    Config config;
    config.vocab_size = 30;
    BPETokenizer later(config);
    later.train(std::string("another text entirely"));
    fs::rename("model.bpe.vocab", "kept.vocab");
    fs::create_symlink("/dev/full", "model.bpe.vocab");
    expect_file_error([&] { later.save("model.bpe"); }, "Vocabulary::save: write failure",
                      "model.bpe.vocab", ENOSPC);
    EXPECT_EQ(read_file("model.bpe"), tokenizer_file);
    fs::remove("model.bpe.vocab");
    fs::rename("kept.vocab", "model.bpe.vocab");

    fs::rename("model.bpe", "kept.bpe");
    fs::create_symlink("/dev/full", "model.bpe");
    expect_file_error([&] { later.save("model.bpe"); }, "BPETokenizer::save: write failure",
                      "model.bpe", ENOSPC);
    EXPECT_EQ(read_file("model.bpe.vocab"), vocab_file);
    EXPECT_EQ(names_in("."), (std::set<std::string>{"kept.bpe", "model.bpe", "model.bpe.vocab"}));
}

struct KilledPair {
    const char* name;
    std::string texts[2];  // of the two tokenizers saved in turn
    bool linked;           // the tokenizer file has a second hard link, and is rewritten in place
};

void PrintTo(const KilledPair& k, std::ostream* os) { *os << k.name; }

// In memory where it can be, so that the kills fall in the copies rather than in the syncs.
class KilledPairSave : public InMemoryDir, public ::testing::WithParamInterface<KilledPair> {};

// A process killed at a random moment while it saves two tokenizers in turn leaves the pair of
// one save, or, killed between the changes of its two files, the earlier files beside them: the
// earlier vocabulary under the name its new one had, and a copy of a tokenizer file rewritten in
// place, made before the first change. Put back in place of their files, they give the earlier
// pair.
TEST_P(KilledPairSave, LeavesThePairOfOneSaveOrTheEarlierFilesThatGiveItBack) {
    const KilledPair& c = GetParam();
    Config config;
    config.vocab_size = 40;
    config.min_frequency = 1;
    BPETokenizer tokenizers[2] = {BPETokenizer(config), BPETokenizer(config)};
    tokenizers[0].train(c.texts[0]);
    tokenizers[1].train(c.texts[1]);
    std::set<std::string> names = {"model.bpe", "model.bpe.vocab"};
    tokenizers[0].save("model.bpe");
    if (c.linked) {
        fs::create_hard_link("model.bpe", "link");
        names.insert("link");
    }
    std::set<std::pair<std::string, std::string>> pairs;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        tokenizers[i % 2].save("model.bpe");
        pairs.insert(pair_at("model.bpe"));
    }
    ASSERT_EQ(pairs.size(), 2u);
    const auto cycle = (std::chrono::steady_clock::now() - started) / 10;

    std::mt19937 random(7);
    // A tokenizer file rewritten in place is killed until a kill lands between the two changes,
    // which a few in a hundred do.
    constexpr int kKills = 150;
    constexpr int kMostKills = 3000;
    int kills = 0;
    int inside = 0;  // kills that landed in a save: it left a file beside the pair
    int mixed = 0;
    int unrecoverable = 0;
    for (; kills < kKills || (c.linked && mixed == 0 && kills < kMostKills); ++kills) {
        const std::set<std::string> before = names_in(".");
        testing::kill_at_random_moment(
            [&] {
                tokenizers[0].save("model.bpe");
                tokenizers[1].save("model.bpe");
            },
            cycle, random);
        std::set<std::string> left;
        for (const std::string& name : names_in(".")) {
            if (before.count(name) == 0) left.insert(name);
        }
        if (!left.empty()) ++inside;
        if (pairs.count(pair_at("model.bpe")) != 0) continue;
        ++mixed;
        std::pair<std::string, std::string> back = pair_at("model.bpe");
        for (const std::string& name : left) {
            if (is_left_for(name, "model.bpe", ".kept")) {
                back.first = without_path_record(read_file(name), "model.bpe");
            }
            if (is_left_for(name, "model.bpe.vocab", ".tmp")) back.second = read_file(name);
        }
        if (pairs.count(back) == 0) ++unrecoverable;
        tokenizers[0].save("model.bpe");
    }
    EXPECT_GT(inside, 0) << "no kill landed in a save";
    if (c.linked) EXPECT_GT(mixed, 0) << "no kill landed between the two changes";
    EXPECT_EQ(unrecoverable, 0) << "of " << mixed << " mixed pairs in " << kills << " kills";
    // The first save of the pair in a process removes what killed saves left, once it stands; a
    // forked child, which may save after its killed siblings, is a process of its own.
    EXPECT_EQ(testing::statuses_of_children({[&] {
                                                tokenizers[0].save("model.bpe");
                                                return 0;
                                            }},
                                            std::chrono::seconds(60)),
              std::vector<int>{0});
    EXPECT_EQ(pairs.count(pair_at("model.bpe")), 1u);
    EXPECT_EQ(names_in("."), names);
}

INSTANTIATE_TEST_SUITE_P(Pairs, KilledPairSave,
                         ::testing::Values(KilledPair{"SeparateFiles",
                                                      {"the first text, with words of its own",
                                                       "a second text entirely, quite unlike it"},
                                                      false},
                                           // Large files, whose copies take a while.
                                           KilledPair{"TokenizerFileWithASecondHardLink",
                                                      {std::string(size_t{1} << 16, 'a'),
                                                       std::string(size_t{1} << 16, 'b')},
                                                      true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Saves of one pair from several processes at once all succeed, and each leaves a whole pair,
// whether or not the pair's files exist yet: they lock the folder and commit one after the
// other.
TEST_F(InMemoryDir, ConcurrentSavesOfOnePairAllSucceedAndNeverMix) {
    std::vector<BPETokenizer> tokenizers;
    for (const char* text : {"the first text, with words of its own", "a second text, unlike it",
                             "third: more words again", "and a fourth one at last"}) {
        Config config;
        config.vocab_size = 40;
        config.min_frequency = 1;
        tokenizers.emplace_back(config);
        tokenizers.back().train(std::string(text));
    }
    std::set<std::pair<std::string, std::string>> pairs;
    for (const BPETokenizer& tokenizer : tokenizers) {
        tokenizer.save("model.bpe");
        pairs.insert(pair_at("model.bpe"));
    }
    ASSERT_EQ(pairs.size(), tokenizers.size());
    // Each round, the savers set out together to save a pair that does not exist yet.
    constexpr int rounds = 100;
    const auto fresh = [](int round) { return "fresh" + std::to_string(round) + ".bpe"; };
    int* const arrived = static_cast<int*>(::mmap(
        nullptr, rounds * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(arrived, MAP_FAILED);
    const int savers_count = static_cast<int>(tokenizers.size());
    std::vector<std::function<int()>> savers;
    for (const BPETokenizer& tokenizer : tokenizers) {
        savers.push_back([&] {
            int failed = 0;
            const auto save = [&](const std::string& path) {
                try {
                    tokenizer.save(path);
                } catch (const std::runtime_error&) {
                    ++failed;
                }
            };
            for (int round = 0; round < rounds; ++round) {
                std::atomic_ref<int> here(arrived[round]);
                here.fetch_add(1);
                while (here.load() < savers_count) std::this_thread::yield();
                save(fresh(round));
            }
            for (int i = 0; i < 150; ++i) save("model.bpe");
            return std::min(failed, 100);
        });
    }
    EXPECT_EQ(testing::statuses_of_children(savers, std::chrono::seconds(120)),
              std::vector<int>(tokenizers.size(), 0))
        << "saves that failed, per saver";
    ::munmap(arrived, rounds * sizeof(int));
    std::set<std::string> names = {"model.bpe", "model.bpe.vocab"};
    EXPECT_EQ(pairs.count(pair_at("model.bpe")), 1u);
    for (int round = 0; round < rounds; ++round) {
        EXPECT_EQ(pairs.count(pair_at(fresh(round))), 1u) << fresh(round);
        names.insert(fresh(round));
        names.insert(fresh(round) + ".vocab");
    }
    EXPECT_EQ(names_in("."), names);
}

// Every name in the working directory and what it holds: a link's target, or a file's bytes.
std::map<std::string, std::string> entries_here() {
    std::map<std::string, std::string> entries;
    for (const std::string& name : names_in(".")) {
        entries[name] =
            fs::is_symlink(name) ? "-> " + fs::read_symlink(name).string() : read_file(name);
    }
    return entries;
}

// A pair whose two names lead to one file is refused before anything is written, where its save
// would otherwise wait on itself or write one file over the other.
TEST_F(InTempDir, APairWhoseTwoNamesAreOneFileIsRefused) {
    const BPETokenizer tokenizer = sample_tokenizer();
    const struct {
        const char* what;
        std::function<void()> make;
    } cases[] = {
        {"the vocabulary a link to the tokenizer file",
         [] {
             write_file("model.bpe", "earlier");
             fs::create_symlink("model.bpe", "model.bpe.vocab");
         }},
        {"the vocabulary a dangling link to the tokenizer file",
         [] { fs::create_symlink("model.bpe", "model.bpe.vocab"); }},
        {"the tokenizer file a link to the vocabulary",
         [] {
             write_file("model.bpe.vocab", "earlier");
             fs::create_symlink("model.bpe.vocab", "model.bpe");
         }},
        {"the vocabulary a second hard link of the tokenizer file",
         [] {
             write_file("model.bpe", "earlier");
             fs::create_hard_link("model.bpe", "model.bpe.vocab");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : names_in(".")) fs::remove(name);
        c.make();
        const std::map<std::string, std::string> before = entries_here();
        EXPECT_EQ(testing::statuses_of_children(
                      {[&] {
                          try {
                              tokenizer.save("model.bpe");
                          } catch (const std::runtime_error& error) {
                              return std::string(error.what()) ==
                                             "BPETokenizer::save: the tokenizer file and its "
                                             "vocabulary file are one file"
                                         ? 0
                                         : 2;
                          }
                          return 1;
                      }},
                      std::chrono::seconds(10)),
                  std::vector<int>{0})
            << "1: it saved, 2: it failed otherwise, -1: it hung";
        EXPECT_EQ(entries_here(), before);
    }
}

// Two pairs whose vocabularies are links to each other's tokenizer files, saved at once by two
// processes, in one folder or across two, never wait on each other.
TEST_F(InMemoryDir, PairsLinkedToEachOthersFilesSaveAtOnce) {
    const BPETokenizer tokenizer = sample_tokenizer();
    const struct {
        const char* what;
        std::string a;
        std::string b;
    } cases[] = {
        {"in one folder", "one/a", "one/b"},
        {"in two folders", "x/a", "y/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path a(c.a);
        const fs::path b(c.b);
        fs::create_directories(a.parent_path());
        fs::create_directories(b.parent_path());
        fs::create_symlink(fs::relative(b, a.parent_path()), c.a + ".vocab");
        fs::create_symlink(fs::relative(a, b.parent_path()), c.b + ".vocab");
        tokenizer.save(c.a);
        tokenizer.save(c.b);
        const auto saves_of = [&](const std::string& path) {
            return [&tokenizer, path] {
                int failed = 0;
                for (int i = 0; i < 100; ++i) {
                    try {
                        tokenizer.save(path);
                    } catch (const std::runtime_error&) {
                        ++failed;
                    }
                }
                return std::min(failed, 100);
            };
        };
        EXPECT_EQ(
            testing::statuses_of_children({saves_of(c.a), saves_of(c.b)}, std::chrono::seconds(30)),
            (std::vector<int>{0, 0}))
            << "saves that failed, per saver; -1: it hung";
        std::set<std::string> names;
        for (const fs::path& folder : {a.parent_path(), b.parent_path()}) {
            for (const std::string& name : names_in(folder)) names.insert((folder / name).string());
        }
        EXPECT_EQ(names, (std::set<std::string>{c.a, c.a + ".vocab", c.b, c.b + ".vocab"}));
        EXPECT_TRUE(fs::is_symlink(c.a + ".vocab"));
        EXPECT_TRUE(fs::is_symlink(c.b + ".vocab"));
    }
}

// A vocabulary bind-mounted from a nearly full volume (a container's single-file volume) can be
// neither linked nor renamed over, so it is kept by a copy and rewritten in place; when that
// rewrite finds no room, the kept bytes go back and the earlier pair stands as it was.
TEST_F(InTempDir, ABindMountedVocabularyThatFindsNoRoomGetsItsBytesBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    fs::create_directory("volume");
    if (std::system("mount -t tmpfs -o size=8k tmpfs volume 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    Config small_config;
    small_config.vocab_size = 40;
    small_config.min_frequency = 1;
    BPETokenizer earlier(small_config);
    earlier.train(std::string("a small text"));
    earlier.save("model.bpe");
    fs::copy_file("model.bpe.vocab", "volume/vocab");
    const bool mounted = std::system("mount --bind volume/vocab model.bpe.vocab") == 0;
    const std::string tokenizer_file = read_file("model.bpe");
    const std::string vocab_file = read_file("model.bpe.vocab");

    Config large_config;
    large_config.vocab_size = 3000;
    large_config.min_frequency = 1;
    BPETokenizer later(large_config);
    std::string text;
    for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919) + " ";
    later.train(text);
    bool refused = false;
    if (mounted) {
        try {
            later.save("model.bpe");
        } catch (const std::runtime_error& error) {
            refused = std::string(error.what()) == "Vocabulary::save: write failure";
        }
    }
    const std::string seen_vocab = read_file("model.bpe.vocab");
    const std::set<std::string> names = names_in(".");
    if (mounted) std::system("umount model.bpe.vocab");
    std::system("umount volume");
    ASSERT_TRUE(mounted) << "cannot bind-mount here";
    EXPECT_TRUE(refused);
    EXPECT_EQ(read_file("model.bpe"), tokenizer_file);
    EXPECT_EQ(seen_vocab, vocab_file);
    EXPECT_EQ(names, (std::set<std::string>{"model.bpe", "model.bpe.vocab", "volume"}));
}

// The stored vocabulary path is used as written: relative to the loading process's directory.
TEST_F(InTempDir, StoredRelativePathNamesTheVocabularyFromTheWorkingDirectory) {
    sample_tokenizer().save("model.bpe");
    fs::create_directory("copy");
    fs::copy_file("model.bpe", "copy/model.bpe");
    fs::copy_file("model.bpe.vocab", "copy/model.bpe.vocab");
    EXPECT_TRUE(BPETokenizer::load("copy/model.bpe").trained());
    fs::remove("model.bpe.vocab");
    expect_file_error([] { BPETokenizer::load("copy/model.bpe"); },
                      "Vocabulary::load: cannot open file", "model.bpe.vocab", ENOENT);
}

const std::string kSettings = "VOCAB_SIZE 100\nMIN_FREQUENCY 2\nADD_BOS 0\nADD_EOS 0\n";
const std::string kHuge = "18446744073709551615";

// Only regular files are opened: a FIFO would block the open until a writer comes, and a device
// or a directory is no stored file.
TEST_F(InTempDir, LoadOpensOnlyRegularFiles) {
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    fs::create_directory("folder");
    const std::pair<const char*, int> refused[] = {
        {"fifo", EINVAL}, {"folder", EISDIR}, {"/dev/null", EINVAL}};
    for (const auto& [path, error] : refused) {
        expect_file_error([&] { BPETokenizer::load(path); }, "BPETokenizer::load: cannot open file",
                          path, error);
        expect_file_error([&] { Vocabulary::load(path); }, "Vocabulary::load: cannot open file",
                          path, error);
        write_file("model.bpe",
                   "DAKRO_BPE_V1\n" + path_record(std::string(path)) + kSettings + "MERGES 0\n");
        expect_file_error([] { BPETokenizer::load("model.bpe"); },
                          "Vocabulary::load: cannot open file", path, error);
    }
}

struct TokenizerFileCase {
    const char* name;
    std::string before_path;  // bytes before the path record ("" keeps the header)
    std::string after_path;   // bytes after it
    std::string message;
    bool invalid_argument = false;
    int file_error = 0;  // the errno of a FileError for the vocabulary file /absent
};

void PrintTo(const TokenizerFileCase& c, std::ostream* os) { *os << c.name; }

class TokenizerBadFile : public ::testing::TestWithParam<TokenizerFileCase> {};

TEST_P(TokenizerBadFile, IsRefused) {
    const TokenizerFileCase& c = GetParam();
    TempDir dir;
    const std::string vocab = dir.file("v.vocab");
    write_file(vocab,
               "DAKRO_VOCAB_V1\nPAD 5 <PAD>\nUNK 5 <UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\nTOKENS 6\n"
               "5 <PAD>\n5 <UNK>\n5 <BOS>\n5 <EOS>\n1 a\n1 b\n");
    const std::string head =
        c.before_path.empty() ? "DAKRO_BPE_V1\n" + path_record(vocab) : c.before_path;
    write_file(dir.file("t"), head + c.after_path);
    const auto load = [&] { BPETokenizer::load(dir.file("t")); };
    if (c.invalid_argument) {
        expect_error<std::invalid_argument>(load, c.message);
    } else if (c.file_error != 0) {
        expect_file_error(load, c.message, "/absent", c.file_error);
    } else {
        expect_error<std::runtime_error>(load, c.message);
    }
}

std::string merges(const std::string& records) { return kSettings + records; }

INSTANTIATE_TEST_SUITE_P(
    Records, TokenizerBadFile,
    ::testing::Values(
        TokenizerFileCase{"CarriageReturn", "DAKRO_BPE_V1\r\n" + path_record("x"), kSettings,
                          "BPETokenizer::load: invalid tokenizer format"},
        TokenizerFileCase{"Empty", "\n", "", "BPETokenizer::load: invalid tokenizer format"},
        TokenizerFileCase{"WrongPathKey", "DAKRO_BPE_V1\nVOCAB_PATH 1 x\n", kSettings,
                          "BPETokenizer::load: invalid VOCAB_FILE"},
        TokenizerFileCase{"TabAfterPathLength", "DAKRO_BPE_V1\nVOCAB_FILE 1\tx\n", kSettings,
                          "BPETokenizer::load: invalid vocabulary path"},
        TokenizerFileCase{"EndsAfterPathLength", "DAKRO_BPE_V1\nVOCAB_FILE 15", "",
                          "BPETokenizer::load: invalid vocabulary path record"},
        TokenizerFileCase{"PathPastTheEnd", "DAKRO_BPE_V1\nVOCAB_FILE " + kHuge + " x\n", kSettings,
                          "BPETokenizer::load: invalid vocabulary path record"},
        TokenizerFileCase{"PathWithoutLineFeed", "DAKRO_BPE_V1\nVOCAB_FILE 1 xy\n", kSettings,
                          "BPETokenizer::load: invalid vocabulary path record"},
        TokenizerFileCase{"NoVocabSize", "", "MIN_FREQUENCY 2\n",
                          "BPETokenizer::load: invalid VOCAB_SIZE"},
        TokenizerFileCase{"NegativeWordForMinFrequency", "", "VOCAB_SIZE 9\nMIN_FREQUENCY x\n",
                          "BPETokenizer::load: invalid MIN_FREQUENCY"},
        TokenizerFileCase{"AddBosNotANumber", "", "VOCAB_SIZE 9\nMIN_FREQUENCY 1\nADD_BOS yes\n",
                          "BPETokenizer::load: invalid ADD_BOS"},
        TokenizerFileCase{"AddBosBeyondInt32", "",
                          "VOCAB_SIZE 9\nMIN_FREQUENCY 1\nADD_BOS 2147483648\n",
                          "BPETokenizer::load: invalid ADD_BOS"},
        TokenizerFileCase{"NoAddEos", "", "VOCAB_SIZE 9\nMIN_FREQUENCY 1\nADD_BOS 1\nMERGES 0\n",
                          "BPETokenizer::load: invalid ADD_EOS"},
        // The settings are checked before the vocabulary file (absent here) is opened.
        TokenizerFileCase{"VocabSizeThree", "DAKRO_BPE_V1\n" + path_record("/absent"),
                          "VOCAB_SIZE 3\nMIN_FREQUENCY 0\nADD_BOS 0\nADD_EOS 0\n",
                          "BPETokenizer: vocab_size is smaller than special token count", true},
        TokenizerFileCase{"MinFrequencyZero", "DAKRO_BPE_V1\n" + path_record("/absent"),
                          "VOCAB_SIZE 4\nMIN_FREQUENCY 0\nADD_BOS 0\nADD_EOS 0\n",
                          "BPETokenizer: min_frequency must be greater than zero", true},
        TokenizerFileCase{"VocabularyMissing", "DAKRO_BPE_V1\n" + path_record("/absent"), kSettings,
                          "Vocabulary::load: cannot open file", false, ENOENT},
        TokenizerFileCase{"NoMerges", "", kSettings, "BPETokenizer::load: invalid MERGES section"},
        TokenizerFileCase{"LeftLengthNotANumber", "", merges("MERGES 1\nx a 1 b 6\n"),
                          "BPETokenizer::load: invalid left token"},
        TokenizerFileCase{"FewerRecordsThanCounted", "", merges("MERGES 2\n1 a 1 b 6\n"),
                          "BPETokenizer::load: invalid left token"},
        TokenizerFileCase{"LeftLongerThanItsLength", "", merges("MERGES 1\n1 ab 1 b 6\n"),
                          "BPETokenizer::load: invalid left token separator"},
        TokenizerFileCase{"LeftPastTheEnd", "", merges("MERGES 1\n" + kHuge + " a 1 b 6\n"),
                          "BPETokenizer::load: invalid left token separator"},
        TokenizerFileCase{"TabAfterRightLength", "", merges("MERGES 1\n1 a 1\tb 6\n"),
                          "BPETokenizer::load: invalid right token"},
        TokenizerFileCase{"RightPastTheEnd", "", merges("MERGES 1\n1 a " + kHuge + " b 6\n"),
                          "BPETokenizer::load: invalid merge record"},
        TokenizerFileCase{"NoId", "", merges("MERGES 1\n1 a 1 b\n"),
                          "BPETokenizer::load: invalid merge record"},
        TokenizerFileCase{"SpaceAfterId", "", merges("MERGES 1\n1 a 1 b 6 \n"),
                          "BPETokenizer::load: invalid merge record"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenizerFile, ReaderAcceptsWhatTheFormatAllows) {
    TempDir dir;
    const std::string vocab = dir.file("v.vocab");
    write_file(vocab,
               "DAKRO_VOCAB_V1\nPAD 5 <PAD>\nUNK 5 <UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\nTOKENS 7\n"
               "5 <PAD>\n5 <UNK>\n5 <BOS>\n5 <EOS>\n1 a\n1 b\n2 ab\n");
    // Extra white space before values, an id on the next line, a flag of 7, a stored vocab_size
    // below the vocabulary, a merge whose right text ends in white space, trailing bytes.
    write_file(dir.file("t"), "DAKRO_BPE_V1\n" + path_record(vocab) +
                                  "VOCAB_SIZE\n5\nMIN_FREQUENCY  3\nADD_BOS 7\nADD_EOS 0\n"
                                  "MERGES 3 ignored\n1 b 1   99\n1 a 1 b\n6\n 1 a 1 b 0\nrest");
    const BPETokenizer loaded = BPETokenizer::load(dir.file("t"));
    EXPECT_EQ(loaded.config().vocab_size, 5u);
    EXPECT_EQ(loaded.config().min_frequency, 3u);
    EXPECT_TRUE(loaded.config().add_bos);
    EXPECT_EQ(loaded.merge_count(), 3u);
    EXPECT_EQ(loaded.encode("b abab"), (std::vector<size_t>{2, 5, 1, 6, 6}));

    write_file(dir.file("none"), "DAKRO_BPE_V1\n" + path_record(vocab) + kSettings + "MERGES 0\n");
    const BPETokenizer plain = BPETokenizer::load(dir.file("none"));
    EXPECT_TRUE(plain.trained());
    EXPECT_EQ(plain.encode("abba"), (std::vector<size_t>{4, 5, 5, 4}));

    expect_file_error([&] { BPETokenizer::load(dir.file("absent")); },
                      "BPETokenizer::load: cannot open file", dir.file("absent"), ENOENT);
}

}  // namespace
}  // namespace dakro
