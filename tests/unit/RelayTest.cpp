#include <gtest/gtest.h>
#include <time.h>

#include <numeric>
#include <random>

#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

std::vector<std::uint8_t> stream(std::size_t n, unsigned seed = 1) {
    std::vector<std::uint8_t> bytes(n);
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

std::vector<std::uint8_t> concat(const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A launched controller with a link, the game not in front (so nothing interferes).
struct RelayFixture : ControllerFixture {
    RelayFixture() { launch(); }
    AppDelegate& c() { return *controller; }
};

struct SplitCase {
    const char* name;
    std::vector<std::size_t> sizes;
    std::size_t datagrams;
    std::size_t remainder;
};

TEST(ChunkRelay, CutsTheStreamIntoExactChunksWhateverTheBufferSizes) {
    const std::vector<SplitCase> cases{
        {"1000 then 1048", {1000, 1048}, 1, 0}, {"5000", {5000}, 2, 904},
        {"exactly 2048", {2048}, 1, 0},         {"empty buffer", {0}, 0, 0},
        {"1000 only", {1000}, 0, 1000},         {"many small", std::vector<std::size_t>(300, 7), 1, 2100 - 2048},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RelayFixture f;
        std::size_t total = std::accumulate(tc.sizes.begin(), tc.sizes.end(), std::size_t{0});
        auto bytes = stream(total);
        std::size_t at = 0;
        for (auto size : tc.sizes) {
            f.relay(std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + size));
            at += size;
        }
        auto datagrams = f.link()->datagrams();
        ASSERT_EQ(datagrams.size(), tc.datagrams);
        for (const auto& d : datagrams) EXPECT_EQ(d.size(), 2048u);
        auto sent = concat(datagrams);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), bytes.begin()));
        EXPECT_EQ(f.c().byteArray, std::vector<std::uint8_t>(bytes.begin() + sent.size(), bytes.end()));
        EXPECT_EQ(f.c().byteArray.size(), tc.remainder);
    }
}

TEST(ChunkRelay, RandomSplitsKeepTheStreamIntactAcrossStopAndRestart) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        ControllerFixture f;
        f.directory->setDefault(f.directory->add("Mic", "mic-1"));
        f.capture.present.insert("mic-1");
        f.workspace.setFrontmost("java");
        f.launch();
        auto& session = *f.capture.session;
        ASSERT_TRUE(session.isRunning());
        auto bytes = stream(60'000, seed);
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::size_t> size(0, 5000);
        std::size_t at = 0;
        int buffers = 0;
        while (at < bytes.size()) {
            std::size_t n = std::min(size(rng), bytes.size() - at);
            f.relay(std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + n));
            at += n;
            ASSERT_LT(f.controller->byteArray.size(), 2048u);
            // Capture stops and resumes now and then; the remainder leads the next stretch.
            if (++buffers % 5 == 0) {
                f.workspace.setFrontmost("notepad");
                f.controller->statusCheck();
                ASSERT_FALSE(session.isRunning());
                f.workspace.setFrontmost("java");
                f.controller->statusCheck();
                ASSERT_TRUE(session.isRunning());
            }
        }
        EXPECT_GE(session.stops(), buffers / 5);
        auto sent = concat(f.link()->datagrams());
        ASSERT_EQ(sent.size(), bytes.size() / 2048 * 2048);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), bytes.begin()));
        for (const auto& d : f.link()->datagrams()) ASSERT_EQ(d.size(), 2048u);
    }
}

TEST(ChunkRelay, BufferWithoutBytesChangesNothing) {
    RelayFixture f;
    f.relay(std::vector<std::uint8_t>(10, 1));
    f.mainLoop.runPending();
    f.relayNoBytes();
    EXPECT_EQ(f.c().byteArray.size(), 10u);
    EXPECT_TRUE(f.link()->datagrams().empty());
    EXPECT_EQ(f.mainLoop.pendingTasks(), 0u);
}

TEST(ChunkRelay, ChunkWithoutLinkIsDroppedSafely) {
    ControllerFixture f;
    auto& c = f.make();  // not launched: no link
    f.relay(stream(3000));
    EXPECT_EQ(c.byteArray.size(), 3000u - 2048u);
}

struct PauseCase {
    const char* name;
    std::optional<double> age;  // seconds before now; negative: in the future
    bool dropped;
};

