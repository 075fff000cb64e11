#include "core/files/atomic_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <locale>
#include <streambuf>
#include <utility>

#include "core/files/file_path.h"
#include "core/files/interrupt.h"
#include "core/files/locks.h"
#include "core/files/pair_commit.h"
#include "core/files/temporary.h"
#include "core/files/walk.h"

namespace dakro {

namespace {

constexpr int kLooks = 100;

}  // namespace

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

AtomicFile::AtomicFile(const std::string& path) : stream_(nullptr) {
    check_path(path);
    // Every file is opened again by its path to be loaded, which the kernel refuses this long.
    if (path.size() >= PATH_MAX) {
        error_ = ENAMETOOLONG;
        return;
    }
    WalkedPath walked;
    if (!walk_to_folder(path, walked)) {
        error_ = errno;
        return;
    }
    target_.folder = std::move(walked.folder);
    target_.name = std::move(walked.name);
    target_.kernel_link = walked.kernel_link;
    target_.stem = temporary_stem(target_.name);
    plan_ = choose_plan(target_);
    if (!plan_) {
        error_ = errno;
        return;
    }
    buffer_ = std::make_unique<Buffer>(plan_->output());
    stream_.rdbuf(buffer_.get());
    stream_.imbue(std::locale::classic());
    phase_ = Phase::Open;
}

AtomicFile::~AtomicFile() { drop(); }

bool AtomicFile::finish() {
    if (phase_ != Phase::Open) return phase_ == Phase::Finished;
    stream_.flush();
    if (const std::exception_ptr interrupted = buffer_->interrupted()) {
        error_ = EINTR;
        drop();
        std::rethrow_exception(interrupted);
    }
    if (stream_.fail() || buffer_->failed()) {
        errno = buffer_->error() != 0 ? buffer_->error() : EIO;
        return fail();
    }
    if (!plan_->finish()) return fail();
    phase_ = Phase::Finished;
    return true;
}

bool AtomicFile::commit() {
    AtomicFile* const self = this;
    bool one_file = false;
    return commit_files({&self, 1}, one_file) == 1;
}

void AtomicFile::discard() { drop(); }

int AtomicFile::error() const { return error_ != 0 || !buffer_ ? error_ : buffer_->error(); }

std::string AtomicFile::reason() const {
    const int failed = error();
    if (failed == ESTALE) return "another file took its name during the save";
    return failed == 0 ? std::string() : std::strerror(failed);
}

void AtomicFile::lock_folder(SaveLocks& folders) const { folders.add_folder(target_.folder.get()); }

// The file found is locked by a description of its own; where the name changes between the look
// and that open, or before the lock is held, it is looked at again, a bounded number of times.
bool AtomicFile::look(SaveLocks& files) {
    for (;;) {
        if (++looks_ > kLooks) {
            errno = ESTALE;
            return fail();
        }
        if (!look_at(target_, now_)) return fail();
        phase_ = Phase::Looked;
        if (!now_.exists || !S_ISREG(now_.st.st_mode)) return true;
        if (files.add_file(target_.folder.get(), target_.name, target_.kernel_link, now_.st)) {
            return true;
        }
    }
}

bool AtomicFile::still_at_name() const {
    AtName again;
    return look_at(target_, again) && again.exists == now_.exists &&
           (!now_.exists || same_file(again.st, now_.st));
}

// What killed saves of this target left is looked for under the folder's lock, which every
// commit holds while its earlier file waits under a temporary name.
bool AtomicFile::prepare() {
    if (!plan_->accepts(now_)) {
        errno = ESTALE;
        return fail();
    }
    if (target_.removable) {
        clear_stale_files(target_.folder.get(), target_.stem, now_.exists ? &now_.st : nullptr,
                          stale_kept_);
    }
    if (!plan_->prepare(now_)) return fail();
    phase_ = Phase::Prepared;
    return true;
}

bool AtomicFile::place() {
    if (!plan_->place()) return fail();
    phase_ = Phase::Placed;
    return true;
}

bool AtomicFile::sync() {
    if (plan_->sync()) return true;
    error_ = errno;
    return false;
}

bool AtomicFile::undo() {
    const bool back = plan_->undo();
    drop();
    return back;
}

void AtomicFile::settle() {
    plan_->settle();
    for (const std::string& name : stale_kept_) {
        remove_if_stale(target_.folder.get(), name, now_.exists ? &now_.st : nullptr);
    }
    stale_kept_.clear();
    phase_ = Phase::Committed;
    drop();
}

bool AtomicFile::same_target(const AtomicFile& other) const {
    struct stat a;
    struct stat b;
    const bool same_folder = ::fstat(target_.folder.get(), &a) == 0 &&
                             ::fstat(other.target_.folder.get(), &b) == 0 && same_file(a, b);
    return (same_folder && target_.name == other.target_.name) ||
           (now_.exists && other.now_.exists && same_file(now_.st, other.now_.st));
}

bool AtomicFile::fail() {
    error_ = errno != 0 ? errno : EIO;
    drop();
    return false;
}

void AtomicFile::drop() {
    const int error = errno;
    if (phase_ != Phase::Committed) phase_ = Phase::Dropped;
    plan_.reset();
    stream_.setstate(std::ios::badbit);
    errno = error;
}

}  // namespace dakro
