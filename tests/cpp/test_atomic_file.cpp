#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/atomic_file.h"

namespace dakro {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("dakro-atomic-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        target_ = (dir_ / "file").string();
        std::ofstream(target_, std::ios::binary) << "old";
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string contents() const {
        std::ifstream in(target_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

    fs::path dir_;
    std::string target_;
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetAndLeavesNothingElse) {
    AtomicFile file(target_);
    ASSERT_TRUE(file.is_open());
    file.stream() << "new contents";
    EXPECT_EQ(contents(), "old");  // nothing reaches the target before the commit
    EXPECT_EQ(names().size(), 2u);
    EXPECT_TRUE(file.commit());
    EXPECT_EQ(contents(), "new contents");
    EXPECT_EQ(names(), std::vector<std::string>{"file"});
}

TEST_F(AtomicFileTest, WithoutCommitTheTargetStaysAsItWas) {
    {
        AtomicFile file(target_);
        file.stream() << "half written";
    }
    {
        AtomicFile file(target_);
        file.stream() << "discarded";
        file.discard();
        EXPECT_FALSE(file.commit());
    }
    EXPECT_EQ(contents(), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"file"});
}

TEST_F(AtomicFileTest, FailedStreamIsNotCommitted) {
    AtomicFile file(target_);
    file.stream() << "partial";
    file.stream().setstate(std::ios::badbit);
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(contents(), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"file"});
}

TEST_F(AtomicFileTest, SpecialFilesAreWrittenInPlaceAndAFullDeviceFails) {
    AtomicFile full("/dev/full");
    ASSERT_TRUE(full.is_open());
    full.stream() << "anything";
    EXPECT_FALSE(full.commit());
    AtomicFile null("/dev/null");
    null.stream() << "anything";
    EXPECT_TRUE(null.commit());
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(AtomicFileTest, MissingDirectoryOrDirectoryTargetDoesNotOpen) {
    EXPECT_FALSE(AtomicFile((dir_ / "missing" / "file").string()).is_open());
    EXPECT_FALSE(AtomicFile(dir_.string()).is_open());
    EXPECT_EQ(names(), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace dakro
