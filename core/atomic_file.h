#pragma once

#include <sys/stat.h>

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
// The path is resolved once (a symbolic link to the file it names), its folder opened, and the
// target examined and acted on through that folder only, so what other processes rename
// meanwhile never redirects the save or what it carries over.
//
// A new target, and a regular file with one link whose owner, group and permission bits the new
// file can carry (a process of root gives it the old owner and group), is replaced: the bytes go
// to a new temporary file in the target's folder, which commit() renames over the target. The
// rename happens only while the target is still the file examined, or a file that the new one
// replaces without changing anything but its bytes (another save's); otherwise commit() fails.
// Without a commit the destructor removes the temporary file. A rename that the kernel refuses
// for a file it lets the save write (a bind-mounted file) becomes a rewrite in place.
//
// Every other target is written in place, as a plain rewrite does: a regular file that a rename
// would change in more than its bytes (a second hard link, an owner, group or permission bits
// the new file cannot carry, a folder whose permissions refuse a new file) is truncated when it
// opens and then written; a device such as /dev/null or a FIFO with a reader is written as it
// is, and the destination-less target of a dangling link is created. A failed save leaves such a
// target partly written. A folder that refuses the temporary file for want of room, quota or
// descriptors fails the open instead, so the target keeps its bytes.
//
// Temporary files are named `.<name>.<12 random letters and digits>.tmp` (`.<random>.tmp` where
// the target's name is too long to carry). Each save holds a lock on its own for its whole life;
// the unlocked ones of the same target, left by saves killed part way, are removed when the
// target is next saved. Files saved together are all finished before the first one is
// committed. The stream is binary, with the classic locale.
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
    // Finishes the file when that was not done, then puts it in place of the target and syncs
    // the folder; false when either fails, in which case the temporary file is gone and a
    // replaced target is as it was.
    bool commit();
    // Drops the temporary file; a replaced target is as it was. Nothing happens after a commit.
    void discard();

    // Commits `first`, then `second`, with the two renames one right after the other and each
    // folder synced once after both. What `first` replaces is kept under a second name (a hard
    // link, or a copy where no link can be made) until `second` is in place, and put back when
    // `second` fails; when it can be kept neither way, nothing is renamed. Where that putting
    // back fails, the earlier file stays under its temporary name. Returns the file that failed,
    // or nullptr.
    friend AtomicFile* commit_together(AtomicFile& first, AtomicFile& second);

  private:
    class Buffer;

    void open_in_folder(const std::string& resolved);
    bool prepare_commit();
    bool put_in_place(bool previous_linked);
    bool target_still_replaceable() const;
    bool rewrite_target();
    bool keep_previous();
    bool copy_previous();
    void restore_previous();
    void drop_previous();
    void sync_folder() const;
    bool same_folder(const AtomicFile& other) const;

    int folder_ = -1;          // the target's folder, where every name below lives
    std::string name_;         // the target's name there
    std::string stem_;         // what the names of its temporary files begin with
    std::string temporary_;    // empty when the target is written in place
    std::string previous_;     // the earlier file's second name, while commit_together keeps it
    int fd_ = -1;              // what the stream writes: the temporary file, or the target itself
    int target_fd_ = -1;       // the replaced target as examined, open for writing
    int previous_fd_ = -1;     // a kept copy of the earlier file, locked
    struct stat examined_ {};  // the replaced target, when it existed
    struct stat made_ {};      // the temporary file
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
    bool replacing_ = false;  // the bytes go to a temporary file that replaces the target
    bool sync_ = false;       // a regular file, whose bytes are synced to storage
    bool finished_ = false;
    bool finished_ok_ = false;
};

AtomicFile* commit_together(AtomicFile& first, AtomicFile& second);

}  // namespace dakro
