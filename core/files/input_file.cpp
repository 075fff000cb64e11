#include "core/files/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>
#include <locale>
#include <streambuf>
#include <system_error>
#include <utility>

#include "core/files/file_path.h"

namespace dakro {

// An input buffer over a file descriptor. A failed read throws, as the library's file buffer
// does, so that the stream sets badbit rather than taking the error for the end of the file.
class InputFile::Buffer : public std::streambuf {
  public:
    explicit Buffer(int fd) : fd_(fd) { setg(data_, data_, data_); }

    bool holds_at_least(uint64_t bytes) const {
        const auto buffered = static_cast<uint64_t>(egptr() - gptr());
        struct stat st;
        if (buffered >= bytes || ::fstat(fd_, &st) != 0) return true;
        const auto size = static_cast<uint64_t>(st.st_size);
        return size > offset_ && size - offset_ >= bytes - buffered;
    }

  protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const size_t got = read_some(data_, kSize);
        setg(data_, data_, data_ + got);
        return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override {
        const std::streamsize buffered = std::min<std::streamsize>(n, egptr() - gptr());
        if (buffered > 0) {
            std::memcpy(s, gptr(), static_cast<size_t>(buffered));
            gbump(static_cast<int>(buffered));
        }
        std::streamsize done = buffered;
        if (n - done < static_cast<std::streamsize>(kSize)) {
            return done + std::streambuf::xsgetn(s + done, n - done);
        }
        // Large blocks skip the buffer.
        while (done < n) {
            const size_t got = read_some(s + done, static_cast<size_t>(n - done));
            if (got == 0) break;
            done += static_cast<std::streamsize>(got);
        }
        return done;
    }

    // Forward from where the reading is, as a block that is passed over needs; no other seek.
    pos_type seekoff(off_type off, std::ios_base::seekdir way,
                     std::ios_base::openmode which) override {
        const off_type buffered = egptr() - gptr();
        if (way != std::ios_base::cur || (which & std::ios_base::in) == 0 || off < 0) {
            return pos_type(off_type(-1));
        }
        if (off <= buffered) {
            gbump(static_cast<int>(off));
        } else {
            const auto next = offset_ + static_cast<uint64_t>(off - buffered);
            if (::lseek(fd_, static_cast<off_t>(next), SEEK_SET) < 0) return pos_type(off_type(-1));
            offset_ = next;
            setg(data_, data_, data_);
        }
        return pos_type(static_cast<off_type>(offset_) - (egptr() - gptr()));
    }

  private:
    static constexpr size_t kSize = size_t{1} << 16;

    // One read of at most n bytes; 0 at the end of the file.
    size_t read_some(char* p, size_t n) {
        for (;;) {
            const ssize_t got = ::read(fd_, p, n);
            if (got >= 0) {
                offset_ += static_cast<uint64_t>(got);
                return static_cast<size_t>(got);
            }
            if (errno != EINTR) {
                throw std::ios_base::failure("read error",
                                             std::error_code(errno, std::generic_category()));
            }
        }
    }

    int fd_;
    uint64_t offset_ = 0;  // of the file, where the next read starts
    char data_[kSize];
};

InputFile::InputFile(const std::string& path) : stream_(nullptr) {
    stream_.setstate(std::ios::failbit);
    check_path(path);
    // Not blocking, so a FIFO is not waited on; a terminal does not become the controlling one.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        error_ = errno;
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return;
    }
    // Reads of a regular file wait for the data whatever the flag says, but a network or
    // user-space file system may honour it: a read must never fail for want of data.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        error_ = errno;
        return;
    }
    buffer_ = std::make_unique<Buffer>(fd.get());
    fd_ = std::move(fd);
    stream_.rdbuf(buffer_.get());
    stream_.imbue(std::locale::classic());
}

bool holds_at_least(std::istream& in, uint64_t bytes) {
    const auto* buffer = dynamic_cast<const InputFile::Buffer*>(in.rdbuf());
    return buffer == nullptr || buffer->holds_at_least(bytes);
}

InputFile::~InputFile() = default;

std::string InputFile::reason() const {
    if (error_ == EINVAL) return "not a regular file";
    return error_ == 0 ? std::string() : std::strerror(error_);
}

}  // namespace dakro
