/*
 * Splits byte strings into UTF-8 characters by their leading bytes and checks that a whole string
 * splits without a fault. walks_as_utf8 skips runs of eight ASCII bytes and otherwise steps with
 * utf8_step, which hands bytes from 0x80 on to utf8_multibyte_step.
 */
#include "tokenizer/characters.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace dakro {

Utf8Step utf8_multibyte_step(std::string_view text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = 0;
    // The masks keep the length bits of the leading byte: 0xC3 & 0xE0 is 0xC0, so 0xC3 starts two
    // bytes; a lone continuation byte such as 0x80 matches no mask.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
    } else {
        return {0, "BPETokenizer: invalid UTF-8 leading byte"};
    }
    // Written as a subtraction so that pos + length cannot overflow; pos must lie inside text.
    if (length > text.size() - pos) {
        return {0, "BPETokenizer: truncated UTF-8 sequence"};
    }
    for (size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[pos + k]);
        if (byte < 0x80 || byte > 0xBF) {
            return {0, "BPETokenizer: invalid UTF-8 continuation byte"};
        }
    }
    return {length, nullptr};
}

bool walks_as_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        // Eight ASCII bytes at a time.
        uint64_t word = 0;
        if (text.size() - pos >= sizeof word) {
            std::memcpy(&word, text.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        const Utf8Step step = utf8_step(text, pos);
        if (step.fault != nullptr) {
            return false;
        }
        pos += step.length;
    }
    return true;
}

bool ends_in_white_space(std::string_view symbol) {
    if (symbol.empty()) {
        return false;
    }
    const auto last = static_cast<unsigned char>(symbol.back());
    if (last < 0x80) {
        return last == 0x20 || (last >= 0x09 && last <= 0x0D);
    }
    return std::isspace(last) != 0;
}

}  // namespace dakro
