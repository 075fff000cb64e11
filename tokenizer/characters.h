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

// Only the leading byte decides the length; overlong forms, encoded surrogates and values above
// U+10FFFF pass, so every byte string that walks cleanly splits the same way everywhere.
Utf8Step utf8_step(std::string_view text, size_t pos);

// True when the walk reaches the end of `text` without a fault.
bool walks_as_utf8(std::string_view text);

// A symbol that ends in white space is never the right half of a merge. Bytes below 0x80 use a
// fixed table (tab to carriage return, and space); higher bytes follow the process locale.
bool ends_in_white_space(std::string_view symbol);

}  // namespace dakro
