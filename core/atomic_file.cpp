#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <locale>
#include <streambuf>
#include <string_view>

#include "core/file_path.h"

namespace dakro {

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
        if (!drain() || !write_all(s, static_cast<size_t>(n))) return 0;
        return n;
    }

    int sync() override { return drain() ? 0 : -1; }

  private:
    static constexpr size_t kSize = size_t{1} << 16;

    bool drain() {
        const size_t pending = static_cast<size_t>(pptr() - pbase());
        setp(data_, data_ + kSize);
        return pending == 0 ? !failed_ : write_all(data_, pending);
    }

    bool write_all(const char* p, size_t n) {
        while (n > 0 && !failed_) {
            const ssize_t written = ::write(fd_, p, n);
            if (written < 0) {
                if (errno != EINTR) failed_ = true;
                continue;
            }
            p += written;
            n -= static_cast<size_t>(written);
        }
        return !failed_;
    }

    int fd_;
    bool failed_ = false;
    char data_[kSize];
};

namespace {

// Longer names leave too little room for the suffix of a temporary name.
constexpr size_t kLongestCarriedName = 200;

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ".<name>." for the temporary names of `target`, or "." where its name is too long to carry.
std::string temporary_stem(const std::string& target) {
    const std::string base = name_of(target);
    return base.size() <= kLongestCarriedName ? "." + base + "." : ".";
}

// Tries the names `<stem><pid>.<n>.tmp` beside `target` with `make` until one is free, and
// returns what `make` returned for it (negative when it failed for another reason).
template <typename Make>
int with_temporary_name(const std::string& target, std::string& name, Make make) {
    const std::string prefix =
        directory_of(target) + temporary_stem(target) + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        name = prefix + std::to_string(attempt) + ".tmp";
        const int result = make(name.c_str());
        if (result >= 0 || errno != EEXIST) return result;
    }
    return -1;
}

// The process that made a temporary file, from the part of its name after the stem
// ("<pid>.<n>.tmp"); 0 for a name of another form.
pid_t temporary_owner(std::string_view rest) {
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 9) return 0;
    const std::string_view counter = rest.substr(dot + 1);
    const size_t end = counter.find('.');
    if (end == 0 || end == std::string_view::npos || counter.substr(end) != ".tmp") return 0;
    const auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(rest.substr(0, dot)) || !digits(counter.substr(0, end))) return 0;
    pid_t pid = 0;
    for (const char c : rest.substr(0, dot)) pid = pid * 10 + (c - '0');
    return pid;
}

// Removes the temporary files that saves of `target` left behind when their process ended
// before the save did. A process that still runs, or whose state cannot be told, keeps its file.
void remove_stale_temporaries(const std::string& target) {
    // Temporaries of long names carry no name, so they cannot be told apart from other files.
    if (name_of(target).size() > kLongestCarriedName) return;
    const std::string directory = directory_of(target);
    const std::string stem = temporary_stem(target);
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!name.starts_with(stem)) continue;
        const pid_t owner = temporary_owner(name.substr(stem.size()));
        if (owner <= 0 || owner == self || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        const std::string path = directory + std::string(name);
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(dir);
}

// A new file beside `target` that can take its place: it carries the target's owner, group and
// permission bits. -1 when the folder takes no new file (errno tells why) or the owner or group
// cannot be carried (errno EPERM). A sticky folder refuses the rename over another user's file
// only, and such an owner is carried by root alone, which the sticky bit does not stop.
int create_replacement(const std::string& target, const struct stat& old, std::string& name) {
    // Readable by no one else until it has the target's bits.
    const int fd = with_temporary_name(target, name, [](const char* candidate) {
        return ::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    });
    struct stat made;
    const bool carried = fd >= 0 && ::fstat(fd, &made) == 0 &&
                         ((made.st_uid == old.st_uid && made.st_gid == old.st_gid) ||
                          ::fchown(fd, old.st_uid, old.st_gid) == 0);
    if (!carried) {
        const int error = fd >= 0 ? EPERM : errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(name.c_str());
        }
        name.clear();
        errno = error;
        return -1;
    }
    // After the owner, whose change clears the set-user-ID and set-group-ID bits.
    ::fchmod(fd, old.st_mode & 07777);
    return fd;
}

