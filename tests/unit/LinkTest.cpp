/*
 * Checks the UDP link a launched controller opens: where it points, what it writes for each state,
 * how a failed send stamps the error time, and how a reconnect replaces it. The tests play both
 * ends, feeding buffers through f.relay and reporting states or failures on the fake link. Send
 * completions run on tcpQueue, so a test drains that queue before it reads the stamp or the
 * output.
 */
#include <gtest/gtest.h>

#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

TEST(VoiceChatLink, StartUpOpensOneUdpLinkToTheVoiceChat) {
    ControllerFixture f;
    auto& c = f.launch();
    ASSERT_EQ(f.links.size(), 1u);
    EXPECT_EQ(f.link()->host, "127.0.0.1");
    EXPECT_EQ(f.link()->port, 3520);
    EXPECT_TRUE(f.link()->hasHandler);
    EXPECT_TRUE(f.link()->started);
    EXPECT_EQ(f.link()->startQueue, &c.tcpQueue);
    EXPECT_EQ(c.connection, f.link());
}

TEST(VoiceChatLink, WritesEachStateAndTheReadyLine) {
    ControllerFixture f;
    auto& c = f.launch();
    f.output.clear();
    using Kind = ConnectionState::Kind;
    f.link()->report({Kind::preparing, std::nullopt});
    f.link()->report({Kind::ready, std::nullopt});
    f.link()->report({Kind::failed, NetworkError{111, "ECONNREFUSED: Connection refused"}});
    EXPECT_EQ(f.output.lines(), (std::vector<std::string>{"preparing", "ready", "Socket State: Ready",
                                                          "failed(ECONNREFUSED: Connection refused)"}));
    EXPECT_FALSE(c.isConnectedToSocket);
    EXPECT_FALSE(c.lastErrorSnapshot());  // states never stamp
}

TEST(VoiceChatLink, FailedSendsStampTheTimeTheirCompletionRanAndWriteTwoLines) {
    ControllerFixture f;
    auto& c = f.launch();
    f.output.clear();

    // Exactly one 2048-byte chunk, so one send goes out and no remainder leaks into the next
    // buffer.
    f.relay(std::vector<std::uint8_t>(2048, 0));  // succeeds
    f.drainTcpQueue();
    EXPECT_FALSE(c.lastErrorSnapshot());
    EXPECT_TRUE(f.output.lines().empty());

    f.link()->failSendsWith(NetworkError{111, "ECONNREFUSED: Connection refused"});
    // Two chunks in one buffer: both go out before any failure is known, both fail.
    c.tcpQueue.async([&] { f.clock.set(2'000'000.0); });
    f.relay(std::vector<std::uint8_t>(4096, 0));
    f.drainTcpQueue();
    // The task that moves the clock was queued before the sends, so both completions read
    // 2,000,000.
    EXPECT_EQ(c.lastErrorSnapshot(), 2'000'000.0);
    const std::vector<std::string> failure{"ERROR! Error when data (Type: Data) sending. NWError: ",
                                           " ECONNREFUSED: Connection refused"};
    auto lines = f.output.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2), failure);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), failure);

    // A later success leaves the stamp as it was.
    f.link()->failSendsWith(std::nullopt);
    // Puts the clock at 2,000,005, past the one-second pause after a failure. Without it the relay
    // would drop this buffer, and no successful send would take place.
    f.clock.advance(5);
    f.relay(std::vector<std::uint8_t>(2048, 0));
    f.drainTcpQueue();
    EXPECT_EQ(c.lastErrorSnapshot(), 2'000'000.0);
}

TEST(VoiceChatLink, ReconnectingCancelsTheOldLinkFirst) {
    ControllerFixture f;
    auto& c = f.launch();
    // Taken before reconnecting, because f.link() gives the newest link afterwards.
    auto first = f.link();
    c.connectToRudidUror();
    ASSERT_EQ(f.links.size(), 2u);
    EXPECT_TRUE(first->cancelled);
    EXPECT_FALSE(f.link()->cancelled);
    EXPECT_EQ(c.connection, f.link());
}

}  // namespace
}  // namespace reroder::test
