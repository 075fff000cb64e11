#include "core/files/save_plan.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/files/temporary.h"
#include "core/files/walk.h"

namespace dakro {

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

// Whether the folder keeps every name it gets: it refuses renames and removals, so a temporary
// file made there could never go.
bool append_only(int folder) {
    const Descriptor fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    long flags = 0;
    return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}

bool blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// A device or a FIFO takes the bytes as they are written: nothing can be staged for it, and a
// commit only looks that the name still leads to it.
class AsItGoes : public SavePlan {
  public:
    AsItGoes(const SaveTarget& target, Descriptor file) : target_(target), file_(std::move(file)) {}

    int output() const override { return file_.get(); }
    bool finish() override { return true; }
    bool accepts(const AtName& now) const override {
        return now.exists && same_file(now.st, target_.examined);
    }
    bool prepare(const AtName&) override { return true; }
    bool place() override { return ::close(file_.release()) == 0; }
    bool sync() override { return true; }
    bool undo() override { return false; }
    void settle() override {}

  private:
    const SaveTarget& target_;
    Descriptor file_;
};

}  // namespace

bool same_owner_and_bits(const struct stat& a, const struct stat& b) {
    return a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
           (a.st_mode & 07777) == (b.st_mode & 07777);
}

bool look_at(const SaveTarget& target, AtName& now) {
    for (int attempt = 0;; ++attempt) {
        const int follow = target.kernel_link ? 0 : AT_SYMLINK_NOFOLLOW;
        if (::fstatat(target.folder.get(), target.name.c_str(), &now.st, follow) != 0) {
            now.exists = false;
            return errno == ENOENT;
        }
        now.exists = true;
        // A deleted file that a link of the kernel's names stays one.
        if (now.st.st_nlink != 0 || target.kernel_link) return true;
        if (!wait_for_rename(attempt)) {
            errno = ESTALE;
            return false;
        }
    }
}

std::unique_ptr<SavePlan> as_it_goes_plan(SaveTarget& target, Descriptor file) {
    return std::make_unique<AsItGoes>(target, std::move(file));
}

// The target is opened through its folder without blocking, so that a FIFO without a reader fails
// instead of waiting for one. What this opens is the file that every later step acts on.
std::unique_ptr<SavePlan> choose_plan(SaveTarget& target) {
    struct stat folder;
    if (::fstat(target.folder.get(), &folder) != 0) return nullptr;
    // A temporary file could never leave a folder that keeps every name.
    target.removable = !target.kernel_link && !append_only(target.folder.get());
    const int flags =
        O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (target.kernel_link ? 0 : O_NOFOLLOW);
    Descriptor file;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        file.reset(::openat(target.folder.get(), target.name.c_str(), flags));
        if (!file) break;
        if (::fstat(file.get(), &target.examined) != 0) return nullptr;
        // A file with no name left was replaced this moment by another save's rename.
        if (target.examined.st_nlink != 0 || target.kernel_link) break;
        file.reset();
        errno = ESTALE;
        if (!wait_for_rename(attempt)) break;
    }
    if (!file) {
        if (errno != ENOENT || target.kernel_link) return nullptr;
        return target.removable ? new_name_plan(target) : rewrite_plan(target, Descriptor());
    }
    target.existed = true;
    const struct stat& found = target.examined;
    const bool regular = S_ISREG(found.st_mode);
    if ((regular || S_ISFIFO(found.st_mode)) && !sticky_folder_allows(folder, found)) {
        errno = EACCES;
        return nullptr;
    }
    if (!blocking(file.get())) return nullptr;
    if (!regular) return as_it_goes_plan(target, std::move(file));
    if (target.removable) {
        target.held = std::move(file);
        bool refused = false;
        if (auto plan = rename_over_plan(target, refused)) return plan;
        if (!refused) return nullptr;
        file = std::move(target.held);
    }
    return rewrite_plan(target, std::move(file));
}

}  // namespace dakro
