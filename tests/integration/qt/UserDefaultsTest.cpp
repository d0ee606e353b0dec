#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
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
    // Folders made here are writable by nobody else whatever umask the run has (a symlink is followed
    // only there); the cases that need another kind set it themselves.
    void SetUp() override { ::umask(022); }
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

// The names in a folder.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// The lines a call writes on standard output.
std::vector<std::string> linesOf(const std::function<void()>& call) {
    test::captureStdout();
    call();
    std::istringstream output(test::capturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(output, line);) lines.push_back(line);
    return lines;
}

// Qt writes the sections in an order of its own (by name in Qt 6.4): whatever they are called, and
// wherever they end up, a save keeps them and says nothing.
TEST_F(UserDefaultsTest, OtherSectionsAreKeptWhateverTheyAreCalled) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string key;  // of the entry that must be kept
        std::string kept;
    };
    const std::string ffff = "\xef\xbf\xbf";  // U+FFFF
    const Case cases[] = {
        {"a lowercase name", "[window]\nsize=3\n", "window/size", "3"},
        {"a name in another script", "[\xc3\xa9t\xc3\xa9]\nnote=summer\n", "\xc3\xa9t\xc3\xa9/note", "summer"},
        {"a name of U+FFFF", "[" + ffff + "]\nnote=odd\n", ffff + "/note", "odd"},
        {"names of U+FFFF, escaped", "[%UFFFF%UFFFF]\nnote=odder\n[%UFFFF]\nx=1\n", ffff + ffff + "/note", "odder"},
        {"an empty key", "[l]G\\X]\n=mi\n[z]\nnote=after\n", "z/note", "after"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(folder + "/reroder");
        writeFile(path, c.bytes);
        QtUserDefaults defaults(QString::fromStdString(path));
        const auto said = linesOf([&] { defaults.setObject("new_mic", kKey); });
        EXPECT_TRUE(said.empty()) << testing::PrintToString(said);
        QtUserDefaults reopened(QString::fromStdString(path));
        EXPECT_EQ(reopened.stringForKey(kKey), "new_mic") << readFile(path);
        EXPECT_EQ(reopened.stringForKey(c.key), c.kept) << readFile(path);
        EXPECT_EQ(entries(folder + "/reroder"), std::set<std::string>{"reroder.ini"});
    }
}

// Limits the size of every file this process writes while it lives (writes past it fail with EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        savedSignal_ = std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedSignal_);
    }

private:
    struct rlimit saved_ {};
    void (*savedSignal_)(int) = SIG_DFL;
};

// A tmpfs of a few pages on the folder, seen by this process alone (a mount namespace of its own; each
// test runs as a process of its own). False where the system does not let it mount.
bool mountSmallTmpfs(const std::string& dir) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
}

// Fills the filesystem of the folder up but for the pages given.
void fillUp(const std::string& dir, long pagesLeft) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const int filler = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string block(static_cast<std::size_t>(page), 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    struct stat status {};
    ::fstat(filler, &status);
    ASSERT_GE(status.st_size, pagesLeft * page);
    EXPECT_EQ(::ftruncate(filler, status.st_size - pagesLeft * page), 0);
    ::close(filler);
}

// A save that the disk does not take in full (at the first write, or at QSettings' own, whose failure
// it does not report) leaves the old file byte for byte, says so in one line and leaves nothing behind.
TEST_F(UserDefaultsTest, ASaveTheDiskDoesNotTakeInFullKeepsTheOldFileByteForByte) {
    struct Case {
        const char* name;
        std::optional<long> pagesLeft;  // on a tmpfs filled up but for these
        std::optional<rlim_t> sizeLimit;
        const char* said;
    };
    // One page each: the file's copy and QSettings' lock fit in two, and QSettings' new file then does not.
    // The long entry is in a section Qt 6.4 writes after most others, where the cut then falls.
    const std::string stored =
        "[General]\nlastAudioInputUid=old_mic\n\n[window]\n" + std::string("note=") + std::string(1500, 'n') + "\n";
    const Case cases[] = {
        {"a full filesystem", 0, std::nullopt, "cannot be written (No space left on device)"},
        {"room for two pages more", 2, std::nullopt, "cannot be written in full"},
        {"a file size limit just above the old file", std::nullopt, stored.size() + 8, "cannot be written in full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string config = test::makeTempDir("reroder-full-");
        const std::string dir = config + "/reroder";
        const std::string file = dir + "/reroder.ini";
        if (c.pagesLeft && !mountSmallTmpfs(config)) {
            std::filesystem::remove_all(config);
            std::cout << "[ SKIPPED  ] " << c.name << ": mounting a tmpfs is not allowed here\n";
            continue;
        }
        std::filesystem::create_directories(dir);
        writeFile(file, stored);
        if (c.pagesLeft) fillUp(config, *c.pagesLeft);
        QtUserDefaults defaults(QString::fromStdString(file));
        EXPECT_EQ(defaults.stringForKey(kKey), "old_mic");
        const auto said = linesOf([&] {
            std::optional<FileSizeLimit> limit;
            if (c.sizeLimit) limit.emplace(*c.sizeLimit);
            defaults.setObject("new_mic_with_a_longer_name", kKey);
        });
        ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
        EXPECT_NE(said[0].find(file), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(c.said), std::string::npos) << said[0];
        EXPECT_NE(said[0].find("not saved"), std::string::npos) << said[0];
        EXPECT_EQ(readFile(file), stored);
        EXPECT_EQ(entries(dir), std::set<std::string>{"reroder.ini"});
        EXPECT_EQ(QtUserDefaults(QString::fromStdString(file)).stringForKey(kKey), "old_mic");
        if (c.pagesLeft) ::umount2(config.c_str(), MNT_DETACH);
        std::filesystem::remove_all(config);
    }
}

// The last step alone: a write that stops partway leaves the old file and no new one.
TEST_F(UserDefaultsTest, AReplaceThatStopsPartwayLeavesTheOldFile) {
    std::filesystem::create_directories(folder + "/reroder");
    writeFile(path, "[General]\nlastAudioInputUid=old_mic\n");
    std::optional<std::string> problem;
    {
        FileSizeLimit limit(16);
        problem = SettingsFile(path).replace(std::string(64, ';') + "\n[General]\nlastAudioInputUid=new_mic\n");
    }
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("File too large"), std::string::npos) << *problem;
    EXPECT_EQ(readFile(path), "[General]\nlastAudioInputUid=old_mic\n");
    EXPECT_EQ(entries(folder + "/reroder"), std::set<std::string>{"reroder.ini"});
}

