#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <locale>
#include <streambuf>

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

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new file of its own in the directory of `target`, named after it where the name leaves room.
int create_temporary(const std::string& target, std::string& name) {
    const std::string directory = directory_of(target);
    const std::string base = name_of(target);
    const std::string stem = base.size() <= 200 ? "." + base + "." : ".";
    const std::string pid = std::to_string(::getpid());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        name = directory + stem + pid + "." + std::to_string(attempt) + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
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
    if (path.empty()) return;  // names no file, though a temporary beside it could be made
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        // Tests that the target can be written, as opening it would, without changing it. Not
        // blocking, so a FIFO without a reader fails instead of waiting for one.
        const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return;
        if (!S_ISREG(st.st_mode)) {
            const int flags = ::fcntl(probe, F_GETFL);
            if (flags < 0 || ::fcntl(probe, F_SETFL, flags & ~O_NONBLOCK) < 0) {
                ::close(probe);
                return;
            }
            target_ = path;
            fd_ = probe;
        } else {
            ::close(probe);
            target_ = path;
            if (is_symbolic_link(path)) {
                if (char* resolved = ::realpath(path.c_str(), nullptr)) {
                    target_ = resolved;
                    std::free(resolved);
                }
            }
            fd_ = create_temporary(target_, temporary_);
            if (fd_ < 0) {
                temporary_.clear();
                return;
            }
            ::fchmod(fd_, st.st_mode & 07777);
        }
    } else if (errno == ENOENT && is_symbolic_link(path)) {
        target_ = path;
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return;
    } else if (errno == ENOENT) {
        target_ = path;
        fd_ = create_temporary(target_, temporary_);
        if (fd_ < 0) {
            temporary_.clear();
            return;
        }
    } else {
        return;
    }
    buffer_ = std::make_unique<Buffer>(fd_);
    stream_.rdbuf(buffer_.get());
    stream_.imbue(std::locale::classic());
}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::finish() {
    finished_ = true;
    finished_ok_ = false;
    if (!is_open()) return false;
    stream_.flush();
    if (stream_.fail() || buffer_->failed()) return false;
    // A device written in place has nothing to sync, and may refuse the call.
    finished_ok_ = temporary_.empty() || ::fsync(fd_) == 0;
    return finished_ok_;
}

bool AtomicFile::commit() {
    if (!is_open()) return false;
    if (!finished_) finish();
    if (!finished_ok_) {
        discard();
        return false;
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (temporary_.empty()) return closed;
    if (!closed || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
        return false;
    }
    temporary_.clear();
    sync_directory(target_);
    return true;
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
