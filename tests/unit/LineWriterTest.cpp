#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/StandardOutput.h"

namespace reroder::test {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

// A pipe whose ends close with the test.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        closeRead();
        if (write >= 0) ::close(write);
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    // Everything in the pipe now, without waiting for more.
    std::string takeAvailable() const {
        std::string out;
        char buffer[4096];
        pollfd ready{read, POLLIN, 0};
        while (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN)) {
            const ssize_t n = ::read(read, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Reads the pipe until the writer has nothing left to write; false after the deadline.
bool waitUntilFlushed(LineWriter& writer, const Pipe& pipe, std::string& received) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pipe.read, POLLIN, 0};
        ::poll(&ready, 1, 10);
        received += pipe.takeAvailable();
        if (writer.flush(0ms)) {
            received += pipe.takeAvailable();
            return true;
        }
    }
    return false;
}

TEST(LineWriter, ControlCharactersAreShownEscapedSoEveryLineStaysOne) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases{
        {"line feed", "Mic\nERROR! forged", "Mic\\nERROR! forged"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"escape sequence", "\x1b[2Jclear", "\\x1B[2Jclear"},
        {"NUL and DEL", std::string("x\0y\x7f", 4), "x\\x00y\\x7F"},
        {"C1 next line",
         "a\xc2\x85"
         "b",
         "a\\u0085b"},
        {"plain punctuation", "Mic & Co_ under__score", "Mic & Co_ under__score"},
        {"right-to-left mark and other letters", "\xe2\x80\x8fMic \xc3\xa9 \xe6\x97\xa5",
         "\xe2\x80\x8fMic \xc3\xa9 \xe6\x97\xa5"},
        {"no-break space (not a control)",
         "a\xc2\xa0"
         "b",
         "a\xc2\xa0"
         "b"},
        {"ten kilobytes", std::string(10240, 'n') + "\n", std::string(10240, 'n') + "\\n"},
    };
    Pipe pipe;
    LineWriter writer(pipe.write);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writer.write({c.text});
        ASSERT_TRUE(writer.flush(kDeadline));
        EXPECT_EQ(pipe.takeAvailable(), c.shown + "\n");
    }
    // Lines that belong together are escaped one by one and stay together.
    writer.write({"ERROR! NWError: ", " ECONNREFUSED\n forged"});
    ASSERT_TRUE(writer.flush(kDeadline));
    EXPECT_EQ(pipe.takeAvailable(), "ERROR! NWError: \n ECONNREFUSED\\n forged\n");
}

