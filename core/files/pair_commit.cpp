#include "core/files/pair_commit.h"

#include <cerrno>

#include "core/files/locks.h"

namespace dakro {

size_t commit_files(std::span<AtomicFile* const> files, bool& one_file) {
    const size_t count = files.size();
    const auto fail = [&](size_t failed) {
        for (AtomicFile* file : files) file->discard();
        return failed;
    };
    one_file = false;
    for (size_t i = 0; i < count; ++i) {
        if (!files[i]->finish()) return fail(i);
    }
    SaveLocks folders;
    for (const AtomicFile* file : files) file->lock_folder(folders);
    folders.take();
    // Under the folders' locks, only a process that does not save this way renames at the names;
    // where it does between a look and the lock, the names are looked at again.
    SaveLocks at_names;
    for (bool unchanged = false; !unchanged;) {
        at_names.release();
        for (size_t i = 0; i < count; ++i) {
            if (!files[i]->look(at_names)) return fail(i);
            for (size_t j = 0; j < i; ++j) {
                if (files[j]->same_target(*files[i])) {
                    one_file = true;
                    return fail(i);
                }
            }
        }
        at_names.take();
        unchanged = true;
        for (const AtomicFile* file : files) unchanged = unchanged && file->still_at_name();
    }
    for (size_t i = 0; i < count; ++i) {
        if (!files[i]->prepare()) return fail(i);
    }
    // From here, nothing but the changes, then their syncs; every resource is held.
    const auto undo_before = [&](size_t end, size_t failed) {
        while (end-- > 0) files[end]->undo();
        return fail(failed);
    };
    for (size_t i = 0; i < count; ++i) {
        if (!files[i]->place()) return undo_before(i, i);
    }
    for (size_t i = 0; i < count; ++i) {
        if (!files[i]->sync()) return undo_before(count, i);
    }
    for (AtomicFile* file : files) file->settle();
    return count;
}

PairOutcome commit_together(AtomicFile& first, AtomicFile& second) {
    AtomicFile* const files[] = {&first, &second};
    bool one_file = false;
    switch (commit_files(files, one_file)) {
        case 0:
            return PairOutcome::FirstFailed;
        case 1:
            return one_file ? PairOutcome::OneFile : PairOutcome::SecondFailed;
        default:
            return PairOutcome::Committed;
    }
}

}  // namespace dakro
