#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include "core/files/descriptor.h"

namespace dakro {

// Reads a regular file, and nothing else, without ever waiting on the open:
//
//     InputFile file(path);
//     if (!file.is_open()) throw ... "cannot open file";
//     read from file.stream();
//
// The open does not block, so a FIFO (or a device that would wait) swapped in at the path is
// refused at once instead of waiting for a writer; the type is taken from the file the open
// returned, never from the path, so a name that changes meanwhile cannot slip one through. A
// symbolic link is followed as any open follows it.
//
// The stream is binary, with the classic locale, and reads as a binary std::ifstream does: a
// read error sets badbit, the end of the file eofbit. It cannot seek.
class InputFile {
  public:
    // Throws std::invalid_argument "embedded null byte" for a path holding a NUL byte, before
    // any file is touched.
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // False when the path names no file that can be opened for reading, or a file other than a
    // regular one (a directory, a FIFO, a device). The stream of a file that is not open fails
    // every read.
    bool is_open() const { return static_cast<bool>(fd_); }
    // Why the open failed: the errno of the open, or EISDIR and EINVAL for a directory and for
    // any other file that is not a regular one; and its text.
    int error() const { return error_; }
    std::string reason() const;
    std::istream& stream() { return stream_; }

  private:
    class Buffer;
    friend bool holds_at_least(std::istream& in, uint64_t bytes);

    Descriptor fd_;
    int error_ = 0;
    std::unique_ptr<Buffer> buffer_;
    std::istream stream_;
};

// Whether `in`, when it reads an InputFile, still holds at least `bytes` bytes: those it has
// buffered and those its file holds beyond them. Always true for any other stream. A reader asks
// this of every stored length before it allocates for it.
bool holds_at_least(std::istream& in, uint64_t bytes);

}  // namespace dakro
