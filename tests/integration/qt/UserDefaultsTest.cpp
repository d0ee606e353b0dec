#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <vector>

#include "platform/qt/QtUserDefaults.h"
#include "tests/support/CapturedStdout.h"
#include "tests/support/ChildProcess.h"

namespace reroder {
namespace {

constexpr const char* kKey = "lastAudioInputUid";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    std::string folder = test::makeTempDir("reroder-defaults-");
    std::string path = folder + "/reroder/reroder.ini";
    void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(UserDefaultsTest, StoredStringSurvivesANewInstanceAndCanBeRemoved) {
    {
        QtUserDefaults defaults(QString::fromStdString(path));
        EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
        defaults.setObject("alsa_input.usb-Mic, \"Pro\"=1 [x]", kKey);
    }
    QtUserDefaults reopened(QString::fromStdString(path));
    EXPECT_EQ(reopened.stringForKey(kKey), "alsa_input.usb-Mic, \"Pro\"=1 [x]");
    reopened.setObject(std::nullopt, kKey);
    EXPECT_EQ(QtUserDefaults(QString::fromStdString(path)).stringForKey(kKey), std::nullopt);
}

// A file it cannot use reads as empty, says so once, and is left exactly as it was by reading.
TEST_F(UserDefaultsTest, BrokenFilesReadAsAbsentWithOneLineAndStayUntouched) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* said;
    };
    const Case cases[] = {
        {"binary garbage", std::string("\x00\x01\xff\xfe garbage\n[[[\n=\n", 20), "corrupt"},
        {"unclosed section", "[General\nlastAudioInputUid=abc\n", "corrupt"},
        {"a list, not a string", "[General]\nlastAudioInputUid=a, b\n", "not a single string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(folder + "/reroder");
        writeFile(path, c.bytes);
        QtUserDefaults defaults(QString::fromStdString(path));
        test::captureStdout();
        EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
        EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
        const std::string output = test::capturedStdout();
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_NE(output.find(c.said), std::string::npos) << output;
        EXPECT_NE(output.find(path), std::string::npos) << output;
        EXPECT_EQ(readFile(path), c.bytes);
    }
}

TEST_F(UserDefaultsTest, ACorruptFileIsReplacedOnlyByTheNextChoice) {
    std::filesystem::create_directories(folder + "/reroder");
    writeFile(path, "[General\nlastAudioInputUid=old\n[[[\n");
    QtUserDefaults defaults(QString::fromStdString(path));
    test::captureStdout();
    EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
    test::capturedStdout();

    defaults.setObject("test_mic", kKey);
    EXPECT_EQ(QtUserDefaults(QString::fromStdString(path)).stringForKey(kKey), "test_mic");
    EXPECT_EQ(readFile(path).find("[[["), std::string::npos);
}

// QSettings writes an empty key in a section whose name holds a backslash back in a form it then reads
// as corrupt: the choice must still read back, with one line that the rest could not be kept.
TEST_F(UserDefaultsTest, AChoiceReadsBackWhereQtCannotWriteTheRestBack) {
    std::filesystem::create_directories(folder + "/reroder");
    writeFile(path, "[General]\nlastAudioInputUid=old_mic\n[G\\X]\n=mi\n");
    QtUserDefaults defaults(QString::fromStdString(path));
    EXPECT_EQ(defaults.stringForKey(kKey), "old_mic");
    test::captureStdout();
    defaults.setObject("new_mic", kKey);
    const std::string output = test::capturedStdout();
    EXPECT_EQ(QtUserDefaults(QString::fromStdString(path)).stringForKey(kKey), "new_mic");
    EXPECT_NE(output.find("written afresh"), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
}

// What a hostile file in the settings' place looks like from outside: for each of the path and what it
// leads to, the type, device number, size and, for a regular file, the bytes.
std::string fingerprint(const std::string& path) {
    std::ostringstream out;
    struct stat link {};
    struct stat target {};
    if (::lstat(path.c_str(), &link) != 0) return "absent";
    out << (link.st_mode & S_IFMT) << ' ' << link.st_ino;
    if (S_ISLNK(link.st_mode)) out << " -> " << std::filesystem::read_symlink(path).string();
    if (::stat(path.c_str(), &target) == 0) {
        out << " | " << (target.st_mode & S_IFMT) << ' ' << target.st_ino << ' ' << target.st_rdev << ' '
            << target.st_size;
        if (S_ISREG(target.st_mode)) out << ' ' << std::hash<std::string>{}(readFile(path));
    }
    return out.str();
}

// A FIFO, a folder, a device (through a symlink, as dotfile managers place files) or a huge file where the
// settings belong: reading does not block and gives nothing, a choice is not saved, one line each says
// why, and the file stays exactly as it was.
TEST_F(UserDefaultsTest, AnythingButASmallRegularFileIsNeitherReadNorWrittenOver) {
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> make;
        const char* said;
    };
    const std::string stored = "[General]\nlastAudioInputUid=stored_mic\n";
    const Case cases[] = {
        {"a FIFO", [&](const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"a folder", [&](const std::string&) { std::filesystem::create_directory(path); }, "not a regular file"},
        {"a symlink to a device node",
         [&](const std::string& dir) {
             // A private node of the null device's kind, so nothing real is at risk even if it is opened.
             ASSERT_EQ(::mknod((dir + "/node").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
             std::filesystem::create_symlink("node", path);
         },
         "not a regular file"},
        {"a 2 MiB file", [&](const std::string&) { writeFile(path, stored + std::string(2 << 20, ';') + "\n"); },
         "larger than 1 MiB"},
        {"a symlink to a 2 MiB file",
         [&](const std::string& dir) {
             writeFile(dir + "/big.ini", stored + "; " + std::string(2 << 20, 'x') + "\n");
             std::filesystem::create_symlink("big.ini", path);
         },
         "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = folder + "/reroder";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        c.make(dir);
        const std::string before = fingerprint(path);
        QtUserDefaults defaults(QString::fromStdString(path));
        test::captureStdout();
        auto use = std::async(std::launch::async, [&] {
            const auto read = defaults.stringForKey(kKey);
            defaults.setObject("chosen_mic", kKey);
            defaults.setObject("chosen_mic", kKey);
            return read;
        });
        if (use.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked on the settings file";
            // Blocked in open(): each writer that comes lets one open go, so the test can end and report.
            for (int i = 0; i < 100 && use.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
                ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
            }
        }
        EXPECT_EQ(use.get(), std::nullopt);
        const std::string output = test::capturedStdout();
        std::istringstream lines(output);
        std::vector<std::string> said;
        for (std::string line; std::getline(lines, line);) said.push_back(line);
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.size(), 2u) << output;
        for (const auto& line : said) {
            EXPECT_NE(line.find(c.said), std::string::npos) << line;
            EXPECT_NE(line.find(path), std::string::npos) << line;
        }
        EXPECT_NE(said.back().find("not saved"), std::string::npos) << said.back();
        EXPECT_EQ(fingerprint(path), before);
    }
}

// Dotfile managers keep the file elsewhere and link it in: both directions go through the link to the
// file, the link stays, and the file's other entries are kept.
TEST_F(UserDefaultsTest, ASymlinkToARegularFileIsReadAndWrittenThrough) {
    std::filesystem::create_directories(folder + "/reroder");
    std::filesystem::create_directories(folder + "/dotfiles");
    const std::string target = folder + "/dotfiles/reroder.ini";
    writeFile(target, "[General]\nlastAudioInputUid=old_mic\nkeptByTheUser=yes\n");
    std::filesystem::create_symlink("../dotfiles/reroder.ini", path);

    QtUserDefaults defaults(QString::fromStdString(path));
    EXPECT_EQ(defaults.stringForKey(kKey), "old_mic");
    defaults.setObject("new_mic", kKey);

    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::read_symlink(path), "../dotfiles/reroder.ini");
    EXPECT_EQ(QtUserDefaults(QString::fromStdString(target)).stringForKey(kKey), "new_mic");
    EXPECT_NE(readFile(target).find("keptByTheUser=yes"), std::string::npos) << readFile(target);
}

TEST_F(UserDefaultsTest, AFailedWriteIsReportedAndLeavesWhatIsInTheWay) {
    // A file where the settings folder belongs: nothing to read, and the folder cannot be made.
    writeFile(folder + "/reroder", "not a folder");
    QtUserDefaults defaults(QString::fromStdString(path));
    test::captureStdout();
    EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
    defaults.setObject("test_mic", kKey);
    const std::string output = test::capturedStdout();
    EXPECT_NE(output.find("cannot be written"), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    EXPECT_EQ(readFile(folder + "/reroder"), "not a folder");
}

TEST(UserDefaultsPath, FollowsXdgConfigHomeAndFallsBackToHome) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = savedConfig ? savedConfig : "";
    ::setenv("XDG_CONFIG_HOME", "/srv/conf", 1);
    EXPECT_EQ(QtUserDefaults::defaultFilePath(), QStringLiteral("/srv/conf/reroder/reroder.ini"));
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(QtUserDefaults::defaultFilePath(), QDir::homePath() + QStringLiteral("/.config/reroder/reroder.ini"));
    if (savedConfig) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace reroder
