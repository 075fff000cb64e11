#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <locale>
#include <mutex>
#include <set>
#include <streambuf>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/file_path.h"
#include "core/interrupt.h"

namespace dakro {

// An output buffer over a file descriptor. The first failed write makes every later one fail.
// A write that a signal interrupts (it fails with EINTR, or writes only part of the bytes, as on
// a FIFO that no one reads) runs the interrupt check; once that has thrown, the bytes go nowhere,
// so that the writer reaches finish() at once, which throws it.
class AtomicFile::Buffer : public std::streambuf {
  public:
    explicit Buffer(int fd) : fd_(fd) { setp(data_, data_ + kSize); }

    bool failed() const { return failed_; }
    std::exception_ptr interrupted() const { return interrupted_; }

  protected:
    int_type overflow(int_type ch) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n < static_cast<std::streamsize>(kSize)) return std::streambuf::xsputn(s, n);
        // Large blocks skip the buffer.
        if (!drain() || !put(s, static_cast<size_t>(n))) return 0;
        return n;
    }

    int sync() override { return drain() ? 0 : -1; }

  private:
    static constexpr size_t kSize = size_t{1} << 16;

    bool drain() {
        const size_t pending = static_cast<size_t>(pptr() - pbase());
        setp(data_, data_ + kSize);
        return pending == 0 ? !failed_ : put(data_, pending);
    }

    bool put(const char* p, size_t n) {
        while (n > 0 && !failed_ && !interrupted_) {
            const ssize_t written = ::write(fd_, p, n);
            if (written < 0 && errno != EINTR) {
                failed_ = true;
                break;
            }
            if (written > 0) {
                p += written;
                n -= static_cast<size_t>(written);
            }
            if (n == 0) break;
            try {
                check_interrupt();
            } catch (...) {
                interrupted_ = std::current_exception();
            }
        }
        return !failed_;
    }

    int fd_;
    bool failed_ = false;
    std::exception_ptr interrupted_;
    char data_[kSize];
};

namespace {

// Longer names leave too little room for the rest of a temporary name.
constexpr size_t kLongestCarriedName = 200;
constexpr size_t kRandomLength = 12;
constexpr std::string_view kRandomAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kKeptSuffix = ".kept";
constexpr int kAttempts = 100;
// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `folder` is, without following a link, the file `st` describes.
bool is_at(int folder, const std::string& name, const struct stat& st) {
    struct stat now;
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The sticky-folder rule: in a sticky, world-writable folder, a link is followed and a file or
// FIFO written only when it belongs to the saving user or to the folder's owner, so that no
// other user can plant what a save then acts on.
bool sticky_folder_allows(const struct stat& folder, const struct stat& entry) {
    constexpr mode_t shared = S_ISVTX | S_IWOTH;
    return (folder.st_mode & shared) != shared || entry.st_uid == ::geteuid() ||
           entry.st_uid == folder.st_uid;
}

// Appends the entries of `path` to `pending`, which takes them from its end: empty entries
// ("a//b") are dropped, and a trailing slash becomes a final "." that only a folder can end in.
void push_entries(std::string_view path, std::vector<std::string>& pending) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) entries.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    if (!path.empty() && path.back() == '/') entries.emplace_back(".");
    pending.insert(pending.end(), entries.rbegin(), entries.rend());
}

// The target of the link that `link` (opened with O_PATH | O_NOFOLLOW) is.
bool read_link(int link, std::string& target) {
    for (size_t size = 256; size <= (size_t{1} << 16); size *= 2) {
        target.resize(size);
        const ssize_t n = ::readlinkat(link, "", target.data(), size);
        if (n < 0) return false;
        if (static_cast<size_t>(n) < size) {
            target.resize(static_cast<size_t>(n));
            return true;
        }
    }
    errno = ENAMETOOLONG;
    return false;
}

