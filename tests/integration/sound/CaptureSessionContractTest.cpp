// What CaptureSession.h promises, checked on the fake that the controller's tests use and on each
// sound-server backend against each private server it serves: the same cases on all.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/integration/sound/BackendFixture.h"
#include "tests/support/CapturedStdout.h"

namespace reroder::test {
namespace {

const AudioSettings kRelayFormat{{AVFormatIDKey, kAudioFormatLinearPCM},
                                 {AVLinearPCMIsBigEndianKey, false},
                                 {AVSampleRateKey, 48000.0},
                                 {AVNumberOfChannelsKey, std::int64_t{1}}};

// Stands for the fake that the controller's tests use, in the place of a pair.
struct Fake {};

// A backend on a private sound server whose pipe source is fed in real time.
template <class Pair>
struct Driven {
    void setUp() {
        ASSERT_NO_FATAL_FAILURE(startWithMicrophones(server, {{"test_mic", "Test Microphone"}}));
        backend = std::make_unique<typename Pair::Backend>(center);
    }
    CaptureSystem& system() { return backend->captureSystem(); }
    std::shared_ptr<void> feed(CaptureSession&) {
        return std::make_shared<FifoWriter>(server.fifoPath("test_mic"), patternPcm(60 * 96000, 5));
    }
    ManualMainLoop loop;
    NotificationCenter center{loop};
    typename Pair::Server server;
    std::unique_ptr<SoundBackend> backend;
};

// The fake, fed by a thread of the test that delivers as the capture backend's thread would.
template <>
struct Driven<Fake> {
    void setUp() { capture.present = {"test_mic"}; }
    CaptureSystem& system() { return capture; }
    std::shared_ptr<void> feed(CaptureSession& session) {
        auto output = std::dynamic_pointer_cast<FakeAudioDataOutput>(session.outputs().at(0));
        struct Feeder {
            std::atomic<bool> stop{false};
            std::thread thread;
            ~Feeder() {
                stop = true;
                thread.join();
            }
        };
        auto feeder = std::make_shared<Feeder>();
        feeder->thread = std::thread([output, stop = &feeder->stop] {
            while (!*stop) output->deliver(std::vector<std::uint8_t>(480, 1));
        });
        return feeder;
    }
    FakeCaptureSystem capture{nullptr};
};

// Calls back into the session from its first delivery, or from every one.
class CallingDelegate final : public SampleBufferDelegate {
public:
    void captureOutput(AudioDataOutput&, const SampleBuffer&, const CaptureConnection& connection) override {
        if (!queue->isCurrent()) offQueue = true;
        std::function<void()> call;
        {
            std::lock_guard lock(mutex);
            device = connection.deviceUniqueID;
            if (everyDelivery_ || deliveries == 0) call = call_;
        }
        if (call) call();
        ++deliveries;
    }
    void callFrom(std::function<void()> call, bool everyDelivery) {
        std::lock_guard lock(mutex);
        call_ = std::move(call);
        everyDelivery_ = everyDelivery;
    }
    SerialQueue* queue = nullptr;
    std::atomic<int> deliveries{0};
    std::atomic<bool> offQueue{false};
    std::mutex mutex;
    std::string device;

private:
    std::function<void()> call_;
    bool everyDelivery_ = false;
};

template <class Pair>
class CaptureSessionContract : public ::testing::Test {
protected:
    void SetUp() override { backend.setUp(); }
    void TearDown() override { session.reset(); }

    // The controller's capture start, with the given settings.
    void start(const AudioSettings& settings = kRelayFormat) {
        CaptureSystem& capture = backend.system();
        session = capture.makeSession();
        session->beginConfiguration();
        session->addInput(capture.makeDeviceInput(capture.deviceWithUniqueID("test_mic")));
        auto output = capture.makeAudioDataOutput();
        output->setAudioSettings(settings);
        delegate.queue = &queue;
        output->setSampleBufferDelegate(&delegate, &queue);
        session->addOutput(output);
        session->commitConfiguration();
        session->startRunning();
    }

    bool delivered(int count) {
        return waitUntil([&] { return delegate.deliveries >= count; }, 10s);
    }

