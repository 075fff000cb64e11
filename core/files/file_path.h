#pragma once

#include <string>

namespace dakro {

// Throws std::invalid_argument "embedded null byte" when `path` holds a NUL byte. The system
// calls read a path only up to its first NUL, so such a path would name another file. Every
// function that opens a file by a caller's path runs this first, before it touches any file.
void check_path(const std::string& path);

}  // namespace dakro
