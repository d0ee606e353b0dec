#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "platform/posix/InstanceLock.h"
#include "tests/support/ChildProcess.h"

namespace reroder {
namespace {

using namespace std::chrono_literals;

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override { folder_ = test::makeTempDir("reroder-lock-"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string path() const { return folder_ + "/instance.lock"; }

    std::string folder_;
};

// Each acquire opens the file anew, so two calls in one process contend as two processes would.
TEST_F(InstanceLockTest, OneHolderAtATimeAndFreeAgainOnceItGoes) {
    std::optional<InstanceLock> first = InstanceLock::tryAcquire(path());
    ASSERT_TRUE(first);
    EXPECT_FALSE(InstanceLock::tryAcquire(path()));

    InstanceLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(InstanceLock::tryAcquire(path())) << "a moved lock is still held";

    { InstanceLock gone = std::move(moved); }
    EXPECT_TRUE(InstanceLock::tryAcquire(path()));
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InstanceLockTest, AFileLeftBehindBlocksNothing) {
    std::ofstream(path()) << "left by a program that was killed\n";
    EXPECT_TRUE(InstanceLock::tryAcquire(path()));
}

// A program started while the lock is held (a browser for the support link) outlives us: it must
// not keep the lock, or the next start would be refused.
TEST_F(InstanceLockTest, ProgramsStartedMeanwhileDoNotInheritIt) {
    std::optional<InstanceLock> lock = InstanceLock::tryAcquire(path());
    ASSERT_TRUE(lock);
    test::ChildProcess child({"sleep", "30"}, {}, folder_ + "/child.log");
    // Until its exec the child is a copy of us and holds every descriptor.
    const std::string comm = "/proc/" + std::to_string(child.pid()) + "/comm";
    ASSERT_TRUE(test::waitUntil(
        [&] {
            std::string name;
            std::ifstream(comm) >> name;
            return name == "sleep";
        },
        5s));
    lock.reset();
    EXPECT_TRUE(InstanceLock::tryAcquire(path())) << "the child holds the lock";
}

TEST_F(InstanceLockTest, ASymlinkOrAMissingFolderIsAnError) {
    std::filesystem::create_symlink(folder_ + "/elsewhere", path());
    EXPECT_THROW(InstanceLock::tryAcquire(path()), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/elsewhere"));
    EXPECT_THROW(InstanceLock::tryAcquire(folder_ + "/missing/instance.lock"), std::system_error);
}

}  // namespace
}  // namespace reroder
