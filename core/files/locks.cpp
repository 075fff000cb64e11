#include "core/files/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/files/interrupt.h"

namespace dakro {

bool lock_exclusive(int fd) {
    for (;;) {
        int result = 0;
        {
            const OutsideWait outside;
            result = ::flock(fd, LOCK_EX);
        }
        if (result == 0) return true;
        if (errno != EINTR) return false;
        check_interrupt();
    }
}

void SaveLocks::add_folder(int folder) {
    add(Descriptor(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

void SaveLocks::add_file(int fd) { add(Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0))); }

void SaveLocks::add(Descriptor fd) {
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    const std::pair<dev_t, ino_t> key(st.st_dev, st.st_ino);
    const auto same = [&](const auto& lock) { return lock.first == key; };
    if (std::none_of(locks_.begin(), locks_.end(), same)) locks_.emplace_back(key, std::move(fd));
}

void SaveLocks::take() {
    std::sort(locks_.begin(), locks_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& lock : locks_) lock_exclusive(lock.second.get());
}

}  // namespace dakro
