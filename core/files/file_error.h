#pragma once

#include <stdexcept>
#include <string>

namespace dakro {

// A save or a load that failed at its file: the format's own message, and beside it the path as
// the caller passed it and the system's reason, so that a caller can say both. The Python layer
// gives them as the errno, strerror and filename of the RuntimeError it raises.
class FileError : public std::runtime_error {
  public:
    // `reason` empty: the system's text for `error`.
    FileError(const std::string& message, std::string path, int error, std::string reason = {});

    const std::string& path() const noexcept { return path_; }
    // The errno of the failed step; 0 where none applies.
    int error() const noexcept { return error_; }
    const std::string& reason() const noexcept { return reason_; }

  private:
    std::string path_;
    int error_;
    std::string reason_;
};

// Throws the FileError of a failed AtomicFile or InputFile.
template <typename File>
[[noreturn]] void throw_file_error(const std::string& message, const std::string& path,
                                   const File& file) {
    throw FileError(message, path, file.error(), file.reason());
}

// Runs `write`, which writes into `file`'s stream: a std::runtime_error that it throws once the
// stream has failed (a field's write-failure message) becomes the FileError of the file.
template <typename File, typename Write>
void write_into(File& file, const std::string& path, Write&& write) {
    try {
        write(file.stream());
    } catch (const FileError&) {
        throw;
    } catch (const std::runtime_error& e) {
        if (!file.stream().fail()) throw;
        throw_file_error(e.what(), path, file);
    }
}

}  // namespace dakro