    Driven<Pair> backend;
    SerialQueue queue{"test.delivery"};
    CallingDelegate delegate;
    std::shared_ptr<CaptureSession> session;
};

TYPED_TEST_SUITE(CaptureSessionContract, EveryBackend<Fake>);

TYPED_TEST(CaptureSessionContract, DeliversOnTheDelegatesQueueNamingTheDeviceRecorded) {
    this->start();
    ASSERT_TRUE(this->session->isRunning());
    const auto feeding = this->backend.feed(*this->session);
    ASSERT_TRUE(this->delivered(20));
    EXPECT_FALSE(this->delegate.offQueue);
    std::lock_guard lock(this->delegate.mutex);
    EXPECT_EQ(this->delegate.device, "test_mic");
}

TYPED_TEST(CaptureSessionContract, SettingsItCannotRecordAreRefusedWithALineAndNothingRuns) {
    struct Case {
        const char* name;
        AudioSettings settings;
    };
    auto with = [](const char* key, AudioSettingValue value) {
        AudioSettings settings = kRelayFormat;
        settings[key] = value;
        return settings;
    };
    const std::vector<Case> cases{
        {"another format", with(AVFormatIDKey, std::uint32_t{0x61616320})},
        {"no rate",
         [] {
             AudioSettings settings = kRelayFormat;
             settings.erase(AVSampleRateKey);
             return settings;
         }()},
        {"a fractional rate", with(AVSampleRateKey, 44100.5)},
        {"no channels", with(AVNumberOfChannelsKey, std::int64_t{0})},
        {"a key of its own", with("AVLinearPCMBitDepthKey", std::int64_t{24})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        captureStdout();
        this->start(c.settings);
        const std::string said = capturedStdout();
        EXPECT_FALSE(this->session->isRunning());
        EXPECT_NE(said.find("Capture cannot record the audio format asked for"), std::string::npos) << said;
        this->session->stopRunning();
    }
    // Big-endian samples are a format it records.
    this->start(with(AVLinearPCMIsBigEndianKey, true));
    EXPECT_TRUE(this->session->isRunning());
}

// A delivery runs under the capture backend's lock on its thread; a session call there would take
// the session's lock under it, the reverse of every other caller's order.
TYPED_TEST(CaptureSessionContract, ACallOfTheSessionFromADeliveryIsRefusedAndChangesNothing) {
    this->start();
    ASSERT_TRUE(this->session->isRunning());
    CaptureSession& session = *this->session;
    const auto inputs = session.inputs();
    const auto outputs = session.outputs();
    struct Answers {
        std::size_t inputs = 99, outputs = 99;
        bool running = false;
    } answers;
    this->delegate.callFrom(
        [&] {
            session.stopRunning();
            session.beginConfiguration();
            session.removeInput(inputs.at(0));
            session.addInput(inputs.at(0));
            session.commitConfiguration();
            session.startRunning();
            answers = {session.inputs().size(), session.outputs().size(), session.isRunning()};
        },
        false);
    captureStdout();
    auto feeding = this->backend.feed(session);
    ASSERT_TRUE(this->delivered(2));
    const std::string said = capturedStdout();
    EXPECT_EQ(answers.inputs, 0u);
    EXPECT_EQ(answers.outputs, 0u);
    EXPECT_TRUE(answers.running);
    for (const char* operation : {"stopRunning", "beginConfiguration", "removeInput", "addInput", "commitConfiguration",
                                  "startRunning", "inputs", "outputs"}) {
        EXPECT_NE(said.find(std::string("Capture: ") + operation + " called while captured audio is being delivered"),
                  std::string::npos)
            << operation << " in: " << said;
    }
    EXPECT_TRUE(session.isRunning());
    EXPECT_EQ(session.inputs(), inputs);
    EXPECT_EQ(session.outputs(), outputs);

    // Starts from every delivery while another thread stops and starts: no order of the two ends
    // in a deadlock (the way round it once did within a few hundred cycles). The deadlock holds the
    // cycling thread in a stop or a start for good. A stream the server ends meanwhile (PipeWire
    // under load now and then fails its link: "Input/output error") only ends the deliveries; the
    // next start replaces it, as the controller's status check would.
    this->delegate.callFrom([&] { session.startRunning(); }, true);
    constexpr int kCycles = 300;
    // Streams the server may end or leave silent in one run before it counts as broken.
    constexpr int kLostStreams = 10;
    struct Cycles {
        int met = 0, lost = 0;
    };
    using Clock = std::chrono::steady_clock;
    // When the stop and start in progress began; the epoch while none is.
    std::atomic<Clock::time_point> inCallSince{Clock::time_point{}};
    auto cycling = std::async(std::launch::async, [&] {
        Cycles cycles;
        while (cycles.met < kCycles && cycles.lost < kLostStreams) {
            const int before = this->delegate.deliveries;
            // Each stop meets a delivery in progress or just done, unless the stream is gone.
            waitUntil([&] { return this->delegate.deliveries > before || !session.isRunning(); }, 5s);
            ++(this->delegate.deliveries > before ? cycles.met : cycles.lost);
            inCallSince = Clock::now();
            session.stopRunning();
            session.startRunning();
            inCallSince = Clock::time_point{};
        }
        return cycles;
    });
    // Each stop and start takes well under a second, and never waits for the server.
    while (cycling.wait_for(100ms) != std::future_status::ready) {
        const Clock::time_point since = inCallSince;
        if (since != Clock::time_point{} && Clock::now() - since > 30s) {
            ADD_FAILURE() << "stop and start deadlocked with a delivery";
            // The deadlocked threads hold what the teardown would wait for.
            std::fflush(stdout);
            std::_Exit(1);
        }
    }
    const Cycles cycles = cycling.get();
    EXPECT_EQ(cycles.met, kCycles) << "the server ended or silenced " << cycles.lost << " streams";
    feeding.reset();
    session.stopRunning();
}

}  // namespace
}  // namespace reroder::test
