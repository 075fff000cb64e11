#pragma once

#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace dakro {

// Writes a file so that a failed, interrupted or abandoned save never destroys what the target
// held where it can help it:
//
//     AtomicFile file(path);
//     if (!file.is_open()) throw ... "cannot open file";
//     write into file.stream();
//     if (!file.finish()) throw ... "write failure";  // every byte flushed and synced
//     if (!file.commit()) throw ... "write failure";  // now in place of the target
//
// The path is walked one entry at a time, symbolic links followed by the walk itself, to the
// target's folder, and the target is examined and acted on through that folder only, so what
// other processes rename meanwhile never redirects the save or what it carries over. In a
// sticky, world-writable folder (/tmp) a link is followed, and an existing file or FIFO written,
// only when it belongs to the saving user or to the folder's owner; otherwise the file does not
// open. The kernel never sees these links, so this is its own rule for them, whatever its
// settings say.
//
// The bytes go to a temporary file in the target's folder; what the commit then does is the
// save's mode:
// - a new file: the name held nothing, and the temporary file takes it without replacing a file
//   that appears there meanwhile (unless that is another save's);
// - replaced: a regular file with one link whose owner, group and permission bits the new file
//   can carry (a process of root gives it the old owner and group) is replaced by a rename, while
//   the name still holds the file examined or another save's (the new file differs from it in
//   nothing but its bytes). A rename that the kernel refuses for a file it lets the save write
//   (a bind-mounted file) becomes a rewrite in place;
// - written in place: any other regular file (a second hard link, an owner, group or bits the
//   new file cannot carry) keeps its inode and gets the temporary file's bytes at the commit,
//   under an exclusive lock, so that saves never mix their bytes.
// Without a commit the destructor removes the temporary file, and the target is as it was.
// A device such as /dev/null or a FIFO with a reader is written as it is, and so is a file in a
// folder that takes no new file by its permissions or keeps every name it gets (append-only): a
// failed save leaves such a target partly written. A folder that refuses the temporary file for
// want of room, quota or descriptors fails the open instead, so the target keeps its bytes.
//
// A write, or a wait for a lock, that a signal interrupts (a FIFO that no one reads, files
// committed together that another save holds) runs the thread's interrupt check
// (core/interrupt.h); what it throws, finish(), commit() and commit_together() throw, and the
// file is then what a killed save leaves.
//
// Temporary files are named `.<name>.<12 random letters and digits>.tmp` (`.<random>.tmp` where
// the target's name is too long to carry). Each save holds a lock on its own for its whole life;
// the unlocked ones of the same user and target, left by saves killed part way, are removed by
// the first save of that target in a process. The stream is binary, with the classic locale.
class AtomicFile {
  public:
    // Throws std::invalid_argument "embedded null byte" for a path holding a NUL byte, before
    // any file is touched.
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False when the target cannot be written: a new target's directory is missing or takes no
    // new file, the target exists and cannot be opened for writing (a directory, a read-only
    // file, a FIFO without a reader), or the sticky-folder rule above refuses it. The stream of a
    // file that is not open fails every write.
    bool is_open() const { return fd_ >= 0; }
    std::ostream& stream() { return stream_; }

    // Pushes every buffered byte to the file and syncs a regular file to storage; false when any
    // write failed. A target that is not written as it is stays untouched yet.
    bool finish();
    // Finishes the file when that was not done, then puts it in place of the target and syncs
    // the folder; false when either fails, in which case the temporary file is gone and a
    // replaced target is as it was (one rewritten in place is left partly written).
    bool commit();
    // Drops the temporary file; the target is as it was. Nothing happens after a commit.
    void discard();

    // Commits `first`, then `second`, so that every failure at any step leaves the earlier pair
    // byte for byte, or the new pair whole:
    // - both are finished, and the targets locked and examined again, before anything changes;
    //   saves of the same pair thus commit one after the other;
    // - what `first` replaces is kept by a copy, `.<name>.<random>.kept`, and so is what a rewrite
    //   in place of `second` would destroy; when it cannot be kept, nothing changes;
    // - the two renames follow one right after the other, and each folder is synced once;
    // - when `second` fails, `first` is taken back: a new file removed, the kept file renamed
    //   back, or its bytes written back in place.
    // A kept file goes once the pair stands or the earlier file is back; where putting it back
    // fails, it stays, until a later save of that target has committed. Targets written as they
    // are cannot be taken back. Returns the file that failed, or nullptr.
    friend AtomicFile* commit_together(AtomicFile& first, AtomicFile& second);

  private:
    class Buffer;

    enum class Mode {
        Closed,    // not open, committed or dropped
        NewFile,   // no file had the name
        Replaced,  // the temporary file replaces the target by a rename
        InPlace,   // the target keeps its inode and gets new bytes
    };

    // A copy of what the commit destroys, for the undo of files committed together.
    struct Kept {
        std::string name;  // in the target's folder; empty when nothing is kept
        int fd = -1;       // open and locked while this save keeps it
    };

    void open_in_folder();
    bool written_as_it_is() const { return temporary_.empty(); }
    bool prepare_commit();
    bool lock_target();
    bool keep_previous();
    bool keep_copy(bool carry_owner);
    bool put_in_place(bool keep);
    bool rename_new();
    bool rename_over();
    bool rewrite_in_place(bool keep);
    bool restore_previous();
    bool another_saves_file(const struct stat& st) const;
    bool target_still_replaceable() const;
    void settle(bool sync);
    void drop_kept();
    void leave_kept();
    void forget_stale_kept();
    void sync_folder() const;
    bool same_folder(const AtomicFile& other) const;

    int folder_ = -1;        // the target's folder, where every name below lives
    std::string name_;       // the target's name there
    std::string stem_;       // what the names of its temporary files begin with
    std::string temporary_;  // empty when the target is written as it is
    Mode mode_ = Mode::Closed;
    int fd_ = -1;              // what the stream writes: the temporary file, or the target itself
    int target_ = -1;          // the examined target, open for writing, while a temporary holds
                               // the bytes
    struct stat examined_ {};  // the target, when it existed
    struct stat made_ {};      // the temporary file
    Kept kept_;
    std::vector<std::string> stale_kept_;  // what killed saves kept, to go after the commit
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
    bool sync_ = false;     // a regular file, whose bytes are synced to storage
    bool locked_ = false;   // this save holds the exclusive lock on the target
    bool touched_ = false;  // the commit began to change the target
    bool finished_ = false;
    bool finished_ok_ = false;
};

AtomicFile* commit_together(AtomicFile& first, AtomicFile& second);

}  // namespace dakro
