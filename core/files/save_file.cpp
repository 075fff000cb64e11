/*
 * Writes the bytes through an AtomicFile and commits it, throwing a FileError naming the path if
 * the open or the commit fails.
 */
#include "core/files/save_file.h"

#include "core/files/atomic_file.h"
#include "core/files/file_error.h"

namespace dakro {

void save_file(const std::string& path, std::string_view bytes) {
    AtomicFile file(path);
    if (!file.is_open()) throw_file_error("save_file: cannot open file", path, file);
    // The write's own result goes unchecked; only the commit's result decides the save.
    file.stream().write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.commit()) throw_file_error("save_file: write failure", path, file);
}

}  // namespace dakro
