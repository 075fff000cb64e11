#pragma once

#include "core/files/atomic_file.h"

namespace dakro {

enum class PairOutcome { Committed, FirstFailed, SecondFailed, OneFile };

// Commits two files so that every failure at any step leaves the earlier pair byte for byte, or
// the new pair whole:
// - both are finished, then their folders (and the targets of rewrites) are locked, in one fixed
//   order, so that saves of a pair commit one after the other whether or not its files exist
//   yet, and no save waits on itself or in a cycle;
// - two names of one file are refused (OneFile) before anything changes;
// - both targets are examined again, and copies are kept of what the commit of `first` destroys
//   and of what a rewrite of `second` overwrites; when one cannot be made, nothing changes;
// - `first` is put in place, then `second`; when `second` fails, `first` is taken back.
// A kept copy goes once the pair stands or the earlier file is back; where putting it back fails,
// it stays, until a later save of that target has committed. A target written as it goes cannot
// be taken back. A failed sync of a folder after both are in place is the failure of the file in
// that folder.
PairOutcome commit_together(AtomicFile& first, AtomicFile& second);

}  // namespace dakro
