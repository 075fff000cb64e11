#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/interrupt.h"
#include "core/files/pair_commit.h"
#include "tests/cpp/test_support.h"

// The largest request that operator new grants; RefuseLargeAllocations lowers it for a scope.
// Replaced in every form that may hand its memory to the plain delete, all on malloc and free, so
// that the sanitizers see one kind of allocation.
namespace {
std::atomic<std::size_t> largest_allocation{std::numeric_limits<std::size_t>::max()};
}  // namespace

// None of them inlined, where the compiler would take each free for one of memory that
// operator new gave.
[[gnu::noinline]] void* operator new(std::size_t size) {
    void* p = size > largest_allocation.load(std::memory_order_relaxed)
                  ? nullptr
                  : std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace dakro {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Writes `text` through a committed AtomicFile and tells whether every step succeeded.
bool save_text(const std::string& path, const std::string& text) {
    AtomicFile file(path);
    if (!file.is_open()) return false;
    file.stream() << text;
    return file.commit();
}

// Caps the size of every file this process writes, for the scope of the guard; a write past the
// cap fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

// Lets this process open exactly `more` more file descriptors, for the scope of the guard.
class DescriptorsLeft {
  public:
    explicit DescriptorsLeft(int more) {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit limit = previous_;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free + more);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~DescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    DescriptorsLeft(const DescriptorsLeft&) = delete;
    DescriptorsLeft& operator=(const DescriptorsLeft&) = delete;

  private:
    rlimit previous_{};
};

// Makes operator new refuse every request above `bytes`, for the scope of the guard.
class RefuseLargeAllocations {
  public:
    explicit RefuseLargeAllocations(std::size_t bytes)
        : previous_(largest_allocation.exchange(bytes)) {}
    ~RefuseLargeAllocations() { largest_allocation.store(previous_); }
    RefuseLargeAllocations(const RefuseLargeAllocations&) = delete;
    RefuseLargeAllocations& operator=(const RefuseLargeAllocations&) = delete;

  private:
    std::size_t previous_;
};

// How many descriptors this process holds open (the listing's own among them).
long open_descriptors() {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// Makes a folder append-only (it keeps every name it gets) for the guard's lifetime, where the
// user and the file system allow it.
class AppendOnlyFolder {
  public:
    explicit AppendOnlyFolder(const std::string& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) == 0 &&
               (flags_ |= FS_APPEND_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_) == 0);
    }
    ~AppendOnlyFolder() {
        if (set_) {
            flags_ &= ~FS_APPEND_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    AppendOnlyFolder(const AppendOnlyFolder&) = delete;
    AppendOnlyFolder& operator=(const AppendOnlyFolder&) = delete;

    bool set() const { return set_; }

  private:
    int fd_;
    int flags_ = 0;
    bool set_ = false;
};

// A mount for the guard's lifetime, where the user may mount: by default the file `source` bound
// over the file `target` (a container's single-file volume).
class Mount {
  public:
    Mount(const std::string& source, const std::string& target, const char* type = nullptr,
          unsigned long flags = MS_BIND, const char* options = nullptr)
        : target_(target),
          mounted_(::mount(source.c_str(), target.c_str(), type, flags, options) == 0) {}
    ~Mount() {
        if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool mounted() const { return mounted_; }

  private:
    std::string target_;
    bool mounted_;
};

TEST(AtomicFile, CommitReplacesTheTargetAndKeepsItsPermissions) {
    TempDir dir;
    const std::string target = dir.file("data.txt");
    write_file(target, "old contents");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(save_text(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(fs::status(target).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data.txt"});
}

TEST(AtomicFile, TheTargetChangesOnlyAtCommit) {
    TempDir dir;
    const std::string target = dir.file("data.txt");
    write_file(target, "old");
    {
        AtomicFile file(target);
        ASSERT_TRUE(file.is_open());
        file.stream() << "new";
        ASSERT_TRUE(file.finish());
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(names_in(dir.path()).size(), 2u);  // the target and the finished temporary
    }
    // Dropped without a commit: the temporary is gone, the target untouched.
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data.txt"});

    AtomicFile discarded(dir.file("new.txt"));
    discarded.stream() << "x";
    discarded.discard();
    EXPECT_FALSE(discarded.commit());
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data.txt"});
}

TEST(AtomicFile, ALinkKeepsPointingAtTheReplacedFile) {
    TempDir dir;
    const std::string destination = dir.file("real.txt");
    write_file(destination, "old");
    fs::create_symlink(destination, dir.file("link.txt"));
    ASSERT_TRUE(save_text(dir.file("link.txt"), "new"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link.txt")));
    EXPECT_EQ(read_file(destination), "new");
}

TEST(AtomicFile, TargetsThatCannotBeWrittenDoNotOpen) {
    TempDir dir;
    fs::create_directory(dir.file("folder"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // A FIFO without a reader is refused at once instead of waiting for one.
    for (const std::string& path : {std::string(), dir.file("missing/data.txt"), dir.file("folder"),
                                    dir.file("folder/"), dir.file("fifo")}) {
        AtomicFile file(path);
        EXPECT_FALSE(file.is_open()) << path;
        file.stream() << "x";
        EXPECT_TRUE(file.stream().fail()) << path;
        EXPECT_FALSE(file.finish()) << path;
        EXPECT_FALSE(file.commit()) << path;
    }
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "folder"}));
    EXPECT_TRUE(fs::is_empty(dir.file("folder")));
}

// The target opens, its temporary file does not: the target keeps its bytes rather than being
// rewritten in place.
TEST(AtomicFile, ATemporaryThatCannotBeMadeForWantOfResourcesFailsTheOpen) {
    TempDir dir;
    const std::string target = dir.file("data.txt");
    write_file(target, "old");
    std::unique_ptr<AtomicFile> file;
    {
        // Only around the open: the sanitizers' own checks need descriptors too.
        DescriptorsLeft limit(1);
        file = std::make_unique<AtomicFile>(target);
    }
    EXPECT_FALSE(file->is_open());
    file.reset();
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data.txt"});
}

// Every name in `dir` and the bytes it reads.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    for (const std::string& name : names_in(dir)) contents[name] = read_file(dir / name);
    return contents;
}

// An open that throws once its files are made (here, where the stream's buffer of 64 KiB cannot
// be had) closes every descriptor it opened and removes its temporary file.
TEST(AtomicFile, AnOpenThatThrowsLeavesNoFileAndNoDescriptor) {
    const struct {
        const char* what;
        // Makes the target in the folder and gives its path.
        std::function<std::string(const TempDir&)> target;
    } cases[] = {
        {"a new name", [](const TempDir& d) { return d.file("data"); }},
        {"a replaced file",
         [](const TempDir& d) {
             write_file(d.file("data"), "old");
             return d.file("data");
         }},
        {"a rewritten file",
         [](const TempDir& d) {
             write_file(d.file("data"), "old");
             fs::create_hard_link(d.file("data"), d.file("link"));
             return d.file("data");
         }},
        {"a device", [](const TempDir&) { return std::string("/dev/null"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string target = c.target(dir);
        const std::map<std::string, std::string> before = contents_of(dir.path());
        const long descriptors = open_descriptors();
        bool threw = false;
        try {
            const RefuseLargeAllocations refuse(size_t{1} << 15);
            AtomicFile file(target);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(contents_of(dir.path()), before);
    }
}

TEST(AtomicFile, AFullDeviceIsWrittenInPlaceAndFails) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    AtomicFile file("/dev/full");
    ASSERT_TRUE(file.is_open());
    file.stream() << "x";
    EXPECT_FALSE(file.finish());
    EXPECT_FALSE(file.commit());
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

TEST(AtomicFile, AWriteBeyondTheFileSizeLimitFailsAndChangesNothing) {
    TempDir dir;
    const std::string target = dir.file("data.txt");
    write_file(target, "old");
    const std::string large(200000, 'x');  // past the buffer, so the limit meets both write paths
    {
        FileSizeLimit limit(1000);
        EXPECT_FALSE(save_text(target, large));
        AtomicFile file(target);
        file.stream() << std::string(999, 'y') << "zz";
        EXPECT_FALSE(file.finish());
    }
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data.txt"});
}

// ---- targets a rename would change in more than their bytes

constexpr uid_t nobody = 65534;

// Makes this process user nobody, in no other group; false when it cannot.
bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
           ::setresuid(nobody, nobody, nobody) == 0;
}

bool setpriv_found() { return std::system("command -v setpriv >/dev/null 2>&1") == 0; }

// Saves `text` at `path` as user nobody, in a process of its own; the saver's exit status: 0
// saved, 1 not open, 2 the commit failed.
int save_as_nobody(const std::string& path, const std::string& text) {
    const char* const argv[] = {"setpriv",       "--reuid=65534", "--regid=65534", "--clear-groups",
                                DAKRO_SAVE_FILE, path.c_str(),    text.c_str(),    nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "setpriv", nullptr, nullptr, const_cast<char* const*>(argv),
                       environ) != 0) {
        return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// A file holding "old" with the given bits and owner.
void make_file(const std::string& path, mode_t mode, uid_t uid = ::geteuid(),
               gid_t gid = ::getegid()) {
    write_file(path, "old");
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

struct Placement {
    const char* name;
    bool needs_root;  // to give files away, or to become nobody
    bool as_nobody;
    // Fills `folder` (made for the case, mode 0755, owned by the test) and gives its final bits.
    std::function<void(const std::string& folder)> setup;
    bool in_place;  // the target keeps its inode
    uid_t uid;      // the target's owner and group afterwards
    gid_t gid;
    mode_t mode;
    bool linked;  // the folder holds a second link "other" beside "data"
};

void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }

// Where `append_only`, makes `folder` keep every name it gets for `guard`'s lifetime; false where
// the file system has no append-only folders.
bool keep_every_name(const std::string& folder, bool append_only,
                     std::optional<AppendOnlyFolder>& guard) {
    if (!append_only) return true;
    guard.emplace(folder);
    return guard->set();
}

class AtomicFilePlacement : public ::testing::TestWithParam<Placement> {};

// Makes `dir`/folder, mode 0755, in `dir` made 0755 too, so that nobody reaches it.
std::string folder_that_nobody_reaches(const TempDir& dir) {
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string folder = dir.file("folder");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    return folder;
}

TEST_P(AtomicFilePlacement, TheTargetKeepsEverythingButItsBytes) {
    const Placement& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (c.as_nobody && !setpriv_found()) GTEST_SKIP() << "no setpriv";
    TempDir dir;
    const std::string folder = folder_that_nobody_reaches(dir);
    c.setup(folder);
    const std::string target = folder + "/data";
    const ino_t before = status_of(target).st_ino;

    if (c.as_nobody) {
        EXPECT_EQ(save_as_nobody(target, "new"), 0);
    } else {
        EXPECT_TRUE(save_text(target, "new"));
    }
    const struct stat after = status_of(target);
    EXPECT_EQ(after.st_ino == before, c.in_place);
    EXPECT_EQ(after.st_uid, c.uid);
    EXPECT_EQ(after.st_gid, c.gid);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    // Nothing else is left in the folder, and every name of the target reads the new bytes.
    fs::permissions(folder, fs::perms(0755));
    std::set<std::string> names = {"data"};
    if (c.linked) names.insert("other");
    EXPECT_EQ(names_in(folder), names);
    for (const std::string& name : names) EXPECT_EQ(read_file(folder + "/" + name), "new");
}

// The cases' folders.
void linked_twice(const std::string& f) {
    make_file(f + "/data", 0640);
    fs::create_hard_link(f + "/data", f + "/other");
}
void nobodys_file(const std::string& f) { make_file(f + "/data", 0640, nobody, nobody); }
void roots_file_in_a_closed_folder(const std::string& f) {
    make_file(f + "/data", 0666, 0, 0);
    fs::permissions(f, fs::perms(0555));
}
void roots_file_in_a_sticky_folder(const std::string& f) {
    make_file(f + "/data", 0666, 0, 0);
    fs::permissions(f, fs::perms(01777));
}
void roots_file_in_nobodys_folder(const std::string& f) {
    make_file(f + "/data", 0666, 0, 0);
    ASSERT_EQ(::chown(f.c_str(), nobody, nobody), 0);
}
void nobodys_file_in_a_sticky_folder(const std::string& f) {
    make_file(f + "/data", 0600, nobody, nobody);
    fs::permissions(f, fs::perms(01777));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AtomicFilePlacement,
    ::testing::Values(Placement{"SecondHardLink", false, false, linked_twice, true, ::geteuid(),
                                ::getegid(), 0640, true},
                      Placement{"AnotherUsersFileSavedByRoot", true, false, nobodys_file, false,
                                nobody, nobody, 0640, false},
                      Placement{"WritableFileInAFolderNobodyCannotWrite", true, true,
                                roots_file_in_a_closed_folder, true, 0, 0, 0666, false},
                      Placement{"RootsFileInAStickyFolder", true, true,
                                roots_file_in_a_sticky_folder, true, 0, 0, 0666, false},
                      Placement{"RootsFileInNobodysFolder", true, true,
                                roots_file_in_nobodys_folder, true, 0, 0, 0666, false},
                      Placement{"NobodysFileInAStickyFolder", true, true,
                                nobodys_file_in_a_sticky_folder, false, nobody, nobody, 0600,
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- temporary files

// Whether `name` is a temporary file of a save of `target`, or with `kept` a copy it kept.
bool is_temporary_of(const std::string& name, const std::string& target, bool kept = false) {
    static const std::regex temporary(R"(\.(.*)\.[0-9A-Za-z]{12}\.tmp)");
    static const std::regex copy(R"(\.(.*)\.[0-9A-Za-z]{12}\.kept)");
    std::smatch match;
    return std::regex_match(name, match, kept ? copy : temporary) && match[1] == target;
}

// The names in `dir` beside those in `known`.
std::set<std::string> new_names(const TempDir& dir, const std::set<std::string>& known) {
    std::set<std::string> names;
    for (const std::string& name : names_in(dir.path())) {
        if (known.count(name) == 0) names.insert(name);
    }
    return names;
}

// Names that another user could take in advance, as the earlier form of temporary names was
// made of the process id and a count, never stop a save: the name has a part no one can predict.
TEST(AtomicFile, TemporaryNamesCarryTheTargetAndAPartNoOneCanPredict) {
    TempDir dir;
    std::set<std::string> taken;
    for (int n = 0; n < 1000; ++n) {
        taken.insert(".data." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
        write_file(dir.file(*taken.rbegin()), "taken");
    }
    AtomicFile first(dir.file("data"));
    AtomicFile second(dir.file("data"));
    ASSERT_TRUE(first.is_open());
    ASSERT_TRUE(second.is_open());
    const std::set<std::string> made = new_names(dir, taken);
    ASSERT_EQ(made.size(), 2u);
    for (const std::string& name : made) EXPECT_TRUE(is_temporary_of(name, "data")) << name;
    first.stream() << "first";
    ASSERT_TRUE(first.commit());
    EXPECT_EQ(read_file(dir.file("data")), "first");
}

// Holds a lock on a file from a process of its own, as a save that runs holds its temporary
// file, until the guard is destroyed.
class LockedElsewhere {
  public:
    explicit LockedElsewhere(const std::string& path) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release_), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release_[1]);
            const int fd = ::open(path.c_str(), O_RDONLY);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(release_[0], &c, 1);  // returns once the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release_[0]);
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 1) << path;
        ::close(ready[0]);
    }
    ~LockedElsewhere() {
        ::close(release_[1]);
        ::waitpid(pid_, nullptr, 0);
    }
    LockedElsewhere(const LockedElsewhere&) = delete;
    LockedElsewhere& operator=(const LockedElsewhere&) = delete;

  private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

TEST(AtomicFile, ASaveRemovesTheTemporariesOfItsTargetThatNoSaveHolds) {
    const std::string random = "a1B2c3D4e5F6";
    // A file that a killed save kept goes too, once the save has committed.
    const std::set<std::string> stale = {".data." + random + ".tmp", ".data.000000000000.tmp",
                                         ".data." + random + ".kept"};
    const std::string held = ".data.zzzzzzzzzzzz.tmp";
    const std::set<std::string> kept = {
        held,
        ".other." + random + ".tmp",
        ".data." + random.substr(1) + ".tmp",
        ".data." + random + "x.tmp",
        ".data.a1B2c3D4e5F-.tmp",
        ".data." + random + ".tmp~",
        ".data.4242.0.tmp",         // the earlier form, which a save of today never makes
        ".data.dddddddddddd.tmp",   // a directory
        ".data.ffffffffffff.tmp",   // a FIFO, which must not be waited on
        ".data.llllllllllll.tmp",   // a link to a file outside, which stays as it is
        ".data.nnnnnnnnnnnn.tmp",   // another user's (when the tests run as root)
        ".data.NNNNNNNNNNNN.kept",  // what another user's save kept
    };
    const struct {
        const char* what;
        std::function<void(const TempDir&)> make_target;
        std::set<std::string> targets;
    } cases[] = {
        {"new target", [](const TempDir&) {}, {"data"}},
        {"replaced", [](const TempDir& d) { write_file(d.file("data"), "old"); }, {"data"}},
        {"written in place",
         [](const TempDir& d) {
             write_file(d.file("data"), "old");
             fs::create_hard_link(d.file("data"), d.file("link"));
         },
         {"data", "link"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        TempDir outside;
        write_file(outside.file("kept"), "outside");
        c.make_target(dir);
        for (const std::set<std::string>* names : {&stale, &kept}) {
            for (const std::string& name : *names) {
                const std::string path = dir.file(name);
                if (name.starts_with(".data.dddd")) {
                    fs::create_directory(path);
                } else if (name.starts_with(".data.ffff")) {
                    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                } else if (name.starts_with(".data.llll")) {
                    fs::create_symlink(outside.file("kept"), path);
                } else {
                    write_file(path, "left");
                }
                if (::tolower(name[6]) == 'n' && ::geteuid() == 0) {
                    ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
                }
            }
        }
        {
            LockedElsewhere running(dir.file(held));
            ASSERT_TRUE(save_text(dir.file("data"), "new"));
        }
        std::set<std::string> expected = kept;
        expected.insert(c.targets.begin(), c.targets.end());
        // Of the same user, they are stale.
        if (::geteuid() != 0) {
            expected.erase(".data.nnnnnnnnnnnn.tmp");
            expected.erase(".data.NNNNNNNNNNNN.kept");
        }
        EXPECT_EQ(names_in(dir.path()), expected);
        EXPECT_EQ(read_file(dir.file("data")), "new");
        EXPECT_EQ(read_file(outside.file("kept")), "outside");
    }
}

// A save that a process in another pid namespace (a container sharing the folder) cannot see
// keeps its temporary file through that process's save of the same target.
TEST(AtomicFile, ASaveInAnotherPidNamespaceKeepsTheTemporaryOfARunningSave) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (std::system("unshare -pf true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unshare -pf";
    TempDir dir;
    const std::string target = dir.file("data");
    write_file(target, "old");
    AtomicFile running(target);
    ASSERT_TRUE(running.is_open());
    running.stream() << "from the host";
    ASSERT_TRUE(running.finish());
    const std::string command = "unshare -pf " + testing::shell_quoted(DAKRO_SAVE_FILE) + " " +
                                testing::shell_quoted(target) + " from-the-container";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(target), "from-the-container");
    ASSERT_TRUE(running.commit());
    EXPECT_EQ(read_file(target), "from the host");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data"});
}

// ---- what other processes do to the target between the open and the commit

TEST(AtomicFile, ACommitReplacesOnlyTheFileItExaminedOrAnotherSavesFile) {
    const struct {
        const char* what;
        bool existed;
        // Changes the folder's "data" while a save of it is open.
        std::function<void(const TempDir&)> meanwhile;
        bool committed;
        std::string bytes;  // of "data" afterwards, read through a link where it is one
    } cases[] = {
        {"untouched", true, [](const TempDir&) {}, true, "new"},
        {"replaced by another save", true,
         [](const TempDir& d) { ASSERT_TRUE(save_text(d.file("data"), "other save")); }, true,
         "new"},
        {"made by another save", false,
         [](const TempDir& d) { ASSERT_TRUE(save_text(d.file("data"), "other save")); }, true,
         "new"},
        {"replaced by a link", true,
         [](const TempDir& d) {
             fs::remove(d.file("data"));
             fs::create_symlink(d.file("elsewhere"), d.file("data"));
         },
         false, "elsewhere"},
        {"made a link", false,
         [](const TempDir& d) { fs::create_symlink(d.file("elsewhere"), d.file("data")); }, false,
         "elsewhere"},
        {"replaced by a file of other bits", true,
         [](const TempDir& d) {
             write_file(d.file("fresh"), "fresh");
             fs::permissions(d.file("fresh"), fs::perms(0600));
             fs::rename(d.file("fresh"), d.file("data"));
         },
         false, "fresh"},
        {"replaced by a file with a second link", true,
         [](const TempDir& d) {
             write_file(d.file("fresh"), "fresh");
             fs::permissions(d.file("fresh"), fs::perms(0644));
             fs::create_hard_link(d.file("fresh"), d.file("fresh2"));
             fs::rename(d.file("fresh"), d.file("data"));
         },
         false, "fresh"},
        {"removed", true, [](const TempDir& d) { fs::remove(d.file("data")); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("elsewhere"), "elsewhere");
        if (c.existed) {
            write_file(dir.file("data"), "old");
            fs::permissions(dir.file("data"), fs::perms(0644));
        }
        const std::set<std::string> before = names_in(dir.path());
        {
            AtomicFile file(dir.file("data"));
            ASSERT_TRUE(file.is_open());
            file.stream() << "new";
            ASSERT_TRUE(file.finish());
            c.meanwhile(dir);
            const std::set<std::string> meanwhile = names_in(dir.path());
            EXPECT_EQ(file.commit(), c.committed);
            // No temporary file is left either way.
            std::set<std::string> expected = meanwhile;
            for (const std::string& name : meanwhile) {
                if (is_temporary_of(name, "data")) expected.erase(name);
            }
            if (c.committed) expected.insert("data");
            EXPECT_EQ(names_in(dir.path()), expected);
        }
        EXPECT_EQ(read_file(dir.file("data")), c.bytes);
        EXPECT_EQ(read_file(dir.file("elsewhere")), "elsewhere");
    }
}

// A file rewritten in place keeps its inode, so its commit looks at the name again: where the name
// holds another file now, or none, the save fails and changes nothing, neither that file nor the
// one it examined.
TEST(AtomicFile, ARewriteActsOnlyOnTheFileItExamined) {
    const struct {
        const char* what;
        std::function<void(const TempDir&)> meanwhile;
        bool committed;
        std::optional<std::string> data;  // what the name holds afterwards
    } cases[] = {
        {"untouched", [](const TempDir&) {}, true, "new"},
        {"another file renamed over the name",
         [](const TempDir& d) { fs::rename(d.file("other"), d.file("data")); }, false, "other"},
        {"the name removed", [](const TempDir& d) { fs::remove(d.file("data")); }, false,
         std::nullopt},
        {"the examined file left without a name",
         [](const TempDir& d) {
             fs::rename(d.file("other"), d.file("data"));
             fs::remove(d.file("link"));
         },
         false, "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.file("data"), "old");
        fs::create_hard_link(dir.file("data"), dir.file("link"));
        write_file(dir.file("other"), "other");
        const int examined = ::open(dir.file("data").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(examined, 0);
        AtomicFile file(dir.file("data"));
        ASSERT_TRUE(file.is_open());
        file.stream() << "new";
        ASSERT_TRUE(file.finish());
        c.meanwhile(dir);
        const std::set<std::string> names = names_in(dir.path());
        EXPECT_EQ(file.commit(), c.committed);
        EXPECT_EQ(file.error(), c.committed ? 0 : ESTALE);
        EXPECT_EQ(names_in(dir.path()), names);
        EXPECT_EQ(fs::exists(dir.file("data")) ? std::optional(read_file(dir.file("data")))
                                               : std::nullopt,
                  c.data);
        char bytes[8] = {};
        EXPECT_EQ(std::string(bytes, ::pread(examined, bytes, sizeof bytes, 0)),
                  c.committed ? "new" : "old");
        ::close(examined);
    }
}

// A file replaced by a rename gives its owner, group and bits to the new one as they are at the
// commit, not as the open found them.
TEST(AtomicFile, ACommitTakesTheOwnerAndBitsThatTheFileHasThen) {
    const struct {
        const char* what;
        bool needs_root;
        std::function<void(const std::string& path)> meanwhile;
        mode_t mode;
        uid_t uid;
    } cases[] = {
        {"its bits changed", false, [](const std::string& p) { ::chmod(p.c_str(), 0600); }, 0600,
         ::geteuid()},
        {"given to another user", true,
         [](const std::string& p) { ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0); }, 0644,
         nobody},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir dir;
        const std::string target = dir.file("data");
        make_file(target, 0644);
        const ino_t earlier = status_of(target).st_ino;
        AtomicFile file(target);
        file.stream() << "new";
        ASSERT_TRUE(file.finish());
        c.meanwhile(target);
        ASSERT_TRUE(file.commit());
        const struct stat after = status_of(target);
        EXPECT_NE(after.st_ino, earlier);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        EXPECT_EQ(after.st_uid, c.uid);
        EXPECT_EQ(read_file(target), "new");
    }
}

// However few descriptors are left for the commit, it puts the new bytes in place and says so, or
// fails and leaves the earlier file: every descriptor it needs is opened before the first change.
TEST(AtomicFile, ShortOfDescriptorsACommitFailsOnlyWithTheEarlierFile) {
#ifdef ZORUVERO_SANITIZED
    // The sanitizers' checks open descriptors of their own, and fail without them.
    GTEST_SKIP() << "a sanitized build needs descriptors that this test takes away";
#endif
    const struct {
        const char* what;
        std::function<void(const TempDir&)> setup;
    } plans[] = {
        {"a new name", [](const TempDir&) {}},
        {"a rename over", [](const TempDir& d) { write_file(d.file("data"), "old"); }},
        {"a rewrite",
         [](const TempDir& d) {
             write_file(d.file("data"), "old");
             fs::create_hard_link(d.file("data"), d.file("link"));
         }},
    };
    for (const auto& plan : plans) {
        int committed = 0;
        for (int more = 0; more <= 8; ++more) {
            SCOPED_TRACE(std::string(plan.what) + ", descriptors left: " + std::to_string(more));
            TempDir dir;
            plan.setup(dir);
            const std::set<std::string> names = names_in(dir.path());
            const std::string earlier =
                fs::exists(dir.file("data")) ? read_file(dir.file("data")) : "";
            AtomicFile file(dir.file("data"));
            ASSERT_TRUE(file.is_open());
            file.stream() << "new";
            ASSERT_TRUE(file.finish());
            bool saved = false;
            {
                const DescriptorsLeft limit(more);
                saved = file.commit();
            }
            committed += saved ? 1 : 0;
            const std::string now = fs::exists(dir.file("data")) ? read_file(dir.file("data")) : "";
            EXPECT_EQ(now, saved ? "new" : earlier);
            std::set<std::string> expected = names;
            if (saved) expected.insert("data");
            EXPECT_EQ(names_in(dir.path()), expected);
        }
        EXPECT_GT(committed, 0) << plan.what << ": no commit had descriptors enough";
    }
}

// Saves `target` `times` times as root while `attack` runs over and over as user nobody, in a
// process of its own. With `free_name`, root's own file is removed after each successful save, so
// that the name is free for the attack once more.
void save_under_attack(const std::string& target, int times, bool free_name,
                       const std::function<void()>& attack) {
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        if (!become_nobody()) ::_exit(1);
        for (;;) attack();
    }
    for (int i = 0; i < times; ++i) {
        save_text(target, "saved by root");
        struct stat st;
        if (free_name && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == 0) {
            ::unlink(target.c_str());
        }
    }
    ::kill(attacker, SIGKILL);
    int status = 0;
    ::waitpid(attacker, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the attack did not run";
}

// One round of the attack below: keeps one of the names `data` and `link` in `folder` a file of
// its own and the other a link to `roots`, and exchanges the two names.
void exchange_once(const std::string& folder, const std::string& roots) {
    const std::string names[2] = {folder + "/data", folder + "/link"};
    struct stat st[2];
    bool link[2];
    for (int i = 0; i < 2; ++i) {
        link[i] = ::lstat(names[i].c_str(), &st[i]) == 0 && S_ISLNK(st[i].st_mode);
    }
    // A save may have renamed over the link, or left a file of root's.
    if (!link[0] && !link[1]) {
        ::unlink(names[1].c_str());
        link[1] = ::symlink(roots.c_str(), names[1].c_str()) == 0;
    }
    for (int i = 0; i < 2; ++i) {
        if (link[i] || st[i].st_uid == nobody) continue;
        ::unlink(names[i].c_str());
        const int fd = ::open(names[i].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) ::close(fd);
    }
    ::renameat2(AT_FDCWD, names[0].c_str(), AT_FDCWD, names[1].c_str(), RENAME_EXCHANGE);
}

// A user who can write the folder keeps exchanging the target's name with a link to a file of
// root's while root saves the target: no save may hand root's file to that user.
TEST(AtomicFile, ARacingExchangeNeverGivesAwayAFileTheSaveDidNotExamine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string folder = dir.file("users");
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    const std::string roots = dir.file("roots");
    make_file(roots, 0600, 0, 0);
    make_file(folder + "/data", 0644, nobody, nobody);
    fs::create_symlink(roots, folder + "/link");
    if (::renameat2(AT_FDCWD, (folder + "/data").c_str(), AT_FDCWD, (folder + "/link").c_str(),
                    RENAME_EXCHANGE) != 0) {
        GTEST_SKIP() << "no RENAME_EXCHANGE here";
    }

    save_under_attack(folder + "/data", 3000, false, [&] { exchange_once(folder, roots); });

    // Root's file may have been saved through the link, which a save follows; it is root's still.
    const struct stat st = status_of(roots);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A file bind-mounted over the target (a container's single-file volume) refuses the rename
// with EBUSY; the save writes it in place instead.
TEST(AtomicFile, ABindMountedFileIsRewrittenInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string source = dir.file("source");
    const std::string target = dir.file("target");
    write_file(source, "old");
    write_file(target, "hidden");
    const std::string mount = "mount --bind " + testing::shell_quoted(source) + " " +
                              testing::shell_quoted(target) + " 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot bind-mount here";
    const bool saved = save_text(target, "new");
    const std::string seen = read_file(target);
    ASSERT_EQ(std::system(("umount " + testing::shell_quoted(target)).c_str()), 0);
    EXPECT_TRUE(saved);
    EXPECT_EQ(seen, "new");
    EXPECT_EQ(read_file(source), "new");
    EXPECT_EQ(read_file(target), "hidden");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"source", "target"}));
}

// ---- files replaced together

TEST(AtomicFile, FilesCommittedTogetherAreBothNewOrBothAsBefore) {
    // `second` fails when its name is taken by a file of other bits while it is open.
    const auto spoil = [](const TempDir& d) {
        write_file(d.file("fresh"), "spoiled");
        fs::permissions(d.file("fresh"), fs::perms(0600));
        fs::rename(d.file("fresh"), d.file("second"));
    };
    const struct {
        const char* what;
        std::function<void(const TempDir&)> make_targets;
        bool second_fails;
        std::map<std::string, std::string> after;  // every file of the folder and its bytes
    } cases[] = {
        {"both replaced",
         [](const TempDir& d) {
             write_file(d.file("first"), "old 1");
             write_file(d.file("second"), "old 2");
         },
         false,
         {{"first", "new 1"}, {"second", "new 2"}}},
        {"both new", [](const TempDir&) {}, false, {{"first", "new 1"}, {"second", "new 2"}}},
        {"second fails: the earlier first goes back",
         [](const TempDir& d) {
             write_file(d.file("first"), "old 1");
             write_file(d.file("second"), "old 2");
         },
         true,
         {{"first", "old 1"}, {"second", "spoiled"}}},
        {"second fails: a new first goes again",
         [](const TempDir& d) { write_file(d.file("second"), "old 2"); },
         true,
         {{"second", "spoiled"}}},
        // Written in place: the kept bytes are written back.
        {"second fails: a first with two links gets its bytes back",
         [](const TempDir& d) {
             write_file(d.file("first"), "old 1");
             fs::create_hard_link(d.file("first"), d.file("link"));
             write_file(d.file("second"), "old 2");
         },
         true,
         {{"first", "old 1"}, {"link", "old 1"}, {"second", "spoiled"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make_targets(dir);
        const bool had_first = fs::exists(dir.file("first"));
        if (had_first) fs::permissions(dir.file("first"), fs::perms(0640));
        {
            AtomicFile first(dir.file("first"));
            AtomicFile second(dir.file("second"));
            first.stream() << "new 1";
            second.stream() << "new 2";
            if (c.second_fails) spoil(dir);
            EXPECT_EQ(commit_together(first, second),
                      c.second_fails ? PairOutcome::SecondFailed : PairOutcome::Committed);
        }
        std::map<std::string, std::string> after;
        for (const std::string& name : names_in(dir.path()))
            after[name] = read_file(dir.file(name));
        EXPECT_EQ(after, c.after);
        // The earlier file, or the one that replaced it, has its bits.
        if (had_first) {
            EXPECT_EQ(status_of(dir.file("first")).st_mode & 07777, 0640u);
        }
    }
}

// ---- links, files and FIFOs that another user planted

struct Planted {
    const char* name;
    bool folder_of_nobody;  // the sticky folder is nobody's, not root's
    // Makes what the save meets in `dir`; the save goes to `dir`/shared/data. `dir`/secret is a
    // file of root's, and `dir`/real a folder.
    std::function<void(const std::string& dir)> plant;
    bool followed;  // the save opens
    // Where the bytes are read afterwards, relative to `dir`.
    const char* saved_at;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class AtomicFilePlanted : public ::testing::TestWithParam<Planted> {};

void link_of(const std::string& target, const std::string& link, uid_t owner) {
    fs::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0);
}

// In a sticky, world-writable folder (/tmp) the save follows a link, or writes into a file or a
// FIFO, only of its own user or of the folder's owner, whatever the kernel's settings are.
TEST_P(AtomicFilePlanted, ASaveActsOnlyOnWhatTheStickyFolderRuleAllows) {
    const Planted& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string d = dir.path().string();
    make_file(d + "/secret", 0600, 0, 0);
    write_file(d + "/secret", "secret");
    fs::create_directory(d + "/real");
    fs::create_directory(d + "/shared");
    fs::permissions(d + "/shared", fs::perms(01777));
    if (c.folder_of_nobody) {
        ASSERT_EQ(::chown((d + "/shared").c_str(), nobody, nobody), 0);
    }
    fs::create_directory(d + "/ordinary");
    ASSERT_EQ(::chown((d + "/ordinary").c_str(), nobody, nobody), 0);
    c.plant(d);
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::recursive_directory_iterator(d)) {
        if (entry.is_regular_file()) before[entry.path()] = read_file(entry.path());
    }
    // A FIFO takes a save only while someone reads it.
    const int reader = ::open((d + "/shared/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    const std::string target = d + "/shared/data";
    {
        AtomicFile file(target);
        EXPECT_EQ(file.is_open(), c.followed);
        file.stream() << "new";
        EXPECT_EQ(file.commit(), c.followed);
    }
    if (reader >= 0) ::close(reader);
    if (c.followed) {
        EXPECT_EQ(read_file(d + "/" + c.saved_at), "new");
        EXPECT_EQ(read_file(d + "/secret") == "new", std::string(c.saved_at) == "secret");
        EXPECT_EQ(status_of(d + "/secret").st_uid, 0u);
        return;
    }
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(d)) {
        if (entry.is_regular_file()) after[entry.path()] = read_file(entry.path());
    }
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(d + "/missing"));
}

INSTANTIATE_TEST_SUITE_P(
    StickyFolders, AtomicFilePlanted,
    ::testing::Values(
        Planted{"AnotherUsersLink", false,
                [](const std::string& d) { link_of(d + "/secret", d + "/shared/data", nobody); },
                false, ""},
        Planted{"TheSaversOwnLink", false,
                [](const std::string& d) { link_of(d + "/secret", d + "/shared/data", 0); }, true,
                "secret"},
        Planted{"TheFolderOwnersLink", true,
                [](const std::string& d) { link_of(d + "/secret", d + "/shared/data", nobody); },
                true, "secret"},
        Planted{"AnotherUsersLinkFurtherDownAChain", false,
                [](const std::string& d) {
                    link_of(d + "/shared/hop", d + "/shared/data", 0);
                    link_of(d + "/secret", d + "/shared/hop", nobody);
                },
                false, ""},
        Planted{"AnotherUsersLinkToAFolderOnTheWay", false,
                [](const std::string& d) {
                    link_of(d + "/real", d + "/shared/via", nobody);
                    link_of("via/data", d + "/shared/data", 0);
                },
                false, ""},
        Planted{"AnotherUsersDanglingLink", false,
                [](const std::string& d) { link_of(d + "/missing", d + "/shared/data", nobody); },
                false, ""},
        Planted{"AnotherUsersLinkInAnOrdinaryFolder", false,
                [](const std::string& d) {
                    link_of(d + "/secret", d + "/ordinary/data", nobody);
                    link_of(d + "/ordinary/data", d + "/shared/data", 0);
                },
                true, "secret"},
        Planted{"AnotherUsersFile", false,
                [](const std::string& d) { make_file(d + "/shared/data", 0666, nobody, nobody); },
                false, ""},
        Planted{"AnotherUsersFifo", false,
                [](const std::string& d) {
                    ASSERT_EQ(::mkfifo((d + "/shared/fifo").c_str(), 0666), 0);
                    ASSERT_EQ(::chown((d + "/shared/fifo").c_str(), nobody, nobody), 0);
                    link_of("fifo", d + "/shared/data", 0);
                },
                false, ""},
        Planted{"TheFolderOwnersFile", true,
                [](const std::string& d) { make_file(d + "/shared/data", 0666, nobody, nobody); },
                true, "shared/data"},
        Planted{"TheSaversOwnFile", false,
                [](const std::string& d) { make_file(d + "/shared/data", 0644, 0, 0); }, true,
                "shared/data"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- races

// A link to a file of root's that another user keeps making and removing in a sticky folder is
// never followed, however the save and the attack interleave.
TEST(AtomicFile, ALinkThatComesAndGoesInAStickyFolderIsNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string shared = dir.file("shared");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    const std::string secret = dir.file("secret");
    make_file(secret, 0600, 0, 0);
    const std::string target = shared + "/data";
    save_under_attack(target, 2000, true, [&] {
        ::symlink(secret.c_str(), target.c_str());
        ::unlink(target.c_str());
    });
    EXPECT_EQ(read_file(secret), "old");
    EXPECT_EQ(status_of(secret).st_uid, 0u);
}

// A FIFO that keeps appearing where a dangling link points never holds up a save: it is
// examined without being opened for writing first, and opened without waiting for a reader.
TEST(AtomicFile, ASaveThroughADanglingLinkNeverWaitsOnAFifo) {
    TempDir dir;
    const std::string destination = dir.file("destination");
    fs::create_symlink(destination, dir.file("link"));
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        for (;;) {
            ::mkfifo(destination.c_str(), 0600);
            ::unlink(destination.c_str());
        }
    }
    const std::vector<int> statuses =
        testing::statuses_of_children({[&] {
                                          for (int i = 0; i < 400; ++i)
                                              save_text(dir.file("link"), "saved");
                                          return 0;
                                      }},
                                      std::chrono::seconds(60));
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    EXPECT_EQ(statuses, std::vector<int>{0}) << "a save waited on the FIFO";
}

// ---- interrupts

volatile std::sig_atomic_t alarm_rang = 0;

void on_alarm(int) { alarm_rang = 1; }

void refuse_after_alarm() {
    if (alarm_rang) throw std::runtime_error("interrupted");
}

// In this process, for its lifetime: an alarm every `delay` whose handler interrupts a waiting
// system call (no SA_RESTART), as the Python interpreter's handlers do, and an interrupt check
// that throws "interrupted" once it has rung. The alarm repeats, so that a wait that begins after
// the first one (behind a slow sync) is interrupted too.
class AlarmInterrupt {
  public:
    explicit AlarmInterrupt(std::chrono::milliseconds delay) : scope_(&refuse_after_alarm) {
        alarm_rang = 0;
        struct sigaction action {};
        action.sa_handler = &on_alarm;
        ::sigaction(SIGALRM, &action, nullptr);
        itimerval timer{};
        timer.it_value.tv_sec = delay.count() / 1000;
        timer.it_value.tv_usec = (delay.count() % 1000) * 1000;
        timer.it_interval = timer.it_value;
        ::setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~AlarmInterrupt() {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
    }
    AlarmInterrupt(const AlarmInterrupt&) = delete;
    AlarmInterrupt& operator=(const AlarmInterrupt&) = delete;

  private:
    InterruptScope scope_;
};

// 0 when `save` threw "interrupted", 1 when it returned, 2 when it threw something else.
int outcome_of(const std::function<void()>& save) {
    try {
        save();
    } catch (const std::runtime_error& error) {
        return std::string(error.what()) == "interrupted" ? 0 : 2;
    }
    return 1;
}

// Closes a descriptor when it goes.
struct Closing {
    int fd;
    ~Closing() {
        if (fd >= 0) ::close(fd);
    }
};

// A save that waits, on a FIFO that no one reads or on a lock another save holds, gives the
// interrupt check its turn when a signal interrupts the wait, and ends with what it throws,
// leaving no descriptor open, however often it is interrupted.
TEST(AtomicFile, AWaitingSaveEndsWithTheInterruptCheck) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_file(dir.file("first"), "old 1");
    write_file(dir.file("second"), "old 2");
    fs::create_hard_link(dir.file("second"), dir.file("linked"));
    const struct {
        const char* what;
        std::vector<std::string> held;  // what another save holds the locks of
        std::function<void()> save;
    } cases[] = {
        {"a FIFO no one reads",
         {dir.file("first")},
         [&] {
             const Closing reader{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
             AtomicFile file(fifo);
             if (reader.fd < 0 || !file.is_open()) return;
             const AlarmInterrupt alarm(std::chrono::milliseconds(100));
             file.stream() << std::string(size_t{1} << 22, 'x');
             file.commit();
         }},
        // Another save holds the pair's folder and its first file: whichever lock the commit
        // waits for.
        {"a pair whose folder another save of a pair holds",
         {dir.path().string(), dir.file("first")},
         [&] {
             AtomicFile first(dir.file("first"));
             AtomicFile second(dir.file("second"));
             first.stream() << "new 1";
             second.stream() << "new 2";
             const AlarmInterrupt alarm(std::chrono::milliseconds(100));
             commit_together(first, second);
         }},
        {"a rewrite of a file another rewrite holds",
         {dir.file("linked")},
         [&] {
             AtomicFile file(dir.file("linked"));
             file.stream() << "new 2";
             const AlarmInterrupt alarm(std::chrono::milliseconds(100));
             file.commit();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<LockedElsewhere>> other_save;
        for (const std::string& path : c.held) {
            other_save.push_back(std::make_unique<LockedElsewhere>(path));
        }
        const std::vector<int> statuses = testing::statuses_of_children(
            {[&] {
                const long descriptors = open_descriptors();
                for (int i = 0; i < 5; ++i) {
                    if (const int outcome = outcome_of(c.save); outcome != 0) return outcome;
                }
                return open_descriptors() == descriptors ? 0 : 3;
            }},
            std::chrono::seconds(20));
        EXPECT_EQ(statuses, std::vector<int>{0})
            << "1: it returned, 2: it failed, 3: descriptors were left open, -1: it hung";
        // Each holds the pipes of those made before it, so they go from the last.
        while (!other_save.empty()) other_save.pop_back();
    }
    EXPECT_EQ(read_file(dir.file("first")), "old 1");
    EXPECT_EQ(read_file(dir.file("second")), "old 2");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "first", "linked", "second"}));
}

// ---- several saves at once

// Saves of one target from several processes at once all succeed, each whole.
TEST(AtomicFile, ConcurrentSavesOfOneFileAllSucceed) {
    TempDir dir;
    const std::string target = dir.file("data");
    std::vector<std::function<int()>> savers;
    for (int p = 0; p < 4; ++p) {
        savers.push_back([&, p] {
            int failed = 0;
            for (int i = 0; i < 300; ++i) {
                failed += save_text(target, "saver " + std::to_string(p) + " save " +
                                                std::to_string(i) + std::string(4000, '.'))
                              ? 0
                              : 1;
            }
            return std::min(failed, 100);
        });
    }
    EXPECT_EQ(testing::statuses_of_children(savers, std::chrono::seconds(120)),
              std::vector<int>(4, 0))
        << "saves that failed, per saver";
    EXPECT_TRUE(std::regex_match(read_file(target), std::regex(R"(saver \d save \d+\.{4000})")));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data"});
}

// ---- folders that keep every name

// An append-only folder refuses renames and removals: saves there write in place, and leave no
// temporary file that they could not remove.
TEST(AtomicFile, AnAppendOnlyFolderGetsNoTemporaryFile) {
    TempDir dir;
    const std::string folder = dir.file("log");
    fs::create_directory(folder);
    write_file(folder + "/old", "old");
    const AppendOnlyFolder append_only(folder);
    if (!append_only.set()) {
        GTEST_SKIP() << "no append-only folders here (needs root and a file system that has them)";
    }
    EXPECT_TRUE(save_text(folder + "/old", "new"));
    EXPECT_TRUE(save_text(folder + "/new", "new"));
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"new", "old"}));
    EXPECT_EQ(read_file(folder + "/old"), "new");
    EXPECT_EQ(read_file(folder + "/new"), "new");
}

// ---- saves that end before their commit

// How a save ends between its open and its commit: true when it ended so.
struct Ending {
    const char* what;
    std::function<bool(AtomicFile&)> end;
};

// Past the stream's buffer, so that the bytes reach a file before the save ends.
const std::string kMoreThanABuffer(200000, 'n');

const Ending kEndings[] = {
    {"dropped",
     [](AtomicFile& file) {
         file.stream() << kMoreThanABuffer;
         return true;
     }},
    {"a write fails",
     [](AtomicFile& file) {
         const FileSizeLimit limit(1000);
         file.stream() << kMoreThanABuffer;
         return !file.finish();
     }},
    // A write cut short runs the check.
    {"the interrupt check throws",
     [](AtomicFile& file) {
         const FileSizeLimit limit(1000);
         const testing::CountingInterrupt interrupt(0);
         file.stream() << kMoreThanABuffer;
         return outcome_of([&] { file.finish(); }) == 0;
     }},
};

struct Uncommitted {
    const char* name;
    bool as_nobody;    // saved by user nobody, which needs root
    bool append_only;  // the folder keeps every name it gets, which needs root
    // Makes `folder`/data, holding "old", and what else the folder holds.
    std::function<void(const std::string& folder)> setup;
};

void PrintTo(const Uncommitted& u, std::ostream* os) { *os << u.name; }

class AtomicFileUncommitted : public ::testing::TestWithParam<Uncommitted> {};

// A regular file written in place still keeps every byte, its inode and its folder's names
// until the commit, however the save ends before it.
TEST_P(AtomicFileUncommitted, LeavesTheTargetAsItWas) {
    const Uncommitted& c = GetParam();
    if ((c.as_nobody || c.append_only) && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string folder = folder_that_nobody_reaches(dir);
    c.setup(folder);
    std::optional<AppendOnlyFolder> append_only;
    if (!keep_every_name(folder, c.append_only, append_only)) {
        GTEST_SKIP() << "no append-only folders on this file system";
    }
    const std::string target = folder + "/data";
    const ino_t inode = status_of(target).st_ino;
    const std::set<std::string> names = names_in(folder);
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.what);
        const std::vector<int> statuses =
            testing::statuses_of_children({[&] {
                                              if (c.as_nobody && !become_nobody()) return 3;
                                              AtomicFile file(target);
                                              if (!file.is_open()) return 2;
                                              return ending.end(file) ? 0 : 1;
                                          }},
                                          std::chrono::seconds(20));
        EXPECT_EQ(statuses, std::vector<int>{0})
            << "1: it ended otherwise, 2: it did not open, 3: not nobody, -1: it hung";
        EXPECT_EQ(status_of(target).st_ino, inode);
        EXPECT_EQ(names_in(folder), names);
        for (const std::string& name : names) {
            const std::string bytes = read_file(folder + "/" + name);
            EXPECT_TRUE(bytes == "old") << name << " holds " << bytes.size() << " bytes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    InPlace, AtomicFileUncommitted,
    ::testing::Values(Uncommitted{"WritableFileInAFolderNobodyCannotWrite", true, false,
                                  roots_file_in_a_closed_folder},
                      Uncommitted{"FileInAnAppendOnlyFolder", false, true,
                                  [](const std::string& f) { make_file(f + "/data", 0644); }},
                      Uncommitted{"SecondHardLink", false, false, linked_twice}),
    [](const auto& info) { return std::string(info.param.name); });

// A file rewritten in place where no copy can be kept beside it, here one named by a link of the
// kernel's, on a volume with too little room for the new bytes: the save fails before any byte
// of it changes, and so does a pair that commits it with another file.
TEST(AtomicFile, ARewriteThatFindsNoRoomLeavesTheEarlierBytes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir dir;
    fs::create_directory(dir.file("volume"));
    const Mount volume("tmpfs", dir.file("volume"), "tmpfs", 0, "size=1m");
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string earlier(300000, 'e');
    write_file(dir.file("volume/data"), earlier);
    write_file(dir.file("volume/filler"), std::string(300000, 'f'));
    write_file(dir.file("other"), "other");
    const int fd = ::open(dir.file("volume/data").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (const bool pair : {false, true}) {
        SCOPED_TRACE(pair ? "with another file" : "alone");
        AtomicFile file(path);
        AtomicFile other(dir.file("other"));
        ASSERT_TRUE(file.is_open() && other.is_open());
        file.stream() << std::string(900000, 'n');
        other.stream() << "new";
        if (pair) {
            EXPECT_EQ(commit_together(other, file), PairOutcome::SecondFailed);
        } else {
            EXPECT_FALSE(file.commit());
        }
        EXPECT_EQ(file.error(), ENOSPC);
        EXPECT_TRUE(read_file(dir.file("volume/data")) == earlier);
        EXPECT_EQ(read_file(dir.file("other")), "other");
    }
    ::close(fd);
}

struct PairInPlace {
    const char* name;
    bool as_nobody;    // saved by user nobody
    bool append_only;  // the folder keeps every name it gets
    // Makes `folder`/data and `folder`/other, holding "old".
    std::function<void(const std::string& folder)> setup;
};

void PrintTo(const PairInPlace& p, std::ostream* os) { *os << p.name; }

class AtomicFilePairInPlace : public ::testing::TestWithParam<PairInPlace> {};

// Where no copy can be kept beside two files committed together (a folder that the saving user
// cannot write, a folder that keeps every name), the copies are kept elsewhere: the pair commits,
// and a failure of the second file puts the first one's bytes back.
TEST_P(AtomicFilePairInPlace, CommitsAndTakesBackWithTheCopiesElsewhere) {
    const PairInPlace& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    const std::string folder = folder_that_nobody_reaches(dir);
    c.setup(folder);
    std::optional<AppendOnlyFolder> append_only;
    if (!keep_every_name(folder, c.append_only, append_only)) {
        GTEST_SKIP() << "no append-only folders on this file system";
    }
    const std::string first = folder + "/data";
    const std::string second = folder + "/other";
    const std::set<std::string> names = names_in(folder);
    const std::vector<int> statuses = testing::statuses_of_children(
        {[&] {
            if (c.as_nobody && !become_nobody()) return 9;
            {
                AtomicFile a(first);
                AtomicFile b(second);
                a.stream() << "first";
                b.stream() << "second";
                if (commit_together(a, b) != PairOutcome::Committed) return 1;
            }
            if (read_file(first) != "first" || read_file(second) != "second") return 2;
            AtomicFile a(first);
            AtomicFile b(second);
            a.stream() << "third";
            b.stream() << kMoreThanABuffer;
            const FileSizeLimit limit(1000);
            if (commit_together(a, b) != PairOutcome::SecondFailed) return 3;
            return read_file(first) == "first" && read_file(second) == "second" ? 0 : 4;
        }},
        std::chrono::seconds(20));
    EXPECT_EQ(statuses, std::vector<int>{0})
        << "1: the pair did not commit, 2: it committed other bytes, 3: the failing pair did not "
           "fail at the second file, 4: the first file's bytes did not come back, 9: not nobody";
    EXPECT_EQ(names_in(folder), names);
}

INSTANTIATE_TEST_SUITE_P(
    InPlace, AtomicFilePairInPlace,
    ::testing::Values(PairInPlace{"FilesNobodyMayWriteInAFolderNobodyCannotWrite", true, false,
                                  [](const std::string& f) {
                                      make_file(f + "/data", 0666, 0, 0);
                                      make_file(f + "/other", 0666, 0, 0);
                                      fs::permissions(f, fs::perms(0555));
                                  }},
                      PairInPlace{"FilesInAnAppendOnlyFolder", false, true,
                                  [](const std::string& f) {
                                      make_file(f + "/data", 0644);
                                      make_file(f + "/other", 0644);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- kills

struct KilledRewrite {
    const char* name;
    bool bind_mounted;  // else the target has a second hard link
};

void PrintTo(const KilledRewrite& k, std::ostream* os) { *os << k.name; }

class AtomicFileKilledRewrite : public ::testing::TestWithParam<KilledRewrite> {};

// A process that rewrites a file in place, killed at any moment, leaves its earlier bytes whole:
// in the file, or in the copy it kept beside it; a save in a later process removes such copies.
TEST_P(AtomicFileKilledRewrite, LeavesTheEarlierBytesWhole) {
    const KilledRewrite& c = GetParam();
    if (c.bind_mounted && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    // In memory where it can be, so that the kills fall in the copies rather than in the syncs.
    const TempDir dir(testing::memory_folder());
    const std::string folder = dir.file("folder");
    fs::create_directory(folder);
    const std::string target = folder + "/data";
    // Large, so that a rewrite takes a while.
    const std::string contents[2] = {std::string(size_t{1} << 20, 'a'),
                                     std::string(size_t{1} << 20, 'b')};
    const auto whole = [&](const std::string& bytes) {
        return bytes == contents[0] || bytes == contents[1];
    };
    write_file(target, contents[0]);
    std::set<std::string> names = {"data"};
    std::optional<Mount> mount;
    if (c.bind_mounted) {
        write_file(dir.file("volume"), contents[0]);
        mount.emplace(dir.file("volume"), target);
        if (!mount->mounted()) GTEST_SKIP() << "cannot bind-mount here";
    } else {
        fs::create_hard_link(target, folder + "/link");
        names.insert("link");
    }
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(save_text(target, contents[i % 2]));
    const auto cycle = (std::chrono::steady_clock::now() - started) / 2;

    std::mt19937 random(11);
    constexpr int kills = 100;
    int torn = 0;
    int lost = 0;
    for (int k = 0; k < kills; ++k) {
        const std::set<std::string> before = names_in(folder);
        testing::kill_at_random_moment(
            [&] {
                save_text(target, contents[0]);
                save_text(target, contents[1]);
            },
            cycle, random);
        if (whole(read_file(target))) continue;
        ++torn;
        // The copy that the killed save kept is written back, and stays for a later save.
        std::optional<std::string> earlier;
        for (const std::string& name : names_in(folder)) {
            if (before.count(name) == 0 && is_temporary_of(name, "data", true) &&
                whole(read_file(folder + "/" + name))) {
                earlier = read_file(folder + "/" + name);
            }
        }
        if (!earlier) ++lost;
        write_file(target, earlier.value_or(contents[0]));
    }
    EXPECT_GT(torn, 0) << "no kill landed inside a rewrite";
    EXPECT_EQ(lost, 0) << "of " << torn << " torn files in " << kills << " kills";
    EXPECT_EQ(
        testing::statuses_of_children({[&] { return save_text(target, contents[1]) ? 0 : 1; }},
                                      std::chrono::seconds(60)),
        std::vector<int>{0});
    EXPECT_EQ(names_in(folder), names);
    EXPECT_TRUE(read_file(target) == contents[1]);
}

INSTANTIATE_TEST_SUITE_P(InPlace, AtomicFileKilledRewrite,
                         ::testing::Values(KilledRewrite{"SecondHardLink", false},
                                           KilledRewrite{"BindMountedFile", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opens a save of `path` in a process of its own, writes into it and ends that process without
// destructors, as a kill would.
void abandon_save(const std::string& path) {
    const pid_t saver = ::fork();
    if (saver == 0) {
        AtomicFile file(path);
        file.stream() << "abandoned";
        ::_exit(file.finish() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(saver, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
}

bool holds_a_kept_copy(const std::string& folder) {
    const std::set<std::string> names = names_in(folder);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.ends_with(".kept"); });
}

// Saves `bytes` at `target`, a file rewritten in place, over and over in a process of its own,
// killed as soon as the save's copy of the earlier bytes appears in `folder`.
void kill_while_a_copy_is_kept(const std::string& folder, const std::string& target,
                               const std::string& bytes) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const pid_t saver = ::fork();
        if (saver == 0) {
            for (;;) save_text(target, bytes);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!holds_a_kept_copy(folder) && std::chrono::steady_clock::now() < deadline) {
        }
        ::kill(saver, SIGKILL);
        ::waitpid(saver, nullptr, 0);
        // The commit may have ended between the look and the kill.
        if (holds_a_kept_copy(folder)) return;
    }
    ADD_FAILURE() << "no kept copy was left";
}

struct Leftover {
    const char* name;
    bool needs_root;
    std::string target;
    uid_t owner;  // of the targets
    bool exists;  // the target is there before the save
    // The target has a second name, "other": the save that is killed rewrites it in place, and is
    // killed while it keeps a copy of its earlier bytes; else it is killed after its writes.
    bool rewritten;
};

void PrintTo(const Leftover& l, std::ostream* os) { *os << l.name; }

class AtomicFileLeftover : public ::testing::TestWithParam<Leftover> {};

// Whatever a killed save leaves beside its target, temporary file or kept copy, a save of the
// same target by the same user in a later process removes.
TEST_P(AtomicFileLeftover, GoesWithALaterSave) {
    const Leftover& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    std::set<std::string> targets = {c.target};
    if (c.exists) make_file(dir.file(c.target), 0644, c.owner, c.owner);
    if (c.rewritten) {
        fs::create_hard_link(dir.file(c.target), dir.file("other"));
        targets.insert("other");
        kill_while_a_copy_is_kept(dir.path(), dir.file(c.target),
                                  std::string(size_t{8} << 20, 'x'));
    } else {
        abandon_save(dir.file(c.target));
    }
    ASSERT_GT(names_in(dir.path()).size(), c.exists ? targets.size() : 0u) << "nothing was left";
    EXPECT_EQ(testing::statuses_of_children({[&] {
                                                for (const std::string& name : targets) {
                                                    if (!save_text(dir.file(name), "later")) {
                                                        return 1;
                                                    }
                                                }
                                                return 0;
                                            }},
                                            std::chrono::seconds(60)),
              std::vector<int>{0});
    EXPECT_EQ(names_in(dir.path()), targets);
    EXPECT_EQ(read_file(dir.file(c.target)), "later");
}

const std::string kLongName(220, 'n');

INSTANTIATE_TEST_SUITE_P(
    KilledSaves, AtomicFileLeftover,
    ::testing::Values(
        Leftover{"TemporaryOfANewNameOver200Bytes", false, kLongName, ::geteuid(), false, false},
        Leftover{"TemporaryOfAFileNamedOver200Bytes", false, kLongName, ::geteuid(), true, false},
        Leftover{"RootsTemporaryForAnotherUsersFile", true, "data", nobody, true, false},
        Leftover{"KeptCopyOfAFileNamedOver200Bytes", false, kLongName, ::geteuid(), true, true},
        Leftover{"RootsKeptCopyOfAnotherUsersFile", true, "data", nobody, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Root's save gives its files the target's owner just before the rename (and a kept copy that
// goes back, before the exchange), so a kill can leave them with that owner: a later save of
// root removes those, and no file of another owner or group.
TEST(StaleFiles, RootRemovesTheTargetsOwnerButNoOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    make_file(dir.file("data"), 0640, nobody, nobody);
    struct Planted {
        std::string name;
        uid_t uid;
        gid_t gid;
        bool goes;
    };
    const std::vector<Planted> planted = {
        {".data.AAAAAAAAAAAA.tmp", nobody, nobody, true},
        {".data.BBBBBBBBBBBB.kept", nobody, nobody, true},
        {".data.CCCCCCCCCCCC.tmp", 4242, 4242, false},
        {".data.DDDDDDDDDDDD.kept", 4242, 4242, false},
        {".data.EEEEEEEEEEEE.tmp", nobody, 4242, false},
    };
    for (const Planted& p : planted) make_file(dir.file(p.name), 0640, p.uid, p.gid);
    EXPECT_EQ(testing::statuses_of_children(
                  {[&] { return save_text(dir.file("data"), "later") ? 0 : 1; }},
                  std::chrono::seconds(60)),
              std::vector<int>{0});
    for (const Planted& p : planted) {
        EXPECT_EQ(::access(dir.file(p.name).c_str(), F_OK) != 0, p.goes) << p.name;
    }
    EXPECT_EQ(read_file(dir.file("data")), "later");
}

}  // namespace
}  // namespace dakro
