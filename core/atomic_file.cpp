#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <locale>
#include <streambuf>
#include <string_view>
#include <vector>

#include "core/file_path.h"

namespace dakro {

namespace {

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, p, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

// An output buffer over a file descriptor. The first failed write makes every later one fail.
class AtomicFile::Buffer : public std::streambuf {
  public:
    explicit Buffer(int fd) : fd_(fd) { setp(data_, data_ + kSize); }

    bool failed() const { return failed_; }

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
        if (!failed_ && !write_all(fd_, p, n)) failed_ = true;
        return !failed_;
    }

    int fd_;
    bool failed_ = false;
    char data_[kSize];
};

namespace {

// Longer names leave too little room for the rest of a temporary name.
constexpr size_t kLongestCarriedName = 200;
constexpr size_t kRandomLength = 12;
constexpr std::string_view kRandomAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr int kAttempts = 100;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `folder` is, without following a link, the file `st` describes.
bool is_at(int folder, const std::string& name, const struct stat& st) {
    struct stat now;
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st);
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

bool is_temporary_name(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + kRandomLength + kTemporarySuffix.size() ||
        !name.starts_with(stem) || !name.ends_with(kTemporarySuffix)) {
        return false;
    }
    const std::string_view random = name.substr(stem.size(), kRandomLength);
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return kRandomAlphabet.find(c) != std::string_view::npos; });
}

// Tries fresh temporary names `<stem><random>.tmp` with `make` until one is free, and returns
// what `make` returned for it (negative when it failed for another reason).
template <typename Make>
int with_temporary_name(const std::string& stem, std::string& name, Make make) {
    std::string random;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!random_part(random)) return -1;
        name = stem;
        name += random;
        name += kTemporarySuffix;
        const int result = make(name.c_str());
        if (result >= 0 || errno != EEXIST) return result;
    }
    return -1;
}

// A new temporary file in `folder`, open for reading and writing and locked for as long as it is
// open. A save looking for stale files can lock a new file before its maker does and remove it:
// then another name is taken. Where the file system has no locks, the file stays unlocked, and
// no save can take it for stale either.
int create_temporary(int folder, const std::string& stem, mode_t mode, std::string& name) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = with_temporary_name(stem, name, [&](const char* candidate) {
            return ::openat(folder, candidate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode);
        });
        if (fd < 0) return -1;
        struct stat made;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
        if (locked && ::fstat(fd, &made) == 0 && is_at(folder, name, made)) return fd;
        ::close(fd);
    }
    errno = EEXIST;
    return -1;
}