// Walks `path` as the kernel would, but follows every symbolic link itself, under the sticky-
// folder rule. On success `folder` is the folder (O_PATH) that holds the last entry, and `name`
// that entry's name there, which may not exist yet. False, with errno set, when the walk fails.
bool walk_to_folder(const std::string& path, int& folder, std::string& name) {
    std::vector<std::string> pending;
    push_entries(path, pending);
    if (pending.empty()) {
        errno = ENOENT;
        return false;
    }
    constexpr int kFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int current = ::open(path[0] == '/' ? "/" : ".", kFolder);
    int links = 0;
    while (current >= 0 && !pending.empty()) {
        const std::string entry = std::move(pending.back());
        pending.pop_back();
        const int fd = ::openat(current, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            if (pending.empty() && error == ENOENT) {
                folder = current;
                name = entry;
                return true;
            }
            break;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat here;
            std::string target;
            const bool allowed = ::fstat(current, &here) == 0 && sticky_folder_allows(here, st);
            if (!allowed) errno = EACCES;
            if (allowed && ++links > kMostLinks) errno = ELOOP;
            const bool followed = allowed && links <= kMostLinks && read_link(fd, target);
            ::close(fd);
            if (!followed) break;
            if (target.empty()) {
                errno = ENOENT;
                break;
            }
            if (target[0] == '/') {
                ::close(current);
                current = ::open("/", kFolder);
            }
            push_entries(target, pending);
        } else if (pending.empty()) {
            ::close(fd);
            folder = current;
            name = entry;
            return true;
        } else if (S_ISDIR(st.st_mode)) {
            ::close(current);
            current = fd;
        } else {
            ::close(fd);
            errno = ENOTDIR;
            break;
        }
    }
    const int error = errno;
    if (current >= 0) ::close(current);
    errno = error;
    return false;
}

// Whether the folder keeps every name it gets: it refuses renames and removals, so a temporary
// file made there could never go.
bool append_only(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    long flags = 0;
    const bool result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    ::close(fd);
    return result;
}

// Takes an exclusive lock on `fd`, waiting for it; false where the file system gives none. A
// wait that a signal interrupts runs the interrupt check.
bool lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
        check_interrupt();
    }
    return true;
}

// The part of a temporary name that no other user can predict.
bool random_part(std::string& out) {
    unsigned char bytes[kRandomLength];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    out.clear();
    for (const unsigned char b : bytes) out += kRandomAlphabet[b % kRandomAlphabet.size()];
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

// Tries fresh names `<stem><random><suffix>` with `make` until one is free, and returns what
// `make` returned for it (negative when it failed for another reason).
template <typename Make>
int with_fresh_name(const std::string& stem, std::string_view suffix, std::string& name,
                    Make make) {
    std::string random;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!random_part(random)) return -1;
        name = stem;
        name += random;
        name += suffix;
        const int result = make(name.c_str());
        if (result >= 0 || errno != EEXIST) return result;
    }
    return -1;
}

// A new file `<stem><random><suffix>` in `folder`, open for reading and writing and locked for
// as long as it is open. A save looking for stale files can lock a new file before its maker
// does and remove it: then another name is taken. Where the file system has no locks, the file
// stays unlocked, and no save can take it for stale either.
int create_temporary(int folder, const std::string& stem, std::string_view suffix, mode_t mode,
                     std::string& name) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = with_fresh_name(stem, suffix, name, [&](const char* candidate) {
            return ::openat(folder, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode);
        });
        if (fd < 0) {
            name.clear();
            return -1;
        }
        struct stat made;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        if (locked && ::fstat(fd, &made) == 0 && is_at(folder, name, made)) return fd;
        ::close(fd);
    }
    name.clear();
    errno = EEXIST;
    return -1;
}

