// The plans that put a temporary file in place of the target by a rename: a new name, and a
// rename over an earlier file. The change exchanges the two names where the file system can, so
// that the earlier file is never lost before the commit stands: it waits under the temporary
// file's name, and the save looks at what came out of the exchange before it goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/files/save_plan.h"
#include "core/files/temporary.h"

namespace dakro {

namespace {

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

// The folder refuses a new file by its permissions, rather than for want of room, quota or
// descriptors.
bool refused_by_permission(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

class RenamePlan : public SavePlan {
  public:
    explicit RenamePlan(SaveTarget& target) : target_(target) {}

    int output() const override { return temporary_.fd(); }
    bool finish() override { return ::fsync(temporary_.fd()) == 0; }
    bool prepare(const AtName& now) override {
        now_ = now;
        return give_owner() && folder_sync_.open(target_.folder.get());
    }
    bool place() override;
    bool sync() override { return folder_sync_.sync(); }
    bool undo() override;
    void settle() override;

  protected:
    // Whether `st`, found at the name, is another save's file, which the new one replaces: a
    // regular file with one name and the owner, group and bits that the new file has.
    virtual bool another_saves_file(const struct stat& st) const = 0;
    // Gives the new file its owner, group and bits from what the name holds now.
    virtual bool give_owner() = 0;

    SaveTarget& target_;
    Temporary temporary_;
    struct stat made_ {};  // the new file, with the owner and bits it gets
    AtName now_;

  private:
    // Where the earlier file waits once the new one has its name: under the temporary file's
    // name, by an exchange; or, where the file system has no exchanges, under a second name of
    // its own, a hard link made just before the rename.
    enum class Earlier { None, Exchanged, Linked };

    bool displace();
    bool take_back_new();
    void keep_earlier();
    bool is_at_name(const std::string& name, const struct stat& st) const {
        return is_at(target_.folder.get(), name, st);
    }

    FolderSync folder_sync_;
    Earlier earlier_ = Earlier::None;
    std::string away_;          // the name the earlier file waits under
    struct stat displaced_ {};  // the earlier file
};

bool RenamePlan::place() {
    const int folder = target_.folder.get();
    if (!now_.exists) {
        // Onto a free name the rename replaces nothing that appears there meanwhile.
        int renamed = ::renameat2(folder, temporary_.name().c_str(), folder, target_.name.c_str(),
                                  RENAME_NOREPLACE);
        if (renamed != 0 && errno == EINVAL) {
            // A file system without no-replace renames: the name is tested just before.
            struct stat st;
            renamed =
                ::fstatat(folder, target_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                    ? (errno = EEXIST, -1)
                    : ::renameat(folder, temporary_.name().c_str(), folder, target_.name.c_str());
        }
        if (renamed == 0) {
            temporary_.give_name();
            return true;
        }
        // A file took the name since the look: it is replaced only when it is another save's.
        if (errno != EEXIST || !look_at(target_, now_) || !now_.exists ||
            !another_saves_file(now_.st)) {
            errno = errno == EEXIST || errno == 0 ? ESTALE : errno;
            return false;
        }
    }
    return displace();
}

bool RenamePlan::displace() {
    const int folder = target_.folder.get();
    const char* name = target_.name.c_str();
    std::string away = temporary_.name();
    if (::renameat2(folder, away.c_str(), folder, name, RENAME_EXCHANGE) == 0) {
        temporary_.give_name();
        struct stat out;
        if (::fstatat(folder, away.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
            (same_file(out, now_.st) || another_saves_file(out))) {
            earlier_ = Earlier::Exchanged;
            away_ = std::move(away);
            displaced_ = out;
            return true;
        }
        // Another file had the name at the moment of the exchange: it gets its name back.
        ::renameat2(folder, away.c_str(), folder, name, RENAME_EXCHANGE);
        temporary_.take_name(std::move(away));
        errno = ESTALE;
        return false;
    }
    if (errno != EINVAL) return false;
    // A file system without exchanges: the name is tested just before the rename.
    if (!fresh_name(folder, target_.stem, kTemporarySuffix, away) ||
        ::linkat(folder, name, folder, away.c_str(), 0) != 0) {
        return false;
    }
    if (!is_at_name(away, now_.st) || !is_at_name(target_.name, now_.st) ||
        ::renameat(folder, temporary_.name().c_str(), folder, name) != 0) {
        const int error = is_at_name(away, now_.st) ? errno : ESTALE;
        ::unlinkat(folder, away.c_str(), 0);
        errno = error;
        return false;
    }
    temporary_.give_name();
    earlier_ = Earlier::Linked;
    away_ = std::move(away);
    displaced_ = now_.st;
    return true;
}

bool RenamePlan::undo() {
    const int folder = target_.folder.get();
    const char* name = target_.name.c_str();
    const Earlier earlier = std::exchange(earlier_, Earlier::None);
    if (earlier == Earlier::None) return take_back_new();
    bool back = false;
    bool earlier_goes = false;
    if (earlier == Earlier::Exchanged) {
        if (::renameat2(folder, away_.c_str(), folder, name, RENAME_EXCHANGE) == 0) {
            back = is_at_name(away_, made_);
            // A later save's file had taken the name: it keeps it, and the earlier file, which
            // that save replaced, goes.
            earlier_goes =
                !back && ::renameat2(folder, away_.c_str(), folder, name, RENAME_EXCHANGE) == 0;
            if (back) ::unlinkat(folder, away_.c_str(), 0);
        }
    } else if (is_at_name(target_.name, made_)) {
        back = ::renameat(folder, away_.c_str(), folder, name) == 0;
    } else {
        earlier_goes = true;
    }
    if (earlier_goes) {
        ::unlinkat(folder, away_.c_str(), 0);
    } else if (!back) {
        keep_earlier();
    }
    away_.clear();
    return back;
}

// Where the earlier file could not be put back, it stays as a kept copy, which only a save that
// stands removes, and the next save of the target in this process looks for it.
void RenamePlan::keep_earlier() {
    const int folder = target_.folder.get();
    std::string kept;
    if (fresh_name(folder, target_.stem, kKeptSuffix, kept) &&
        (::renameat2(folder, away_.c_str(), folder, kept.c_str(), RENAME_NOREPLACE) == 0 ||
         (errno == EINVAL && ::renameat(folder, away_.c_str(), folder, kept.c_str()) == 0))) {
        forget_stale_listing(folder, target_.stem);
    }
}

// Takes a new file off its name without touching a file that another save put there meanwhile:
// it moves to a fresh name first, and goes when it is this save's, or else moves back. A file
// that cannot move back, as a later save's took the name, was replaced by that save, and goes.
bool RenamePlan::take_back_new() {
    const int folder = target_.folder.get();
    const char* name = target_.name.c_str();
    std::string away;
    if (!fresh_name(folder, target_.stem, kTemporarySuffix, away)) return false;
    if (::renameat2(folder, name, folder, away.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without no-replace renames: the name was tested just before.
        return errno == EINVAL && is_at_name(target_.name, made_) &&
               ::unlinkat(folder, name, 0) == 0;
    }
    const bool ours = is_at_name(away, made_);
    if (!ours && ::renameat2(folder, away.c_str(), folder, name, RENAME_NOREPLACE) == 0) {
        return false;
    }
    ::unlinkat(folder, away.c_str(), 0);
    return ours;
}

void RenamePlan::settle() {
    if (earlier_ != Earlier::None && is_at_name(away_, displaced_)) {
        ::unlinkat(target_.folder.get(), away_.c_str(), 0);
    }
    earlier_ = Earlier::None;
}

class NewName : public RenamePlan {
  public:
    using RenamePlan::RenamePlan;

    bool open() {
        return temporary_.create(target_.folder.get(), target_.stem, kTemporarySuffix, 0666) &&
               ::fstat(temporary_.fd(), &made_) == 0;
    }
    bool accepts(const AtName& now) const override {
        return !now.exists || another_saves_file(now.st);
    }

  protected:
    bool another_saves_file(const struct stat& st) const override {
        return S_ISREG(st.st_mode) && st.st_nlink == 1 && same_owner_and_bits(st, made_);
    }
    bool give_owner() override { return true; }
};

class RenameOver : public RenamePlan {
  public:
    using RenamePlan::RenamePlan;

    // The new file stays the saver's, and readable by no one else, until the commit gives it the
    // earlier file's owner; here it only tries whether it can take it.
    bool open(bool& refused) {
        if (!temporary_.create(target_.folder.get(), target_.stem, kTemporarySuffix, 0600)) {
            // Short of room or descriptors for a new file, the save fails: a rewrite would not
            // leave the earlier bytes as they are.
            refused = refused_by_permission(errno);
            return false;
        }
        struct stat given;
        const bool carried = give(temporary_.fd(), target_.examined, given);
        take_back(temporary_.fd());
        refused = !carried;
        return carried && ::fstat(temporary_.fd(), &made_) == 0;
    }
    bool accepts(const AtName& now) const override {
        return now.exists && (same_file(now.st, target_.examined) || another_saves_file(now.st));
    }

  protected:
    bool another_saves_file(const struct stat& st) const override {
        return S_ISREG(st.st_mode) && st.st_nlink == 1 && same_owner_and_bits(st, target_.examined);
    }
    // The owner and bits come from the look under the locks, so that a change of the earlier
    // file's bits during the save holds; and they are synced with the file before its rename.
    bool give_owner() override {
        const bool same = same_owner_and_bits(made_, now_.st);
        if (give(temporary_.fd(), now_.st, made_) && (same || ::fsync(temporary_.fd()) == 0)) {
            return true;
        }
        const int error = errno;
        take_back(temporary_.fd());
        errno = error;
        return false;
    }
};

}  // namespace

std::unique_ptr<SavePlan> new_name_plan(SaveTarget& target) {
    auto plan = std::make_unique<NewName>(target);
    return plan->open() ? std::move(plan) : nullptr;
}

std::unique_ptr<SavePlan> rename_over_plan(SaveTarget& target, bool& refused) {
    // A second name would keep the old bytes after a rename, and a mount point refuses it.
    refused = true;
    if (target.examined.st_nlink != 1 || mount_root(target.held.get(), target.folder.get())) {
        return nullptr;
    }
    auto plan = std::make_unique<RenameOver>(target);
    return plan->open(refused) ? std::move(plan) : nullptr;
}

}  // namespace dakro
