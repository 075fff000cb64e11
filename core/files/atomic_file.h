#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/files/save_plan.h"

namespace dakro {

class SaveLocks;

// Writes a file so that a save reports failure only with the target as it was, and success only
// with the new bytes at its name:
//
//     AtomicFile file(path);
//     if (!file.is_open()) throw ... "cannot open file";
//     write into file.stream();
//     if (!file.finish()) throw ... "write failure";  // every byte written
//     if (!file.commit()) throw ... "write failure";  // now in place of the target
//
// The path is walked to the target's folder (core/files/walk.h), and the target is examined and
// acted on through that folder only. The open chooses the save's plan (core/files/save_plan.h)
// from what it finds; nothing changes it later. Until the commit nothing of a regular file
// changes. The commit (core/files/pair_commit.h) locks the folder and the file at the name, looks
// at the name again and acts only on what it examined there, taking the owner and bits from that
// look; takes every descriptor, copy and byte of room it needs; then makes its one change, and
// takes it back where the change cannot be synced. Devices and FIFOs get the bytes as they are
// written, and a failed save leaves them partly written.
//
// A write, or a wait for a lock, that a signal interrupts (a FIFO that no one reads, a file that
// another save holds) runs the thread's interrupt check (core/files/interrupt.h); what it throws,
// finish(), commit() and commit_together() throw, and the file is then what a killed save leaves.
// A wait for a lock runs outside the interpreter.
//
// Temporary files and kept copies are the saving user's and locked for the save's whole life
// (core/files/temporary.h); the unlocked ones of the same user (or with the target's owner and
// group, which a file has from the moment before its rename), left by saves killed part way, are
// removed by the first commit of that target in a process, the kept copies once it stands. The
// stream is binary, with the classic locale.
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
    // FIFO without a reader), the walk's rule refuses it, the path is too long to be opened again,
    // or the folder has no room for the temporary file. The stream of a file that is not open
    // fails every write.
    bool is_open() const { return phase_ == Phase::Open || phase_ == Phase::Finished; }
    std::ostream& stream() { return stream_; }

    // Pushes every buffered byte out, and syncs a file that a rename will put in place; false
    // when any write failed, and the save is then dropped.
    bool finish();
    // Finishes the file when that was not done, then commits it; false when the commit fails,
    // and the target is then as it was.
    bool commit();
    // Drops the save; the target is as it was. Nothing happens after a commit.
    void discard();

    // Why the open, a write or a step failed: its errno, and the text of it. A write that failed
    // says so at once, before finish() drops the save.
    int error() const;
    std::string reason() const;

    // The steps of a commit, which commit() runs for this file and commit_together() for two,
    // each moving the save on by one phase. A step that fails drops the save (but sync(), after
    // which the caller undoes the change), and error() says why.
    // - lock_folder adds the target's folder to the locks taken first;
    // - look, once those are held, looks at the name and adds the file it holds to `files`, the
    //   locks taken next; with every lock held, still_at_name tells whether the name still holds
    //   that file (else the commit looks again);
    // - prepare judges what the name holds by the plan's rule and takes every resource;
    // - place makes the change, sync makes it survive a crash, and settle or undo end the save.
    void lock_folder(SaveLocks& folders) const;
    bool look(SaveLocks& files);
    bool still_at_name() const;
    bool prepare();
    bool place();
    bool sync();
    bool undo();
    void settle();
    // After look(): whether the two saves have one target, by name or by the file at their names.
    bool same_target(const AtomicFile& other) const;

  private:
    enum class Phase { Open, Finished, Looked, Prepared, Placed, Committed, Dropped };
    class Buffer;

    bool fail();
    void drop();

    SaveTarget target_;
    std::unique_ptr<SavePlan> plan_;
    Phase phase_ = Phase::Dropped;
    AtName now_;  // what look() found at the name
    int looks_ = 0;
    std::vector<std::string> stale_kept_;  // what killed saves kept, to go once this one stands
    int error_ = 0;
    std::unique_ptr<Buffer> buffer_;
    std::ostream stream_;
};

}  // namespace dakro
