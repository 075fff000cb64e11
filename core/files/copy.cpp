/*
 * Copies whole files for saves. copy_bytes lets the kernel copy with copy_file_range and falls
 * back to pread and pwrite through the CopyBuffer, and write_over adds an fsync. EarlierCopy keeps
 * a file's earlier bytes, named beside it or unnamed, so that put_back can write them back.
 */
#include "core/files/copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace dakro {

namespace {

// Writes at explicit offsets, retrying after EINTR and after short writes; any other error returns
// false with pwrite's errno.
bool write_all(int fd, const char* p, size_t n, off_t offset) {
    while (n > 0) {
        const ssize_t written = ::pwrite(fd, p, n, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += written;
        n -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

// The kernel refuses a copy between these files, rather than failing it.
bool copy_refused(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EBADF;
}

}  // namespace

bool copy_bytes(int from, int to, CopyBuffer& buffer) {
    off_t in = 0;
    off_t out = 0;
    bool by_kernel = true;
    for (;;) {
        ssize_t n = 0;
        if (by_kernel) {
            n = ::copy_file_range(from, &in, to, &out, size_t{1} << 30, 0);
            // The fallback is taken only before any byte has moved, so pread starts again at
            // offset 0; a refusal after that ends the copy with false just below.
            if (n < 0 && copy_refused(errno) && in == 0) {
                by_kernel = false;
                continue;
            }
        } else {
            n = ::pread(from, buffer.block.data(), buffer.block.size(), in);
            if (n > 0) {
                if (!write_all(to, buffer.block.data(), static_cast<size_t>(n), out)) return false;
                in += n;
                out += n;
            }
        }
        if (n == 0) break;
        if (n < 0 && errno != EINTR) return false;
    }
    struct stat st;
    // Sets the length to the bytes copied, so a longer target is cut: a 10-byte file written over
    // with 4 bytes ends at 4.
    return ::fstat(to, &st) == 0 && (st.st_size == out || ::ftruncate(to, out) == 0);
}

bool write_over(int from, int to, CopyBuffer& buffer) {
    return copy_bytes(from, to, buffer) && ::fsync(to) == 0;
}

bool reserve(int fd, off_t length) {
    // FALLOC_FL_KEEP_SIZE claims blocks without changing the file's length; file systems that
    // cannot reserve room count as success.
    if (length == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0) return true;
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
}

bool EarlierCopy::make(int folder, const std::string& stem, bool beside, int source,
                       CopyBuffer& buffer) {
    remove();
    if (beside && named_.create(folder, stem, kKeptSuffix, 0600)) {
        FolderSync folder_sync;
        if (write_over(source, named_.fd(), buffer) && folder_sync.open(folder) &&
            folder_sync.sync()) {
            return true;
        }
        named_.remove();
    }
    // Tries an unnamed file in the target's folder first, on the same file system, and then a
    // memory file.
    for (const bool in_memory : {false, true}) {
        unnamed_.reset(in_memory ? ::memfd_create("dakro-earlier", MFD_CLOEXEC)
                                 : ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (unnamed_ && write_over(source, unnamed_.get(), buffer)) return true;
    }
    unnamed_.reset();
    return false;
}

bool EarlierCopy::put_back(int target, CopyBuffer& buffer) const {
    return write_over(named() ? named_.fd() : unnamed_.get(), target, buffer);
}

void EarlierCopy::remove() {
    named_.remove();
    unnamed_.reset();
}

}  // namespace dakro
