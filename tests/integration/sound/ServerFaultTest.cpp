// What a sound server that stops answering or is not there does to each backend, and what stopping
// a run promises under load: on libpulse the hung server is PulseAudio, on the native backend the
// PipeWire daemon itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>
#include <type_traits>

#include "platform/MicrophoneAuthorization.h"
#include "tests/integration/sound/BackendFixture.h"
#include "tests/support/CapturedStdout.h"

namespace reroder::test {
namespace {

const std::vector<std::size_t> kUnevenBlocks{480, 96, 1000, 222, 2048, 6};
constexpr std::size_t kTwoSeconds = 2 * 48000 * 2;

// Stops or continues the process the backend talks to.
template <class Server>
void hang(Server& server, int signal) {
    if constexpr (std::is_same_v<Server, PulseAudioServer>) {
        server.signalServer(signal);
    } else {
        server.signalDaemon(signal);
    }
}

template <class Pair>
class ServerFaultTest : public BackendFixture<Pair> {
protected:
    // The capture start with the server hung: whether the session gave the stream up within 10 s.
    bool startWhileHung() {
        auto device = this->backend->captureSystem().deviceWithUniqueID("test_mic");
        EXPECT_TRUE(device) << "no capture device test_mic";
        if (!device) return false;
        this->configureCapture(device);
        hang(this->server, SIGSTOP);
        this->session->startRunning();
        return this->eventually([&] { return !this->session->isRunning(); }, 10s);
    }
};

// Each backend on the server whose process it talks to directly.
using DirectBackends = ::testing::Types<On<PulseBackend, PulseAudioServer>
#ifdef RERODER_PIPEWIRE_BACKEND
                                        ,
                                        On<PipeWireBackend, PipeWireServer>
#endif
                                        >;
TYPED_TEST_SUITE(ServerFaultTest, DirectBackends);

TYPED_TEST(ServerFaultTest, AHungServerDoesNotHangTheCallers) {
    this->startCapture("test_mic");
    ASSERT_TRUE(this->session->isRunning());
    this->loop.runPending();
    const int before = this->notifications;
    hang(this->server, SIGSTOP);
    // What the server last reported stands in for it, without a wait on each call: the menu keeps
    // its devices and a known microphone can be chosen; a name it never heard of is not found.
    struct Answers {
        std::vector<std::string> listed;
        std::optional<std::string> defaultDevice;
        std::vector<bool> defaultMarks;
        bool knownFound = false;
        bool unknownFound = true;
    };
    auto answers = std::async(std::launch::async, [&] {
        Answers got;
        got.listed = this->deviceIDs();
        if (auto device = this->directory->defaultInputDevice()) got.defaultDevice = device->uniqueID();
        for (const auto& device : this->directory->allInputDevices())
            got.defaultMarks.push_back(device->isDefaultInput());
        got.knownFound = this->backend->captureSystem().deviceWithUniqueID("test_mic") != nullptr;
        got.unknownFound = this->backend->captureSystem().deviceWithUniqueID("no_such_mic") != nullptr;
        this->session->stopRunning();
        return got;
    });
    const bool answered = answers.wait_for(20s) == std::future_status::ready;
    hang(this->server, SIGCONT);
    ASSERT_TRUE(answered) << "a call waited for the hung this->server without bound";
    const Answers got = answers.get();
    EXPECT_EQ(got.listed, (std::vector<std::string>{"second_mic", "test_mic"}));
    EXPECT_EQ(got.defaultDevice, "test_mic");
    EXPECT_EQ(std::count(got.defaultMarks.begin(), got.defaultMarks.end(), true), 1);
    EXPECT_TRUE(got.knownFound);
    EXPECT_FALSE(got.unknownFound);
    EXPECT_FALSE(this->session->isRunning());

    // Once the server answers again, so do the directory and the session; the menu hears of it.
    EXPECT_TRUE(this->eventually([&] { return this->notifications > before; }, 5s));
    EXPECT_EQ(this->deviceIDs().size(), 2u);
    this->session->startRunning();
    EXPECT_TRUE(this->session->isRunning());
}

TYPED_TEST(ServerFaultTest, AStreamTheServerNeverSettlesCountsAsNotRunningAndLeavesNothingBehind) {
    const bool gaveUp = this->startWhileHung();
    // As the status check does: a start again replaces the stream that never came up.
    this->session->startRunning();
    const bool stillDown = !this->session->isRunning();
    hang(this->server, SIGCONT);
    ASSERT_TRUE(gaveUp) << "a stream that never came up counts as running";
    EXPECT_TRUE(stillDown) << "a start while the this->server still does not answer counts as running";

    // Once the server answers, a start brings up one stream; the one given up does not linger.
    ASSERT_TRUE(this->eventually(
        [&] {
            this->session->startRunning();
            return this->session->isRunning();
        },
        10s));
    const auto pcm = patternPcm(kTwoSeconds / 4, 21);
    FifoWriter writer(this->server.fifoPath("test_mic"), pcm, kUnevenBlocks);
    ASSERT_TRUE(this->eventually([&] { return this->recorder.size() >= pcm.size(); }, 20s));
    EXPECT_EQ(this->server.sourceOutputs().size(), 1u);
    this->session->stopRunning();
    EXPECT_TRUE(this->eventually([&] { return this->server.sourceOutputs().empty(); }, 5s))
        << "a record stream was left behind";
}

TYPED_TEST(ServerFaultTest, AStreamThatComesUpTooLateIsEndedAndDeliversNothing) {
    const bool gaveUp = this->startWhileHung();
    // No start follows, as when the game went to the back meanwhile: the controller saw "not
    // running" and has no reason to stop anything.
    FifoWriter writer(this->server.fifoPath("test_mic"), patternPcm(kTwoSeconds, 8), kUnevenBlocks);
    hang(this->server, SIGCONT);
    ASSERT_TRUE(gaveUp) << "a stream that never came up counts as running";
    // Answered after the creation on the same connection: the stream has settled by then.
    EXPECT_EQ(this->deviceIDs().size(), 2u);
    EXPECT_TRUE(this->eventually([&] { return this->server.sourceOutputs().empty(); }, 5s))
        << "the late stream stayed on";
    EXPECT_FALSE(this->session->isRunning());
    this->lockQueue.sync([] {});
    EXPECT_EQ(this->recorder.size(), 0u) << "a stream the this->session had given up delivered";
}

TYPED_TEST(ServerFaultTest, AStreamStoppedBeforeItCameUpIsEndedOnTheServer) {
    auto device = this->backend->captureSystem().deviceWithUniqueID("test_mic");
    ASSERT_TRUE(device);
    this->configureCapture(device);
    // The server takes the stream's creation only after the stop has returned.
    hang(this->server, SIGSTOP);
    this->session->startRunning();
    this->session->stopRunning();
    hang(this->server, SIGCONT);
    // Answered after the creation on the same connection: the stream was made by then.
    EXPECT_EQ(this->deviceIDs().size(), 2u);
    EXPECT_TRUE(this->eventually([&] { return this->server.sourceOutputs().empty(); }, 5s))
        << "a stopped stream stayed on the server";
    EXPECT_FALSE(this->session->isRunning());
}

TYPED_TEST(ServerFaultTest, NothingOfAStoppedRunIsDeliveredAfterStopReturns) {
    this->startCapture("test_mic");
    FifoWriter writer(this->server.fifoPath("test_mic"), patternPcm(10 * kTwoSeconds, 3), kUnevenBlocks);
    ASSERT_TRUE(this->eventually([&] { return this->recorder.size() > 20000; }, 10s));

    // Hold the delegate's queue so that buffers pile up behind it, as under a slow relay.
    std::promise<void> release;
    auto released = release.get_future().share();
    this->lockQueue.async([released] { released.wait_for(10s); });
    const std::size_t atPlug = writer.bytesWritten();
    ASSERT_TRUE(this->eventually([&] { return writer.bytesWritten() > atPlug + 8000; }, 10s));
    const std::size_t beforeStop = this->recorder.size();

    this->session->stopRunning();
    EXPECT_FALSE(this->session->isRunning());
    release.set_value();
    // Whatever was queued for the delegate when the run stopped is dropped.
    this->lockQueue.sync([] {});
    EXPECT_EQ(this->recorder.size(), beforeStop);
    const std::size_t atStop = this->recorder.size();
    // The server drops the stream asynchronously; the delegate already saw nothing more above.
    EXPECT_TRUE(this->eventually([&] { return this->server.sourceOutputs().empty(); }, 5s))
        << "the record stream outlived stopRunning";

    // The same session starts again and delivers the writer's later bytes.
    this->session->startRunning();
    EXPECT_TRUE(this->session->isRunning());
    EXPECT_TRUE(this->eventually([&] { return this->recorder.size() > atStop + 10000; }, 10s));
}

TYPED_TEST(ServerFaultTest, StartsAndStopsFromTwoThreadsLeaveNoStrayStream) {
    this->startCapture("test_mic");
    auto churn = [&] {
        for (int round = 0; round < 20; ++round) {
            this->session->startRunning();
            (void)this->session->isRunning();
            this->session->stopRunning();
        }
    };
    std::thread other(churn);
    churn();
    other.join();
    EXPECT_FALSE(this->session->isRunning());
    EXPECT_TRUE(this->eventually([&] { return this->server.sourceOutputs().empty(); }, 5s))
        << "a stopped stream was left behind";

    this->session->startRunning();
    EXPECT_TRUE(this->session->isRunning());
    EXPECT_TRUE(this->eventually([&] { return this->server.sourceOutputs().size() == 1; }, 5s));
}

// No server at start: the program keeps working with no devices, says so, and picks the server up
// once it appears.
template <class Pair>
class AbsentServerTest : public ::testing::Test {
protected:
    ManualMainLoop loop;
    NotificationCenter center{loop};
    typename Pair::Server server;
};
TYPED_TEST_SUITE(AbsentServerTest, DirectBackends);

TYPED_TEST(AbsentServerTest, ABackendStartedBeforeTheServerFindsItLater) {
    this->server.addMicrophoneAtStart("test_mic", "Test Microphone");
    this->server.exportClientEnvironment();
    int notifications = 0;
    this->center.addObserver(kAudioDeviceListChanged, [&] { ++notifications; });

    captureStdout();
    auto backend = std::make_unique<typename TypeParam::Backend>(this->center);
    const std::string said = capturedStdout();
    EXPECT_NE(said.find("No sound server"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

    auto directory = backend->makeDeviceDirectory();
    EXPECT_TRUE(directory->allInputDevices().empty());
    EXPECT_FALSE(directory->defaultInputDevice());
    EXPECT_EQ(backend->microphoneAuthorization().authorizationStatus(), kAuthorizationAuthorized);

    ASSERT_TRUE(this->server.start());
    ASSERT_TRUE(this->server.setDefaultSource("test_mic"));
    ASSERT_TRUE(waitUntil(
        [&] {
            this->loop.runPending();
            return notifications > 0;
        },
        15s));
    ASSERT_EQ(directory->allInputDevices().size(), 1u);
    EXPECT_EQ(directory->defaultInputDevice()->name(), "Test Microphone");
}

}  // namespace
}  // namespace reroder::test
