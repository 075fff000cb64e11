#pragma once

#include <string>
#include <string_view>

namespace dakro {

// Saves `bytes` as the file at `path`, as every file of the engine is saved (AtomicFile): a
// failed save leaves the earlier file as it was. Throws FileError "save_file: cannot open file"
// or "save_file: write failure", and std::invalid_argument "embedded null byte".
void save_file(const std::string& path, std::string_view bytes);

}  // namespace dakro
