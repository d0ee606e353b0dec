#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/qt/QtUserDefaults.h"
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
        testing::internal::CaptureStdout();
        EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
        EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
        const std::string output = testing::internal::GetCapturedStdout();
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
    testing::internal::CaptureStdout();
    EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
    testing::internal::GetCapturedStdout();

    defaults.setObject("test_mic", kKey);
    EXPECT_EQ(QtUserDefaults(QString::fromStdString(path)).stringForKey(kKey), "test_mic");
    EXPECT_EQ(readFile(path).find("[[["), std::string::npos);
}

TEST_F(UserDefaultsTest, AnUnreadablePathReadsAsAbsentAndAFailedWriteIsReported) {
    // A folder where the file belongs cannot be read or written, even by root.
    std::filesystem::create_directories(path);
    QtUserDefaults defaults(QString::fromStdString(path));
    testing::internal::CaptureStdout();
    EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
    defaults.setObject("test_mic", kKey);
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find("cannot be read"), std::string::npos) << output;
    EXPECT_NE(output.find("cannot be written"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::is_directory(path));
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
