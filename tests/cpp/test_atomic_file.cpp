#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/atomic_file.h"
#include "tests/cpp/test_support.h"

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

// Lets this process open exactly one more file descriptor, for the scope of the guard.
class OneMoreDescriptor {
  public:
    OneMoreDescriptor() {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit limit = previous_;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~OneMoreDescriptor() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    OneMoreDescriptor(const OneMoreDescriptor&) = delete;
    OneMoreDescriptor& operator=(const OneMoreDescriptor&) = delete;

  private:
    rlimit previous_{};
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
        OneMoreDescriptor limit;
        file = std::make_unique<AtomicFile>(target);
    }
    EXPECT_FALSE(file->is_open());
    file.reset();
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data.txt"});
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

class AtomicFilePlacement : public ::testing::TestWithParam<Placement> {};

TEST_P(AtomicFilePlacement, TheTargetKeepsEverythingButItsBytes) {
    const Placement& c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (c.as_nobody && !setpriv_found()) GTEST_SKIP() << "no setpriv";
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));  // so that nobody reaches the folder
    const std::string folder = dir.file("folder");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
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

// ---- temporary files left behind

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(AtomicFile, ASaveRemovesTheTemporariesOfItsTargetWhoseProcessEnded) {
    const std::string ended = std::to_string(ended_process());
    const std::string running = std::to_string(::getppid());
    const std::string self = std::to_string(::getpid());
    const std::set<std::string> stale = {".data." + ended + ".0.tmp", ".data." + ended + ".12.tmp"};
    const std::set<std::string> kept = {
        ".data." + running + ".0.tmp", ".data." + self + ".3.tmp",   ".other." + ended + ".0.tmp",
        ".data." + ended + ".tmp",     ".data.x" + ended + ".0.tmp", ".data." + ended + ".0.tmp~",
        ".data." + ended + ".1.x.tmp", ".data." + ended + ".2.tmp.d"};  // the last, a directory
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
        c.make_target(dir);
        for (const std::set<std::string>* names : {&stale, &kept}) {
            for (const std::string& name : *names) {
                if (name.ends_with(".d")) {
                    fs::create_directory(dir.file(name));
                } else {
                    write_file(dir.file(name), "left");
                }
            }
        }
        ASSERT_TRUE(save_text(dir.file("data"), "new"));
        std::set<std::string> expected = kept;
        expected.insert(c.targets.begin(), c.targets.end());
        EXPECT_EQ(names_in(dir.path()), expected);
        EXPECT_EQ(read_file(dir.file("data")), "new");
    }
}

// ---- files replaced together

TEST(AtomicFile, AKeptFileIsPutBackOrDroppedWithTheWriter) {
    const struct {
        const char* what;
        std::function<void(const TempDir&)> make_target;
        bool restore;
        std::set<std::string> names;  // afterwards
        std::string bytes;            // of "data" afterwards, when it is there
    } cases[] = {
        {"earlier file put back",
         [](const TempDir& d) { write_file(d.file("data"), "old"); },
         true,
         {"data"},
         "old"},
        {"earlier file dropped",
         [](const TempDir& d) { write_file(d.file("data"), "old"); },
         false,
         {"data"},
         "new"},
        {"no earlier file", [](const TempDir&) {}, true, {}, ""},
        // Written in place: nothing was kept, so nothing goes back.
        {"second link",
         [](const TempDir& d) {
             write_file(d.file("data"), "old");
             fs::create_hard_link(d.file("data"), d.file("link"));
         },
         true,
         {"data", "link"},
         "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make_target(dir);
        {
            AtomicFile file(dir.file("data"));
            file.stream() << "new";
            ASSERT_TRUE(file.commit_keeping_previous());
            EXPECT_EQ(read_file(dir.file("data")), "new");
            if (c.restore) file.restore_previous();
        }
        EXPECT_EQ(names_in(dir.path()), c.names);
        if (c.names.count("data") != 0) {
            EXPECT_EQ(read_file(dir.file("data")), c.bytes);
        }
    }
}

}  // namespace
}  // namespace dakro