// The write calls this thread has made so far, as the kernel counts them.
long writeCallsOfThisThread() {
    std::ifstream io("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    ADD_FAILURE() << "no syscw in /proc/self/task/*/io";
    return -1;
}

// A regular file on a slow disk or a terminal blocks a write() that nothing can tell in advance:
// the audio threads that write lines must never be the ones that call it.
TEST(LineWriter, OnlyItsOwnThreadWritesToTheDescriptor) {
    char fileTemplate[] = "/tmp/linewriter-XXXXXX";
    const int file = ::mkstemp(fileTemplate);
    ASSERT_GE(file, 0);
    ::unlink(fileTemplate);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int ptyMaster = -1, ptySlave = -1;
    ASSERT_EQ(::openpty(&ptyMaster, &ptySlave, nullptr, nullptr, nullptr), 0);
    Pipe pipe;
    const std::vector<std::pair<const char*, int>> descriptors{
        {"regular file", file}, {"character device", null}, {"terminal", ptySlave}, {"pipe", pipe.write}};
    const bool sanitized = std::getenv("RERODER_SANITIZER") != nullptr;
    for (const auto& [name, fd] : descriptors) {
        SCOPED_TRACE(name);
        LineWriter writer(fd);
        const long before = writeCallsOfThisThread();
        for (int i = 0; i < 20; ++i) writer.write({"line " + std::to_string(i)});
        // A sanitizer's runtime makes write calls of its own on any thread (it probes memory
        // through a pipe), so the count only means something without one.
        if (!sanitized) {
            EXPECT_EQ(writeCallsOfThisThread(), before);
        }
        EXPECT_TRUE(writer.flush(kDeadline));
    }
    // "line 0" to "line 9" take 7 bytes each, "line 10" to "line 19" 8.
    EXPECT_EQ(::lseek(file, 0, SEEK_END), 10 * 7 + 10 * 8);
    pipe.takeAvailable();
    for (const int fd : {file, null, ptyMaster, ptySlave}) ::close(fd);
}

TEST(LineWriter, AStuckReaderNeverHoldsAWriterAndHearsHowManyLinesWereDropped) {
    Pipe pipe;
    const int pipeSize = ::fcntl(pipe.write, F_SETPIPE_SZ, 4096);
    ASSERT_GT(pipeSize, 0);
    constexpr std::size_t kCapacity = 2048;
    LineWriter writer(pipe.write, kCapacity);

    // Nobody reads: every write still returns.
    constexpr int kLines = 300;
    const std::string padding(90, '.');
    auto writing = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) writer.write({"line " + std::to_string(i) + " " + padding});
    });
    const bool returned = writing.wait_for(kDeadline) == std::future_status::ready;
    if (!returned) pipe.closeRead();  // lets a blocked writer go, so the test can end
    ASSERT_TRUE(returned) << "a write waited for the reader";

    // The reader comes back: what was kept arrives whole and in order, then the count of the rest.
    std::string received;
    ASSERT_TRUE(waitUntilFlushed(writer, pipe, received));
    writer.write({"after"});
    ASSERT_TRUE(writer.flush(kDeadline));
    received += pipe.takeAvailable();

    // Each gap in the lines is announced where it is, with its size.
    const auto lines = splitLines(received);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "after");
    const std::string notice = "Standard output was not taken: ";
    std::size_t next = 0;
    std::size_t kept = 0;
    std::size_t notices = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].starts_with(notice)) {
            // A gap of a single line (the drainer took the backlog between two drops) says "1 line".
            const std::size_t gap = std::stoul(lines[i].substr(notice.size()));
            EXPECT_EQ(lines[i], notice + std::to_string(gap) + (gap == 1 ? " line dropped" : " lines dropped"));
            next += gap;
            ++notices;
        } else {
            EXPECT_EQ(lines[i], "line " + std::to_string(next) + " " + padding);
            ++next;
            ++kept;
        }
    }
    EXPECT_EQ(next, static_cast<std::size_t>(kLines));
    EXPECT_GE(notices, 1u);
    // Memory stays bounded: most lines were dropped rather than kept.
    EXPECT_LT(kept * (padding.size() + 10), static_cast<std::size_t>(pipeSize) + 3 * kCapacity);
}

TEST(LineWriter, AReaderThatWentAwaySwallowsLinesWithoutEndingTheProcess) {
    // The default action of SIGPIPE would end this test binary.
    Pipe pipe;
    pipe.closeRead();
    LineWriter writer(pipe.write);
    for (int i = 0; i < 100; ++i) writer.write({"into the void"});
    EXPECT_TRUE(writer.flush(kDeadline));

    const int closedFd = ::dup(pipe.write);
    ::close(closedFd);
    LineWriter onClosed(closedFd);
    onClosed.write({"nobody there"});
    EXPECT_TRUE(onClosed.flush(kDeadline));
}

TEST(LineWriter, LinesAFullDiskRefusedAreCountedOnceItTakesLinesAgain) {
    // A file size limit stands in for a full disk: a write past it takes what fits, then fails
    // (EFBIG, as ENOSPC would), and once the limit is lifted the disk takes lines again.
    struct Case {
        const char* name;
        std::size_t fits;  // bytes the "disk" takes before it is full
        std::string expected;
    };
    const std::vector<Case> cases{
        {"nothing fits", 0, "Standard output was not taken: 2 lines dropped\nafter\n"},
        {"a line cut in the middle", 5, "first\nStandard output was not taken: 2 lines dropped\nafter\n"},
        {"the cut falls inside the second line", 9,
         "first\nsec\nStandard output was not taken: 1 line dropped\nafter\n"},
    };
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    rlimit unlimited{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/reroder-linewriter-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::unlink(path);
        {
            LineWriter writer(fd);
            rlimit full = unlimited;
            full.rlim_cur = c.fits;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
            writer.write({"first", "second"});
            const bool flushed = writer.flush(kDeadline);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
            ASSERT_TRUE(flushed);
            writer.write({"after"});
            ASSERT_TRUE(writer.flush(kDeadline));
        }
        std::string content(256, '\0');
        const ssize_t n = ::pread(fd, content.data(), content.size(), 0);
        ::close(fd);
        ASSERT_GE(n, 0);
        content.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(content, c.expected);
    }
    ::sigaction(SIGXFSZ, &previous, nullptr);
}

}  // namespace
}  // namespace reroder::test
