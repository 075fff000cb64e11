// Loaded with LD_PRELOAD, makes chosen calls of a process fail, so that tests can fail one step
// of a save:
//
//     DAKRO_FAIL_RENAME_ONTO=<path>[@<n>][=<errno>][,...]
//                                   renames onto a file of that name fail, each after the first n
//                                   that succeed (none by default), with that error number
//     DAKRO_FAIL_RENAME_ERRNO=<number>
//                                   the error of those that name none (EIO by default)
//     DAKRO_FAIL_RENAME_FLAGS=1     every rename with flags (no-replace, exchange) fails with
//                                   EINVAL, as on a file system that has none
//     DAKRO_FAIL_FCHMOD=<n>         every fchmod after the first n fails with EPERM
//     DAKRO_FAIL_FSYNC=<n>[,...]    the fsync calls of these numbers (from 0) fail with ENOSPC, as
//                                   on a full volume
//     DAKRO_FAIL_FLOCK=1            every lock that would wait fails with ENOLCK, as on a file
//                                   system without locks
//     DAKRO_FAIL_PLANT_ONTO=<name>[@<n>]
//                                   the rename onto a file of that name after the first n (none
//                                   by default) finds a file there that another process just
//                                   made (mode 0600, "planted"), as a racing user would
//     DAKRO_FAIL_OVERTAKE=<name>    right before the first removal of that name, or rename away
//                                   from it, another save's file ("overtaken", mode 0666 less the
//                                   umask) takes the name
//     DAKRO_FAIL_DELAY_ONTO=<name>@<ms>[,...]
//                                   renames onto a file of that name wait that long first
//     DAKRO_FAIL_MOUNTED=<name>     statx reports the file of that name as a mount point, as a
//                                   bind-mounted file is
//     DAKRO_FAIL_FALLOCATE=1        every fallocate fails with EOPNOTSUPP, as on a file system
//                                   that reserves no room
//     DAKRO_FAIL_TRACE=<path>       appends a line for each fsync, fchmod, write, copy into a file,
//                                   rename and exchange to that file: the call and the last part
//                                   of the name of each file it acts on
//
// Files are told apart by the last part of their name, the part that a call within a folder
// passes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string_view last_part(const char* path) {
    const std::string_view name(path);
    const size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Whether this rename onto `to` is one to fail; counts the renames that each entry lets pass.
bool refuse_rename_onto(const char* to) {
    static int passed[16];
    const char* list = std::getenv("DAKRO_FAIL_RENAME_ONTO");
    if (list == nullptr) return false;
    std::string_view rest(list);
    for (int entry = 0; entry < 16 && !rest.empty(); ++entry) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        int error = 0;
        if (const size_t equals = item.rfind('='); equals != std::string_view::npos) {
            error = std::atoi(std::string(item.substr(equals + 1)).c_str());
            item = item.substr(0, equals);
        }
        int allowed = 0;
        if (const size_t at = item.rfind('@'); at != std::string_view::npos) {
            allowed = std::atoi(std::string(item.substr(at + 1)).c_str());
            item = item.substr(0, at);
        }
        const size_t slash = item.rfind('/');
        if (slash != std::string_view::npos) item = item.substr(slash + 1);
        if (item != last_part(to)) continue;
        if (passed[entry] < allowed) {
            ++passed[entry];
            return false;
        }
        const char* fallback = std::getenv("DAKRO_FAIL_RENAME_ERRNO");
        errno = error != 0 ? error : fallback != nullptr ? std::atoi(fallback) : EIO;
        return true;
    }
    return false;
}

// Whether `number` is in the comma-separated list of the setting `name`.
bool listed(const char* name, int number) {
    const char* list = std::getenv(name);
    if (list == nullptr) return false;
    std::string_view rest(list);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (std::atoi(std::string(rest.substr(0, comma)).c_str()) == number) return true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
}

