/*
 * Helpers for the tokenizer tests: a check for an exact exception type and message, a throwaway
 * directory, and whole-file writes, reads and listings in binary mode.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <typeinfo>

namespace dakro::testing_support {

// Runs `call` and checks that it throws exactly E (not a subclass) with exactly `message`.
template <typename E, typename F>
void expect_error(F&& call, const std::string& message) {
    try {
        call();
    } catch (const E& e) {
        // Catching E also catches its subclasses, so this typeid comparison is what rejects a
        // derived type.
        EXPECT_EQ(typeid(e), typeid(E)) << "thrown: " << typeid(e).name();
        EXPECT_EQ(std::string(e.what()), message);
        return;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
        return;
    }
    ADD_FAILURE() << "nothing thrown, expected: " << message;
}

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp fills in the trailing XXXXXX in place, which is why it receives a writable copy
        // of the pattern.
        std::string pattern = (std::filesystem::temp_directory_path() / "dakro-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Binary mode with truncation writes the bytes exactly, with no line-end translation, and
    // replaces any earlier contents.
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The names of the entries of `dir`, sorted.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.insert(entry.path().filename());
    }
    return names;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads every byte up to the end of the file; a file that cannot be opened gives an empty
    // string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace dakro::testing_support
