#pragma once

#include <sys/stat.h>

#include <string>

#include "core/files/descriptor.h"

namespace dakro {

// Where a path leads: the folder that holds its last entry, and that entry's name there, which
// may not exist yet.
struct WalkedPath {
    Descriptor folder;  // opened with O_PATH
    std::string name;
    // The name is a link of the kernel's own (/proc/self/fd/1, which /dev/stdout leads to): it
    // names an open file, not a path, and is opened by following it.
    bool kernel_link = false;
};

// Walks `path` one entry at a time, as the kernel would, but follows every symbolic link itself,
// under the sticky-folder rule below, at every link of a chain and in every folder on the way.
// Links in /proc are handed to the kernel. False, with errno set, when the walk fails.
bool walk_to_folder(const std::string& path, WalkedPath& walked);

// The sticky-folder rule: in a sticky, world-writable folder (/tmp), a link is followed, and a
// file or FIFO written, only when it belongs to the effective user or to the folder's owner, so
// that no other user can plant what a save then acts on.
bool sticky_folder_allows(const struct stat& folder, const struct stat& entry);

}  // namespace dakro
