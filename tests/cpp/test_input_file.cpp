#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <locale>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/input_file.h"
#include "tests/cpp/test_support.h"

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

}  // namespace
}  // namespace dakro
