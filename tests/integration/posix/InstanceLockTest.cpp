#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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

// A shell without XDG_RUNTIME_DIR (su -, cron, some ssh) must find the lock a desktop start took in
// the system's per-user folder, or both instances run and the game hears everything twice.
TEST_F(InstanceLockTest, WithoutTheVariableThePerUserFolderWhenItIsOursAlone) {
    enum class Base { ours, absent, notOurs, symlink, groupWritable, worldWritable, file };
    enum class Where { variable, base, tmp };
    struct Case {
        const char* name;
        const char* variable;
        Base base;
        Where where;
    };
    const std::vector<Case> cases{
        {"variable set", "/given/run", Base::ours, Where::variable},
        {"variable set, no base folder", "/given/run", Base::absent, Where::variable},
        {"unset", nullptr, Base::ours, Where::base},
        {"empty", "", Base::ours, Where::base},
        {"unset, no base folder", nullptr, Base::absent, Where::tmp},
        {"empty, no base folder", "", Base::absent, Where::tmp},
        {"another user's folder", nullptr, Base::notOurs, Where::tmp},
        {"a symlink to a folder of ours", nullptr, Base::symlink, Where::tmp},
        {"the group may write", nullptr, Base::groupWritable, Where::tmp},
        {"anyone may write", nullptr, Base::worldWritable, Where::tmp},
        {"a file", nullptr, Base::file, Where::tmp},
    };
    const uid_t uid = ::getuid();
    const std::string name = "org.reroder.Test";
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string root = folder_ + "/" + std::to_string(&tc - cases.data());
        // The folder is the one of this uid; another user's is ours under their number.
        const uid_t user = tc.base == Base::notOurs ? uid + 1 : uid;
        const std::string own = root + "/" + std::to_string(user);
        std::filesystem::create_directories(root);
        const auto mode = [](const std::string& path, mode_t bits) { ASSERT_EQ(::chmod(path.c_str(), bits), 0); };
        switch (tc.base) {
            case Base::ours:
            case Base::notOurs:
                std::filesystem::create_directory(own);
                mode(own, 0700);
                break;
            case Base::absent:
                break;
            case Base::symlink:
                std::filesystem::create_directory(root + "/real");
                mode(root + "/real", 0700);
                std::filesystem::create_directory_symlink(root + "/real", own);
                break;
            case Base::groupWritable:
            case Base::worldWritable:
                std::filesystem::create_directory(own);
                mode(own, tc.base == Base::groupWritable ? 0770 : 0707);
                break;
            case Base::file:
                std::ofstream(own) << "";
                mode(own, 0600);
                break;
        }
        const std::string expected = tc.where == Where::variable ? std::string("/given/run/") + name + ".lock"
                                     : tc.where == Where::base   ? own + "/" + name + ".lock"
                                                                 : "/tmp/" + name + "-" + std::to_string(user) + ".lock";
        EXPECT_EQ(InstanceLock::sessionPath(name, tc.variable, root, user), expected);
    }
}

}  // namespace
}  // namespace reroder