// A new file in `folder` that can take the place of the file `old` describes: it carries its
// owner, group and permission bits. -1 when the folder takes no new file (errno tells why) or the
// owner, group or bits cannot be carried (errno EPERM). A sticky folder refuses the rename over
// another user's file only, and such an owner is carried by root alone, which the sticky bit
// does not stop.
int create_replacement(int folder, const std::string& stem, std::string_view suffix,
                       const struct stat& old, std::string& name, struct stat& made) {
    // Readable by no one else until it has the target's bits.
    const int fd = create_temporary(folder, stem, suffix, 0600, name);
    if (fd < 0) return -1;
    const bool carried =
        ::fstat(fd, &made) == 0 &&
        ((made.st_uid == old.st_uid && made.st_gid == old.st_gid) ||
         ::fchown(fd, old.st_uid, old.st_gid) == 0) &&
        // After the owner, whose change clears the set-user-ID and set-group-ID bits.
        ::fchmod(fd, old.st_mode & 07777) == 0 && ::fstat(fd, &made) == 0;
    if (!carried) {
        ::close(fd);
        ::unlinkat(folder, name.c_str(), 0);
        name.clear();
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Removes `name` from `folder` when it is a regular file of the saving user that no running
// save holds: its lock can be taken. One that cannot be opened or locked is kept.
void remove_if_stale(int folder, const std::string& name) {
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
        return;
    }
    // For writing, which a lock on a network file system needs.
    const int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        held.st_uid == ::geteuid() && is_at(folder, name, held)) {
        ::unlinkat(folder, name.c_str(), 0);
    }
    ::close(fd);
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

// Looks, once per process, for what saves of the stem's target that were killed part way left:
// removes their temporary files, and gives the names of the earlier files they kept, which go
// only once this save has committed.
void clear_stale_files(int folder, const std::string& stem, std::vector<std::string>& kept) {
    // Temporaries of long names carry no name, so they cannot be told apart from other files.
    if (stem.size() == 1 || !listed_folders().first_time(folder, stem)) return;
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        if (has_random_part(name, stem, kTemporarySuffix)) {
            remove_if_stale(folder, name);
        } else if (has_random_part(name, stem, kKeptSuffix)) {
            kept.push_back(name);
        }
    }
    ::closedir(listing);
}

