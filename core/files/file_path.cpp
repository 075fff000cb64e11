/*
 * Rejects paths holding a NUL byte before any file is opened.
 */
#include "core/files/file_path.h"

#include <stdexcept>

namespace dakro {

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

}  // namespace dakro
