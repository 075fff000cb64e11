#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/files/descriptor.h"

namespace dakro {

// The target of a save: its folder and name, and what the open found there.
struct SaveTarget {
    Descriptor folder;         // O_PATH; every name of the save lives here
    std::string name;          // the target's name there
    std::string stem;          // what the names of the save's own files begin with
    bool kernel_link = false;  // the name is a link of the kernel's, followed to what it names
    bool removable = false;    // the folder takes new names and gives them up
    bool existed = false;      // the open found a file at the name:
    struct stat examined {};   // that file,
    Descriptor held;           // held open, so that no other file takes its inode number
};

// What the name holds at one moment: nothing, or the file `st`.
struct AtName {
    bool exists = false;
    struct stat st {};
};

// Looks at the name without following a link, but for a link of the kernel's. False, with errno
// set, when the look fails.
bool look_at(const SaveTarget& target, AtName& now);

bool same_owner_and_bits(const struct stat& a, const struct stat& b);

// What a save does to put its bytes in place of the target: one plan, chosen at the open from
// what it finds there (choose_plan), for the save's whole life.
// - a new name: nothing had the name; a temporary file takes it at the commit.
// - a rename over: a regular file with one name, not a mount point, whose owner, group and
//   permission bits the new file can carry, gives way to a temporary file that takes them.
// - a rewrite: any other regular file keeps its inode, and gets the bytes, staged until the
//   commit, written into it then, with a whole copy of its earlier bytes kept until it stands.
// - as it goes: a device or a FIFO gets the bytes as they are written.
// A commit runs prepare, place, sync, then settle or undo, under the locks of the commit
// (core/files/pair_commit.h). A step that returns false sets errno; ESTALE means that the name
// no longer holds what the save acts on.
class SavePlan {
  public:
    virtual ~SavePlan() = default;

    // The descriptor the save's stream writes into.
    virtual int output() const = 0;
    // Every byte is written: syncs what the change will put in place.
    virtual bool finish() = 0;
    // Whether `now`, what the name holds under the locks, is what the plan may act on: the file
    // the open examined, or another save's file where the plan replaces that.
    virtual bool accepts(const AtName& now) const = 0;
    // With `now` accepted: gives the new file the owner, group and permission bits of `now`, and
    // takes every descriptor, copy and byte of room the change needs. Nothing changes yet.
    virtual bool prepare(const AtName& now) = 0;
    // The change itself. False leaves the target as it was.
    virtual bool place() = 0;
    // Makes the change survive a crash of the machine.
    virtual bool sync() = 0;
    // Takes the change back; true when the name holds the earlier file again.
    virtual bool undo() = 0;
    // The change stands: lets go of what kept the earlier file.
    virtual void settle() = 0;
};

// Opens the target that `target` names (its folder, name and kernel_link set) and chooses the
// plan from what is there, filling in the rest of `target`, which the plan refers to. Null, with
// errno set, where the target cannot be written.
std::unique_ptr<SavePlan> choose_plan(SaveTarget& target);

// The plans, for choose_plan. Each is made once the target is examined; null with errno set
// where its own files cannot be made.
std::unique_ptr<SavePlan> new_name_plan(SaveTarget& target);
std::unique_ptr<SavePlan> rename_over_plan(SaveTarget& target, bool& refused);
std::unique_ptr<SavePlan> rewrite_plan(SaveTarget& target, Descriptor file);
std::unique_ptr<SavePlan> as_it_goes_plan(SaveTarget& target, Descriptor file);

}  // namespace dakro
