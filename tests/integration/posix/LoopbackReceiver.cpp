/*
 * Collects UDP datagrams on a loopback port for tests. A background thread polls the socket and an
 * eventfd, stores payloads under a mutex if asked to, and keeps atomic totals that the test thread
 * can read at any time.
 */
#include "LoopbackReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace reroder::test {

namespace {

// Binding with port 0 lets the kernel choose a free one, which getsockname then reads back for the
// caller.
int bindLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() on 127.0.0.1 failed");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

LoopbackReceiver::LoopbackReceiver(bool keepPayloads) : keepPayloads_(keepPayloads) {
    fd_ = bindLoopback(port_);
    // Room for bursts while the drain thread is not scheduled; the kernel caps it at rmem_max.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, because the thread uses both descriptors from its first poll.
    thread_ = std::thread([this] { drain(); });
}

// The write makes the eventfd readable, which ends the endless poll. The join must come before the
// closes, or the thread could poll a closed descriptor.
LoopbackReceiver::~LoopbackReceiver() {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
    ::close(fd_);
}

std::size_t LoopbackReceiver::count() const {
    return count_.load();
}

std::uint64_t LoopbackReceiver::bytes() const {
    return bytes_.load();
}

std::vector<std::vector<std::uint8_t>> LoopbackReceiver::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

void LoopbackReceiver::drain() {
    // Larger than any UDP payload, so a datagram is never cut short unnoticed.
    std::vector<std::uint8_t> buffer(70000);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        // Must not block: a wait here would not notice the eventfd, and the destructor would hang
        // in join.
        const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (received < 0) continue;
        if (keepPayloads_) {
            std::lock_guard lock(mutex_);
            datagrams_.emplace_back(buffer.begin(), buffer.begin() + received);
        }
        bytes_ += static_cast<std::uint64_t>(received);
        // Raised last, so whoever sees a count of n finds at least n stored payloads when they are
        // kept.
        ++count_;
    }
}

std::uint16_t unusedUdpPort() {
    std::uint16_t port = 0;
    ::close(bindLoopback(port));
    return port;
}

}  // namespace reroder::test
