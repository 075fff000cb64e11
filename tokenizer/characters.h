#pragma once

#include <cstddef>
#include <string_view>

namespace dakro {

// One step of the UTF-8 walk: the byte length of the character at a position, or the message of
// the fault that stops the walk there (length is then 0).
struct Utf8Step {
    size_t length = 0;
    const char* fault = nullptr;
};

// The step at a leading byte from 0x80 on.
Utf8Step utf8_multibyte_step(std::string_view text, size_t pos);

// Only the leading byte decides the length; overlong forms, encoded surrogates and values above
// U+10FFFF pass, so every byte string that walks cleanly splits the same way everywhere.
inline Utf8Step utf8_step(std::string_view text, size_t pos) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
        return {1, nullptr};
    }
    return utf8_multibyte_step(text, pos);
}

// True when the walk reaches the end of `text` without a fault.
bool walks_as_utf8(std::string_view text);

// A symbol that ends in white space is never the right half of a merge. Bytes below 0x80 use a
// fixed table (tab to carriage return, and space); higher bytes follow the process locale.
bool ends_in_white_space(std::string_view symbol);

}  // namespace dakro
