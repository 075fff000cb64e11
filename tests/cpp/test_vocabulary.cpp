/*
 * Checks the tokenizer's Vocabulary: the four special tokens a default one starts with, how added
 * texts get ids, how lookups fall back to the unk id, the order in which set_special_tokens
 * resolves ids, and how long the map stamp lasts across changes and copies. The file tests save
 * and reload unusual bytes, compare the writer's exact output and keep numbers free of the global
 * locale. They also check that a token too long to store is refused and that each broken file is
 * rejected with a message naming the stage that failed, one table row per case.
 */
#include <gtest/gtest.h>

#include <locale>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/test_support.h"
#include "tokenizer/vocabulary.h"

namespace dakro {
namespace {

using testing::expect_error;
using testing::expect_file_error;
using testing::TempDir;
using testing::write_file;

using Tokens = std::vector<std::string>;
// The default vocabulary's tokens in id order, so pad is 0, unk 1, bos 2 and eos 3.
const Tokens kSpecials = {"<PAD>", "<UNK>", "<BOS>", "<EOS>"};

TEST(Vocabulary, DefaultHoldsTheFourSpecialTokens) {
    const Vocabulary vocab;
    EXPECT_EQ(vocab.tokens(), kSpecials);
    EXPECT_EQ(vocab.pad_id(), 0u);
    EXPECT_EQ(vocab.unk_id(), 1u);
    EXPECT_EQ(vocab.bos_id(), 2u);
    EXPECT_EQ(vocab.eos_id(), 3u);
    EXPECT_EQ(vocab.eos_token(), "<EOS>");
}

TEST(Vocabulary, AddTokenAppendsOnlyNewTexts) {
    Vocabulary vocab;
    // An existing text returns its id and adds nothing: "<PAD>" gives 0 and the size stays 4.
    EXPECT_EQ(vocab.add_token("<PAD>"), 0u);
    EXPECT_EQ(vocab.size(), 4u);
    EXPECT_EQ(vocab.add_token("a"), 4u);
    EXPECT_EQ(vocab.add_token("a b\n"), 5u);
    EXPECT_EQ(vocab.add_token("a"), 4u);
    EXPECT_EQ(vocab.size(), 6u);
    // An empty text is refused with an exception, and the check after it shows the size is still
    // 6.
    expect_error<std::invalid_argument>([&] { vocab.add_token(""); },
                                        "Vocabulary::add_token: token cannot be empty");
    EXPECT_EQ(vocab.size(), 6u);
}

TEST(Vocabulary, LookupsFallBackToUnkAndRefuseIdsPastTheEnd) {
    Vocabulary vocab;
    vocab.add_token("x");
    EXPECT_TRUE(vocab.contains("x"));
    EXPECT_FALSE(vocab.contains("y"));
    // An unknown text maps to the unk id (1 here) instead of throwing, while an id past the end
    // throws out_of_range below.
    EXPECT_EQ(vocab.token_to_id("x"), 4u);
    EXPECT_EQ(vocab.token_to_id("y"), 1u);
    EXPECT_TRUE(vocab.contains_id(4));
    EXPECT_FALSE(vocab.contains_id(5));
    EXPECT_EQ(vocab.id_to_token(4), "x");
    expect_error<std::out_of_range>([&] { vocab.id_to_token(5); },
                                    "Vocabulary::id_to_token: id out of range");
}

// One row of the set_special_tokens table: the texts added first, the four texts passed, and the
// ids expected after the call.
struct SpecialCase {
    const char* name;
    std::vector<std::string> extra;  // tokens added before the call
    std::string pad, unk, bos, eos;
    size_t pad_id, unk_id, bos_id, eos_id;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const SpecialCase& c, std::ostream* os) { *os << c.name; }

class SetSpecialTokens : public ::testing::TestWithParam<SpecialCase> {};

// Unlisted texts fall back to the unk id of that moment: pad to the previous one, bos and eos to
// the one just resolved.
TEST_P(SetSpecialTokens, ResolvesIdsInOrder) {
    const SpecialCase& c = GetParam();
    Vocabulary vocab;
    for (const std::string& token : c.extra) {
        vocab.add_token(token);
    }
    // The call only resolves ids, and the size check after it shows that no token is added.
    const size_t size = vocab.size();
    vocab.set_special_tokens(c.pad, c.unk, c.bos, c.eos);
    EXPECT_EQ(vocab.size(), size);
    EXPECT_EQ(vocab.pad_token(), c.pad);
    EXPECT_EQ(vocab.unk_token(), c.unk);
    EXPECT_EQ(vocab.pad_id(), c.pad_id);
    EXPECT_EQ(vocab.unk_id(), c.unk_id);
    EXPECT_EQ(vocab.bos_id(), c.bos_id);
    EXPECT_EQ(vocab.eos_id(), c.eos_id);
}

// OnlyBosListed: only "<BOS>" exists, so pad takes the old unk id 1, unknown "u" leaves unk at 1,
// bos finds 2 and eos falls back to 1. UnkListedLater: "u" was added as id 4, so pad takes the
// previous unk 1, unk becomes 4, "b" falls back to 4 and "<EOS>" is found at 3. AllListed: w, x, y
// and z are ids 4 to 7, and each is found directly.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetSpecialTokens,
    ::testing::Values(SpecialCase{"OnlyBosListed", {}, "p", "u", "<BOS>", "e", 1, 1, 2, 1},
                      SpecialCase{"UnkListedLater", {"u"}, "p", "u", "b", "<EOS>", 1, 4, 4, 3},
                      SpecialCase{
                          "AllListed", {"w", "x", "y", "z"}, "z", "y", "x", "w", 7, 6, 5, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Tables derived from the map trust it while it holds the stamp they took: only a change of the
// map drops the stamp, and copies carry it along.
TEST(Vocabulary, MapStampLastsAsLongAsTheMap) {
    // A fresh vocabulary holds no stamp; take_map_stamp creates one and returns the same pointer
    // while the map stays unchanged.
    Vocabulary vocab;
    EXPECT_EQ(vocab.map_stamp(), nullptr);
    const std::shared_ptr<const char> stamp = vocab.take_map_stamp();
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(vocab.take_map_stamp(), stamp);
    // Adding a text that already exists and renaming the specials both leave the map as it was, so
    // the stamp survives.
    vocab.add_token("<PAD>");
    vocab.set_special_tokens("a", "b", "c", "d");
    EXPECT_EQ(vocab.map_stamp(), stamp);

    // A copy shares the stamp; changing the copy's map drops only the copy's stamp, and assigning
    // the original back restores it.
    Vocabulary copy = vocab;
    EXPECT_EQ(copy.map_stamp(), stamp);
    copy.add_token("x");
    EXPECT_EQ(copy.map_stamp(), nullptr);
    EXPECT_EQ(vocab.map_stamp(), stamp);
    copy.take_map_stamp();
    copy = vocab;
    EXPECT_EQ(copy.map_stamp(), stamp);
    // Assigning a fresh default vocabulary drops the stamp, because the replacement has never
    // taken one.
    vocab = Vocabulary();
    EXPECT_EQ(vocab.map_stamp(), nullptr);
}

TEST(Vocabulary, EmptySpecialTokenChangesNothing) {
    // Each of the four positions is emptied in turn; every call throws and the old specials (pad
    // text "<PAD>", unk id 1) remain, so nothing is applied partly.
    for (int empty = 0; empty < 4; ++empty) {
        Vocabulary vocab;
        vocab.add_token("t");
        std::string texts[4] = {"t", "t", "t", "t"};
        texts[empty].clear();
        expect_error<std::invalid_argument>(
            [&] { vocab.set_special_tokens(texts[0], texts[1], texts[2], texts[3]); },
            "Vocabulary::set_special_tokens: special tokens cannot be empty");
        EXPECT_EQ(vocab.pad_token(), "<PAD>");
        EXPECT_EQ(vocab.unk_id(), 1u);
    }
}

TEST(VocabularyFile, RoundTripKeepsEveryByte) {
    TempDir dir;
    Vocabulary vocab;
    // A space, a line feed, an embedded zero byte and bytes that are not UTF-8 test that records
    // are framed by their length and not by delimiters.
    const std::string odd_tokens[] = {"a b", "line\nfeed", std::string("nul\0byte", 8), "\xFF\xFE",
                                      "12 3"};
    for (const std::string& token : odd_tokens) {
        vocab.add_token(token);
    }
    // "absent" is not in the vocabulary, so eos's id falls back to unk, yet its text must still
    // survive the round trip.
    vocab.set_special_tokens("a b", "line\nfeed", "<BOS>", "absent");
    vocab.save(dir.file("v"));

    const Vocabulary loaded = Vocabulary::load(dir.file("v"));
    EXPECT_EQ(loaded.tokens(), vocab.tokens());
    // "line\nfeed" is the second added token, after the four defaults and "a b", which gives id 5.
    EXPECT_EQ(loaded.token_to_id("line\nfeed"), 5u);
    EXPECT_EQ(loaded.pad_token(), "a b");
    EXPECT_EQ(loaded.eos_token(), "absent");
    EXPECT_EQ(loaded.pad_id(), vocab.pad_id());
    EXPECT_EQ(loaded.unk_id(), vocab.unk_id());
    EXPECT_EQ(loaded.bos_id(), vocab.bos_id());
    EXPECT_EQ(loaded.eos_id(), vocab.eos_id());
}

TEST(VocabularyFile, WriterPutsExactlyTheRecordBytes) {
    TempDir dir;
    Vocabulary vocab;
    vocab.add_token("a b");
    vocab.save(dir.file("v"));
    // Each record is a byte length, one space, the bytes and a line feed; the specials come first,
    // then the count and every token in id order.
    EXPECT_EQ(testing::read_file(dir.file("v")),
              "DAKRO_VOCAB_V1\nPAD 5 <PAD>\nUNK 5 <UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\n"
              "TOKENS 5\n5 <PAD>\n5 <UNK>\n5 <BOS>\n5 <EOS>\n3 a b\n");
}

// Digit grouping in the program's global locale must not reach the file's numbers.
struct Thousands : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(VocabularyFile, NumbersIgnoreTheGlobalLocale) {
    TempDir dir;
    Vocabulary vocab;
    for (int i = 0; i < 1000; ++i) {
        std::string token = "t";
        token += std::to_string(i);
        vocab.add_token(token);
    }
    // std::locale::global returns the previous locale, which is put back only after both the save
    // and the load have run under the grouping one.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new Thousands));
    vocab.save(dir.file("v"));
    const Vocabulary loaded = Vocabulary::load(dir.file("v"));
    std::locale::global(previous);
    // 1000 added tokens plus the four specials give 1004, which must appear with no separator.
    EXPECT_NE(testing::read_file(dir.file("v")).find("TOKENS 1004\n"), std::string::npos);
    EXPECT_EQ(loaded.tokens(), vocab.tokens());
}

TEST(VocabularyFile, WriterReportsOpenAndWriteFailures) {
    TempDir dir;
    const Vocabulary vocab;
    // The parent directory does not exist, so opening the file fails with ENOENT.
    expect_file_error([&] { vocab.save(dir.file("missing/v")); },
                      "Vocabulary::save: cannot open file", dir.file("missing/v"), ENOENT);
    // Every byte stays buffered until the flush, so a full device is only seen there.
    expect_file_error([&] { vocab.save("/dev/full"); }, "Vocabulary::save: write failure",
                      "/dev/full", ENOSPC);
}

// The file holds tokens of up to 1 MiB: a longer one is refused before anything is written, as
// no load would take it back.
TEST(VocabularyFile, ATokenLongerThanTheFileHoldsIsRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    Vocabulary vocab;
    // A token of exactly the limit still round-trips; the one added next is one byte longer and
    // must be refused.
    vocab.add_token(std::string(Vocabulary::kLongestToken, 'a'));
    vocab.save(dir.file("v"));
    EXPECT_EQ(Vocabulary::load(dir.file("v")).tokens(), vocab.tokens());
    vocab.add_token(std::string(Vocabulary::kLongestToken + 1, 'b'));
    // The earlier file is read first so the check can show that the refused save leaves it byte
    // for byte and creates no other entry in the directory.
    const std::string earlier = testing::read_file(dir.file("v"));
    expect_file_error([&] { vocab.save(dir.file("v")); }, "Vocabulary::save: write failure",
                      dir.file("v"), EOVERFLOW);
    EXPECT_EQ(testing::read_file(dir.file("v")), earlier);
    EXPECT_EQ(testing::names_in(dir.path()), std::set<std::string>{"v"});
}

// Pieces of a valid default file, combined below into files that are each broken in one place.
const std::string kHead = "DAKRO_VOCAB_V1\n";
const std::string kSpecialRecords = "PAD 5 <PAD>\nUNK 5 <UNK>\nBOS 5 <BOS>\nEOS 5 <EOS>\n";
const std::string kTokenRecords = "TOKENS 4\n5 <PAD>\n5 <UNK>\n5 <BOS>\n5 <EOS>\n";

struct BadFile {
    const char* name;
    std::string bytes;
    std::string message;
};

// gtest would otherwise print the raw bytes, padding included.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.name; }

class VocabularyBadFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(VocabularyBadFile, IsRefused) {
    TempDir dir;
    write_file(dir.file("v"), GetParam().bytes);
    expect_error<std::runtime_error>([&] { Vocabulary::load(dir.file("v")); }, GetParam().message);
}

// The largest 64-bit unsigned value, used as a length or count that no file can back.
const std::string kHuge = "18446744073709551615";

// The message shows the stage that refused each file. For example, TabAfterTokenLength fails at
// the length, while TokenWithoutLineFeed reads the 1 byte "a" and then finds "b" where the line
// feed should be, so it fails at the record.
INSTANTIATE_TEST_SUITE_P(
    Records, VocabularyBadFile,
    ::testing::Values(
        BadFile{"Empty", "", "Vocabulary::load: invalid vocabulary format"},
        BadFile{"CarriageReturn", "DAKRO_VOCAB_V1\r\n" + kSpecialRecords + kTokenRecords,
                "Vocabulary::load: invalid vocabulary format"},
        BadFile{"LongerHeader", "DAKRO_VOCAB_V12\n" + kSpecialRecords + kTokenRecords,
                "Vocabulary::load: invalid vocabulary format"},
        BadFile{"NulInHeader", std::string("DAKRO_VOCAB_V1\0\n", 16) + kSpecialRecords,
                "Vocabulary::load: invalid vocabulary format"},
        BadFile{"WrongKey", kHead + "PAD 5 <PAD>\nBOS 5 <BOS>\n",
                "Vocabulary::load: invalid special token section"},
        BadFile{"LengthNotANumber", kHead + "PAD x <PAD>\n",
                "Vocabulary::load: invalid special token section"},
        BadFile{"EndsAfterHeader", kHead, "Vocabulary::load: invalid special token section"},
        BadFile{"SpecialPastTheEnd", kHead + "PAD " + kHuge + " <PAD>\n",
                "Vocabulary::load: invalid token data"},
        BadFile{"SpecialWithoutLineFeed", kHead + "PAD 5 <PAD>UNK 5 <UNK>\n",
                "Vocabulary::load: invalid token data"},
        BadFile{"EndsAfterSpecialLength", kHead + "PAD 0", "Vocabulary::load: invalid token data"},
        BadFile{"NoTokens", kHead + kSpecialRecords, "Vocabulary::load: missing TOKENS section"},
        BadFile{"TokensMisspelt", kHead + kSpecialRecords + "TOKEN 1\n1 a\n",
                "Vocabulary::load: missing TOKENS section"},
        BadFile{"TabAfterTokenLength", kHead + kSpecialRecords + "TOKENS 1\n1\ta\n",
                "Vocabulary::load: invalid token length"},
        BadFile{"FewerRecordsThanCounted", kHead + kSpecialRecords + "TOKENS 3\n1 a\n1 b\n",
                "Vocabulary::load: invalid token length"},
        BadFile{"HugeCount", kHead + kSpecialRecords + "TOKENS " + kHuge + "\n1 a\n",
                "Vocabulary::load: invalid token length"},
        BadFile{"TokenPastTheEnd", kHead + kSpecialRecords + "TOKENS 1\n" + kHuge + " a\n",
                "Vocabulary::load: invalid token record"},
        BadFile{"TokenWithoutLineFeed", kHead + kSpecialRecords + "TOKENS 2\n1 ab\n1 c\n",
                "Vocabulary::load: invalid token record"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VocabularyFile, ReaderRefusesAMissingFileAndAnEmptySpecialText) {
    TempDir dir;
    expect_file_error([&] { Vocabulary::load(dir.file("absent")); },
                      "Vocabulary::load: cannot open file", dir.file("absent"), ENOENT);
    // substr(12) drops the 12 bytes of "PAD 5 <PAD>\n", leaving a zero-length pad text; the error
    // raised by set_special_tokens comes through load unchanged.
    write_file(dir.file("v"), kHead + "PAD 0 \n" + kSpecialRecords.substr(12) + kTokenRecords);
    expect_error<std::invalid_argument>(
        [&] { Vocabulary::load(dir.file("v")); },
        "Vocabulary::set_special_tokens: special tokens cannot be empty");
}

TEST(VocabularyFile, ReaderAcceptsWhatTheFormatAllows) {
    TempDir dir;
    // Any separator after a special length; white space before key words and lengths.
    write_file(dir.file("v"), kHead +
                                  "PAD 1\tp\nUNK  1 u\n\nBOS 1 b\nEOS 1 e\nTOKENS 3 rest\n"
                                  "1 u\n 1 a\n1 a\ntrailing bytes");
    const Vocabulary vocab = Vocabulary::load(dir.file("v"));
    // Tokens are taken as listed, so "a" appears twice and its lookup returns 1, the first. Text
    // after the count on the TOKENS line and bytes after the last record are ignored.
    EXPECT_EQ(vocab.tokens(), (Tokens{"u", "a", "a"}));
    EXPECT_EQ(vocab.token_to_id("a"), 1u);
    EXPECT_EQ(vocab.pad_token(), "p");
    // "u" is found at 0 and becomes unk, so "b", which is resolved after it, falls back to 0.
    EXPECT_EQ(vocab.unk_id(), 0u);
    EXPECT_EQ(vocab.pad_id(), 1u);  // the unk id before the call
    EXPECT_EQ(vocab.bos_id(), 0u);

    // With zero tokens no special text is found, so all four ids keep the starting unk id 1, which
    // has no token behind it.
    write_file(dir.file("w"), kHead + kSpecialRecords + "TOKENS 0\n");
    const Vocabulary empty = Vocabulary::load(dir.file("w"));
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.pad_id(), 1u);
    EXPECT_EQ(empty.unk_id(), 1u);
    EXPECT_EQ(empty.bos_id(), 1u);
    EXPECT_EQ(empty.eos_id(), 1u);
    EXPECT_THROW(empty.id_to_token(1), std::out_of_range);

    // A header without its line feed ends the file, so the first special record is missing.
    write_file(dir.file("x"), "DAKRO_VOCAB_V1");
    expect_error<std::runtime_error>([&] { Vocabulary::load(dir.file("x")); },
                                     "Vocabulary::load: invalid special token section");
}

}  // namespace
}  // namespace dakro
