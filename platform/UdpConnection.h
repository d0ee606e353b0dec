#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace reroder {

class SerialQueue;

struct NetworkError {
    int code = 0;  // errno
    std::string description;
};

struct ConnectionState {
    enum class Kind { setup, preparing, ready, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NetworkError> error;  // with failed
    // One line, e.g. "preparing", "ready", "failed(ECONNREFUSED: Connection refused)".
    std::string description() const;
};

// A UDP link to one host and port.
//
// Everything the link reports runs as a task of the start queue, one at a time and in order: in
// place on the sending thread when the queue is idle (before send returns), else on the queue's
// own thread. The link holds none of its own locks while it runs a handler or a completion. What
// runs there must return within microseconds: it delays the sender (on the relay's path, the
// sound server's thread) and every later send.
class UdpConnection {
public:
    virtual ~UdpConnection() = default;
    // Before start(), from the owner's thread. Called on the start queue with every state change.
    virtual void setStateUpdateHandler(std::function<void(const ConnectionState&)> handler) = 0;
    // Returns at once; sets the link up in the background, on queue (which must outlive the link's
    // last task).
    virtual void start(SerialQueue& queue) = 0;
    // Any thread; waits for no other thread, only (briefly) for the link's own lock when the queue
    // is busy. One datagram whose payload is exactly content; the bytes need stay valid only until
    // send returns (a send that has to wait keeps a copy). completion runs once, on the start
    // queue: std::nullopt when the datagram went out. Sends made one after another on one thread
    // go out and complete in that order.
    virtual void send(std::span<const std::uint8_t> content,
                      std::function<void(const std::optional<NetworkError>&)> completion) = 0;
    // Any thread; returns at once. Ends the link; sends after it complete with an error.
    virtual void cancel() = 0;
};

}  // namespace reroder