void write_all(int fd, const char* p, size_t n, bool& ok) {
    while (ok && n > 0) {
        const ssize_t written = ::write(fd, p, n);
        if (written < 0) {
            ok = errno == EINTR;
            continue;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
}

// Writes every byte of `from`, read from its start, to `to` at its position.
bool copy_bytes(int from, int to) {
    std::vector<char> block(size_t{1} << 20);
    off_t offset = 0;
    bool ok = true;
    while (ok) {
        const ssize_t n = ::pread(from, block.data(), block.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        write_all(to, block.data(), static_cast<size_t>(n), ok);
        offset += n;
    }
    return false;
}

// Turns the descriptor that tested the target into the one that writes it: blocking again, and a
// regular file emptied as a plain rewrite's open would.
bool write_in_place(int fd, bool regular) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return false;
    return !regular || (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0);
}

// The folder refuses a new file by its permissions, rather than for want of room, quota or
// descriptors, or the new file cannot take the target's owner or bits.
bool refused_by_permission(int error) { return error == EACCES || error == EPERM; }

// A rename refused for a target that can still be rewritten: a mount point (a bind-mounted
// file), another file system, or a security policy.
bool rename_refused(int error) {
    return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : stream_(nullptr) {
    check_path(path);
    if (walk_to_folder(path, folder_, name_)) open_in_folder();
    if (!is_open()) {
        mode_ = Mode::Closed;
        return;
    }
    buffer_ = std::make_unique<Buffer>(fd_);
    stream_.rdbuf(buffer_.get());
    stream_.imbue(std::locale::classic());
}

// Opens, through the folder, the target (non-blocking, so a FIFO without a reader fails instead
// of waiting for one) and the temporary file that takes the bytes. What this opens is the file
// every later step examines and acts on.
void AtomicFile::open_in_folder() {
    stem_ = name_.size() <= kLongestCarriedName ? "." + name_ + "." : ".";
    struct stat folder;
    if (::fstat(folder_, &folder) != 0) return;
    const bool removable = !append_only(folder_);
    constexpr int kTest = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    bool examined = false;
    for (int attempt = 0; attempt < kAttempts && target_ < 0; ++attempt) {
        target_ = ::openat(folder_, name_.c_str(), kTest);
        if (target_ < 0) break;
        examined = ::fstat(target_, &examined_) == 0;
        // A file with no name left was replaced this moment by another save's rename, whose file
        // the name holds now.
        if (examined && examined_.st_nlink == 0) {
            close_fd(target_);
            errno = ESTALE;
        }
    }
    if (target_ < 0) {
        if (errno != ENOENT) return;
        mode_ = Mode::NewFile;
        sync_ = true;
        if (!removable) {
            fd_ = ::openat(folder_, name_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
            return;
        }
        clear_stale_files(folder_, stem_, stale_kept_);
        fd_ = create_temporary(folder_, stem_, kTemporarySuffix, 0666, temporary_);
        if (fd_ >= 0 && ::fstat(fd_, &made_) != 0) discard();
        return;
    }
    const bool regular = examined && S_ISREG(examined_.st_mode);
    if (!examined ||
        ((regular || S_ISFIFO(examined_.st_mode)) && !sticky_folder_allows(folder, examined_))) {
        close_fd(target_);
        return;
    }
    mode_ = Mode::InPlace;
    sync_ = regular;
    if (regular && removable) {
        clear_stale_files(folder_, stem_, stale_kept_);
        // A second name would keep the old bytes after a rename.
        bool refused = true;
        if (examined_.st_nlink == 1) {
            fd_ =
                create_replacement(folder_, stem_, kTemporarySuffix, examined_, temporary_, made_);
            if (fd_ >= 0) {
                mode_ = Mode::Replaced;
                return;
            }
            refused = refused_by_permission(errno);
        }
        if (refused) {
            fd_ = create_temporary(folder_, stem_, kTemporarySuffix, 0600, temporary_);
            if (fd_ >= 0) return;
            refused = refused_by_permission(errno);
        }
        // A folder short of room or descriptors for a new file is no reason to give up the old
        // bytes: only a refusal by permission sends the save to the target itself.
        if (!refused) {
            close_fd(target_);
            return;
        }
    }
    if (write_in_place(target_, regular)) std::swap(fd_, target_);
    close_fd(target_);
}

AtomicFile::~AtomicFile() {
    discard();
    // A kept earlier file that could not be put back stays where it is: it may be the only copy.
    leave_kept();
    close_fd(folder_);
}

bool AtomicFile::finish() {
    finished_ = true;
    finished_ok_ = false;
    if (!is_open()) return false;
    stream_.flush();
    if (const std::exception_ptr interrupted = buffer_->interrupted()) {
        discard();
        std::rethrow_exception(interrupted);
    }
    if (stream_.fail() || buffer_->failed()) return false;
    // A device has nothing to sync, and may refuse the call.
    finished_ok_ = !sync_ || ::fsync(fd_) == 0;
    return finished_ok_;
}

bool AtomicFile::prepare_commit() {
    if (!is_open()) return false;
    if (!finished_) finish();
    if (!finished_ok_) discard();
    return finished_ok_;
}

bool AtomicFile::commit() {
    if (!prepare_commit()) return false;
    if (!put_in_place(false)) {
        discard();
        return false;
    }
    settle(true);
    return true;
}

// For files committed together: takes an exclusive lock on the target and examines it again
// under that lock, before anything changes. Saves of the same set all lock the first file's
// target first, so they commit one after the other. A file at the name of a new or replaced
// target that another save put there is adopted as the file to replace. Where the file system
// gives no lock, the target is examined all the same.
bool AtomicFile::lock_target() {
    if (written_as_it_is()) return true;
    if (mode_ == Mode::InPlace) {
        locked_ = lock_exclusive(target_);
        return true;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        locked_ = false;
        const int fd = ::openat(folder_, name_.c_str(),
                                O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        // Nothing at the name: a new name still free; a replaced target gone fails its commit.
        if (fd < 0) return errno == ENOENT;
        locked_ = lock_exclusive(fd);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return false;
        }
        if (!is_at(folder_, name_, st)) {
            ::close(fd);  // replaced while this waited
            continue;
        }
        if (!(mode_ == Mode::Replaced && same_file(st, examined_)) && !another_saves_file(st)) {
            ::close(fd);
            return false;
        }
        close_fd(target_);
        target_ = fd;
        examined_ = st;
        mode_ = Mode::Replaced;
        return true;
    }
    return false;
}

// Keeps a copy of what the commit of the first file of a set destroys: where it renames over the
// earlier file, a copy that can take its place again by a rename (it carries its owner, group
// and bits); where it rewrites it in place, a copy of its bytes. A copy, not a hard link: a link
// would count as a second name of the target and send other saves to write it in place. The copy
// is a temporary file of this save's, locked like any other.
bool AtomicFile::keep_previous() {
    if (written_as_it_is() || mode_ == Mode::NewFile) return true;
    return keep_copy(mode_ == Mode::Replaced);
}

bool AtomicFile::keep_copy(bool carry_owner) {
    if (kept_.fd >= 0) return true;
    const int source =
        ::openat(folder_, name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    bool kept = source >= 0 && ::fstat(source, &st) == 0 && same_file(st, examined_);
    if (kept) {
        struct stat made;
        kept_.fd = carry_owner ? create_replacement(folder_, stem_, kKeptSuffix, examined_,
                                                    kept_.name, made)
                               : create_temporary(folder_, stem_, kKeptSuffix, 0600, kept_.name);
        kept = kept_.fd >= 0 && copy_bytes(source, kept_.fd) && ::fsync(kept_.fd) == 0;
    }
    if (source >= 0) ::close(source);
    if (!kept) drop_kept();
    return kept;
}

// Puts the finished bytes in place of the target; false when that fails. With `keep`, a rewrite
// in place first keeps a copy of the bytes it destroys.
bool AtomicFile::put_in_place(bool keep) {
    if (written_as_it_is()) return ::close(std::exchange(fd_, -1)) == 0;
    switch (mode_) {
        case Mode::NewFile:
            return rename_new() || (mode_ == Mode::Replaced && put_in_place(keep));
        case Mode::Replaced:
            if (rename_over()) return true;
            // A rename the kernel refuses for a file it lets the save write: written in place.
            if (!rename_refused(errno) || target_ < 0) return false;
            mode_ = Mode::InPlace;
            return rewrite_in_place(keep);
        case Mode::InPlace:
            return rewrite_in_place(keep);
        case Mode::Closed:
            break;
    }
    return false;
}

// Renames the temporary file to the target's free name. A file that appeared there meanwhile is
// not replaced here: when it is another save's, the mode becomes Replaced.
bool AtomicFile::rename_new() {
    int renamed =
        ::renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
        // A file system without no-replace renames: the name is tested just before.
        struct stat st;
        if (::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else if (errno == ENOENT) {
            renamed = ::renameat(folder_, temporary_.c_str(), folder_, name_.c_str());
        }
    }
    if (renamed == 0) {
        temporary_.clear();
        touched_ = true;
        return true;
    }
    if (errno != EEXIST) return false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat st;
        if (::fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (st.st_nlink == 0) continue;  // being replaced this moment
        if (!another_saves_file(st)) return false;
        examined_ = st;
        mode_ = Mode::Replaced;
        return false;
    }
    return false;
}

// Renames the temporary file over the target, while the name holds the file examined or
// another save's.
bool AtomicFile::rename_over() {
    if (!target_still_replaceable()) {
        errno = ESTALE;
        return false;
    }
    if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) return false;
    temporary_.clear();
    touched_ = true;
    return true;
}

// Writes the finished temporary file's bytes into the examined target itself, under an
// exclusive lock on it where the file system gives one, so that saves never mix their bytes.
bool AtomicFile::rewrite_in_place(bool keep) {
    if (keep && !keep_copy(false)) return false;
    if (!locked_) locked_ = lock_exclusive(target_);
    touched_ = true;
    return write_in_place(target_, true) && copy_bytes(fd_, target_) && ::fsync(target_) == 0;
}

// Takes back the commit of a file whose set failed later; true when the earlier file is back.
bool AtomicFile::restore_previous() {
    if (!touched_) return true;
    bool restored = false;
    switch (mode_) {
        case Mode::NewFile:
            // Only the file this save put there is taken back.
            restored = !is_at(folder_, name_, made_) || ::unlinkat(folder_, name_.c_str(), 0) == 0;
            break;
        case Mode::Replaced:
            restored = !kept_.name.empty() && is_at(folder_, name_, made_) &&
                       ::renameat(folder_, kept_.name.c_str(), folder_, name_.c_str()) == 0;
            if (restored) {
                kept_.name.clear();
                close_fd(kept_.fd);
            }
            break;
        case Mode::InPlace:
            restored = kept_.fd >= 0 && write_in_place(target_, true) &&
                       copy_bytes(kept_.fd, target_) && ::fsync(target_) == 0;
            break;
        case Mode::Closed:
            break;
    }
    if (restored && mode_ != Mode::InPlace) sync_folder();
    return restored;
}

// Whether `st`, found at the name instead of the file examined, is a file the new one replaces
// without changing anything but its bytes: another save's.
bool AtomicFile::another_saves_file(const struct stat& st) const {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == made_.st_uid &&
           st.st_gid == made_.st_gid && (st.st_mode & 07777) == (made_.st_mode & 07777);
}

bool AtomicFile::target_still_replaceable() const {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat now;
        if (::fstatat(folder_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
        // No name left: another save's rename is replacing it this moment.
        if (now.st_nlink == 0) continue;
        return same_file(now, examined_) || another_saves_file(now);
    }
    return false;
}

// After the whole set stands: syncs the folder a rename changed (with `sync`), lets go of the
// kept earlier file, removes what killed saves kept, and closes the files.
void AtomicFile::settle(bool sync) {
    if (sync && touched_ && mode_ != Mode::InPlace) sync_folder();
    drop_kept();
    for (const std::string& name : stale_kept_) remove_if_stale(folder_, name);
    stale_kept_.clear();
    discard();
}

void AtomicFile::drop_kept() {
    if (!kept_.name.empty()) ::unlinkat(folder_, kept_.name.c_str(), 0);
    kept_.name.clear();
    close_fd(kept_.fd);
}

// Leaves a kept file where it is, and has the next save of the target in this process look for
// it again.
void AtomicFile::leave_kept() {
    if (!kept_.name.empty()) forget_stale_kept();
    kept_.name.clear();
    close_fd(kept_.fd);
}

void AtomicFile::forget_stale_kept() { listed_folders().forget(folder_, stem_); }

// Makes a completed rename survive a crash of the machine; a failure here loses nothing.
void AtomicFile::sync_folder() const {
    if (folder_ < 0) return;
    const int fd = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool AtomicFile::same_folder(const AtomicFile& other) const {
    struct stat a;
    struct stat b;
    return folder_ >= 0 && other.folder_ >= 0 && ::fstat(folder_, &a) == 0 &&
           ::fstat(other.folder_, &b) == 0 && same_file(a, b);
}

void AtomicFile::discard() {
    close_fd(fd_);
    if (!temporary_.empty()) {
        ::unlinkat(folder_, temporary_.c_str(), 0);
        temporary_.clear();
    }
    close_fd(target_);
    mode_ = Mode::Closed;
    stream_.setstate(std::ios::badbit);
}

AtomicFile* commit_together(AtomicFile& first, AtomicFile& second) {
    AtomicFile* failed = nullptr;
    for (AtomicFile* file : {&first, &second}) {
        if (failed == nullptr && !file->prepare_commit()) failed = file;
    }
    for (AtomicFile* file : {&first, &second}) {
        if (failed == nullptr && !file->lock_target()) failed = file;
    }
    if (failed == nullptr && !first.keep_previous()) failed = &first;
    if (failed != nullptr) {
        first.discard();
        second.discard();
        first.drop_kept();
        return failed;
    }
    // Nothing but the two renames between the first change and the second.
    const bool first_placed = first.put_in_place(true);
    const bool second_placed = first_placed && second.put_in_place(true);
    if (!second_placed) {
        failed = first_placed ? &second : &first;
        for (AtomicFile* file : {&second, &first}) {
            if (file->restore_previous()) {
                file->drop_kept();
            } else {
                file->leave_kept();
            }
            file->discard();
        }
        return failed;
    }
    const bool synced_with_first =
        first.touched_ && first.mode_ != AtomicFile::Mode::InPlace && second.same_folder(first);
    first.settle(true);
    second.settle(!synced_with_first);
    return nullptr;
}

}  // namespace dakro
