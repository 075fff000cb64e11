#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files/descriptor.h"
#include "core/files/locks.h"

namespace dakro {

// Temporary files of a save live beside its target, named `<stem><12 random letters and
// digits><suffix>`, where the stem carries the target's name (`.<name>.`; a name too long for
// that gives its first bytes and a hash of the whole). The random part is one no other user can
// predict.
inline constexpr std::string_view kTemporarySuffix = ".tmp";
inline constexpr std::string_view kKeptSuffix = ".kept";

std::string temporary_stem(const std::string& name);

bool same_file(const struct stat& a, const struct stat& b);
// Whether `name` in `folder` is, without following a link, the file `st` describes.
bool is_at(int folder, const std::string& name, const struct stat& st);

// A file of this save's, made under a fresh name with O_EXCL, open for reading and writing and
// locked for as long as it is open: only an unlocked one is stale. Removed when it goes, unless
// its name went to the target.
class Temporary {
  public:
    Temporary() = default;
    ~Temporary() { remove(); }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    // False, with errno set, when the folder takes no new file.
    bool create(int folder, const std::string& stem, std::string_view suffix, mode_t mode);
    bool exists() const { return !name_.empty(); }
    int fd() const { return fd_.get(); }
    const std::string& name() const { return name_; }
    // The name no longer holds this file (the target took it, or it went to another file):
    // returns it, and the file stays open.
    std::string give_name() { return std::exchange(name_, std::string()); }
    // The file is at `name` again.
    void take_name(std::string name) { name_ = std::move(name); }
    // Leaves the file where it is, for another process to find; closes it.
    void leave() {
        name_.clear();
        fd_.reset();
    }
    void remove();

  private:
    int folder_ = -1;
    std::string name_;
    LockHolder fd_;
};

// A save's folder, opened so that its entries can be synced: a name made or changed there
// survives a crash of the machine once the folder is synced. Opened before anything changes, so
// that the sync needs no new descriptor. A file system that cannot sync a folder says so with
// EINVAL, which loses nothing.
class FolderSync {
  public:
    bool open(int folder);
    bool sync() const;

  private:
    Descriptor fd_;
};

// A fresh name `<stem><random><suffix>` that `folder` does not hold; false when none is found.
bool fresh_name(int folder, const std::string& stem, std::string_view suffix, std::string& name);

// Looks, once per folder, stem and process, for what saves of the stem's target that were killed
// part way left: removes their temporary files, and gives the names of the copies they kept,
// which go only once this save has committed (remove_if_stale). `target` is the file at the
// name, or null where there is none.
void clear_stale_files(int folder, const std::string& stem, const struct stat* target,
                       std::vector<std::string>& kept);
// Has the next save of the stem's target in this process look again: a copy stays behind.
void forget_stale_listing(int folder, const std::string& stem);
// Removes `name` from `folder` when it is a regular file that no running save holds (its lock can
// be taken) and that is the saving user's, or has the owner and group of `target`: a save gives
// its file those just before its rename, and a kill can land in between.
void remove_if_stale(int folder, const std::string& name, const struct stat* target);

}  // namespace dakro
