/*
 * Drives the controller over a real UDP link on loopback, with a settable clock and captured
 * output, through refused sends, a stream that arrives whole and a send that finds the queue full.
 * Sending goes through tcpQueue while the test runs on its own thread, so the tests poll for a
 * stamp, an output line or a datagram count, and where output is compared an empty sync on
 * tcpQueue comes first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "LoopbackReceiver.h"
#include "RealLinkController.h"
#include "app/AppDelegate.h"
#include "tests/support/ChildProcess.h"

namespace reroder {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A failed send prints two lines, this one and the one naming the error, so the second refusal
// takes the output from six lines to eight.
constexpr const char* kFailureFirstLine = "ERROR! Error when data (Type: Data) sending. NWError: ";
constexpr const char* kRefusedLine = " ECONNREFUSED: Connection refused";

TEST(ControllerOnRealLink, StampsAndReportsRefusedSendsWithoutGivingUp) {
    test::RealLinkController app(test::unusedUdpPort());
    app.fakes.clock.set(1'700'000'000.25);
    app.controller->connectToRudidUror();
    EXPECT_THAT(app.requested, ElementsAre("127.0.0.1:3520"));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto lines = app.fakes.output.lines();
            return std::find(lines.begin(), lines.end(), "Socket State: Ready") != lines.end();
        },
        5s, 1ms));

    // Two chunks in one buffer: the first goes out, the kernel refuses the second.
    app.relay(2 * AppDelegate::kChunkSize);
    ASSERT_TRUE(app.waitForStamp(1'700'000'000.25));
    // Seeing the stamp does not prove that the lines are out; the empty block returns once the
    // work queued ahead of it is done.
    app.controller->tcpQueue.sync([] {});
    EXPECT_THAT(app.fakes.output.lines(),
                ElementsAre("setup", "preparing", "ready", "Socket State: Ready", kFailureFirstLine, kRefusedLine));
    EXPECT_FALSE(app.controller->isConnectedToSocket);

    // Once the pause is over the relay sends again, and the new refusal moves the stamp on.
    app.fakes.clock.advance(1.0);
    app.relay(2 * AppDelegate::kChunkSize);
    ASSERT_TRUE(app.waitForStamp(1'700'000'001.25));
    app.controller->tcpQueue.sync([] {});
    const auto lines = app.fakes.output.lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], kFailureFirstLine);
    EXPECT_EQ(lines[7], kRefusedLine);

    app.controller->applicationWillTerminate();
    ASSERT_TRUE(test::waitUntil([&] { return app.fakes.output.lines().back() == "cancelled"; }, 5s, 1ms));
}

TEST(ControllerOnRealLink, RelaysTheCapturedStreamToAListener) {
    test::LoopbackReceiver receiver;
    test::RealLinkController app(receiver.port());
    app.controller->connectToRudidUror();

    // Irregular reads, as the sound server hands them over, become whole consecutive chunks.
    std::vector<std::uint8_t> stream;
    std::size_t size = 7;
    for (int i = 0; i < 200; ++i) {
        // Sizes lie between 1 and 2146 and repeat on every run: 7 * 7919 + 13 is 55446, the
        // remainder is 1796, so the first buffer has 1797 bytes.
        size = (size * 7919 + 13) % 2146 + 1;
        std::vector<std::uint8_t> bytes(size);
        for (auto& byte : bytes) {
            // Each byte depends on its place in the stream. The product alone repeats every 256
            // bytes; the shift adds one every 512, so position 1 holds 131 and position 513 holds
            // 132.
            byte = static_cast<std::uint8_t>(stream.size() * 131 + (stream.size() >> 9));
            stream.push_back(byte);
        }
        SampleBuffer buffer{std::move(bytes)};
        app.controller->lockQueue.sync([&] { app.controller->relaySampleBuffer(buffer); });
    }
    // The division leaves out a tail too short for a chunk, which must not arrive as a datagram.
    const std::size_t chunks = stream.size() / AppDelegate::kChunkSize;
    ASSERT_TRUE(test::waitUntil([&] { return receiver.count() >= chunks; }, 5s, 1ms));
    const auto datagrams = receiver.datagrams();
    ASSERT_EQ(datagrams.size(), chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto* start = stream.data() + i * AppDelegate::kChunkSize;
        ASSERT_EQ(datagrams[i], std::vector<std::uint8_t>(start, start + AppDelegate::kChunkSize)) << "chunk " << i;
    }
    EXPECT_EQ(app.controller->lastErrorSnapshot(), std::nullopt);
}

TEST(ControllerOnRealLink, ASendBeyondTheBoundOfAStuckLinkFailsAndStamps) {
    test::LoopbackReceiver receiver;
    test::RealLinkController app(receiver.port());
    app.fakes.clock.set(1'700'000'000.5);
    app.controller->connectToRudidUror();
    app.controller->tcpQueue.sync([] {});

    std::promise<void> release;
    // Keeps tcpQueue busy until the promise is set, so the relayed chunks pile up behind this
    // block; the wait ends after 5 s at the latest.
    app.controller->tcpQueue.async([held = release.get_future().share()] { held.wait_for(5s); });
    // One buffer of more chunks than may wait: the last one finds the bound full.
    app.relay((PosixUdpConnection::kMaxPendingDatagrams + 1) * AppDelegate::kChunkSize);
    release.set_value();

    ASSERT_TRUE(app.waitForStamp(1'700'000'000.5));
    app.controller->tcpQueue.sync([] {});
    const auto lines = app.fakes.output.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
                ElementsAre(kFailureFirstLine, " ENOBUFS: No buffer space available"));
    ASSERT_TRUE(test::waitUntil([&] { return receiver.count() >= PosixUdpConnection::kMaxPendingDatagrams; }, 5s, 1ms));
    // The chunk that failed is dropped, not sent late: one fewer arrives than was relayed.
    EXPECT_EQ(receiver.count(), PosixUdpConnection::kMaxPendingDatagrams);
}

}  // namespace
}  // namespace reroder
