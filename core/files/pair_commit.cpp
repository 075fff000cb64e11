#include "core/files/pair_commit.h"

#include <cerrno>

#include "core/files/locks.h"

namespace dakro {

PairOutcome commit_together(AtomicFile& first, AtomicFile& second) {
    const auto fail = [&](PairOutcome outcome) {
        AtomicFile& failed = outcome == PairOutcome::SecondFailed ? second : first;
        if (failed.error_ == 0) failed.error_ = errno != 0 ? errno : EIO;
        first.drop();
        second.drop();
        return outcome;
    };
    if (!first.finish()) return fail(PairOutcome::FirstFailed);
    if (!second.finish()) return fail(PairOutcome::SecondFailed);
    // One lock for the pair that exists whether or not its files do: their folders. A rewrite's
    // target is locked too, as single saves of it take that lock.
    SaveLocks locks;
    for (const AtomicFile* file : {&first, &second}) {
        locks.add_folder(file->folder_.get());
        if (file->plan_ == AtomicFile::Plan::Rewrite && file->target_) {
            locks.add_file(file->target_.get());
        }
    }
    locks.take();
    if (!first.examine()) return fail(PairOutcome::FirstFailed);
    if (!second.examine()) return fail(PairOutcome::SecondFailed);
    if (first.same_target(second)) return fail(PairOutcome::OneFile);
    if (!first.prepare(true, true)) return fail(PairOutcome::FirstFailed);
    if (!second.prepare(second.plan_ == AtomicFile::Plan::Rewrite, true)) {
        return fail(PairOutcome::SecondFailed);
    }
    // From here, nothing but the two changes, a rename or a rewrite each, and the check of the
    // name just before a rename.
    if (!first.place()) return fail(PairOutcome::FirstFailed);
    if (!second.place()) {
        first.undo();
        return fail(PairOutcome::SecondFailed);
    }
    const bool synced_with_first = first.renames() && first.same_folder(second);
    const bool second_synced = second.settle(!synced_with_first);
    if (!first.settle(true)) return PairOutcome::FirstFailed;
    return second_synced ? PairOutcome::Committed : PairOutcome::SecondFailed;
}

}  // namespace dakro
