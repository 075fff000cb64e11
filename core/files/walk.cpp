#include "core/files/walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

namespace dakro {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;
constexpr int kFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;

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
            return target.empty() ? (errno = ENOENT, false) : true;
        }
    }
    errno = ENAMETOOLONG;
    return false;
}

bool on_proc(int folder) {
    struct statfs st;
    return ::fstatfs(folder, &st) == 0 && st.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

bool sticky_folder_allows(const struct stat& folder, const struct stat& entry) {
    constexpr mode_t shared = S_ISVTX | S_IWOTH;
    return (folder.st_mode & shared) != shared || entry.st_uid == ::geteuid() ||
           entry.st_uid == folder.st_uid;
}

bool walk_to_folder(const std::string& path, WalkedPath& walked) {
    std::vector<std::string> pending;
    push_entries(path, pending);
    if (pending.empty()) {
        errno = ENOENT;
        return false;
    }
    Descriptor current(::open(path[0] == '/' ? "/" : ".", kFolder));
    const auto arrive = [&](std::string name, bool kernel_link) {
        walked.folder = std::move(current);
        walked.name = std::move(name);
        walked.kernel_link = kernel_link;
        return true;
    };
    int links = 0;
    // Every turn starts with an entry pending: a link's target is never empty.
    while (current) {
        std::string entry = std::move(pending.back());
        pending.pop_back();
        Descriptor fd(::openat(current.get(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!fd || ::fstat(fd.get(), &st) != 0) {
            return pending.empty() && errno == ENOENT && arrive(std::move(entry), false);
        }
        if (!S_ISLNK(st.st_mode)) {
            if (pending.empty()) return arrive(std::move(entry), false);
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            current = std::move(fd);
            continue;
        }
        struct stat here;
        if (::fstat(current.get(), &here) != 0) return false;
        if (!sticky_folder_allows(here, st)) {
            errno = EACCES;
            return false;
        }
        if (++links > kMostLinks) {
            errno = ELOOP;
            return false;
        }
        if (on_proc(current.get())) {
            // A link of /proc names what the kernel holds (an open file, a process), which only
            // the kernel can follow.
            if (pending.empty()) return arrive(std::move(entry), true);
            current.reset(::openat(current.get(), entry.c_str(), kFolder));
            continue;
        }
        std::string target;
        if (!read_link(fd.get(), target)) return false;
        if (target[0] == '/') current.reset(::open("/", kFolder));
        push_entries(target, pending);
    }
    return false;
}

}  // namespace dakro
