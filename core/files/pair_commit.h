#pragma once

#include <cstddef>
#include <span>

#include "core/files/atomic_file.h"

namespace dakro {

// Commits files together, one or more (AtomicFile::commit is the commit of one): every file is
// finished; the folders of all are locked, then the files at their names, each set in one fixed
// order, so that saves of one set commit one after the other whether or not its files exist
// yet, and no save waits on itself or in a cycle; two names of one file are refused before
// anything changes; every file is prepared (its name looked at again, every resource taken),
// then the changes are made one after the other, then synced, and only then settled. A failure
// at a change or a sync takes back every change made, the last first, so that the set is the
// earlier one or the new one whole. Returns the index of the file that failed, or the number of
// files where all stand; `one_file` is set where two names are one file (the index is then the
// second's).
size_t commit_files(std::span<AtomicFile* const> files, bool& one_file);

enum class PairOutcome { Committed, FirstFailed, SecondFailed, OneFile };

// The commit of two files, `first` put in place first. A change taken back leaves a copy beside
// its file where it could not be put back (core/files/save_plan.h), until a later save of that
// target stands. A target written as it goes cannot be taken back.
PairOutcome commit_together(AtomicFile& first, AtomicFile& second);

}  // namespace dakro
