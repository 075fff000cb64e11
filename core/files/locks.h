#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dakro {

// A descriptor through which a save holds a lock (flock). A forked child shares the open file
// description, and with it the lock, for as long as the child keeps the descriptor: at a fork
// the child finds /dev/null in its place, so that no lock of a save outlives the save in a child.
class LockHolder {
  public:
    LockHolder() = default;
    // Runs `open`, which returns a new descriptor or -1 with errno set, so that no fork falls
    // between the open and the moment from which a child would get /dev/null for it.
    explicit LockHolder(const std::function<int()>& open);
    ~LockHolder() { reset(); }
    LockHolder(LockHolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LockHolder& operator=(LockHolder&& other) noexcept;
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Lets go of the lock and closes the descriptor.
    void reset();

  private:
    int fd_ = -1;
};

// Waits for an exclusive lock on `fd`, outside the interpreter; false where the file system gives
// none. A wait that a signal interrupts runs the interrupt check, which may throw.
bool lock_exclusive(int fd);

// Exclusive locks that order the commits of saves, each taken through a description of its own
// and held until the set is released or destroyed. A commit takes first the folders of its
// targets, then the files at their names, each set in one fixed order (by device and inode) and
// one file once, so that no two commits wait on each other and none waits on itself. Where a
// lock cannot be had (a file system without locks), the commits go on unordered.
class SaveLocks {
  public:
    // The folder `folder`, an O_PATH descriptor.
    void add_folder(int folder);
    // The file at `name` in `folder` (followed, where `follow`, as a link of the kernel's), when
    // it is the file `st`; false when the name holds another file now.
    bool add_file(int folder, const std::string& name, bool follow, const struct stat& st);
    void take();
    void release() { locks_.clear(); }

  private:
    void add(LockHolder fd);

    std::vector<std::pair<std::pair<dev_t, ino_t>, LockHolder>> locks_;
};

}  // namespace dakro
