#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace dakro {

namespace {

// The path a rename must replace: the file a symbolic link names, else the path itself.
std::string resolved(const std::string& target) {
    struct stat link;
    if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return target;
    char* real = ::realpath(target.c_str(), nullptr);
    if (real == nullptr) return target;
    std::string out(real);
    std::free(real);
    return out;
}

// Creates a new, empty file named after `base` that nobody else has opened (O_EXCL, so an
// existing file or link is never reused); returns its name, or an empty string.
std::string create_unique(const std::string& base, mode_t mode) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name =
            base + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST) return std::string();
    }
    return std::string();
}

// Asks the system to put the file's bytes on disk before the rename makes them the target's.
bool sync_to_disk(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& target) : destination_(resolved(target)) {
    struct stat existing;
    const bool exists = ::stat(destination_.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        stream_.open(target, std::ios::binary | std::ios::trunc);
        return;
    }
    // A replaced file keeps its permission bits; a new one gets the usual 0666 less the umask.
    temporary_ = create_unique(destination_, exists ? (existing.st_mode & 07777) : 0666);
    if (temporary_.empty()) return;
    if (exists) ::chmod(temporary_.c_str(), existing.st_mode & 07777);
    stream_.open(temporary_, std::ios::binary | std::ios::trunc);
    if (!stream_.is_open()) discard();
}

AtomicFile::~AtomicFile() {
    if (!done_) discard();
}

bool AtomicFile::commit() {
    if (done_) return false;
    stream_.flush();
    const bool written = stream_.good();
    stream_.close();
    if (!written || stream_.fail()) {
        discard();
        return false;
    }
    done_ = true;
    if (temporary_.empty()) return true;
    if (!sync_to_disk(temporary_) || std::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        std::remove(temporary_.c_str());
        return false;
    }
    return true;
}

void AtomicFile::discard() {
    if (stream_.is_open()) stream_.close();
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    temporary_.clear();
    done_ = true;
}

}  // namespace dakro
