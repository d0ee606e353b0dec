// The chunk relay on the fakes, driven by a script the fuzzer writes: buffers of 0 B to 1 MiB, time
// passing, failing sends and capture stopping and starting again. Whatever the script, the datagrams
// are the accepted stream's prefix, each 2048 bytes, and the carry stays below 2048.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/Fakes.h"

namespace {

using reroder::AppDelegate;
using reroder::NetworkError;
using reroder::test::ControllerFixture;

constexpr std::size_t kMaxBuffer = 1 << 20;
// Keeps one input fast: the sizes repeat, the bytes need not be that many.
constexpr std::size_t kMaxPerInput = 8 << 20;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "relay property broken: %s\n", what);
    std::abort();
}

// Stream byte number n: no stretch repeats within a run, so a duplicate or a reordering shows.
std::uint8_t streamByte(std::size_t n) {
    const std::uint64_t x = (n + 1) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::uint8_t>(x >> 56 ^ x >> 23);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ControllerFixture f;
    f.directory->setDefault(f.directory->add("Mic", "mic-1"));
    f.capture.present.insert("mic-1");
    f.workspace.setFrontmost("java");
    f.launch();
    const auto link = f.link();
    require(link != nullptr, "start-up opened a link");

    std::vector<std::uint8_t> accepted;  // the stream: every byte of every buffer the relay took
    std::size_t offered = 0;
    bool failing = false;
    std::optional<double> pausedUntil;
    while (input.remaining_bytes() > 0 && offered < kMaxPerInput) {
        switch (input.ConsumeIntegralInRange(0, 5)) {
            case 0:
            case 1: {  // a buffer; mostly small, now and then up to 1 MiB
                const bool large = input.ConsumeBool();
                const std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, large ? kMaxBuffer : 4096);
                std::vector<std::uint8_t> bytes(n);
                for (std::size_t i = 0; i < n; ++i) bytes[i] = streamByte(offered + i);
                offered += n;
                const bool dropped = pausedUntil && f.clock.now() < *pausedUntil;
                if (!dropped) accepted.insert(accepted.end(), bytes.begin(), bytes.end());
                const std::size_t sentBefore = link->datagrams().size();
                f.relay(std::move(bytes));
                // Completions stamp the failure on tcpQueue; the next buffer must see it.
                f.drainTcpQueue();
                if (failing && link->datagrams().size() > sentBefore) pausedUntil = f.clock.now() + 1.0;
                break;
            }
            case 2:  // an empty buffer
                f.relayNoBytes();
                break;
            case 3:  // time passes
                f.clock.advance(input.ConsumeIntegralInRange(0, 2500) / 1000.0);
                break;
            case 4:  // sends start or stop failing
                failing = input.ConsumeBool();
                link->failSendsWith(failing ? std::optional<NetworkError>(NetworkError{111, "ECONNREFUSED"})
                                            : std::nullopt);
                break;
            case 5:  // capture stops (the game leaves the front) and starts again
                f.workspace.setFrontmost("editor");
                f.controller->statusCheck();
                f.workspace.setFrontmost("java");
                f.controller->statusCheck();
                break;
        }
        f.mainLoop.runPending();
        std::size_t carry = 0;
        f.onLockQueue([&] { carry = f.controller->byteArray.size(); });
        require(carry < AppDelegate::kChunkSize, "carry below 2048");
    }
    f.drainTcpQueue();
    const auto datagrams = link->datagrams();
    std::size_t at = 0;
    for (const auto& datagram : datagrams) {
        require(datagram.size() == AppDelegate::kChunkSize, "every datagram 2048 bytes");
        require(at + datagram.size() <= accepted.size(), "no more bytes sent than taken");
        require(std::equal(datagram.begin(), datagram.end(), accepted.begin() + static_cast<std::ptrdiff_t>(at)),
                "the datagrams are the stream's prefix");
        at += datagram.size();
    }
    std::vector<std::uint8_t> carry;
    f.onLockQueue([&] { carry = f.controller->byteArray; });
    require(at + carry.size() == accepted.size(), "the carry is the rest of the stream");
    require(std::equal(carry.begin(), carry.end(), accepted.begin() + static_cast<std::ptrdiff_t>(at)),
            "the carry holds the stream's last bytes");
    return 0;
}
