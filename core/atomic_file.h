#pragma once

#include <fstream>
#include <string>

namespace dakro {

// Writes a file so that a failed save never destroys the file already at the target: the bytes go
// to a new temporary file beside the target, and commit() flushes and checks it, then renames it
// over the target. A file not committed is removed when the object goes (or by discard()).
//
// A target that exists and is no regular file (a device such as /dev/full, a FIFO) is written in
// place: renaming over it would replace the special file itself. A symbolic link to a regular file
// keeps pointing where it did: the file it names is replaced.
class AtomicFile {
  public:
    // Opens the temporary file (binary). is_open() tells whether that worked; callers report a
    // failure with the target path as they were given it.
    explicit AtomicFile(const std::string& target);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    bool is_open() const { return stream_.is_open(); }
    std::ostream& stream() { return stream_; }
    // Flushes and closes the stream, then moves the file into place. False when the stream has
    // failed at any point, or the flush, the close or the rename fails; the temporary file is
    // then gone and the target untouched.
    bool commit();
    // Closes and removes the temporary file; the target is untouched.
    void discard();

  private:
    std::string destination_;  // the file the rename replaces
    std::string temporary_;    // empty when writing in place
    std::ofstream stream_;
    bool done_ = false;
};

}  // namespace dakro