// Reading and saving touch nothing outside the file's folder, where another user could watch for a copy
// and take its lock first; and a temporary folder that cannot be used changes nothing.
TEST_F(UserDefaultsTest, NothingGoesToTheTemporaryFolder) {
    const char* savedTmp = std::getenv("TMPDIR");
    const std::string saved = savedTmp ? savedTmp : "";
    const std::string tmp = folder + "/tmp";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(folder + "/reroder");
    writeFile(path, "[General]\nlastAudioInputUid=old_mic\n[Kept]\nnote=yes\n");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, tmp.c_str(), IN_ALL_EVENTS), 0);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    {
        QtUserDefaults defaults(QString::fromStdString(path));
        EXPECT_EQ(defaults.stringForKey(kKey), "old_mic");
        defaults.setObject("new_mic", kKey);
        EXPECT_EQ(defaults.stringForKey(kKey), "new_mic");
    }
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "something happened in the temporary folder";
    ::close(watch);
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    EXPECT_EQ(entries(folder + "/reroder"), std::set<std::string>{"reroder.ini"});

    // A temporary folder that is a file.
    writeFile(folder + "/not-a-folder", "");
    ::setenv("TMPDIR", (folder + "/not-a-folder").c_str(), 1);
    {
        QtUserDefaults defaults(QString::fromStdString(path));
        EXPECT_EQ(defaults.stringForKey(kKey), "new_mic");
        defaults.setObject("third_mic", kKey);
        EXPECT_EQ(QtUserDefaults(QString::fromStdString(path)).stringForKey(kKey), "third_mic");
    }
    EXPECT_NE(readFile(path).find("note=yes"), std::string::npos) << readFile(path);
    if (savedTmp) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// A symlink that someone else could have placed, or pointed elsewhere, leads to a file of the user's of
// their choosing: it is neither read nor written through, and one line each says why.
TEST_F(UserDefaultsTest, ASymlinkOthersCouldHavePlacedIsNotFollowed) {
    constexpr uid_t kOther = 65534;
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> make;  // the link in dir, to dir/../secret
        const char* said;
    };
    const auto link = [&](const std::string& dir) {
        std::filesystem::create_symlink("../secret", dir + "/reroder.ini");
    };
    const Case cases[] = {
        {"in a folder others can write",
         [&](const std::string& dir) {
             link(dir);
             ::chmod(dir.c_str(), 0777);
         },
         "is a symlink in a folder others can write"},
        {"in a folder its group can write",
         [&](const std::string& dir) {
             link(dir);
             ::chmod(dir.c_str(), 0770);
         },
         "is a symlink in a folder others can write"},
        {"in a sticky folder everybody can write",
         [&](const std::string& dir) {
             link(dir);
             ::chmod(dir.c_str(), 01777);
         },
         "is a symlink in a folder others can write"},
        {"in a folder of another user",
         [&](const std::string& dir) {
             link(dir);
             ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
         },
         "is a symlink in a folder of another user"},
        {"owned by another user",
         [&](const std::string& dir) {
             link(dir);
             ASSERT_EQ(::lchown((dir + "/reroder.ini").c_str(), kOther, kOther), 0);
         },
         "is a symlink of another user"},
        {"through a trusted link into a folder others can write",
         [&](const std::string& dir) {
             std::filesystem::create_directories(folder + "/shared");
             ::chmod((folder + "/shared").c_str(), 0777);
             std::filesystem::create_symlink("../secret", folder + "/shared/reroder.ini");
             std::filesystem::create_symlink("../shared/reroder.ini", dir + "/reroder.ini");
         },
         "is a symlink in a folder others can write"},
    };
    const std::string secret = "ssh-ed25519 AAAA the user's own\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = folder + "/reroder";
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(folder + "/shared");
        std::filesystem::create_directories(dir);
        writeFile(folder + "/secret", secret);
        ::chmod((folder + "/secret").c_str(), 0600);
        c.make(dir);
        const std::string before = fingerprint(path);
        QtUserDefaults defaults(QString::fromStdString(path));
        const auto said = linesOf([&] {
            EXPECT_EQ(defaults.stringForKey(kKey), std::nullopt);
            defaults.setObject("chosen_mic", kKey);
        });
        ASSERT_EQ(said.size(), 2u) << testing::PrintToString(said);
        for (const auto& line : said) {
            EXPECT_NE(line.find(c.said), std::string::npos) << line;
            EXPECT_NE(line.find(path), std::string::npos) << line;
        }
        EXPECT_NE(said[1].find("not saved"), std::string::npos) << said[1];
        EXPECT_EQ(readFile(folder + "/secret"), secret);
        EXPECT_EQ(fingerprint(path), before);
        ::chmod(dir.c_str(), 0700);
    }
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
