#pragma once

#include <sys/stat.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/files/descriptor.h"
#include "core/files/temporary.h"

namespace dakro {

enum class PairOutcome;

// Writes a file so that a failed, interrupted or abandoned save leaves the target as it was:
//
//     AtomicFile file(path);
//     if (!file.is_open()) throw ... "cannot open file";
//     write into file.stream();
//     if (!file.finish()) throw ... "write failure";  // every byte written
//     if (!file.commit()) throw ... "write failure";  // now in place of the target
//
// The path is walked to the target's folder (core/files/walk.h), and the target is examined and
// acted on through that folder only. The open chooses the save's plan once, from what it finds:
// - a new name: nothing had the name; a temporary file takes it at the commit, replacing only a
//   file that another save put there meanwhile;
// - a rename over: a regular file with one name, not a mount point, whose owner, group and
//   permission bits the new file can carry, is replaced by a temporary file that gets them at
//   the commit, while the name still holds the file examined or another save's;
// - a rewrite: any other regular file (a second hard link, a bind-mounted file, an owner the new
//   file cannot carry, a folder that takes no new file or keeps every name it gets) keeps its
//   inode; the bytes are staged in an unnamed file and written into it at the commit, under an
//   exclusive lock, with a copy of the earlier bytes kept beside it (`.<name>.<random>.kept`)
//   until the rewrite is synced, wherever the folder takes one;
// - as it goes: a device or a FIFO with a reader gets the bytes as they are written.
// Until the commit nothing of a regular file changes, and a failed commit leaves it as it was (a
// rewrite that fails part way gets the kept bytes back), but where a rewrite cannot put them back
// (they stay in the kept copy) or the folder's sync fails after the rename.
//
// A write, or a wait for a lock, that a signal interrupts (a FIFO that no one reads, a file that
// another save holds) runs the thread's interrupt check (core/files/interrupt.h); what it throws,
// finish(), commit() and commit_together() throw, and the file is then what a killed save leaves.
// A wait for a lock runs outside the interpreter (OutsideWait).
//
// Temporary files and kept copies are the saving user's and locked for the save's whole life
// (core/files/temporary.h); the unlocked ones of the same user (or with the target's owner,
// which they get at the commit) and target, left by saves killed part way, are removed by the
// first save of that target in a process, the kept copies once it has committed. The stream is
// binary, with the classic locale.
class AtomicFile {
  public:
    // Throws std::invalid_argument "embedded null byte" for a path holding a NUL byte, before
    // any file is touched.
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False when the target cannot be written: a new target's folder is missing or takes no new
    // file, the target exists and cannot be opened for writing (a directory, a read-only file, a
    // FIFO without a reader), the walk's rule refuses it, or the folder has no room for the
    // temporary file. The stream of a file that is not open fails every write.
    bool is_open() const { return phase_ == Phase::Open || phase_ == Phase::Finished; }
    std::ostream& stream() { return stream_; }

    // Pushes every buffered byte out, and syncs a file that a rename will put in place; false
    // when any write failed, and the save is then dropped.
    bool finish();
    // Finishes the file when that was not done, then puts it in place of the target and syncs
    // the folder; false when either fails. After a failed sync of the folder the new file is in
    // place but may not survive a crash of the machine.
    bool commit();
    // Drops the save; the target is as it was. Nothing happens after a commit.
    void discard();

    // Why the open, finish() or commit() failed: the errno of the step, and its text.
    int error() const { return error_; }
    std::string reason() const;

    // The pair's commit (core/files/pair_commit.h) runs the steps of a commit below on two
    // files at once.
    friend PairOutcome commit_together(AtomicFile& first, AtomicFile& second);

  private:
    enum class Plan { NewName, RenameOver, Rewrite, AsItGoes };
    enum class Phase { Open, Finished, Committed, Dropped };
    class Buffer;

    bool open_target(bool kernel_link);
    bool stage();
    bool renames() const { return plan_ == Plan::NewName || plan_ == Plan::RenameOver; }
    int output() const;
    bool prepare(bool keep, bool keep_required);
    bool examine();
    bool keep_earlier(bool required);
    bool give_owner();
    bool place();
    bool rename_in();
    bool rewrite();
    bool undo();
    bool put_kept_back();
    bool take_back_new();
    bool settle(bool sync);
    void leave_kept();
    void drop();
    bool another_saves_file(const struct stat& st) const;
    bool target_status(struct stat& st) const;
    bool same_folder(const AtomicFile& other) const;
    bool same_target(const AtomicFile& other) const;

    Descriptor folder_;       // the target's folder, where every name below lives
    std::string name_;        // the target's name there
    std::string stem_;        // what the names of its temporary files begin with
    bool removable_ = false;  // the folder takes new names and gives them up
    Plan plan_ = Plan::AsItGoes;
    Phase phase_ = Phase::Dropped;
    Descriptor target_;        // a rewrite's or a device's target, open for writing
    Temporary temporary_;      // the file a rename puts in place
    Descriptor staged_;        // a rewrite's bytes until the commit
    Temporary kept_;           // a copy of what the commit destroys
    struct stat examined_ {};  // the target as the open found it
    struct stat made_ {};      // the temporary file, with the owner and bits it gets
    struct stat earlier_ {};   // what the name held just before a rename
    bool has_earlier_ = false;
    std::vector<std::string> stale_kept_;  // what killed saves kept, to go after the commit
    int error_ = 0;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
};

}  // namespace dakro
