#include "tokenizer/text_record.h"

#include <algorithm>
#include <iomanip>

#include "core/files/input_file.h"

namespace dakro::text_record {

bool read_header(std::istream& in, std::string_view magic) {
    std::string line(magic.size() + 2, '\0');
    in.getline(line.data(), static_cast<std::streamsize>(line.size()));
    if (in.fail()) {
        return false;  // nothing before the end of the file, or a line too long to be the magic
    }
    // gcount counts the dropped line feed unless the line ended at the end of the file.
    const auto stored = static_cast<size_t>(in.gcount()) - (in.eof() ? 0 : 1);
    return std::string_view(line.data(), stored) == magic;
}

bool read_key(std::istream& in, std::string_view key) {
    std::string word;
    in >> std::setw(static_cast<int>(key.size() + 1)) >> word;
    return !in.fail() && word == key;
}

bool next_byte_is(std::istream& in, char expected) {
    return in.get() == std::char_traits<char>::to_int_type(expected);
}

bool read_bytes(std::istream& in, size_t length, size_t longest, std::string& out) {
    constexpr size_t kChunk = size_t{1} << 16;
    out.clear();
    if (length > longest || !holds_at_least(in, length)) {
        in.setstate(std::ios::failbit);
        return false;
    }
    while (out.size() < length) {
        const size_t have = out.size();
        const size_t step = std::min(kChunk, length - have);
        out.resize(have + step);
        in.read(out.data() + have, static_cast<std::streamsize>(step));
        const auto got = static_cast<size_t>(in.gcount());
        if (got != step) {
            out.resize(have + got);
            return false;
        }
    }
    return true;
}

void write_text(std::ostream& out, const std::string& text) {
    out << text.size() << ' ';
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace dakro::text_record
