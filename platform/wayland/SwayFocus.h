#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wayland/CompositorFocus.h"

class QSocketNotifier;
class QTimer;

namespace reroder {

// The focused window's owner as sway (or another compositor with its IPC) reports it, on the Unix
// socket $SWAYSOCK names, in i3-ipc framing ("i3-ipc", payload length, type; JSON payloads).
//
// At each connection it subscribes to window and workspace events and asks for the tree once; after
// that a focus event names the new window's PID itself, and the events that can move the focus without
// one (a window closed or moved, another workspace shown) ask for the tree again. Nothing is polled.
// The socket is read on the Qt loop. A lost or refused connection reports no PID and is tried again on
// a timer, 1 s after the loss and then less often (up to every 30 s) until it succeeds: a restarted
// compositor that listens on the same path is found again. A message longer than maxMessageBytes is
// skipped unread, one that is no JSON or has no usable fields is ignored; one without the magic
// leaves the stream unreadable, so the connection is dropped and made afresh. Each kind of trouble
// gives one line on standard output until a connection works again.
//
// Main thread only, after the QCoreApplication exists.
class SwayFocus final : public CompositorFocus {
public:
    explicit SwayFocus(std::string socketPath, std::chrono::milliseconds firstRetry = std::chrono::seconds(1));
    ~SwayFocus() override;
    SwayFocus(const SwayFocus&) = delete;
    SwayFocus& operator=(const SwayFocus&) = delete;

    std::optional<pid_t> focusedPid() const override { return pid_; }

    // Far beyond a real tree (a few kilobytes per window).
    static constexpr std::size_t maxMessageBytes = 8 * 1024 * 1024;
    static constexpr std::chrono::milliseconds maxRetry = std::chrono::seconds(30);

private:
    void connectNow();
    void lose(const std::string& why);
    void readAvailable();
    bool parseBuffer();
    void handle(std::uint32_t type, std::string_view payload);
    bool send(std::uint32_t type, std::string_view payload);
    void askForTree();
    void setPid(std::optional<pid_t> pid);
    void say(const std::string& line);

    std::string socketPath_;
    std::chrono::milliseconds firstRetry_;
    std::chrono::milliseconds retry_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> retryTimer_;
    std::string buffer_;
    // Bytes of an oversized message still to be thrown away.
    std::size_t skipping_ = 0;
    bool treeAsked_ = false;
    std::optional<pid_t> pid_;
    // A line was written about trouble since the last working connection.
    bool troubleSaid_ = false;
};

}  // namespace reroder
