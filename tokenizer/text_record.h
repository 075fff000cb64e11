#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

// Pieces shared by the two line-based text files (vocabulary and tokenizer): the header line, key
// words, length-prefixed texts and the final write check. The files are read through InputFile,
// whose classic locale keeps digit grouping out of the numbers whatever the global locale is.
namespace dakro::text_record {

// Reads the first line (up to a line feed, which is dropped) and tells whether it is exactly
// `magic`. Reads at most two bytes past the magic, so a file without line feeds costs nothing.
bool read_header(std::istream& in, std::string_view magic);

// Reads one white-space delimited word and tells whether it is `key`. A longer word is cut one
// byte past the key length, which is enough to tell it apart.
bool read_key(std::istream& in, std::string_view key);

// Reads a key word and then a number by formatted extraction.
template <typename T>
bool read_keyed(std::istream& in, std::string_view key, T& value) {
    return read_key(in, key) && static_cast<bool>(in >> value);
}

// True when the next byte is `expected` (false at the end of the file).
bool next_byte_is(std::istream& in, char expected);

// Reads exactly `length` bytes into `out`; false on a short read, and at once for a length over
// `longest`, the most that the format stores in that record, or one that the file cannot hold,
// so a stored length never reserves more memory than the record and the file can hold.
bool read_bytes(std::istream& in, size_t length, size_t longest, std::string& out);

// Writes the byte length, one space and the raw bytes.
void write_text(std::ostream& out, const std::string& text);

}  // namespace dakro::text_record