// Turns the descriptor that tested the target into the one that writes it: blocking again, and a
// regular file emptied as a plain rewrite's open would.
bool write_in_place(int fd, bool regular) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return false;
    return !regular || ::ftruncate(fd, 0) == 0;
}

bool is_symbolic_link(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Makes a completed rename survive a crash of the machine; a failure here loses nothing.
void sync_directory(const std::string& target) {
    const std::string directory = directory_of(target);
    const int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : stream_(nullptr) {
    check_path(path);
    if (path.empty()) return;  // names no file, though a temporary beside it could be made
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        // Tests that the target can be written, as opening it would, without changing it. Not
        // blocking, so a FIFO without a reader fails instead of waiting for one.
        const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return;
        target_ = path;
        target_existed_ = true;
        sync_ = S_ISREG(st.st_mode);
        if (S_ISREG(st.st_mode)) {
            if (is_symbolic_link(path)) {
                if (char* resolved = ::realpath(path.c_str(), nullptr)) {
                    target_ = resolved;
                    std::free(resolved);
                }
            }
            remove_stale_temporaries(target_);
            // A second name would keep the old bytes after a rename.
            if (st.st_nlink == 1) {
                fd_ = create_replacement(target_, st, temporary_);
                // A folder short of room or descriptors for a new file is no reason to give up
                // the old bytes: only a refusal by permission sends the save to the target.
                if (fd_ < 0 && errno != EACCES && errno != EPERM) {
                    ::close(probe);
                    return;
                }
            }
        }
        if (fd_ >= 0) {
            ::close(probe);
        } else if (write_in_place(probe, S_ISREG(st.st_mode))) {
            fd_ = probe;
        } else {
            ::close(probe);
            return;
        }
    } else if (errno == ENOENT && is_symbolic_link(path)) {
        target_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return;
        sync_ = true;
    } else if (errno == ENOENT) {
        target_ = path;
        remove_stale_temporaries(target_);
        fd_ = with_temporary_name(target_, temporary_, [](const char* candidate) {
            return ::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        });
        if (fd_ < 0) {
            temporary_.clear();
            return;
        }
        sync_ = true;
    } else {
        return;
    }
    buffer_ = std::make_unique<Buffer>(fd_);
    stream_.rdbuf(buffer_.get());
    stream_.imbue(std::locale::classic());
}

AtomicFile::~AtomicFile() {
    discard();
    if (!previous_.empty()) ::unlink(previous_.c_str());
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

bool AtomicFile::commit() { return put_in_place(false); }

bool AtomicFile::commit_keeping_previous() { return put_in_place(true); }

bool AtomicFile::put_in_place(bool keep_previous) {
    if (!is_open()) return false;
    if (!finished_) finish();
    if (!finished_ok_) {
        discard();
        return false;
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (temporary_.empty()) return closed;
    if (closed && keep_previous) {
        // A second name for the file the rename replaces; without one nothing can be put back.
        restorable_ = !target_existed_ ||
                      with_temporary_name(target_, previous_, [this](const char* candidate) {
                          return ::link(target_.c_str(), candidate);
                      }) == 0;
        if (!restorable_) previous_.clear();
    }
    if (!closed || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
        restorable_ = false;
        return false;
    }
    temporary_.clear();
    sync_directory(target_);
    return true;
}

void AtomicFile::restore_previous() {
    if (!restorable_) return;
    restorable_ = false;
    if (previous_.empty()) {
        ::unlink(target_.c_str());  // there was no file before
    } else if (::rename(previous_.c_str(), target_.c_str()) == 0) {
        previous_.clear();
    }
    sync_directory(target_);
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
    stream_.setstate(std::ios::badbit);
}

}  // namespace dakro
