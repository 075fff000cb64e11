#pragma once

#include <memory>
#include <ostream>
#include <string>

namespace dakro {

// Writes a file so that a failed or abandoned save never destroys what the target held where a
// new file can take its place unnoticed:
//
//     AtomicFile file(path);
//     if (!file.is_open()) throw ... "cannot open file";
//     write into file.stream();
//     if (!file.finish()) throw ... "write failure";  // every byte flushed and synced
//     if (!file.commit()) throw ... "write failure";  // now in place of the target
//
// A new target, and a regular file with one link whose owner and group the new file can carry
// (a process of root gives it the old ones), is replaced: the bytes go to a new temporary file
// beside the target (same directory, so the rename is atomic), which commit() renames over the
// target; without a commit the destructor removes it. The replacement keeps the permission bits;
// a symbolic link to a regular file keeps being a link and its destination is replaced.
//
// Every other target is written in place, as a plain rewrite does: a regular file that a rename
// would change in more than its bytes (a second hard link, an owner or group the new file cannot
// carry, a folder whose permissions refuse a new file) is truncated when it opens and then
// written; a device such as /dev/null or a FIFO with a reader is written as it is, and the
// destination-less target of a dangling link is created. A failed save leaves such a target
// partly written. A folder that refuses the temporary file for want of room, quota or
// descriptors fails the open instead, so the target keeps its bytes.
//
// Temporary files are named `.<name>.<pid>.<n>.tmp` when the target's name leaves room; those of
// the same target whose process no longer runs (a save killed part way) are removed when the
// target is next saved. Files saved together are all finished before the first one is committed.
// The stream is binary, with the classic locale.
class AtomicFile {
  public:
    // Throws std::invalid_argument "embedded null byte" for a path holding a NUL byte, before
    // any file is touched.
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False when the target cannot be written: a new target's directory is missing or takes no
    // new file, or the target exists and cannot be opened for writing (a directory, a read-only
    // file, a FIFO without a reader). The stream of a file that is not open fails every write.
    bool is_open() const { return fd_ >= 0; }
    std::ostream& stream() { return stream_; }

    // Pushes every buffered byte to the file and syncs a regular file to storage; false when any
    // write failed. A replaced target is not touched yet.
    bool finish();
    // Finishes the file when that was not done, then puts it in place of the target; false when
    // either fails, in which case the temporary file is gone and a replaced target is as it was.
    bool commit();
    // commit(), keeping what the target held until this object is destroyed, so that
    // restore_previous() can put it back when a file saved together with it fails to commit.
    // A target written in place keeps nothing.
    bool commit_keeping_previous();
    void restore_previous();
    // Drops the temporary file; a replaced target is as it was. Nothing happens after a commit.
    void discard();

  private:
    class Buffer;

    bool put_in_place(bool keep_previous);

    std::string target_;     // the path that commit() replaces (a link's destination)
    std::string temporary_;  // empty when the target is written in place
    std::string previous_;   // the replaced file under a temporary name, when it is kept
    int fd_ = -1;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
    bool target_existed_ = false;
    bool sync_ = false;  // a regular file, whose bytes are synced to storage
    bool finished_ = false;
    bool finished_ok_ = false;
    bool restorable_ = false;
};

}  // namespace dakro
