#include "platform/StandardOutput.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace reroder {

namespace {

constexpr auto kDrainAtExit = std::chrono::seconds(1);

// Runs a write with SIGPIPE held back: a reader that went away gives EPIPE, not the end of the
// process. A SIGPIPE the write raises is taken back before the mask is restored.
template <class Write>
ssize_t withoutSigpipe(Write&& write) {
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t result = write();
    const int error = errno;
    if (result < 0 && error == EPIPE && !wasPending) {
        const timespec now{0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return result;
}

enum class Outcome { written, wouldBlock, gone };

// Files and devices other than terminals never make a writer wait for a reader.
bool neverWaits(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || (S_ISCHR(info.st_mode) && !::isatty(fd)));
}

// Writes what the descriptor takes without waiting; `done` counts the bytes it took.
Outcome writeWithoutWaiting(int fd, std::string_view bytes, std::size_t& done) {
    // Asked afresh each time: standard output may be redirected while the program runs.
    const bool plain = neverWaits(fd);
    while (done < bytes.size()) {
        iovec piece{const_cast<char*>(bytes.data() + done), bytes.size() - done};
        const ssize_t n =
            withoutSigpipe([&] { return plain ? ::writev(fd, &piece, 1) : ::pwritev2(fd, &piece, 1, -1, RWF_NOWAIT); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            return Outcome::wouldBlock;
        } else if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
            // No way to ask this descriptor (a terminal, or a pipe on an older kernel) not to wait.
            return Outcome::wouldBlock;
        } else if (!(n < 0 && errno == EINTR)) {
            return Outcome::gone;
        }
    }
    return Outcome::written;
}

// Writes everything, waiting as long as the descriptor makes it wait; false once it is gone.
bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = withoutSigpipe([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // Someone made the descriptor non-blocking; wait for room instead of spinning.
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else if (!(n < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

std::string droppedNotice(std::size_t count) {
    return "Standard output was not taken: " + std::to_string(count) + (count == 1 ? " line" : " lines") + " dropped\n";
}

}  // namespace

struct LineWriter::State {
    State(int fd, std::size_t capacity) : fd(fd), capacity(capacity) {}

    const int fd;
    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::string backlog;
    bool writing = false;  // the drainer holds bytes taken from the backlog
    bool stopping = false;
    std::size_t dropped = 0;

    bool idleLocked() const { return backlog.empty() && !writing; }

    void drain() {
        std::string taken;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !backlog.empty(); });
            if (backlog.empty()) return;
            taken.swap(backlog);
            writing = true;
            lock.unlock();
            // A descriptor that is gone takes nothing more; later lines are swallowed the same way.
            (void)writeAll(fd, taken);
            taken.clear();
            lock.lock();
            writing = false;
            if (backlog.empty()) drained.notify_all();
        }
    }
};

LineWriter::LineWriter(int fd, std::size_t capacity) : state_(std::make_shared<State>(fd, capacity)) {}

LineWriter::~LineWriter() {
    bool idle = false;
    {
        std::unique_lock lock(state_->mutex);
        idle = state_->drained.wait_for(lock, kDrainAtExit, [&] { return state_->idleLocked(); });
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (!drainer_.joinable()) return;
    // A drainer stuck in write() keeps its state alive and ends with the process.
    if (idle) {
        drainer_.join();
    } else {
        drainer_.detach();
    }
}

void LineWriter::accept(std::string piece, std::size_t count) {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.dropped > 0) piece.insert(0, droppedNotice(state.dropped));
    if (state.idleLocked()) {
        std::size_t done = 0;
        const Outcome outcome = writeWithoutWaiting(state.fd, piece, done);
        state.dropped = 0;
        if (outcome != Outcome::wouldBlock) return;
        // The rest of a piece that has begun is always kept, so that no line is cut.
        state.backlog.assign(piece, done);
    } else if (state.backlog.size() + piece.size() <= state.capacity) {
        state.dropped = 0;
        state.backlog += piece;
    } else {
        state.dropped += count;
        return;
    }
    if (!drainer_.joinable()) drainer_ = std::thread([keep = state_] { keep->drain(); });
    state.wake.notify_one();
}

bool LineWriter::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->drained.wait_for(lock, timeout, [&] { return state_->idleLocked(); });
}

std::string LineWriter::escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto code = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[code >> 4];
            out += kHex[code & 0xF];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

namespace {

LineWriter& standardOutput() {
    static LineWriter writer(STDOUT_FILENO);
    return writer;
}

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

}  // namespace

void writeLine(std::string_view text) {
    standardOutput().write({text});
}

void writeLines(const std::vector<std::string>& lines) {
    standardOutput().write(lines);
}

void writeText(std::string_view text) {
    writeLines(linesOf(text));
}

void writeErrorText(std::string_view text) {
    static LineWriter writer(STDERR_FILENO);
    writer.write(linesOf(text));
}

}  // namespace reroder
