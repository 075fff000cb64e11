#include "core/files/locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/files/interrupt.h"

namespace dakro {

namespace {

// Every LockHolder's descriptor, under the mutex, which a fork holds while it copies the process.
struct Holders {
    std::mutex mutex;
    std::vector<int> fds;
};

Holders& holders() {
    static Holders* const all = new Holders;  // never destroyed: saves may run at exit
    return *all;
}

void before_fork() { holders().mutex.lock(); }
void after_fork_in_parent() { holders().mutex.unlock(); }

// The child's copies of the descriptors give way to /dev/null; the parent's stay as they are.
void after_fork_in_child() {
    Holders& all = holders();
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const int fd : all.fds) {
        if (null < 0 || ::dup3(null, fd, O_CLOEXEC) < 0) ::close(fd);
    }
    if (null >= 0) ::close(null);
    all.mutex.unlock();
}

void watch_forks() {
    static std::once_flag once;
    std::call_once(
        once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace

LockHolder::LockHolder(const std::function<int()>& open) {
    watch_forks();
    Holders& all = holders();
    const std::lock_guard<std::mutex> guard(all.mutex);
    fd_ = open();
    if (fd_ >= 0) all.fds.push_back(fd_);
}

LockHolder& LockHolder::operator=(LockHolder&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void LockHolder::reset() {
    if (fd_ < 0) return;
    Holders& all = holders();
    const int error = errno;
    {
        const std::lock_guard<std::mutex> guard(all.mutex);
        all.fds.erase(std::find(all.fds.begin(), all.fds.end(), fd_));
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    fd_ = -1;
    errno = error;
}

bool lock_exclusive(int fd) {
    for (;;) {
        // A lock that is free costs no trip outside the interpreter.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EWOULDBLOCK || errno == EINTR) {
            if (outside_interpreter([fd] { return ::flock(fd, LOCK_EX); }) == 0) return true;
        }
        if (errno != EINTR) return false;
        check_interrupt();
    }
}

void SaveLocks::add_folder(int folder) {
    add(LockHolder([folder] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
}

bool SaveLocks::add_file(int folder, const std::string& name, bool follow, const struct stat& st) {
    const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    // For writing, which a lock on a network file system needs; else for reading.
    LockHolder fd([&] {
        const int writing = ::openat(folder, name.c_str(), O_WRONLY | flags);
        return writing >= 0 ? writing : ::openat(folder, name.c_str(), O_RDONLY | flags);
    });
    struct stat opened;
    if (!fd) return true;  // no lock to be had: unordered
    if (::fstat(fd.get(), &opened) != 0) return true;
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return false;
    add(std::move(fd));
    return true;
}

void SaveLocks::add(LockHolder fd) {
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