// Makes the planted file at `to` in `dir` before the rename onto that name after the first n.
void plant_onto(int dir, const char* to) {
    static int renames = 0;
    const char* setting = std::getenv("DAKRO_FAIL_PLANT_ONTO");
    if (setting == nullptr) return;
    std::string_view name(setting);
    int after = 0;
    if (const size_t at = name.rfind('@'); at != std::string_view::npos) {
        after = std::atoi(std::string(name.substr(at + 1)).c_str());
        name = name.substr(0, at);
    }
    if (last_part(to) != name || renames++ != after) return;
    const int fd = ::openat(dir, to, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    (void)!::write(fd, "planted", 7);
    ::close(fd);
}

bool named(const char* setting, const char* path) {
    const char* name = std::getenv(setting);
    return name != nullptr && path != nullptr && last_part(path) == std::string_view(name);
}

// The last part of the name of the file that `fd` is open on.
std::string name_of(int fd) {
    char link[4096];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    return std::string(last_part(std::string(link, n > 0 ? static_cast<size_t>(n) : 0).c_str()));
}

void trace(const std::string& line) {
    const char* path = std::getenv("DAKRO_FAIL_TRACE");
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

const auto real_renameat = next<int (*)(int, const char*, int, const char*)>("renameat");

// Another save's file takes the name `name` in `dir`, once.
void overtake(int dir, const char* name) {
    static bool done = false;
    if (done || !named("DAKRO_FAIL_OVERTAKE", name)) return;
    done = true;
    const std::string made = std::string(name) + ".overtaking";
    const int fd = ::openat(dir, made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return;
    (void)!::write(fd, "overtaken", 9);
    ::close(fd);
    real_renameat(dir, made.c_str(), dir, name);
}

void delay_onto(const char* to) {
    const char* setting = std::getenv("DAKRO_FAIL_DELAY_ONTO");
    std::string_view rest(setting != nullptr ? setting : "");
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t at = item.rfind('@');
        if (at == std::string_view::npos || item.substr(0, at) != last_part(to)) continue;
        const long ms = std::atol(std::string(item.substr(at + 1)).c_str());
        const timespec wait{ms / 1000, (ms % 1000) * 1000000};
        ::nanosleep(&wait, nullptr);
        return;
    }
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    if (refuse_rename_onto(to)) return -1;
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    trace(std::string("rename ") + std::string(last_part(from)) + " " + std::string(last_part(to)));
    plant_onto(to_dir, to);
    delay_onto(to);
    if (refuse_rename_onto(to)) return -1;
    return real_renameat(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
    if (flags != 0 && std::getenv("DAKRO_FAIL_RENAME_FLAGS") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    trace(std::string((flags & RENAME_EXCHANGE) != 0 ? "exchange " : "rename ") +
          std::string(last_part(from)) + " " + std::string(last_part(to)));
    overtake(from_dir, from);
    plant_onto(to_dir, to);
    delay_onto(to);
    if (refuse_rename_onto(to)) return -1;
    static const auto real =
        next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" int fchmod(int fd, mode_t mode) {
    trace("fchmod " + name_of(fd));
    static int calls = 0;
    const char* allowed = std::getenv("DAKRO_FAIL_FCHMOD");
    if (allowed != nullptr && calls++ >= std::atoi(allowed)) {
        errno = EPERM;
        return -1;
    }
    static const auto real = next<int (*)(int, mode_t)>("fchmod");
    return real(fd, mode);
}

extern "C" int fsync(int fd) {
    trace("fsync " + name_of(fd));
    static int calls = 0;
    if (listed("DAKRO_FAIL_FSYNC", calls++)) {
        errno = ENOSPC;
        return -1;
    }
    static const auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

extern "C" int flock(int fd, int operation) {
    if (std::getenv("DAKRO_FAIL_FLOCK") != nullptr && (operation & LOCK_NB) == 0 &&
        (operation & LOCK_EX) != 0) {
        errno = ENOLCK;
        return -1;
    }
    static const auto real = next<int (*)(int, int)>("flock");
    return real(fd, operation);
}

extern "C" int unlinkat(int dir, const char* name, int flags) {
    overtake(dir, name);
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    return real(dir, name, flags);
}

extern "C" int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) {
    static const auto real =
        next<int (*)(int, const char*, int, unsigned int, struct statx*)>("statx");
    const int result = real(dir, path, flags, mask, st);
    std::string name(path);
    if (name.empty() && (flags & AT_EMPTY_PATH) != 0) {
        char link[4096];
        const std::string fd = "/proc/self/fd/" + std::to_string(dir);
        const ssize_t n = ::readlink(fd.c_str(), link, sizeof link - 1);
        name.assign(link, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (result == 0 && named("DAKRO_FAIL_MOUNTED", name.c_str())) {
        st->stx_attributes_mask |= STATX_ATTR_MOUNT_ROOT;
        st->stx_attributes |= STATX_ATTR_MOUNT_ROOT;
    }
    return result;
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t length) {
    if (std::getenv("DAKRO_FAIL_FALLOCATE") != nullptr) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    return real(fd, mode, offset, length);
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
    trace("write " + name_of(fd));
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return real(fd, bytes, count, offset);
}

extern "C" ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset,
                                   size_t count, unsigned int flags) {
    trace("write " + name_of(out));
    static const auto real =
        next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int)>("copy_file_range");
    return real(in, in_offset, out, out_offset, count, flags);
}
