#include <fcntl.h>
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
    void SetUp() override {
        folder_ = test::makeTempDir("reroder-lock-");
        fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
        std::filesystem::remove_all(folder_);
    }
    std::string path() const { return folder_ + "/instance.lock"; }
    std::optional<InstanceLock> acquire() const { return InstanceLock::tryAcquire(fd_, "instance.lock"); }

    std::string folder_;
    int fd_ = -1;
};

// Each acquire opens the file anew, so two calls in one process contend as two processes would.
TEST_F(InstanceLockTest, OneHolderAtATimeAndFreeAgainOnceItGoes) {
    std::optional<InstanceLock> first = acquire();
    ASSERT_TRUE(first);
    EXPECT_FALSE(acquire());

    InstanceLock moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(acquire()) << "a moved lock is still held";

    { InstanceLock gone = std::move(moved); }
    EXPECT_TRUE(acquire());
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InstanceLockTest, AFileLeftBehindBlocksNothing) {
    std::ofstream(path()) << "left by a program that was killed\n";
    EXPECT_TRUE(acquire());
}

// A program started while the lock is held (a browser for the support link) outlives us: it must
// not keep the lock, or the next start would be refused.
TEST_F(InstanceLockTest, ProgramsStartedMeanwhileDoNotInheritIt) {
    std::optional<InstanceLock> lock = acquire();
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
    EXPECT_TRUE(acquire()) << "the child holds the lock";
}