// Removes the temporary files of the stem's target that no running save holds: regular files
// whose lock can be taken. One that cannot be opened or locked is kept.
void remove_stale_temporaries(int folder, const std::string& stem) {
    // Temporaries of long names carry no name, so they cannot be told apart from other files.
    if (stem.size() == 1) return;
    const int listing_fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name(entry->d_name);
        if (!is_temporary_name(name, stem)) continue;
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        // For writing, which a lock on a network file system needs.
        const int fd = ::openat(folder, name.c_str(),
                                O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
            is_at(folder, name, held)) {
            ::unlinkat(folder, name.c_str(), 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

// A new temporary file in `folder` that can take the place of the file `old` describes: it
// carries its owner, group and permission bits. -1 when the folder takes no new file (errno
// tells why) or the owner, group or bits cannot be carried (errno EPERM). A sticky folder refuses
// the rename over another user's file only, and such an owner is carried by root alone, which
// the sticky bit does not stop.
int create_replacement(int folder, const std::string& stem, const struct stat& old,
                       std::string& name, struct stat& made) {
    // Readable by no one else until it has the target's bits.
    const int fd = create_temporary(folder, stem, 0600, name);
    if (fd < 0) {
        name.clear();
        return -1;
    }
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

// Writes every byte of `from`, read from its start, to `to` at its position.
bool copy_bytes(int from, int to) {
    std::vector<char> block(size_t{1} << 20);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(from, block.data(), block.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!write_all(to, block.data(), static_cast<size_t>(n))) return false;
        offset += n;
    }
}

// Turns the descriptor that tested the target into the one that writes it: blocking again, and a
// regular file emptied as a plain rewrite's open would.
bool write_in_place(int fd, bool regular) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return false;
    return !regular || ::ftruncate(fd, 0) == 0;
}

// A rename refused for a target that can still be rewritten: a mount point (a bind-mounted
// file), another file system, or a security policy.
bool rename_refused(int error) {
    return error == EBUSY || error == EXDEV || error == EPERM || error == EACCES;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : stream_(nullptr) {
    check_path(path);
    if (path.empty()) return;  // names no file, though a temporary beside it could be made
    // The one resolution of the path: a link gives way to the file it names.
    struct stat link;
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (real != nullptr) {
            open_in_folder(real);
            std::free(real);
        } else if (errno == ENOENT) {
            // A dangling link: its destination is created, as a plain write would.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
            sync_ = true;
        }
    } else {
        open_in_folder(path);
    }
    if (!is_open()) return;
    buffer_ = std::make_unique<Buffer>(fd_);
    stream_.rdbuf(buffer_.get());
    stream_.imbue(std::locale::classic());
}

// Opens the folder of `resolved`, a path that names no link, and through it the target, or the
// temporary file that is to replace it.
void AtomicFile::open_in_folder(const std::string& resolved) {
    const size_t slash = resolved.rfind('/');
    name_ = slash == std::string::npos ? resolved : resolved.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : resolved.substr(0, slash + 1);
    if (name_.empty()) return;
    folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return;
    stem_ = name_.size() <= kLongestCarriedName ? "." + name_ + "." : ".";
    // Tests that the target can be written, as opening it would, without changing it. Not
    // blocking, so a FIFO without a reader fails instead of waiting for one. What this opens
    // is the file every later step examines and acts on.
    const int target =
        ::openat(folder_, name_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (target < 0) {
        if (errno != ENOENT) return;
        remove_stale_temporaries(folder_, stem_);
        fd_ = create_temporary(folder_, stem_, 0666, temporary_);
        if (fd_ < 0 || ::fstat(fd_, &made_) != 0) {
            discard();
            return;
        }
        replacing_ = true;
        sync_ = true;
    } else {
        if (::fstat(target, &examined_) != 0) {
            ::close(target);
            return;
        }
        const bool regular = S_ISREG(examined_.st_mode);
        sync_ = regular;
        if (regular) remove_stale_temporaries(folder_, stem_);
        // A second name would keep the old bytes after a rename.
        if (regular && examined_.st_nlink == 1) {
            fd_ = create_replacement(folder_, stem_, examined_, temporary_, made_);
            // A folder short of room or descriptors for a new file is no reason to give up
            // the old bytes: only a refusal by permission sends the save to the target.
            if (fd_ < 0 && errno != EACCES && errno != EPERM) {
                ::close(target);
                return;
            }
        }
        if (fd_ >= 0) {
            target_fd_ = target;
            replacing_ = true;
        } else if (write_in_place(target, regular)) {
            fd_ = target;
        } else {
            ::close(target);
            return;
        }
    }
}

AtomicFile::~AtomicFile() {
    discard();
    // A kept earlier file that could not be put back stays where it is: it may be the only copy.
    for (int* fd : {&target_fd_, &previous_fd_, &folder_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool AtomicFile::finish() {
    finished_ = true;
    finished_ok_ = false;
    if (!is_open()) return false;
    stream_.flush();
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
    if (!prepare_commit() || !put_in_place(false)) return false;
    if (replacing_) sync_folder();
    return true;
}

bool AtomicFile::target_still_replaceable() const {
    struct stat now;
    if (::fstatat(folder_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT && target_fd_ < 0;
    }
    if (target_fd_ >= 0 && same_file(now, examined_)) return true;
    // Another file took the name meanwhile (another save's, say): replaced only when the new
    // file differs from it in nothing but its bytes, so no owner or permission is carried over.
    return S_ISREG(now.st_mode) && now.st_nlink == 1 && now.st_uid == made_.st_uid &&
           now.st_gid == made_.st_gid && (now.st_mode & 07777) == (made_.st_mode & 07777);
}

// Closes a target written in place, or renames the temporary file over the target; false when
// that fails, and then the temporary file is gone. `previous_linked`: the earlier file is kept
// under a second link, which a rewrite in place would change too.
bool AtomicFile::put_in_place(bool previous_linked) {
    if (temporary_.empty()) {
        const bool closed = ::close(fd_) == 0;
        fd_ = -1;
        return closed;
    }
    bool placed = false;
    if (target_still_replaceable()) {
        if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) == 0) {
            temporary_.clear();
            placed = true;
        } else if (rename_refused(errno) && target_fd_ >= 0 && !previous_linked) {
            placed = rewrite_target();
        }
    }
    discard();
    return placed;
}

// Writes the finished temporary file's bytes into the examined target itself.
bool AtomicFile::rewrite_target() {
    return write_in_place(target_fd_, true) && copy_bytes(fd_, target_fd_) &&
           ::fsync(target_fd_) == 0;
}

bool AtomicFile::keep_previous() {
    // Nothing to keep: the target was new (putting back removes it), or is written in place.
    if (target_fd_ < 0) return true;
    // The lock, on the earlier file itself, keeps its second name from being taken for stale.
    // Where another process holds one, that one guards it as well.
    ::flock(target_fd_, LOCK_EX | LOCK_NB);
    const int linked = with_temporary_name(stem_, previous_, [this](const char* candidate) {
        return ::linkat(folder_, name_.c_str(), folder_, candidate, 0);
    });
    if (linked == 0) {
        if (is_at(folder_, previous_, examined_)) return true;
        // The name held another file by now; the rename would be refused as well.
        ::unlinkat(folder_, previous_.c_str(), 0);
        previous_.clear();
        return false;
    }
    previous_.clear();
    return copy_previous();
}

// Keeps the earlier file by a copy that could take its place again, for file systems without
// hard links.
bool AtomicFile::copy_previous() {
    const int source =
        ::openat(folder_, name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    bool kept = source >= 0 && ::fstat(source, &st) == 0 && same_file(st, examined_);
    if (kept) {
        struct stat made;
        previous_fd_ = create_replacement(folder_, stem_, examined_, previous_, made);
        kept = previous_fd_ >= 0 && copy_bytes(source, previous_fd_) && ::fsync(previous_fd_) == 0;
    }
    if (source >= 0) ::close(source);
    if (!kept) drop_previous();
    return kept;
}

void AtomicFile::restore_previous() {
    // Only the file this save put there is taken back.
    if (!replacing_ || !is_at(folder_, name_, made_)) return;
    if (target_fd_ < 0) {
        ::unlinkat(folder_, name_.c_str(), 0);  // there was no file before
    } else if (previous_.empty() ||
               ::renameat(folder_, previous_.c_str(), folder_, name_.c_str()) != 0) {
        return;
    } else {
        previous_.clear();
    }
    sync_folder();
}

void AtomicFile::drop_previous() {
    if (!previous_.empty()) ::unlinkat(folder_, previous_.c_str(), 0);
    previous_.clear();
    if (previous_fd_ >= 0) ::close(previous_fd_);
    previous_fd_ = -1;
}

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
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlinkat(folder_, temporary_.c_str(), 0);
        temporary_.clear();
    }
    stream_.setstate(std::ios::badbit);
}

AtomicFile* commit_together(AtomicFile& first, AtomicFile& second) {
    AtomicFile* failed = nullptr;
    if (!first.prepare_commit()) {
        failed = &first;
    } else if (!second.prepare_commit()) {
        failed = &second;
    } else if (!first.keep_previous()) {
        failed = &first;
    }
    if (failed != nullptr) {
        first.discard();
        second.discard();
        return failed;
    }
    const bool previous_linked = !first.previous_.empty() && first.previous_fd_ < 0;
    if (!first.put_in_place(previous_linked)) {
        first.drop_previous();
        second.discard();
        return &first;
    }
    if (!second.put_in_place(false)) {
        first.restore_previous();
        return &second;
    }
    if (first.replacing_) first.sync_folder();
    if (second.replacing_ && !(first.replacing_ && second.same_folder(first))) {
        second.sync_folder();
    }
    first.drop_previous();
    return nullptr;
}

}  // namespace dakro
