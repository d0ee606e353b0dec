#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/UdpConnection.h"

namespace reroder {

// A connect()ed UDP socket to one numeric host (IPv4 or IPv6 literal) and port.
//
// start() only schedules the setup: socket() and connect() run on the start queue, which reports
// setup, preparing and then ready, or failed with the errno when either call fails. send() hands
// the datagram to the queue, which sends it with MSG_DONTWAIT as one datagram and runs its
// completion there, in the order of the sends; when the queue is idle that task runs in place, on
// the sending thread, before send() returns, and sends the caller's bytes without a copy. At most
// kMaxPendingDatagrams wait (as copies) for a busy queue;
// a send beyond them completes with ENOBUFS. A send on a failed link completes with the setup
// error, a send after cancel() with ECANCELED. Errors carry the errno and "ENAME: strerror text".
// With nobody on the port the kernel answers every other send with ECONNREFUSED; the link stays
// usable. Sends made before start() wait for it.
//
// Pending work keeps the socket alive, so the object may go while sends are in flight; the start
// queue must outlive the last of them.
class PosixUdpConnection final : public UdpConnection {
public:
    PosixUdpConnection(std::string host, std::uint16_t port);
    // Closes the socket once pending sends have run; reports nothing more.
    ~PosixUdpConnection() override;
    PosixUdpConnection(const PosixUdpConnection&) = delete;
    PosixUdpConnection& operator=(const PosixUdpConnection&) = delete;

    void setStateUpdateHandler(std::function<void(const ConnectionState&)> handler) override;
    void start(SerialQueue& queue) override;
    void send(std::span<const std::uint8_t> content,
              std::function<void(const std::optional<NetworkError>&)> completion) override;
    void cancel() override;

    // Datagrams that may wait for a busy queue: about 2.7 s of audio, more than a sound server
    // hands over at once.
    static constexpr std::size_t kMaxPendingDatagrams = 128;

    // The error for an errno value, in the form the completions and states use.
    static NetworkError errorFromErrno(int code);

private:
    class Link;
    std::shared_ptr<Link> link_;
};

}  // namespace reroder
