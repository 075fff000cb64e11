/*
 * Checks the byte-pair tokenizer against the plain algorithm in bpe_reference. Seeded random
 * corpora over several alphabets train a BPETokenizer and a MergeTrainer, which must reproduce the
 * reference's vocabulary and merge list. MergeIndex must cut texts into the same symbols as
 * reference::apply for arbitrary merge lists, long texts read in chunks, large alphabets, results
 * kept between calls, and encode calls from several threads. The remaining tests pin fixed
 * behaviour: UTF-8 splitting and its messages, white-space classification, the pair-counting and
 * merging helpers, constructor checks, special and unknown ids, and what a failed or repeated
 * training leaves behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cpp/bpe_reference.h"
#include "tests/cpp/test_support.h"
#include "tokenizer/bpe_tokenizer.h"
#include "tokenizer/characters.h"
#include "tokenizer/merge_index.h"
#include "tokenizer/merge_trainer.h"

namespace dakro {
namespace {

using testing::expect_error;
using Strings = std::vector<std::string>;
using Config = BPETokenizer::Config;

// Copies the views into owned strings so they compare directly with the reference's Strings.
Strings as_strings(const std::vector<std::string_view>& pieces) {
    return Strings(pieces.begin(), pieces.end());
}

// ---- Random corpora ----

struct Alphabet {
    const char* name;
    Strings characters;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const Alphabet& c, std::ostream* os) { *os << c.name; }

// Each entry is one character drawn uniformly, so the four copies of "a" in runs make it four
// times as likely as "b" or space. white_space covers space and the escapes \t, \n, \v, \f and \r.
const Alphabet kAlphabets[] = {
    {"ascii", {"a", "b", "c", "d"}},
    {"white_space", {"a", "b", " ", "\t", "\n", "\v", "\f", "\r"}},
    {"multi_byte", {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", " ", "\xC2\xA0"}},
    {"runs", {"a", "a", "a", "a", "b", " "}},
    {"overlong_and_high", {"\xC0\x80", "\xED\xA0\x80", "\xF7\xBF\xBF\xBF", "x", "\n"}},
};

// U+4E00 + k, three bytes.
std::string character(uint32_t k) {
    // Encodes 0x4E00 + k as three bytes; k = 0 gives 0xE4, 0xB8, 0x80. The arithmetic holds while
    // the code stays below 0x10000, which the k values used here (below 4400) keep.
    const uint32_t code = 0x4E00 + k;
    return std::string{static_cast<char>(0xE0 | (code >> 12)),
                       static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (code & 0x3F))};
}

// Length is drawn in bytes from 0 to max_chars. Whole characters are appended until it is reached,
// so multi-byte characters or a run can overshoot it, and a length of 0 gives an empty text.
std::string random_text(std::mt19937& rng, const Strings& alphabet, size_t max_chars) {
    std::string text;
    const size_t length = rng() % (max_chars + 1);
    while (text.size() < length) {
        const std::string& c = alphabet[rng() % alphabet.size()];
        // Runs of one character exercise overlapping pairs (a a a).
        const size_t repeat = rng() % 4 == 0 ? 1 + rng() % 6 : 1;
        for (size_t k = 0; k < repeat; ++k) {
            text += c;
        }
    }
    return text;
}

// One to six documents; after the first, one pick in three copies an earlier document, so training
// must count duplicate documents once per copy.
Strings random_documents(std::mt19937& rng, const Strings& alphabet) {
    Strings documents;
    const size_t count = 1 + rng() % 6;
    for (size_t d = 0; d < count; ++d) {
        if (!documents.empty() && rng() % 3 == 0) {
            documents.push_back(documents[rng() % documents.size()]);  // a repeated document
        } else {
            documents.push_back(random_text(rng, alphabet, 60));
        }
    }
    return documents;
}

// Compares field by field so a failure names the merge position and the part that differs.
void expect_same_merges(const std::vector<Merge>& got, const std::vector<Merge>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].left, want[i].left) << "merge " << i;
        EXPECT_EQ(got[i].right, want[i].right) << "merge " << i;
        EXPECT_EQ(got[i].id, want[i].id) << "merge " << i;
    }
}

// Every document into the trainer, and each of its characters into the base vocabulary.
void add_documents(const Strings& documents, Vocabulary& base, MergeTrainer& trainer) {
    for (const std::string& document : documents) {
        for (const std::string& c : reference::characters(document)) base.add_token(c);
        trainer.add_document(document);
    }
}

class RandomCorpus : public ::testing::TestWithParam<Alphabet> {};

// Many seeded corpora: the incremental trainer and the indexed encoder give exactly the merges,
// vocabulary and symbols of the plain algorithm.
TEST_P(RandomCorpus, FastPathsMatchThePlainAlgorithm) {
    const Strings& alphabet = GetParam().characters;
    for (uint32_t seed = 1; seed <= 150; ++seed) {
        std::mt19937 rng(seed);
        const Strings documents = random_documents(rng, alphabet);
        const size_t min_frequency = 1 + rng() % 3;
        const size_t vocab_size = 4 + alphabet.size() + rng() % 40;
        SCOPED_TRACE("seed " + std::to_string(seed));

        const reference::Model want = reference::train(documents, vocab_size, min_frequency);
        Config config;
        config.vocab_size = vocab_size;
        config.min_frequency = min_frequency;
        BPETokenizer tokenizer(config);
        tokenizer.train(documents);
        // ASSERT, so the symbol checks below never run on a model that already differs.
        ASSERT_EQ(tokenizer.vocabulary().tokens(), want.tokens);
        ASSERT_EQ(tokenizer.merge_count(), want.merges.size());

        // learn is run with both values of its last argument; each must give the reference merges.
        for (const bool wide : {false, true}) {
            Vocabulary base;
            MergeTrainer trainer;
            add_documents(documents, base, trainer);
            expect_same_merges(trainer.learn(base, vocab_size, min_frequency, wide), want.merges);
        }

        // Besides the training documents: a fresh longer text, two documents joined, and a
        // repetition of over 3000 bytes.
        Strings texts = documents;
        texts.push_back(random_text(rng, alphabet, 200));
        texts.push_back(documents[0] + documents.back());
        std::string repeated;  // long enough that its pieces are merged once and then looked up
        // Always ends, since each document adds at least the space, even when documents are empty.
        for (size_t d = 0; repeated.size() < 3000; ++d) {
            repeated += documents[d % documents.size()] + " ";
        }
        texts.push_back(repeated);
        for (const std::string& text : texts) {
            const Strings symbols = reference::apply(want.merges, text);
            ASSERT_EQ(tokenizer.apply_merges(text), symbols);
            std::vector<size_t> ids;
            for (const std::string& s : symbols) {
                ids.push_back(tokenizer.vocabulary().token_to_id(s));
            }
            ASSERT_EQ(tokenizer.encode(text), ids);
            // Id 1 is <UNK>, so the round trip is only expected when no character was unknown.
            if (std::find(ids.begin(), ids.end(), 1) == ids.end()) {
                EXPECT_EQ(tokenizer.decode(ids), text);  // every character was seen in training
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Alphabets, RandomCorpus, ::testing::ValuesIn(kAlphabets),
                         [](const auto& info) { return std::string(info.param.name); });

// Hundreds of distinct characters in a short corpus: the pairs are counted through the hash table
// alone, with the same merges.
TEST(MergeTrainer, ManyDistinctCharactersGiveTheSameMerges) {
    // Half the characters come from 1000 code points and half from 8, giving frequent pairs among
    // many rare characters; the size check below confirms the base vocabulary really holds over
    // 300 entries.
    for (uint32_t seed = 1; seed <= 2; ++seed) {
        std::mt19937 rng(seed);
        Strings documents;
        for (int d = 0; d < 3; ++d) {
            std::string text;
            for (int i = 0; i < 400; ++i) {
                text += character(rng() % 2 == 0 ? rng() % 1000 : rng() % 8);
            }
            documents.push_back(text);
        }
        SCOPED_TRACE("seed " + std::to_string(seed));
        const reference::Model want = reference::train(documents, 600, 1);
        Vocabulary base;
        MergeTrainer trainer;
        add_documents(documents, base, trainer);
        ASSERT_GT(base.size(), 300u);
        expect_same_merges(trainer.learn(base, 600, 1), want.merges);
    }
}

// Merge lists a file can hold: repeated pairs, pairs that reappear after a later merge, right
// texts that end in white space, empty texts and bytes that are no whole character. Each merge
// is applied once, in list order.
TEST(MergeIndex, AppliesArbitraryListsLikeOnePassPerMerge) {
    // The pool includes an empty text, texts ending in white space and partial byte sequences, so
    // merges may name texts that never occur or join in unusual ways.
    const Strings pool = {
        "a",  "b",  "",    " ",        "\n",   "ab",       "ba",        "aa",
        "a ", " b", "bab", "\xC3\xA9", "\xC3", "\xA9\x62", "a\xC3\xA9", "\xC3\xA9\xC3\xA9"};
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        std::mt19937 rng(seed);
        // Zero to 24 merges with ids left at their default; only the order matters here.
        std::vector<Merge> merges(rng() % 25);
        for (Merge& merge : merges) {
            merge.left = pool[rng() % pool.size()];
            merge.right = pool[rng() % pool.size()];
        }
        // One index per list, reused for four texts, so results kept from one text can serve the
        // next.
        const MergeIndex index(merges);
        for (int t = 0; t < 4; ++t) {
            const std::string text = random_text(rng, {"a", "b", " ", "\n", "\xC3\xA9"}, 40);
            ASSERT_EQ(as_strings(index.apply(text)), reference::apply(merges, text))
                << "seed " << seed << " text '" << text << "'";
        }
    }
}

// Texts of two characters where every pair of neighbours is some merged text, so the whole text
// is one piece: hundreds of symbols, which take another way to the same result.
TEST(MergeIndex, LongPiecesMergeLikeShortOnes) {
    const Strings pool = {"a", "b", "ab", "ba", "aa", "bb", "aab", "abab", "bba"};
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        std::vector<Merge> merges(rng() % 12);
        for (Merge& merge : merges) {
            merge.left = pool[rng() % pool.size()];
            merge.right = pool[rng() % pool.size()];
        }
        // The four single-character pairs go in at random positions, so every neighbouring pair of
        // characters merges at some point in the list.
        for (const auto& [left, right] :
             {std::pair{"a", "b"}, {"b", "a"}, {"a", "a"}, {"b", "b"}}) {
            const auto at =
                merges.begin() + static_cast<std::ptrdiff_t>(rng() % (merges.size() + 1));
            merges.insert(at, Merge{left, right, 0});
        }
        // Up to 600 bytes of "a" and "b", giving pieces of hundreds of symbols.
        const std::string text = random_text(rng, {"a", "b"}, 600);
        ASSERT_EQ(as_strings(MergeIndex(merges).apply(text)), reference::apply(merges, text))
            << "seed " << seed;
    }
}

// Texts of tens of thousands of characters, read in many chunks: pieces that span the points
// where finished reads are dropped, a piece longer than all that is kept, and characters of
// several bytes across chunk ends. Applied twice, so that the second call finds kept pieces.
struct LongTextCase {
    const char* name;
    std::vector<std::pair<Strings, size_t>> runs;  // alphabet, characters; in text order
};

void PrintTo(const LongTextCase& shape, std::ostream* out) { *out << shape.name; }

class LongTexts : public ::testing::TestWithParam<LongTextCase> {};

TEST_P(LongTexts, GiveThePlainAlgorithmsSymbols) {
    // Merges over "a", "b" and one two-byte character; chained entries such as (ab, a) and (aa,
    // ab) depend on earlier results.
    const std::vector<Merge> merges = {{"a", "b", 0},   {"b", "a", 0},        {"ab", "a", 0},
                                       {"a", "a", 0},   {"\xC3\xA9", "a", 0}, {"b", "\xC3\xA9", 0},
                                       {"aa", "ab", 0}, {"b", "b", 0},        {"ab", "ab", 0}};
    // A fixed seed, so each case builds the same text on every run.
    std::mt19937 rng(7);
    std::string text;
    for (const auto& [alphabet, characters] : GetParam().runs) {
        for (size_t k = 0; k < characters; ++k) {
            text += alphabet[rng() % alphabet.size()];
        }
    }
    const MergeIndex index(merges);
    const Strings want = reference::apply(merges, text);
    ASSERT_EQ(as_strings(index.apply(text)), want) << "first call";
    // The second call on the same index must give the same result, whether it rebuilds pieces or
    // reuses kept ones.
    ASSERT_EQ(as_strings(index.apply(text)), want) << "second call";
}

// kNoCut holds no white space, so a run drawn only from it is the long piece the OneLongPiece case
// needs, while kWords adds space and newline.
const Strings kWords = {"a", "b", "\xC3\xA9", " ", "ab", "\n"};
const Strings kNoCut = {"a", "b", "\xC3\xA9"};

INSTANTIATE_TEST_SUITE_P(Shapes, LongTexts,
                         ::testing::Values(LongTextCase{"ManyShortPieces", {{kWords, 30000}}},
                                           LongTextCase{"OneLongPiece", {{kNoCut, 9000}}},
                                           LongTextCase{
                                               "LongPieceAmongShortOnes",
                                               {{kWords, 4000}, {kNoCut, 7000}, {kWords, 6000}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MergeIndex, APairFormedAfterItsMergeWaitsForALaterCopy) {
    // (abc, d) comes before abc exists; ranking pairs by merge index would still merge it.
    const std::vector<Merge> merges = {{"b", "c", 0}, {"abc", "d", 0}, {"a", "bc", 0}};
    // (b, c) gives a, bc, d; (abc, d) finds no abc yet; (a, bc) then gives abc, d. Only the
    // repeated (abc, d) at the end of the second list joins them into abcd.
    EXPECT_EQ(as_strings(MergeIndex(merges).apply("abcd")), (Strings{"abc", "d"}));
    std::vector<Merge> again = merges;
    again.push_back({"abc", "d", 0});
    EXPECT_EQ(as_strings(MergeIndex(again).apply("abcd")), (Strings{"abcd"}));
}

// Thousands of distinct characters in the merged texts: the automaton that cuts the text is too
// large for a table of moves and follows its edges instead; the result is the same.
TEST(MergeIndex, LargeAlphabetsGiveTheSameSymbols) {
    // 2200 merges join characters 2i and 2i + 1; then 100 merges join two of those pairs into
    // four-character texts.
    std::vector<Merge> merges;
    for (uint32_t k = 0; k + 1 < 4400; k += 2) {
        merges.push_back({character(k), character(k + 1), 0});
    }
    for (uint32_t k = 0; k + 3 < 400; k += 4) {
        merges.push_back({character(k) + character(k + 1), character(k + 2) + character(k + 3), 0});
    }
    const MergeIndex index(merges);
    std::mt19937 rng(5);
    for (int t = 0; t < 30; ++t) {
        std::string text;
        const size_t length = rng() % 120;
        for (size_t i = 0; i < length; ++i) {
            // One character in three comes from the whole range and the rest from the first 16, so
            // the merged pairs from both loops actually occur.
            const uint32_t k = rng() % 3 == 0 ? rng() % 4400 : rng() % 16;
            text += character(k);
        }
        ASSERT_EQ(as_strings(index.apply(text)), reference::apply(merges, text)) << "text " << t;
    }
}

// Results kept from earlier calls: texts applied again, after more distinct pieces than the index
// keeps (by count, then by size) have passed through it, still give the plain algorithm's symbols.
TEST(MergeIndex, PiecesKeptFromEarlierCallsGiveTheSameSymbols) {
    const Strings alphabet = {"a", "b", "c", "d"};
    // Every two neighbours merge, so every text is one piece.
    std::vector<Merge> merges = {{"ab", "ab", 0}, {"c", "d", 0}, {"abab", "cd", 0}};
    for (const std::string& left : alphabet) {
        for (const std::string& right : alphabet) {
            merges.push_back({left, right, 0});
        }
    }
    merges.push_back({"ab", "cd", 0});
    std::mt19937 rng(11);
    Strings texts;
    for (int t = 0; t < 40; ++t) {
        texts.push_back(random_text(rng, alphabet, 100));
    }
    const MergeIndex index(merges);
    const auto expect_reference = [&](const char* when) {
        for (size_t t = 0; t < texts.size(); ++t) {
            ASSERT_EQ(as_strings(index.apply(texts[t])), reference::apply(merges, texts[t]))
                << when << ", text " << t;
        }
    };
    expect_reference("first call");
    expect_reference("second call");
    // 100000 short texts and then 180 long ones pass more distinct pieces through the index than
    // it keeps, so the last check runs after the earlier pieces have been crowded out.
    for (int t = 0; t < 100000; ++t) {
        index.apply(random_text(rng, alphabet, 26));
    }
    expect_reference("after many short pieces");
    for (int t = 0; t < 180; ++t) {
        index.apply(random_text(rng, alphabet, 24000));
    }
    expect_reference("after many long pieces");
}

// One tokenizer, used on several threads at once: every call gives the plain algorithm's ids,
// whether it finds the kept results free or in use by another call.
TEST(BPETokenizer, EncodesOnSeveralThreadsAtOnce) {
    const Strings alphabet = {"a", "b", "c", " ", "\n"};
    std::mt19937 rng(3);
    Strings documents;
    for (int d = 0; d < 4; ++d) {
        documents.push_back(random_text(rng, alphabet, 400));
    }
    // The reference trains with min_frequency 2; the ASSERT on the tokens confirms the tokenizer
    // agrees before any thread compares ids.
    const reference::Model model = reference::train(documents, 90, 2);
    Config config;
    config.vocab_size = 90;
    BPETokenizer tokenizer(config);
    tokenizer.train(documents);
    ASSERT_EQ(tokenizer.vocabulary().tokens(), model.tokens);

    Strings texts;
    for (int t = 0; t < 30; ++t) {
        // Every fifth text is up to 5000 bytes, the rest up to 200.
        texts.push_back(random_text(rng, alphabet, t % 5 == 0 ? 5000 : 200));
    }
    std::vector<std::vector<size_t>> want;
    for (const std::string& text : texts) {
        std::vector<size_t>& ids = want.emplace_back();
        for (const std::string& symbol : reference::apply(model.merges, text)) {
            ids.push_back(tokenizer.vocabulary().token_to_id(symbol));
        }
    }
    std::atomic<size_t> wrong{0};
    std::vector<std::thread> threads;
    // Four threads run 40 rounds each, picking text (round * 7 + w * 3) % 30, so they meet on the
    // same texts at different times. Mismatches are counted in an atomic and checked once after
    // join.
    for (size_t w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            for (size_t round = 0; round < 40; ++round) {
                const size_t t = (round * 7 + w * 3) % texts.size();
                if (tokenizer.encode(texts[t]) != want[t]) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
}

// ---- Characters ----

struct SplitCase {
    // A null message means the split must succeed and give characters; otherwise message is the
    // expected exception text.
    const char* name;
    std::string text;
    Strings characters;   // when the walk succeeds
    const char* message;  // when it fails
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitUtf8 : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUtf8, SplitsOrNamesTheFirstFault) {
    const SplitCase& c = GetParam();
    if (c.message == nullptr) {
        EXPECT_EQ(BPETokenizer::split_utf8(c.text), c.characters);
        EXPECT_TRUE(BPETokenizer::valid_utf8(c.text));
    } else {
        expect_error<std::runtime_error>([&] { BPETokenizer::split_utf8(c.text); }, c.message);
        EXPECT_FALSE(BPETokenizer::valid_utf8(c.text));
    }
}

const char* const kLeading = "BPETokenizer: invalid UTF-8 leading byte";
const char* const kTruncated = "BPETokenizer: truncated UTF-8 sequence";
const char* const kContinuation = "BPETokenizer: invalid UTF-8 continuation byte";

// LoneContinuation gets the leading-byte message because a continuation byte appears where a
// character must start. In "a\xE2\x28" a three-byte lead has only two bytes left, so truncation is
// reported before the continuation byte is examined. FirstFaultWins shows that the later \xFF is
// never reached.
INSTANTIATE_TEST_SUITE_P(
    Texts, SplitUtf8,
    ::testing::Values(SplitCase{"Empty", "", {}, nullptr},
                      SplitCase{"Mixed",
                                "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E ",
                                {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", " "},
                                nullptr},
                      SplitCase{"OverlongPasses", "\xC0\x80", {"\xC0\x80"}, nullptr},
                      SplitCase{"SurrogateAndAboveRangePass",
                                "\xED\xA0\x80\xF5\x80\x80\x80",
                                {"\xED\xA0\x80", "\xF5\x80\x80\x80"},
                                nullptr},
                      SplitCase{"NulIsACharacter",
                                std::string("a\0b", 3),
                                {"a", std::string(1, '\0'), "b"},
                                nullptr},
                      SplitCase{"LeadF8", "\xF8", {}, kLeading},
                      SplitCase{"LoneContinuation", "a\x80", {}, kLeading},
                      SplitCase{"Truncated", "\xE2\x82", {}, kTruncated},
                      SplitCase{"TruncatedBeforeContinuationTest", "a\xE2\x28", {}, kTruncated},
                      SplitCase{"BadContinuation", "\xE2\x28\xA1", {}, kContinuation},
                      SplitCase{"FirstFaultWins", "\xE2\x28\xA1\xFF", {}, kContinuation}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Characters, WhiteSpaceBelow0x80IsTheFixedTableAndNoneAboveInTheCLocale) {
    // Each of the 256 bytes is appended after "x": only 0x20 and 0x09 to 0x0D count, and no byte
    // from 0x80 up does.
    for (int byte = 0; byte < 256; ++byte) {
        const bool expected = byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
        EXPECT_EQ(ends_in_white_space(std::string("x") + static_cast<char>(byte)), expected)
            << byte;
    }
    // An empty text and a text whose last byte is not white space do not end in white space.
    EXPECT_FALSE(ends_in_white_space(""));
    EXPECT_FALSE(ends_in_white_space(" a"));
}

// ---- The building blocks ----

TEST(BPETokenizer, CountPairsCountsOverlappingOccurrences) {
    // "a a a" holds two overlapping (a, a) pairs; words of one or zero symbols add nothing, so the
    // map has exactly two keys.
    const auto counts = BPETokenizer::count_pairs({{"a", "a", "a"}, {"a", "b"}, {"b"}, {}});
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts.at({"a", "a"}), 2u);
    EXPECT_EQ(counts.at({"a", "b"}), 1u);
}

TEST(BPETokenizer, MergePairTakesTheLeftmostOccurrenceFirst) {
    // Merging scans from the left without overlap: a a a becomes aa a, and a a a a becomes aa aa.
    std::vector<BPETokenizer::Word> words = {
        {"a", "a", "a"}, {"a", "a", "a", "a"}, {"a"}, {}, {"b", "a", "a", "b"}};
    BPETokenizer::merge_pair(words, {"a", "a"}, "aa");
    EXPECT_EQ(words, (std::vector<BPETokenizer::Word>{
                         {"aa", "a"}, {"aa", "aa"}, {"a"}, {}, {"b", "aa", "b"}}));
}

// vocab_size 3 is below the four special tokens and is reported even though min_frequency 0 is
// also invalid; 4 and 1 are accepted and leave the tokenizer untrained.
TEST(BPETokenizer, ConstructorChecksVocabSizeFirst) {
    const auto make = [](size_t vocab_size, size_t min_frequency) {
        Config config;
        config.vocab_size = vocab_size;
        config.min_frequency = min_frequency;
        return BPETokenizer(config);
    };
    expect_error<std::invalid_argument>(
        [&] { make(3, 0); }, "BPETokenizer: vocab_size is smaller than special token count");
    expect_error<std::invalid_argument>([&] { make(4, 0); },
                                        "BPETokenizer: min_frequency must be greater than zero");
    EXPECT_FALSE(make(4, 1).trained());
}

// ---- Training and encoding on small fixed corpora ----

struct TrainCase {
    const char* name;
    Strings documents;
    size_t min_frequency;
    // merges is the expected merge_count, which can exceed the learned tokens when a merge
    // rebuilds an existing text.
    Strings learned;  // tokens after the four special ones
    size_t merges;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const TrainCase& c, std::ostream* os) { *os << c.name; }

class TrainExamples : public ::testing::TestWithParam<TrainCase> {};

TEST_P(TrainExamples, LearnTheExpectedTokens) {
    const TrainCase& c = GetParam();
    Config config;
    config.min_frequency = c.min_frequency;
    BPETokenizer tokenizer(config);
    tokenizer.train(c.documents);
    Strings expected = {"<PAD>", "<UNK>", "<BOS>", "<EOS>"};
    expected.insert(expected.end(), c.learned.begin(), c.learned.end());
    EXPECT_EQ(tokenizer.vocabulary().tokens(), expected);
    EXPECT_EQ(tokenizer.merge_count(), c.merges);
    EXPECT_TRUE(tokenizer.trained());
}

// Traces: aaaa merges (a, a) once, as aa; abba merges three times from pairs that each count one;
// <PAD> rebuilds the pad text in its fourth merge, adding no token. ab, ba, ab only merges (a, b),
// counted twice. An empty document trains with no tokens.
INSTANTIATE_TEST_SUITE_P(
    Corpora, TrainExamples,
    ::testing::Values(
        // (aa, aa) counts 1, below the default min_frequency.
        TrainCase{"Runs", {"aaaa"}, 2, {"a", "aa"}, 1},
        TrainCase{"TieBreakBySmallerTexts", {"abba"}, 1, {"a", "b", "ab", "abb", "abba"}, 3},
        // (a, space) is never merged; (space, b) is, and then (a, space b).
        TrainCase{"NoRightSymbolEndsInWhiteSpace", {"a b"}, 1, {"a", " ", "b", " b", "a b"}, 2},
        // The last merge rebuilds the pad text and gets id 0 without growing the vocabulary.
        TrainCase{"MergeRebuildsASpecialText",
                  {"<PAD>"},
                  1,
                  {"<", "P", "A", "D", ">", "<P", "<PA", "<PAD"},
                  4},
        TrainCase{"PairsSpanDocumentsNever", {"ab", "ba", "ab"}, 2, {"a", "b", "ab"}, 1},
        // Both documents count twice: (a, b) reaches 4, (ab, ab) only 2.
        TrainCase{"RepeatedDocumentsCountEachTime", {"abab", "abab"}, 3, {"a", "b", "ab"}, 1},
        TrainCase{"EmptyDocument", {""}, 1, {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Trains on a single text with min_frequency 2 unless told otherwise.
BPETokenizer trained_on(const std::string& text, size_t min_frequency = 2) {
    Config config;
    config.min_frequency = min_frequency;
    BPETokenizer tokenizer(config);
    tokenizer.train(text);
    return tokenizer;
}

TEST(BPETokenizer, EncodeAndDecodeSpecialAndUnknownIds) {
    // Ids: specials 0 to 3, a = 4, aa = 5. aaa becomes aa, a = 5, 4; x and the two-byte character
    // are unknown (1). Decoding drops pad, bos and eos, writes <UNK> for id 1 and for ids past the
    // end. Training on <PAD> gives 4 + 5 + 3 = 12 tokens, and decoding 0 gives nothing.
    const BPETokenizer tokenizer = trained_on("aaaa");
    EXPECT_EQ(tokenizer.encode("aaaa"), (std::vector<size_t>{5, 5}));
    EXPECT_EQ(tokenizer.encode("aaa"), (std::vector<size_t>{5, 4}));
    EXPECT_EQ(tokenizer.encode("xa\xC3\xA9"), (std::vector<size_t>{1, 4, 1}));
    EXPECT_EQ(tokenizer.encode("", true, true), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(tokenizer.encode("aa", true, false), (std::vector<size_t>{2, 5}));
    EXPECT_EQ(tokenizer.decode({1}), "<UNK>");
    EXPECT_EQ(tokenizer.decode({6, 1000000}), "<UNK><UNK>");
    EXPECT_EQ(tokenizer.decode({2, 5, 0, 4, 3}), "aaa");

    const BPETokenizer pad = trained_on("<PAD>", 1);
    EXPECT_EQ(pad.vocabulary().size(), 12u);
    EXPECT_EQ(pad.encode("<PAD>"), (std::vector<size_t>{0}));
    EXPECT_EQ(pad.decode({0}), "");
}

// Encoding gives what token_to_id gives for each symbol, also after the vocabulary changed
// behind the tokenizer's back.
TEST(BPETokenizer, EncodeFollowsChangesToTheVocabulary) {
    // After training, a = 4, b = 5, aa = 6. Adding the two-byte character gives it 7, and encode
    // uses it at once. Making "b" the unknown token maps x to 5, and decode writes "b" for both 5
    // and the out-of-range 9 while dropping 0. The copy keeps the old vocabulary; the replaced one
    // has aa = 4, a = 5 and no b.
    BPETokenizer tokenizer = trained_on("aaaab");
    EXPECT_EQ(tokenizer.encode("aab\xC3\xA9"), (std::vector<size_t>{6, 5, 1}));
    EXPECT_EQ(tokenizer.vocabulary().add_token("\xC3\xA9"), 7u);
    EXPECT_EQ(tokenizer.encode("aab\xC3\xA9"), (std::vector<size_t>{6, 5, 7}));
    EXPECT_EQ(tokenizer.decode({7, 6, 8}),
              "\xC3\xA9"
              "aa<UNK>");
    tokenizer.vocabulary().set_special_tokens("<PAD>", "b", "<BOS>", "<EOS>");
    EXPECT_EQ(tokenizer.encode("x"), (std::vector<size_t>{5}));
    EXPECT_EQ(tokenizer.decode({5, 9, 0}), "bb");

    const BPETokenizer copy = tokenizer;
    Vocabulary other;
    other.add_token("aa");
    other.add_token("a");
    tokenizer.vocabulary() = other;
    EXPECT_EQ(tokenizer.encode("aaab"), (std::vector<size_t>{4, 5, 1}));
    EXPECT_EQ(copy.encode("aaab"), (std::vector<size_t>{6, 4, 5}));
}

// Decoding drops the ids the special tokens hold now, not those they held in training.
TEST(BPETokenizer, DecodeDropsTheCurrentSpecialIds) {
    // Pad is now "a" (4) and is dropped, while 0 decodes to the text "<PAD>"; bos (2) is still
    // dropped.
    BPETokenizer tokenizer = trained_on("aaaa");  // a is 4, aa is 5
    tokenizer.vocabulary().set_special_tokens("a", "<UNK>", "<BOS>", "<EOS>");
    EXPECT_EQ(tokenizer.decode({0, 4, 5, 2, 1}), "<PAD>aa<UNK>");
}

TEST(BPETokenizer, DecodeJoinsTextsOfAnyLength) {
    // Training 64 x's with min_frequency 2 stops at tokens of 32 characters, because the pair of
    // two such tokens occurs only once.
    const std::string run(64, 'x');
    const BPETokenizer tokenizer = trained_on(run);
    const std::vector<size_t> ids = tokenizer.encode(run + "xxx");
    EXPECT_EQ(ids.size(), 4u);  // two of 32 characters, then xx and x
    EXPECT_EQ(tokenizer.decode(ids), run + "xxx");
    // eos (3) is dropped and 1 decodes to <UNK>: 32 + 2 x's, then <UNK>.
    EXPECT_EQ(tokenizer.decode({ids[0], 3, ids[2], 1}), run.substr(32) + "xx<UNK>");
}

TEST(BPETokenizer, EncodeWithoutFlagsFollowsTheSettings) {
    Config config;
    config.add_bos = true;
    config.add_eos = true;
    BPETokenizer tokenizer(config);
    tokenizer.train("ab");
    // With both settings on, flagless encode wraps a = 4 and b = 5 in bos 2 and eos 3; explicit
    // false flags override the settings.
    EXPECT_EQ(tokenizer.encode("ab"), (std::vector<size_t>{2, 4, 5, 3}));
    EXPECT_EQ(tokenizer.encode("ab", false, false), (std::vector<size_t>{4, 5}));
}

TEST(BPETokenizer, UntrainedOrInvalidInputIsRefused) {
    const BPETokenizer untrained;
    expect_error<std::runtime_error>([&] { untrained.encode("a"); },
                                     "BPETokenizer::encode: tokenizer has not been trained");
    expect_error<std::runtime_error>([&] { untrained.decode({}); },
                                     "BPETokenizer::decode: tokenizer has not been trained");
    // Untrained, encode and decode throw, but apply_merges still splits into characters since
    // there are no merges.
    EXPECT_EQ(untrained.apply_merges("ab"), (Strings{"a", "b"}));

    const BPETokenizer tokenizer = trained_on("abab");
    expect_error<std::runtime_error>([&] { tokenizer.encode("ab\xFF"); },
                                     "BPETokenizer::encode: text contains invalid UTF-8");
    // encode reports invalid UTF-8 with its own message, while apply_merges passes on split_utf8's
    // truncation message.
    expect_error<std::runtime_error>([&] { tokenizer.apply_merges("ab\xE2"); }, kTruncated);
}

TEST(BPETokenizer, VocabSizeBoundsTheBaseVocabulary) {
    // "abab" needs 4 specials + a + b = 6 tokens: vocab_size 6 trains with no merges, while 5
    // throws yet leaves those 6 tokens in place, untrained.
    Config config;
    config.vocab_size = 6;
    BPETokenizer exact(config);
    exact.train("abab");
    EXPECT_TRUE(exact.trained());
    EXPECT_EQ(exact.merge_count(), 0u);

    config.vocab_size = 5;
    BPETokenizer small(config);
    expect_error<std::runtime_error>(
        [&] { small.train("abab"); },
        "BPETokenizer::train: base vocabulary already exceeds vocab_size");
    EXPECT_FALSE(small.trained());
    EXPECT_EQ(small.vocabulary().size(), 6u);
}

TEST(BPETokenizer, FailedTrainingKeepsOnlyTheCharactersSeen) {
    // The failing second document adds none of its characters, and the earlier x/y training is
    // gone: only a and b remain, with no merges.
    BPETokenizer tokenizer = trained_on("xyxyxy");
    expect_error<std::runtime_error>(
        [&] {
            tokenizer.train(Strings{"ab", "c\xFF"});
        },
        "BPETokenizer::train: document contains invalid UTF-8");
    EXPECT_FALSE(tokenizer.trained());
    EXPECT_EQ(tokenizer.merge_count(), 0u);
    EXPECT_EQ(tokenizer.vocabulary().tokens(),
              (Strings{"<PAD>", "<UNK>", "<BOS>", "<EOS>", "a", "b"}));
    EXPECT_EQ(tokenizer.apply_merges("xyxy"), (Strings{"x", "y", "x", "y"}));
}

TEST(BPETokenizer, EmptyDocumentListLeavesEarlierTrainingIntact) {
    BPETokenizer tokenizer = trained_on("xyxyxy");
    const Strings tokens = tokenizer.vocabulary().tokens();
    // An empty list is refused before anything is reset, so the earlier model still encodes xy as
    // 6.
    expect_error<std::invalid_argument>([&] { tokenizer.train(Strings{}); },
                                        "BPETokenizer::train: documents cannot be empty");
    EXPECT_TRUE(tokenizer.trained());
    EXPECT_EQ(tokenizer.vocabulary().tokens(), tokens);
    EXPECT_EQ(tokenizer.encode("xy"), (std::vector<size_t>{6}));
}

TEST(BPETokenizer, RetrainingStartsOverAndCopiesAreIndependent) {
    BPETokenizer tokenizer = trained_on("xyxyxy");
    // x = 4, y = 5, xy = 6 (three occurrences), xyxy = 7 (two); (xyxy, xy) occurs once and is not
    // merged.
    EXPECT_EQ(tokenizer.encode("xyxyxy"), (std::vector<size_t>{7, 6}));
    const BPETokenizer copy = tokenizer;
    tokenizer.train("abab");
    EXPECT_EQ(tokenizer.vocabulary().tokens(),
              (Strings{"<PAD>", "<UNK>", "<BOS>", "<EOS>", "a", "b", "ab"}));
    // The copy keeps the x/y merges while the retrained tokenizer has none for x and y.
    EXPECT_EQ(copy.apply_merges("xyxyxy"), (Strings{"xyxy", "xy"}));
    EXPECT_EQ(tokenizer.apply_merges("xyxy"), (Strings{"x", "y", "x", "y"}));
    // Nothing of the earlier merges' results outlives the training.
    EXPECT_EQ(tokenizer.encode("xyxyxy"), (std::vector<size_t>(6, 1)));
}

}  // namespace
}  // namespace dakro
