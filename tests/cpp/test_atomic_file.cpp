#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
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

}  // namespace
}  // namespace dakro
