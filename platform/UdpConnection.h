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
    enum class Kind { setup, preparing, ready, waiting, failed, cancelled };
    Kind kind = Kind::setup;
    std::optional<NetworkError> error;  // with waiting and failed
    // One line, e.g. "preparing", "ready", "failed(ECONNREFUSED: Connection refused)".
    std::string description() const;
};

// A UDP link to one host and port.
class UdpConnection {
public:
    virtual ~UdpConnection() = default;
    // Before start(). Called on the start queue with every state change.
    virtual void setStateUpdateHandler(std::function<void(const ConnectionState&)> handler) = 0;
    // Returns at once; sets the link up in the background. Every later event runs on queue.
    virtual void start(SerialQueue& queue) = 0;
    // Any thread; never blocks. One datagram whose payload is exactly content; the bytes need stay
    // valid only until send returns (a send that has to wait keeps a copy). completion runs once,
    // on the start queue: std::nullopt when the datagram went out. It may run in place, before
    // send returns, as a task of that queue on the sending thread.
    virtual void send(std::span<const std::uint8_t> content,
                      std::function<void(const std::optional<NetworkError>&)> completion) = 0;
    // Ends the link; later sends fail.
    virtual void cancel() = 0;
};

}  // namespace reroder
