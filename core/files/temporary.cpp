#include "core/files/temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace dakro {

namespace {

// Longer names leave too little room for the rest of a temporary name, whose longest part
// after the stem is the random part and ".kept".
constexpr size_t kLongestCarriedName = 200;
constexpr size_t kCarriedPrefix = 180;
constexpr size_t kRandomLength = 12;
constexpr std::string_view kRandomAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAttempts = 100;

// `<stem><random><suffix>`, the random part one that no other user can predict.
bool random_name(const std::string& stem, std::string_view suffix, std::string& name) {
    unsigned char bytes[kRandomLength];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR) return false;
        if (n > 0) got += static_cast<size_t>(n);
    }
    name = stem;
    for (const unsigned char b : bytes) name += kRandomAlphabet[b % kRandomAlphabet.size()];
    name += suffix;
    return true;
}

bool has_random_part(std::string_view name, std::string_view stem, std::string_view suffix) {
    if (name.size() != stem.size() + kRandomLength + suffix.size() || !name.starts_with(stem) ||
        !name.ends_with(suffix)) {
        return false;
    }
    const std::string_view random = name.substr(stem.size(), kRandomLength);
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return kRandomAlphabet.find(c) != std::string_view::npos; });
}

// The folders and stems whose stale files this process has looked for: a folder is listed once
// per target and process, since a large one takes long to list. A folder is known by its inode
// and its birth time, as a removed folder's inode number is soon given to a new one; where the
// file system keeps no birth time, every save lists. A forked child is a process of its own and
// lists again: it may be the one that saves after its killed siblings.
class ListedFolders {
  public:
    // True the first time for a folder and stem.
    bool first_time(int folder, const std::string& stem) {
        Key key;
        if (!key_of(folder, stem, key)) return true;
        const std::lock_guard<std::mutex> guard(mutex_);
        if (process_ != ::getpid()) {
            listed_.clear();
            process_ = ::getpid();
        }
        return listed_.insert(std::move(key)).second;
    }
    void forget(int folder, const std::string& stem) {
        Key key;
        if (!key_of(folder, stem, key)) return;
        const std::lock_guard<std::mutex> guard(mutex_);
        listed_.erase(key);
    }

  private:
    using Key = std::tuple<dev_t, ino_t, int64_t, uint32_t, std::string>;

    static bool key_of(int folder, const std::string& stem, Key& key) {
        struct statx st;
        if (::statx(folder, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0 ||
            (st.stx_mask & STATX_BTIME) == 0) {
            return false;
        }
        key = Key(::makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, st.stx_btime.tv_sec,
                  st.stx_btime.tv_nsec, stem);
        return true;
    }

    std::mutex mutex_;
    std::set<Key> listed_;
    pid_t process_ = 0;
};

ListedFolders& listed_folders() {
    static ListedFolders listed;
    return listed;
}

}  // namespace

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_at(int folder, const std::string& name, const struct stat& st) {
    struct stat now;
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st);
}

std::string temporary_stem(const std::string& name) {
    std::string stem(1, '.');
    if (name.size() <= kLongestCarriedName) {
        stem += name;
    } else {
        uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
        for (const unsigned char c : name) hash = (hash ^ c) * 0x100000001b3;
        char digits[18];
        std::snprintf(digits, sizeof digits, "~%016llx", static_cast<unsigned long long>(hash));
        stem.append(name, 0, kCarriedPrefix).append(digits);
    }
    return stem += '.';
}

bool fresh_name(int folder, const std::string& stem, std::string_view suffix, std::string& name) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat st;
        if (!random_name(stem, suffix, name)) return false;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            return true;
        }
    }
    errno = EEXIST;
    return false;
}

// A save looking for stale files can lock a new file before its maker does and remove it: then
// another name is taken. Where the file system has no locks, the file stays unlocked, and no save
// can take it for stale either.
bool Temporary::create(int folder, const std::string& stem, std::string_view suffix, mode_t mode) {
    remove();
    folder_ = folder;
    std::string name;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!random_name(stem, suffix, name)) return false;
        LockHolder fd([&] {
            return ::openat(folder, name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (!fd) {
            if (errno == EEXIST) continue;
            return false;
        }
        struct stat made;
        const bool locked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        if (locked && ::fstat(fd.get(), &made) == 0 && is_at(folder, name, made)) {
            name_ = std::move(name);
            fd_ = std::move(fd);
            return true;
        }
    }
    errno = EEXIST;
    return false;
}

void Temporary::remove() {
    if (!name_.empty()) ::unlinkat(folder_, name_.c_str(), 0);
    leave();
}

bool FolderSync::open(int folder) {
    fd_.reset(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return static_cast<bool>(fd_);
}

bool FolderSync::sync() const { return ::fsync(fd_.get()) == 0 || errno == EINVAL; }

void remove_if_stale(int folder, const std::string& name, const struct stat* target) {
    const auto saves_file = [target](const struct stat& st) {
        return S_ISREG(st.st_mode) &&
               (st.st_uid == ::geteuid() ||
                (target && st.st_uid == target->st_uid && st.st_gid == target->st_gid));
    };
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !saves_file(st)) return;
    // For writing, which a lock on a network file system needs.
    const Descriptor fd(
        ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat held;
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::fstat(fd.get(), &held) == 0 &&
        saves_file(held) && is_at(folder, name, held)) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

void clear_stale_files(int folder, const std::string& stem, const struct stat* target,
                       std::vector<std::string>& kept) {
    if (!listed_folders().first_time(folder, stem)) return;
    Descriptor listing_fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(
        listing_fd ? ::fdopendir(listing_fd.get()) : nullptr, &::closedir);
    if (!listing) return;
    listing_fd.release();
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name(entry->d_name);
        if (has_random_part(name, stem, kTemporarySuffix)) {
            remove_if_stale(folder, name, target);
        } else if (has_random_part(name, stem, kKeptSuffix)) {
            kept.push_back(name);
        }
    }
}

void forget_stale_listing(int folder, const std::string& stem) {
    listed_folders().forget(folder, stem);
}

}  // namespace dakro