TEST(ChunkRelay, PausesForOneSecondAfterAFailedSend) {
    const std::vector<PauseCase> cases{
        {"no stamp", std::nullopt, false}, {"0.5 s old", 0.5, true},
        {"exactly 1.0 s", 1.0, false},     {"older", 7.0, false},
        {"in the future", -3.0, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RelayFixture f;
        f.relay(stream(2000));  // would complete a loud chunk with the next buffer
        // Nothing else runs now, so the stamp can be set directly.
        if (tc.age) f.c().setLastError(f.clock.now() - *tc.age);
        const auto carry = f.c().byteArray;
        const bool speaking = f.c().speaking;
        const auto sentBefore = f.link()->datagrams().size();
        f.relay(stream(2048, 3));
        f.mainLoop.runPending();
        if (tc.dropped) {
            EXPECT_EQ(f.c().byteArray, carry);
            EXPECT_EQ(f.c().speaking, speaking);
            EXPECT_EQ(f.link()->datagrams().size(), sentBefore);
        } else {
            EXPECT_EQ(f.link()->datagrams().size(), sentBefore + 1);
        }
    }
}

TEST(ChunkRelay, PauseAndWindowAreMeasuredOnAClockThatDoesNotStep) {
    // The wall clock can be set back at any time (time sync, resume); the monotonic one cannot. Both
    // the relay's pause and the status check's window read the program's clock.
    auto monotonic = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const SystemClock clock;
    const double before = monotonic();
    const double reading = clock.now();
    const double after = monotonic();
    EXPECT_GE(reading, before);
    EXPECT_LE(reading, after);
}

TEST(ChunkRelay, ReconnectingWhileTheRelaySendsLosesNoLinkUnderIt) {
    RelayFixture f;
    constexpr int kBuffers = 2000;
    std::thread relay([&] {
        for (int i = 0; i < kBuffers; ++i) f.relay(std::vector<std::uint8_t>(2048, 1));
    });
    for (int i = 0; i < 100; ++i) f.c().connectToRudidUror();
    relay.join();
    f.drainTcpQueue();
    std::size_t sent = 0;
    for (const auto& link : f.links) sent += link->datagrams().size();
    // A chunk cut while the link is being replaced may find none; no chunk goes out twice.
    EXPECT_LE(sent, static_cast<std::size_t>(kBuffers));
    for (std::size_t i = 0; i + 1 < f.links.size(); ++i) EXPECT_TRUE(f.links[i]->cancelled);
    const auto last = f.link()->datagrams().size();
    // A send caught on a link as it was replaced fails, as on the real link, and pauses the relay for
    // its second; the newest link takes what comes after.
    f.clock.advance(1.0);
    f.relay(std::vector<std::uint8_t>(2048, 2));
    EXPECT_EQ(f.link()->datagrams().size(), last + 1);
    EXPECT_EQ(f.c().connection, f.link());
}

}  // namespace
}  // namespace reroder::test

namespace reroder::test {
namespace {

std::vector<std::uint8_t> chunkWith(std::initializer_list<std::size_t> nonZeroOffsets) {
    std::vector<std::uint8_t> chunk(2048, 0);
    for (auto at : nonZeroOffsets) chunk[at] = 0x80;
    return chunk;
}

TEST(ChunkRelay, ProbeLooksAtEveryFourthByteOnly) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> chunk;
        bool speech;
    };
    std::vector<std::uint8_t> oddBytes(2048, 0);
    for (std::size_t i = 0; i < 2048; ++i) oddBytes[i] = (i % 4) ? 0xFF : 0;
    const std::vector<Case> cases{
        {"all zero", chunkWith({}), false},         {"only byte 2044", chunkWith({2044}), true},
        {"only byte 0", chunkWith({0}), true},      {"only bytes 2045-2047", chunkWith({2045, 2046, 2047}), false},
        {"every other byte loud", oddBytes, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RelayFixture f;
        f.mainLoop.runPending();
        f.relay(tc.chunk);
        f.mainLoop.runPending();
        EXPECT_EQ(f.c().speaking, tc.speech);
        EXPECT_EQ(f.button()->image(), tc.speech ? f.images.systemSymbol("mic.fill", std::nullopt)
                                                 : f.images.systemSymbol("mic.slash", std::nullopt));
        EXPECT_EQ(f.link()->datagrams().size(), 1u);  // silent chunks are sent too
    }
}

TEST(ChunkRelay, SpeakingIndicatorChangesOnlyAtTheEdges) {
    RelayFixture f;
    f.mainLoop.runPending();
    std::vector<std::string> icons;
    auto loud = chunkWith({0, 400});
    auto silent = chunkWith({1});
    auto record = [&] {
        // Every button change is made on the main thread, in the order the relay asked.
        auto button = f.button();
        const auto before = button->changeThreads.size();
        f.mainLoop.runPending();
        if (button->changeThreads.size() > before && button->image()) icons.push_back(button->image()->symbolName);
    };
    for (const auto& chunk : {loud, loud, loud, silent, silent}) {
        f.relay(chunk);
        record();
    }
    EXPECT_EQ(icons, (std::vector<std::string>{"mic.fill", "mic"}));
    EXPECT_EQ(f.link()->datagrams().size(), 5u);

    // One buffer holding a loud and then a silent chunk makes both calls, in that order.
    auto both = concat({loud, silent});
    f.relay(both);
    record();
    EXPECT_FALSE(f.c().speaking);
}

TEST(ChunkRelay, StatusCallsFromTheRelayTouchNothingOffTheMainThread) {
    RelayFixture f;
    f.mainLoop.runPending();
    const auto mainThread = std::this_thread::get_id();
    f.relay(chunkWith({0}));
    // Not yet applied: the change waits on the main loop.
    EXPECT_EQ(f.button()->image(), f.images.systemSymbol("mic.slash", std::nullopt));
    f.mainLoop.runPending();
    for (auto id : f.button()->changeThreads) EXPECT_EQ(id, mainThread);
    for (auto id : dynamic_cast<FakeMenuItem&>(*f.c().statusMenuItem).changeThreads) EXPECT_EQ(id, mainThread);
}

}  // namespace
}  // namespace reroder::test
