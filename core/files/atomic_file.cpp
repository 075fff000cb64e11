#include "core/files/atomic_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <locale>
#include <streambuf>
#include <utility>
#include <vector>

#include "core/files/file_path.h"
#include "core/files/interrupt.h"
#include "core/files/locks.h"
#include "core/files/walk.h"

namespace dakro {

// An output buffer over a file descriptor. The first failed write makes every later one fail.
// A write that a signal interrupts (it fails with EINTR, or writes only part of the bytes, as on
// a FIFO that no one reads) runs the interrupt check; once that has thrown, the bytes go nowhere,
// so that the writer reaches finish() at once, which throws it.
class AtomicFile::Buffer : public std::streambuf {
  public:
    explicit Buffer(int fd) : fd_(fd) { setp(data_, data_ + kSize); }

    bool failed() const { return failed_; }
    int error() const { return error_; }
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
                error_ = errno;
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
    int error_ = 0;
    std::exception_ptr interrupted_;
    char data_[kSize];
};

namespace {

constexpr int kAttempts = 100;

// A name whose file has no link left is being replaced by another save's rename this moment: the
// kernel has taken the link, and shows the new file a little later (a millisecond, seen here).
// Waits a little longer at each attempt, for a fraction of a second in all.
bool wait_for_rename(int attempt) {
    if (attempt + 1 >= kAttempts) return false;
    const timespec pause{0, std::min(1000L << std::min(attempt, 11), 2000000L)};
    ::nanosleep(&pause, nullptr);
    return true;
}

bool same_owner_and_bits(const struct stat& a, const struct stat& b) {
    return a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           (a.st_mode & 07777) == (b.st_mode & 07777);
}

// Whether the folder keeps every name it gets: it refuses renames and removals, so a temporary
// file made there could never go.
bool append_only(int folder) {
    const Descriptor fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    long flags = 0;
    return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

// Whether the file is mounted over its name (a bind-mounted file), which no rename replaces.
bool mount_root(int fd, int folder) {
    struct statx st;
    if (::statx(fd, "", AT_EMPTY_PATH, 0, &st) == 0 &&
        (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct stat file;
    struct stat here;
    return ::fstat(fd, &file) != 0 || ::fstat(folder, &here) != 0 || file.st_dev != here.st_dev;
}

// Gives the new file `fd` the owner, group and permission bits of `like`; false when it cannot
// take them. The owner first, as its change clears the set-user-ID and set-group-ID bits.
bool give(int fd, const struct stat& like, struct stat& given) {
    return ::fstat(fd, &given) == 0 &&
           ((given.st_uid == like.st_uid && given.st_gid == like.st_gid) ||
            ::fchown(fd, like.st_uid, like.st_gid) == 0) &&
           ::fchmod(fd, like.st_mode & 07777) == 0 && ::fstat(fd, &given) == 0 &&
           same_owner_and_bits(given, like);
}

// Makes `fd` the saving user's again, readable by no one else, so that a save of that user can
// remove it as stale.
void take_back(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    if ((st.st_uid == ::geteuid() && st.st_gid == ::getegid()) ||
        ::fchown(fd, ::geteuid(), ::getegid()) == 0) {
        ::fchmod(fd, 0600);
    }
}

// Whether the saver's new file `fd` could take the owner, group and bits of `old`: tried, then
// taken back, so that it stays the saver's until the commit.
bool can_carry(int fd, const struct stat& old) {
    struct stat given;
    const bool carried = give(fd, old, given);
    take_back(fd);
    return carried;
}

void write_all(int fd, const char* p, size_t n, off_t offset, bool& ok) {
    while (ok && n > 0) {
        const ssize_t written = ::pwrite(fd, p, n, offset);
        if (written < 0) {
            ok = errno == EINTR;
            continue;
        }
        p += written;
        n -= static_cast<size_t>(written);
        offset += written;
    }
}

// Makes `to` hold exactly the bytes of `from`, both from their start, and syncs it. The kernel
// copies where it can (a copy on write, on some file systems).
bool write_over(int from, int to) {
    off_t in = 0;
    off_t out = 0;
    bool by_kernel = true;
    std::vector<char> block;
    for (;;) {
        ssize_t n = 0;
        if (by_kernel) {
            n = ::copy_file_range(from, &in, to, &out, size_t{1} << 30, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                by_kernel = false;
                continue;
            }
        } else {
            block.resize(size_t{1} << 20);
            n = ::pread(from, block.data(), block.size(), in);
            bool ok = true;
            if (n > 0) write_all(to, block.data(), static_cast<size_t>(n), out, ok);
            if (!ok) return false;
            if (n > 0) {
                in += n;
                out += n;
            }
        }
        if (n == 0) break;
        if (n < 0 && errno != EINTR) return false;
    }
    struct stat st;
    return ::fstat(to, &st) == 0 && (st.st_size == out || ::ftruncate(to, out) == 0) &&
           ::fsync(to) == 0;
}

// The folder refuses a new file by its permissions, rather than for want of room, quota or
// descriptors.
bool refused_by_permission(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// A rename survives a crash of the machine once its folder is synced. A file system that cannot
// sync a folder says so with EINVAL, which loses nothing.
bool sync_folder(int folder) {
    const Descriptor fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && (::fsync(fd.get()) == 0 || errno == EINVAL);
}

bool blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : stream_(nullptr) {
    check_path(path);
    WalkedPath walked;
    if (!walk_to_folder(path, walked)) {
        error_ = errno;
        return;
    }
    folder_ = std::move(walked.folder);
    name_ = std::move(walked.name);
    stem_ = temporary_stem(name_);
    if (!open_target(walked.kernel_link)) {
        error_ = errno;
        drop();
        return;
    }
    buffer_ = std::make_unique<Buffer>(output());
    stream_.rdbuf(buffer_.get());
    stream_.imbue(std::locale::classic());
    phase_ = Phase::Open;
}

AtomicFile::~AtomicFile() { drop(); }

// Opens, through the folder, the target (without blocking, so a FIFO without a reader fails
// instead of waiting for one) and chooses the plan from what it is. What this opens is the file
// every later step examines and acts on.
bool AtomicFile::open_target(bool kernel_link) {
    struct stat folder;
    if (::fstat(folder_.get(), &folder) != 0) return false;
    // A temporary file could never leave a folder that keeps every name.
    removable_ = !kernel_link && !append_only(folder_.get());
    const int test = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (kernel_link ? 0 : O_NOFOLLOW);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        target_.reset(::openat(folder_.get(), name_.c_str(), test));
        if (!target_) break;
        if (::fstat(target_.get(), &examined_) != 0) return false;
        // A file with no name left was replaced this moment by another save's rename, whose file
        // the name holds now; a deleted file that a link of the kernel's names stays one.
        if (examined_.st_nlink != 0 || kernel_link) break;
        target_.reset();
        errno = ESTALE;
        if (!wait_for_rename(attempt)) break;
    }
    if (!target_) {
        if (errno != ENOENT || kernel_link) return false;
        if (!removable_) return stage();
        clear_stale_files(folder_.get(), stem_, nullptr, stale_kept_);
        plan_ = Plan::NewName;
        return temporary_.create(folder_.get(), stem_, kTemporarySuffix, 0666) &&
               ::fstat(temporary_.fd(), &made_) == 0;
    }
    const bool regular = S_ISREG(examined_.st_mode);
    if ((regular || S_ISFIFO(examined_.st_mode)) && !sticky_folder_allows(folder, examined_)) {
        return false;
    }
    if (!blocking(target_.get())) return false;
    if (!regular) {
        plan_ = Plan::AsItGoes;
        return true;
    }
    if (removable_) {
        clear_stale_files(folder_.get(), stem_, &examined_, stale_kept_);
        // A second name would keep the old bytes after a rename, and a mount point refuses it.
        if (examined_.st_nlink == 1 && !mount_root(target_.get(), folder_.get())) {
            if (temporary_.create(folder_.get(), stem_, kTemporarySuffix, 0600)) {
                if (can_carry(temporary_.fd(), examined_) &&
                    ::fstat(temporary_.fd(), &made_) == 0) {
                    plan_ = Plan::RenameOver;
                    return true;
                }
                temporary_.remove();
            } else if (!refused_by_permission(errno)) {
                // Short of room or descriptors for a new file: the earlier bytes stay as they are.
                return false;
            }
        }
    }
    return stage();
}

// A rewrite's bytes wait for the commit in an unnamed file, on the target's file system where
// the folder takes one, else in memory, so that a killed save leaves nothing of them.
bool AtomicFile::stage() {
    plan_ = Plan::Rewrite;
    staged_.reset(::openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!staged_) staged_.reset(::memfd_create("dakro-save", MFD_CLOEXEC));
    return static_cast<bool>(staged_);
}

int AtomicFile::output() const {
    switch (plan_) {
        case Plan::NewName:
        case Plan::RenameOver:
            return temporary_.fd();
        case Plan::Rewrite:
            return staged_.get();
        case Plan::AsItGoes:
            break;
    }
    return target_.get();
}

bool AtomicFile::finish() {
    if (phase_ != Phase::Open) return phase_ == Phase::Finished;
    stream_.flush();
    if (const std::exception_ptr interrupted = buffer_->interrupted()) {
        error_ = EINTR;
        drop();
        std::rethrow_exception(interrupted);
    }
    // What a rename puts in place reaches storage first; a rewrite syncs its target when it
    // writes it, and a device has nothing to sync.
    if (stream_.fail() || buffer_->failed()) {
        error_ = buffer_->error() != 0 ? buffer_->error() : EIO;
        drop();
        return false;
    }
    if (renames() && ::fsync(output()) != 0) {
        error_ = errno;
        drop();
        return false;
    }
    phase_ = Phase::Finished;
    return true;
}

bool AtomicFile::commit() {
    if (!finish()) return false;
    // Rewrites of one file wait for each other, so that they never mix their bytes.
    SaveLocks locks;
    if (plan_ == Plan::Rewrite) {
        if (target_) {
            locks.add_file(target_.get());
        } else {
            locks.add_folder(folder_.get());
        }
        locks.take();
    }
    if (!prepare(plan_ == Plan::Rewrite, false) || !place()) {
        error_ = errno;
        drop();
        return false;
    }
    if (!settle(true)) {
        error_ = errno;
        return false;
    }
    return true;
}

void AtomicFile::discard() { drop(); }

std::string AtomicFile::reason() const {
    return error_ == 0 ? std::string() : std::strerror(error_);
}

// The steps of a commit before the change, once the target is examined (a rename examines it
// again just before it renames): a copy kept of what the change destroys (where `keep`; where
// `keep_required`, a copy that cannot be made fails it), and the new file given its owner.
bool AtomicFile::prepare(bool keep, bool keep_required) {
    return (!keep || keep_earlier(keep_required)) && give_owner();
}

// What the name holds just before a rename: nothing, the file examined at the open or another
// save's file, which the new file replaces; anything else fails the commit, and no owner is ever
// carried to another file.
bool AtomicFile::examine() {
    if (!renames()) return true;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        struct stat now;
        if (::fstatat(folder_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            has_earlier_ = false;
            return errno == ENOENT && plan_ == Plan::NewName;
        }
        if (now.st_nlink == 0) {
            if (!wait_for_rename(attempt)) break;
            continue;
        }
        has_earlier_ = true;
        earlier_ = now;
        return (plan_ == Plan::RenameOver && same_file(now, examined_)) || another_saves_file(now);
    }
    return false;
}

// Whether `st`, found at the name, is a file the new one replaces without changing anything but
// its bytes: another save's.
bool AtomicFile::another_saves_file(const struct stat& st) const {
    const struct stat& like = plan_ == Plan::RenameOver ? examined_ : made_;
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && same_owner_and_bits(st, like);
}

// Keeps a copy of what the commit destroys, in the target's folder, locked and synced: the file
// that a rename replaces, or the bytes that a rewrite overwrites. The copy stays the saver's
// until it is put back. A folder that takes no such copy (it refuses new files, or keeps every
// name) fails the commit only where the copy is `required`.
bool AtomicFile::keep_earlier(bool required) {
    if (plan_ == Plan::AsItGoes || (renames() && !has_earlier_) || !target_status(earlier_)) {
        return true;
    }
    if (!removable_) return !required;
    if (!kept_.create(folder_.get(), stem_, kKeptSuffix, 0600)) {
        return !required && refused_by_permission(errno);
    }
    const Descriptor source(::openat(folder_.get(), name_.c_str(),
                                     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    const bool readable = source && ::fstat(source.get(), &st) == 0 && same_file(st, earlier_);
    if (readable && write_over(source.get(), kept_.fd())) return true;
    kept_.remove();
    // Nothing can be copied of a file that cannot be read; a copy that finds no room fails.
    return !required && !readable;
}

// A rename's new file takes the earlier file's owner, group and bits at the commit, so that it
// stays the saver's, and removable as stale, until then.
bool AtomicFile::give_owner() {
    if (plan_ != Plan::RenameOver) return true;
    if (give(temporary_.fd(), examined_, made_)) return true;
    take_back(temporary_.fd());
    return false;
}

// The change itself: the rename, or the rewrite of the target; false when it fails, and the
// target is then as it was (or, where a rewrite could not put the kept bytes back, they stay in
// the kept copy).
bool AtomicFile::place() {
    switch (plan_) {
        case Plan::NewName:
        case Plan::RenameOver:
            return rename_in();
        case Plan::Rewrite:
            return rewrite();
        case Plan::AsItGoes:
            break;
    }
    return ::close(target_.release()) == 0;
}

// Renames the temporary file onto the name, while the name holds what examine() accepts. Onto a
// free name the rename replaces nothing that appears there meanwhile.
bool AtomicFile::rename_in() {
    const int folder = folder_.get();
    const char* from = temporary_.name().c_str();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!examine()) {
            errno = ESTALE;
            return false;
        }
        int renamed = has_earlier_
                          ? ::renameat(folder, from, folder, name_.c_str())
                          : ::renameat2(folder, from, folder, name_.c_str(), RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL && !has_earlier_) {
            // A file system without no-replace renames: the name is tested just before.
            struct stat st;
            renamed = ::fstatat(folder, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                          ? (errno = EEXIST, -1)
                          : ::renameat(folder, from, folder, name_.c_str());
        }
        if (renamed == 0) {
            temporary_.renamed();
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Writes the staged bytes into the target itself and syncs it. A new name in a folder that
// keeps every name is made here. When the rewrite fails, the kept bytes go back.
bool AtomicFile::rewrite() {
    if (!target_) {
        target_.reset(::openat(folder_.get(), name_.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                               0666));
        return target_ && write_over(staged_.get(), target_.get()) && sync_folder(folder_.get());
    }
    if (write_over(staged_.get(), target_.get())) return true;
    if (kept_.exists() && write_over(kept_.fd(), target_.get())) {
        kept_.remove();
    } else {
        leave_kept();
    }
    return false;
}

// Takes back a file put in place, for a pair whose other file failed; true when the earlier
// file is back. The save is dropped either way.
bool AtomicFile::undo() {
    bool back = false;
    switch (plan_) {
        case Plan::NewName:
        case Plan::RenameOver:
            back = has_earlier_ ? put_kept_back() : take_back_new();
            break;
        case Plan::Rewrite:
            back = kept_.exists() && write_over(kept_.fd(), target_.get());
            break;
        case Plan::AsItGoes:
            break;
    }
    if (back) {
        sync_folder(folder_.get());
    } else {
        leave_kept();
    }
    drop();
    return back;
}

// Puts the kept copy of the earlier file back at the name, with the earlier file's owner and
// bits. An exchange of the two names leaves the new file under the copy's name, to go, unless
// another save put its file at the name meanwhile: then the exchange is taken back.
bool AtomicFile::put_kept_back() {
    const int folder = folder_.get();
    struct stat given;
    if (!give(kept_.fd(), earlier_, given)) {
        take_back(kept_.fd());
        return false;
    }
    if (::renameat2(folder, kept_.name().c_str(), folder, name_.c_str(), RENAME_EXCHANGE) == 0) {
        if (is_at(folder, kept_.name(), made_)) return (kept_.remove(), true);
        ::renameat2(folder, kept_.name().c_str(), folder, name_.c_str(), RENAME_EXCHANGE);
    } else if (errno == EINVAL && is_at(folder, name_, made_) &&
               ::renameat(folder, kept_.name().c_str(), folder, name_.c_str()) == 0) {
        // A file system without exchanges: the name was tested just before.
        kept_.renamed();
        return true;
    }
    take_back(kept_.fd());
    return false;
}

// Takes a new file off its name without touching a file that another save put there meanwhile:
// it moves to a fresh name first, and goes when it is this save's, or else moves back.
bool AtomicFile::take_back_new() {
    const int folder = folder_.get();
    std::string away;
    if (!fresh_name(folder, stem_, kTemporarySuffix, away)) return false;
    if (::renameat2(folder, name_.c_str(), folder, away.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without no-replace renames: the name is tested just before.
        return errno == EINVAL && is_at(folder, name_, made_) &&
               ::unlinkat(folder, name_.c_str(), 0) == 0;
    }
    if (is_at(folder, away, made_)) return ::unlinkat(folder, away.c_str(), 0) == 0;
    ::renameat2(folder, away.c_str(), folder, name_.c_str(), RENAME_NOREPLACE);
    return true;
}

// Once the commit stands: syncs the folder a rename changed (with `sync`), lets go of the kept
// copy, removes what killed saves kept, and closes the files. False when the sync fails.
bool AtomicFile::settle(bool sync) {
    const bool synced = !sync || !renames() || sync_folder(folder_.get());
    kept_.remove();
    for (const std::string& name : stale_kept_) {
        remove_if_stale(folder_.get(), name, target_ ? &examined_ : nullptr);
    }
    stale_kept_.clear();
    drop();
    phase_ = Phase::Committed;
    return synced;
}

// Leaves the kept copy where it is, as it may hold the only earlier bytes, and has the next save
// of the target in this process look for it again.
void AtomicFile::leave_kept() {
    if (kept_.exists()) forget_stale_listing(folder_.get(), stem_);
    kept_.leave();
}

void AtomicFile::drop() {
    const int error = errno;
    if (phase_ != Phase::Committed) phase_ = Phase::Dropped;
    temporary_.remove();
    kept_.remove();
    target_.reset();
    staged_.reset();
    stream_.setstate(std::ios::badbit);
    errno = error;
}

// The file the name leads to now, for a save that acts on one: false for a new name.
bool AtomicFile::target_status(struct stat& st) const {
    if (renames()) {
        if (has_earlier_) st = earlier_;
        return has_earlier_;
    }
    if (target_) st = examined_;
    return static_cast<bool>(target_);
}

bool AtomicFile::same_folder(const AtomicFile& other) const {
    struct stat a;
    struct stat b;
    return ::fstat(folder_.get(), &a) == 0 && ::fstat(other.folder_.get(), &b) == 0 &&
           same_file(a, b);
}

bool AtomicFile::same_target(const AtomicFile& other) const {
    struct stat a;
    struct stat b;
    return (same_folder(other) && name_ == other.name_) ||
           (target_status(a) && other.target_status(b) && same_file(a, b));
}

}  // namespace dakro
