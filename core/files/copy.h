#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/files/descriptor.h"
#include "core/files/temporary.h"

namespace dakro {

// The buffer of the copies that the kernel does not make itself. Allocated before anything
// changes, so that no copy after the first change needs memory.
struct CopyBuffer {
    std::vector<char> block = std::vector<char>(size_t{1} << 20);
};

// Makes `to` hold exactly the bytes of `from`, both from their start. The kernel copies where it
// can (a copy on write, on some file systems).
bool copy_bytes(int from, int to, CopyBuffer& buffer);
// The same, and syncs `to`.
bool write_over(int from, int to, CopyBuffer& buffer);

// Reserves, where the file system can, the room that `length` bytes of the file `fd` take,
// without changing what it holds: writing that many bytes over it then finds no full disk. False
// (with errno set) when the room is not there.
bool reserve(int fd, off_t length);

// A whole copy of a file's bytes, made before the file changes, from which a save puts them back.
// Beside the file where its folder takes a new one: `<stem><random>.kept`, the saver's and
// readable by no one else, synced and its name synced to the folder, so that it outlives a
// killed save or a crash, and locked while the save runs. Else, or where there is no room for it
// there, unnamed on the same file system (O_TMPFILE), or in memory.
class EarlierCopy {
  public:
    // Copies the file `source`, open for reading. False, with errno set, when no copy can be made.
    bool make(int folder, const std::string& stem, bool beside, int source, CopyBuffer& buffer);
    // Writes the copy back over `target`; true when `target` holds the earlier bytes again.
    bool put_back(int target, CopyBuffer& buffer) const;
    // Whether the copy is beside the file, and under which name.
    bool named() const { return named_.exists(); }
    const std::string& name() const { return named_.name(); }
    // Leaves a named copy where it is, as it may hold the only earlier bytes.
    void leave() { named_.leave(); }
    void remove();

  private:
    Temporary named_;
    Descriptor unnamed_;
};

}  // namespace dakro