TEST_F(InstanceLockTest, ASymlinkIsAnError) {
    std::filesystem::create_symlink(folder_ + "/elsewhere", path());
    EXPECT_THROW(acquire(), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/elsewhere"));
}

// The lock goes only where nobody else can make the file first or hold it. A shell without
// XDG_RUNTIME_DIR (su -, cron, some ssh) must find the lock a desktop start took in the system's
// per-user folder; failing both, a folder made for it in /tmp serves. Anything else is passed over.
TEST_F(InstanceLockTest, EveryFolderThatIsOursAloneHoldsTheLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root to make";
    enum class Folder { ours, absent, otherUser, symlink, groupWritable, worldWritable, file, cannotHoldTheFile };
    enum Held { none = 0, variable = 1, perUser = 2, made = 4 };
    struct Case {
        const char* name;
        bool variableSet;
        Folder variable;
        Folder perUser;
        Folder made;
        int held;
    };
    const std::vector<Case> cases{
        {"the variable's folder and the per-user one", true, Folder::ours, Folder::ours, Folder::absent,
         variable | perUser},
        {"the variable's folder only", true, Folder::ours, Folder::absent, Folder::absent, variable},
        {"unset", false, Folder::absent, Folder::ours, Folder::absent, perUser},
        {"the variable names a missing folder", true, Folder::absent, Folder::ours, Folder::absent, perUser},
        {"the variable's folder cannot hold the file", true, Folder::cannotHoldTheFile, Folder::ours, Folder::absent,
         perUser},
        {"the variable names a folder anyone may write", true, Folder::worldWritable, Folder::ours, Folder::absent,
         perUser},
        {"the variable names another user's folder", true, Folder::otherUser, Folder::ours, Folder::absent, perUser},
        {"a made folder that is there is taken too", false, Folder::absent, Folder::ours, Folder::ours, perUser | made},
        {"neither: a folder is made", true, Folder::absent, Folder::absent, Folder::absent, made},
        {"per-user folder of another user", false, Folder::absent, Folder::otherUser, Folder::absent, made},
        {"per-user folder a symlink to ours", false, Folder::absent, Folder::symlink, Folder::absent, made},
        {"per-user folder the group may write", false, Folder::absent, Folder::groupWritable, Folder::absent, made},
        {"per-user folder a file", false, Folder::absent, Folder::file, Folder::absent, made},
        {"the made folder is there already", false, Folder::absent, Folder::absent, Folder::ours, made},
        {"the made folder made by another user", false, Folder::absent, Folder::absent, Folder::otherUser, none},
        {"the made folder a symlink", false, Folder::absent, Folder::absent, Folder::symlink, none},
        {"the made folder anyone may write", false, Folder::absent, Folder::absent, Folder::worldWritable, none},
    };
    const uid_t uid = ::getuid();
    const std::string name = "org.reroder.Test";
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const std::string root = folder_ + "/" + std::to_string(&tc - cases.data());
        const std::string userRoot = root + "/user", tmpRoot = root + "/tmp";
        const std::string folders[] = {root + "/variable", userRoot + "/" + std::to_string(uid),
                                       tmpRoot + "/" + name + "-" + std::to_string(uid)};
        std::filesystem::create_directories(userRoot);
        std::filesystem::create_directories(tmpRoot);
        const auto place = [&](const std::string& path, Folder kind) {
            const auto mode = [](const std::string& p, mode_t bits) { ASSERT_EQ(::chmod(p.c_str(), bits), 0); };
            switch (kind) {
                case Folder::absent:
                    return;
                case Folder::ours:
                case Folder::otherUser:
                case Folder::groupWritable:
                case Folder::worldWritable:
                case Folder::cannotHoldTheFile:
                    std::filesystem::create_directory(path);
                    mode(path, kind == Folder::groupWritable ? 0770 : kind == Folder::worldWritable ? 0707 : 0700);
                    if (kind == Folder::otherUser) {
                        ASSERT_EQ(::chown(path.c_str(), uid + 1, uid + 1), 0);
                    }
                    // A folder where the file's name is taken stands in for one that refuses it.
                    if (kind == Folder::cannotHoldTheFile) {
                        std::filesystem::create_directory(path + "/" + name + ".lock");
                    }
                    return;
                case Folder::symlink:
                    std::filesystem::create_directory(path + ".real");
                    mode(path + ".real", 0700);
                    std::filesystem::create_directory_symlink(path + ".real", path);
                    return;
                case Folder::file:
                    std::ofstream(path) << "";
                    return;
            }
        };
        place(folders[0], tc.variable);
        place(folders[1], tc.perUser);
        place(folders[2], tc.made);

        const InstanceClaim claim =
            InstanceLock::claim(name, {tc.variableSet ? folders[0].c_str() : nullptr, userRoot, tmpRoot, uid});
        EXPECT_FALSE(claim.otherInstance);
        EXPECT_EQ(claim.locks.empty(), tc.held == none);
        EXPECT_EQ(claim.passedOver.empty(), tc.held != none) << ::testing::PrintToString(claim.passedOver);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(folders[i]);
            if ((tc.held & (1 << i)) == 0) continue;
            const int fd = ::open(folders[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_FALSE(InstanceLock::tryAcquire(fd, name + ".lock")) << "not held there";
            ::close(fd);
        }
        struct stat info {};
        const bool madeThere = ::lstat(folders[2].c_str(), &info) == 0;
        if (tc.made == Folder::absent) {
            EXPECT_EQ(madeThere, (tc.held & made) != 0) << "made only when needed";
        }
        if (tc.made == Folder::absent && madeThere) {
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            EXPECT_EQ(info.st_uid, uid);
        }
    }
}

// Two starts that both lack a usable runtime folder still meet; a lock another user holds, in a
// place they could make (the /tmp file of old, or the folder we would make), never blocks a start.
TEST_F(InstanceLockTest, StartsWithoutARuntimeFolderMeetAndAPlantedLockBlocksNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root to make";
    const uid_t uid = ::getuid();
    const std::string name = "org.reroder.Test", tmpRoot = folder_ + "/tmp";
    const std::string made = tmpRoot + "/" + name + "-" + std::to_string(uid);
    std::filesystem::create_directories(tmpRoot);
    const std::string missing = folder_ + "/gone";
    const InstanceLock::Places places{missing.c_str(), folder_ + "/user", tmpRoot, uid};
    const auto held = [](const std::string& file) {
        int status = 0;
        test::runCommand({"flock", "-n", file, "true"}, {}, &status);
        return status == 1;
    };

    // Another user's lock where a fallback file used to be, open to all and held.
    const std::string planted = tmpRoot + "/" + name + "-" + std::to_string(uid) + ".lock";
    std::ofstream(planted) << "";
    ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(::chown(planted.c_str(), uid + 1, uid + 1), 0);
    test::ChildProcess holder({"flock", "--no-fork", planted, "sleep", "30"}, {}, folder_ + "/holder.log");
    ASSERT_TRUE(test::waitUntil([&] { return held(planted); }, 5s));

    {
        InstanceClaim first = InstanceLock::claim(name, places);
        ASSERT_EQ(first.locks.size(), 1u);
        const InstanceClaim second = InstanceLock::claim(name, places);
        EXPECT_TRUE(second.otherInstance);
        EXPECT_TRUE(second.locks.empty());
        // Qt makes a missing runtime folder once it runs; a start after that still meets this one.
        std::filesystem::create_directory(missing);
        ASSERT_EQ(::chmod(missing.c_str(), 0700), 0);
        EXPECT_TRUE(InstanceLock::claim(name, places).otherInstance);
        std::filesystem::remove_all(missing);
    }

    // The folder we make, made first by another user, with their lock held in it.
    std::filesystem::remove_all(made);
    std::filesystem::create_directory(made);
    ASSERT_EQ(::chmod(made.c_str(), 0777), 0);
    ASSERT_EQ(::chown(made.c_str(), uid + 1, uid + 1), 0);
    const std::string inside = made + "/" + name + ".lock";
    std::ofstream(inside) << "";
    ASSERT_EQ(::chmod(inside.c_str(), 0666), 0);
    test::ChildProcess insideHolder({"flock", "--no-fork", inside, "sleep", "30"}, {}, folder_ + "/inside.log");
    ASSERT_TRUE(test::waitUntil([&] { return held(inside); }, 5s));
    const InstanceClaim claim = InstanceLock::claim(name, places);
    EXPECT_FALSE(claim.otherInstance);
    EXPECT_TRUE(claim.locks.empty());
    ASSERT_EQ(claim.passedOver.size(), 3u);
    EXPECT_EQ(claim.passedOver.back(), made + ": owned by another user");
}

}  // namespace
}  // namespace reroder
