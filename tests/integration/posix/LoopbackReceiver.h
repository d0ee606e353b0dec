#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace reroder::test {

// A UDP socket on 127.0.0.1 at a free port whose own thread drains it into a list, so the kernel's
// small receive buffer never overflows while a test sends.
class LoopbackReceiver {
public:
    // keepPayloads false only counts, for measurements where copies would get in the way.
    explicit LoopbackReceiver(bool keepPayloads = true);
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t count() const;
    std::uint64_t bytes() const;
    std::vector<std::vector<std::uint8_t>> datagrams() const;

private:
    void drain();

    int fd_ = -1;
    int wakeFd_ = -1;
    std::uint16_t port_ = 0;
    const bool keepPayloads_;
    std::atomic<std::size_t> count_{0};
    std::atomic<std::uint64_t> bytes_{0};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> datagrams_;
    std::thread thread_;
};

// A port on 127.0.0.1 that nobody listens on: bound once to learn a free number, then released.
std::uint16_t unusedUdpPort();

}  // namespace reroder::test
