#include "platform/StandardOutput.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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

// Writes everything, waiting as long as the descriptor makes it wait; how many bytes went out
// before it refused the rest (gone, or full).
std::size_t writeAll(int fd, std::string_view bytes) {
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
            return done;
        }
    }
    return done;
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
    // The last write stopped inside a line: what follows starts on a line of its own.
    bool lineCut = false;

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
            // A descriptor that refuses lines (gone, or a full disk) may take them again later: the
            // lines it did not take in full are counted as dropped, so the next one that gets
            // through says so.
            const std::size_t done = writeAll(fd, taken);
            const std::string_view refused = std::string_view(taken).substr(done);
            lock.lock();
            if (!refused.empty()) {
                dropped += static_cast<std::size_t>(std::count(refused.begin(), refused.end(), '\n'));
                lineCut = done > 0 && taken[done - 1] != '\n';
                // Lines that came meanwhile follow the refused ones: the notice goes before them.
                if (!backlog.empty()) {
                    backlog.insert(0, (lineCut ? "\n" : "") + droppedNotice(dropped));
                    dropped = 0;
                    lineCut = false;
                }
            }
            taken.clear();
            writing = false;
            if (backlog.empty()) drained.notify_all();
        }
    }
};

LineWriter::LineWriter(int fd, std::size_t capacity)
    : state_(std::make_shared<State>(fd, capacity)), drainer_([keep = state_] { keep->drain(); }) {
    pthread_setname_np(drainer_.native_handle(), "reroder-stdout");
}

LineWriter::~LineWriter() {
    bool idle = false;
    {
        std::unique_lock lock(state_->mutex);
        idle = state_->drained.wait_for(lock, kDrainAtExit, [&] { return state_->idleLocked(); });
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // A drainer stuck in write() keeps its state alive and ends with the process.
    if (idle) {
        drainer_.join();
    } else {
        drainer_.detach();
    }
}

void LineWriter::accept(std::string piece, std::size_t count) {
    State& state = *state_;
    {
        std::lock_guard lock(state.mutex);
        // What is being written counts as much again: a stuck descriptor holds at most that.
        if (state.backlog.size() + piece.size() > state.capacity) {
            state.dropped += count;
            return;
        }
        if (state.dropped > 0) {
            if (state.lineCut) state.backlog += '\n';
            state.backlog += droppedNotice(state.dropped);
        }
        state.dropped = 0;
        state.lineCut = false;
        state.backlog += piece;
    }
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

bool flushStandardOutput(std::chrono::milliseconds timeout) {
    return standardOutput().flush(timeout);
}

void writeText(std::string_view text) {
    writeLines(linesOf(text));
}

void writeErrorText(std::string_view text) {
    static LineWriter writer(STDERR_FILENO);
    writer.write(linesOf(text));
}

}  // namespace reroder
