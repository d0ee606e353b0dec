// Throughput of the relay's send path on loopback: the real relay into the real link, the link on
// its own, and a plain loop of send() calls, each into a receiver that drains its socket.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "LoopbackReceiver.h"
#include "RealLinkController.h"
#include "platform/SerialQueue.h"
#include "platform/posix/PosixUdpConnection.h"

namespace reroder {
namespace {

constexpr std::size_t kChunk = 2048;
// Sample buffers (relay) or datagrams (link, plain loop) per iteration.
constexpr int kBatch = 64;

void setCounters(benchmark::State& state, std::uint64_t datagrams, const test::LoopbackReceiver& receiver,
                 std::size_t receivedBefore) {
    state.counters["datagrams/s"] = benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] = benchmark::Counter(static_cast<double>(datagrams * kChunk), benchmark::Counter::kIsRate,
                                                   benchmark::Counter::kIs1024);
    // Loopback drops what an overfull receiver cannot take; this shows how much the reader kept up.
    const auto received = static_cast<double>(receiver.count() - receivedBefore);
    state.counters["delivered"] = datagrams ? received / static_cast<double>(datagrams) : 0.0;
}

// Sizes as a sound server hands reads over: anything from a few samples to just over a chunk.
std::vector<SampleBuffer> irregularBuffers() {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> size(8, 2146);
    std::vector<SampleBuffer> buffers;
    for (int i = 0; i < 4096; ++i) {
        std::vector<std::uint8_t> bytes(size(random));
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
        buffers.push_back({std::move(bytes)});
    }
    return buffers;
}

// The relay on lockQueue, sends and completions on tcpQueue, as in the program. Each iteration
// relays a batch and waits until tcpQueue has sent it, so the rate is datagrams on the wire.
void BM_RelayIntoLink(benchmark::State& state) {
    test::LoopbackReceiver receiver(false);
    test::RealLinkController app(receiver.port());
    app.controller->connectToRudidUror();
    const auto buffers = irregularBuffers();
    std::size_t next = 0;
    std::uint64_t bytes = 0;
    const std::size_t receivedBefore = receiver.count();

    for (auto _ : state) {
        app.controller->lockQueue.sync([&] {
            for (int i = 0; i < kBatch; ++i) {
                const auto& buffer = buffers[next];
                next = (next + 1) % buffers.size();
                bytes += buffer.dataBuffer->size();
                app.controller->relaySampleBuffer(buffer);
            }
        });
        app.controller->tcpQueue.sync([] {});
    }
    setCounters(state, bytes / kChunk, receiver, receivedBefore);
    state.counters["failed"] = app.controller->lastErrorSnapshot() ? 1 : 0;
}
BENCHMARK(BM_RelayIntoLink)->UseRealTime();

// The link alone: one 2048-byte copy per send, as the relay makes it.
void BM_LinkSend(benchmark::State& state) {
    test::LoopbackReceiver receiver(false);
    SerialQueue queue("bench.link");
    PosixUdpConnection link("127.0.0.1", receiver.port());
    link.start(queue);
    const std::vector<std::uint8_t> chunk(kChunk, 0x5A);
    std::uint64_t datagrams = 0;
    std::uint64_t failures = 0;
    const std::size_t receivedBefore = receiver.count();

    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            link.send(chunk, [&](const std::optional<NetworkError>& error) { failures += error ? 1 : 0; });
        }
        queue.sync([] {});
        datagrams += kBatch;
    }
    setCounters(state, datagrams, receiver, receivedBefore);
    state.counters["failed"] = static_cast<double>(failures);
}
BENCHMARK(BM_LinkSend)->UseRealTime();

// The floor: send() on a connect()ed socket in a loop on the calling thread.
void BM_PlainSendLoop(benchmark::State& state) {
    test::LoopbackReceiver receiver(false);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(receiver.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("no socket");
        return;
    }
    const std::vector<std::uint8_t> chunk(kChunk, 0x5A);
    std::uint64_t datagrams = 0;
    std::uint64_t failures = 0;
    const std::size_t receivedBefore = receiver.count();

    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            failures += ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) == static_cast<ssize_t>(kChunk) ? 0 : 1;
        }
        datagrams += kBatch;
    }
    ::close(fd);
    setCounters(state, datagrams, receiver, receivedBefore);
    state.counters["failed"] = static_cast<double>(failures);
}
BENCHMARK(BM_PlainSendLoop)->UseRealTime();

}  // namespace
}  // namespace reroder

BENCHMARK_MAIN();
