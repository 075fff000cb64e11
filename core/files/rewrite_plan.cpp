// The plan that keeps the target's inode: the bytes are staged until the commit, then written
// into the target, with a whole copy of its earlier bytes made first and the room for the new
// ones reserved, so that a rewrite that fails for any reason puts the earlier bytes back.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files/copy.h"
#include "core/files/save_plan.h"
#include "core/files/temporary.h"

namespace dakro {

namespace {

class Rewrite : public SavePlan {
  public:
    // `file` is the target, open for writing; none for a new name in a folder that keeps every
    // name it gets, where the file is made at the commit.
    Rewrite(SaveTarget& target, Descriptor file) : target_(target), file_(std::move(file)) {}

    // The bytes wait in an unnamed file, on the target's file system where the folder takes one,
    // else in memory, so that a killed save leaves nothing of them.
    bool open() {
        staged_.reset(::openat(target_.folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!staged_) staged_.reset(::memfd_create("dakro-save", MFD_CLOEXEC));
        return static_cast<bool>(staged_);
    }

    int output() const override { return staged_.get(); }
    bool finish() override { return true; }
    bool accepts(const AtName& now) const override {
        return file_ ? now.exists && same_file(now.st, target_.examined) : !now.exists;
    }
    bool prepare(const AtName& now) override;
    bool place() override;
    // The new bytes are synced here rather than as they are written, so that a pair's two changes
    // follow each other with no wait between them.
    bool sync() override {
        return ::fsync(file_.get()) == 0 && (!file_made_ || folder_sync_.sync());
    }
    bool undo() override;
    void settle() override { copy_.remove(); }

  private:
    SaveTarget& target_;
    Descriptor file_;
    Descriptor staged_;
    CopyBuffer buffer_;
    EarlierCopy copy_;
    FolderSync folder_sync_;
    bool file_made_ = false;
};

bool Rewrite::prepare(const AtName&) {
    const int folder = target_.folder.get();
    if (!file_) return folder_sync_.open(folder);
    struct stat staged;
    if (::fstat(staged_.get(), &staged) != 0 || !reserve(file_.get(), staged.st_size)) {
        return false;
    }
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (target_.kernel_link ? 0 : O_NOFOLLOW);
    const Descriptor source(::openat(folder, target_.name.c_str(), flags));
    struct stat st;
    if (!source || ::fstat(source.get(), &st) != 0) return false;
    if (!same_file(st, target_.examined)) {
        errno = ESTALE;
        return false;
    }
    return copy_.make(folder, target_.stem, target_.removable, source.get(), buffer_);
}

bool Rewrite::place() {
    if (!file_) {
        file_.reset(::openat(target_.folder.get(), target_.name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                             0666));
        file_made_ = static_cast<bool>(file_);
        return file_made_ && copy_bytes(staged_.get(), file_.get(), buffer_);
    }
    if (copy_bytes(staged_.get(), file_.get(), buffer_)) return true;
    const int error = errno;
    // Where the earlier bytes cannot go back, a copy beside the file keeps them.
    if (copy_.put_back(file_.get(), buffer_)) {
        copy_.remove();
    } else {
        copy_.leave();
        forget_stale_listing(target_.folder.get(), target_.stem);
    }
    errno = error;
    return false;
}

bool Rewrite::undo() {
    if (file_made_) {
        file_made_ = false;
        return ::unlinkat(target_.folder.get(), target_.name.c_str(), 0) == 0;
    }
    if (copy_.put_back(file_.get(), buffer_)) {
        copy_.remove();
        return true;
    }
    copy_.leave();
    forget_stale_listing(target_.folder.get(), target_.stem);
    return false;
}

}  // namespace

std::unique_ptr<SavePlan> rewrite_plan(SaveTarget& target, Descriptor file) {
    auto plan = std::make_unique<Rewrite>(target, std::move(file));
    return plan->open() ? std::move(plan) : nullptr;
}

}  // namespace dakro
