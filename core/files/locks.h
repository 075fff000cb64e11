#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

#include "core/files/descriptor.h"

namespace dakro {

// Waits for an exclusive lock on `fd`, outside the interpreter; false where the file system gives
// none. A wait that a signal interrupts runs the interrupt check, which may throw.
bool lock_exclusive(int fd);

// Exclusive locks that order saves, each taken through a description of its own and held until
// the set is destroyed. They are taken in one fixed order, by device and inode, and one file
// once, so that no two saves wait on each other and none waits on itself. Where a lock cannot be
// had, the saves go on unordered.
class SaveLocks {
  public:
    // The folder `folder` (an O_PATH descriptor) and the file `fd`.
    void add_folder(int folder);
    void add_file(int fd);
    void take();

  private:
    void add(Descriptor fd);

    std::vector<std::pair<std::pair<dev_t, ino_t>, Descriptor>> locks_;
};

}  // namespace dakro
