#pragma once

#include <memory>
#include <ostream>
#include <string>

namespace dakro {

// Writes a file so that a failed or abandoned save never destroys what the target held:
//
//     AtomicFile file(path);
//     if (!file.is_open()) throw ... "cannot open file";
//     write into file.stream();
//     if (!file.finish()) throw ... "write failure";  // every byte flushed and synced
//     if (!file.commit()) throw ... "write failure";  // now in place of the target
//
// The bytes go to a new temporary file beside the target (same directory, so the rename is
// atomic), which commit() renames over the target; without a commit the destructor removes it.
// Files saved together are all finished before the first one is committed. A replaced file keeps
// its permission bits; a symbolic link to a regular file keeps being a link and its destination
// is replaced. An existing target that is no regular file (a device such as /dev/null, a FIFO
// with a reader) cannot be replaced and is written in place, as is the destination-less target
// of a dangling link. The stream is binary, with the classic locale.
class AtomicFile {
  public:
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False when the target cannot be written: its directory is missing or not writable, or it
    // exists and cannot be opened for writing (a directory, a read-only file, a FIFO without a
    // reader). The stream of a file that is not open fails every write.
    bool is_open() const { return fd_ >= 0; }
    std::ostream& stream() { return stream_; }

    // Pushes every buffered byte to the file and syncs it to storage; false when any write
    // failed. The target is not touched yet.
    bool finish();
    // Finishes the file when that was not done, then puts it in place of the target; false when
    // either fails, in which case the temporary file is gone and the target is as it was.
    bool commit();
    // Drops the temporary file; the target is as it was. Nothing happens after a commit.
    void discard();

  private:
    class Buffer;

    std::string target_;     // the path that commit() replaces (a link's destination)
    std::string temporary_;  // empty when the target is written in place
    int fd_ = -1;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
    bool finished_ = false;
    bool finished_ok_ = false;
};

}  // namespace dakro
