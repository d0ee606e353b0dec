#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace reroder {

// Any thread; never waits for standard output (see LineWriter). Writes the text as one line. Control characters
// are shown escaped (a line feed as \n), so no text can make a line of its own.
void writeLine(std::string_view text);
// The same for lines that belong together: no other line lands between them.
void writeLines(const std::vector<std::string>& lines);
// Waits until the lines written so far are out (or dropped); false after the timeout. For a caller
// that must see them where they went, as a test reading its own standard output.
bool flushStandardOutput(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The program's own text of several lines (a help text): its line feeds end lines, and the lines
// are written together.
void writeText(std::string_view text);
// The same on standard error, for what is not the program's output: a usage error.
void writeErrorText(std::string_view text);

// Lines onto one file descriptor that may stop taking them (a pipe nobody reads, a stopped
// terminal, a file on a slow disk) without ever holding up a writer.
//
// Only the writer's own thread writes to the descriptor: a caller appends its lines to a backlog of
// at most `capacity` bytes (and as much again in the write under way) under a short lock and wakes
// that thread. Lines that find the backlog full are dropped, and the next line that gets through is
// preceded by one saying how many were; so are lines the descriptor refused (a full disk), and a
// line it took only in part is ended before that. A descriptor that is gone (closed reader, closed
// descriptor) swallows lines; SIGPIPE is never raised.
class LineWriter {
public:
    static constexpr std::size_t kDefaultCapacity = 64 * 1024;

    explicit LineWriter(int fd, std::size_t capacity = kDefaultCapacity);
    // Gives the backlog a moment to drain; a descriptor that still does not take it is left to it.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Any thread; waits only for the backlog's lock, never for the descriptor. The lines go out
    // together, or are dropped together.
    void write(std::initializer_list<std::string_view> lines) { accept(lines.begin(), lines.end()); }
    void write(const std::vector<std::string>& lines) { accept(lines.begin(), lines.end()); }
    // Waits until every line accepted so far has been written or dropped; false after the timeout.
    bool flush(std::chrono::milliseconds timeout);

    // The text with every control character escaped: \n, \r, \t by name, other C0 controls and DEL
    // as \xHH, C1 controls (U+0080-U+009F) as \uHHHH.
    static std::string escaped(std::string_view text);

private:
    template <class Iterator>
    void accept(Iterator begin, Iterator end) {
        std::string piece;
        std::size_t count = 0;
        for (auto line = begin; line != end; ++line, ++count) {
            piece += escaped(*line);
            piece += '\n';
        }
        accept(std::move(piece), count);
    }
    void accept(std::string piece, std::size_t count);

    struct State;
    std::shared_ptr<State> state_;
    std::thread drainer_;
};

}  // namespace reroder
