// Each backend against a private PipeWire: devices, hot-plug, the move policy on removal and on a
// default change, switching microphones, capture framing and recovery from a killed server. The
// record streams are looked at through pipewire-pulse, which lists native streams too. PipeWire's
// pipe source sends silence without a writer and now and then loses a few hundred samples, so
// capture is judged by continuity, not byte equality.

#include <gtest/gtest.h>

#include "tests/integration/sound/BackendFixture.h"

namespace reroder::test {
namespace {

template <class Pair>
class PipeWireServerTest : public BackendFixture<Pair> {
protected:
    // Writes the pattern into the microphone's FIFO and waits until it has come through: the pipe
    // source keeps sending silence after the writer, and half a second of it marks the end.
    void writeThrough(const std::string& microphone, const std::vector<std::uint8_t>& pcm) {
        // A pattern's first sample marks where it begins: it is written once a stream of that
        // microphone is linked and reading (the pipe source's silence), or a slow link (under a
        // sanitizer) misses it.
        ASSERT_TRUE(this->eventually([&] { return this->recorder.lastDevice() == microphone; }, 5s))
            << "no stream of " << microphone << " read";
        // A graph just (re)started drops a few cycles while it settles: a tenth of a second of the
        // source's silence first.
        const std::size_t linked = this->recorder.size();
        ASSERT_TRUE(this->eventually([&] { return this->recorder.size() >= linked + 9600; }, 5s)) << "capture stalled";
        FifoWriter writer(this->server.fifoPath(microphone), pcm, {480});
        ASSERT_TRUE(this->eventually([&] { return writer.finished(); }, 20s)) << "the FIFO did not take the pattern";
        const std::size_t atEnd = this->recorder.size();
        ASSERT_TRUE(this->eventually([&] { return this->recorder.size() >= atEnd + 48000; }, 10s)) << "capture stalled";
        this->lockQueue.sync([] {});
    }
};

TYPED_TEST_SUITE(PipeWireServerTest, EveryBackendOnPipeWire);

// 60000 samples (1.25 s): below the pattern's period of 65535, so every value occurs once.
constexpr std::size_t kPatternBytes = 60000 * 2;

class NamedDevice final : public CaptureDevice {
public:
    explicit NamedDevice(std::string id) : id_(std::move(id)) {}
    std::string uniqueID() const override { return id_; }

private:
    std::string id_;
};

// How a received stream carries the pattern of patternPcm: samples that continue it, and breaks
// (each run of lost or foreign samples counts once).
struct Continuity {
    std::size_t continued = 0;
    std::size_t breaks = 0;
    bool reachedEnd = false;
    // For a failure: whether anything but silence came, and what came first.
    std::size_t nonSilent = 0;
    std::optional<std::uint16_t> firstNonSilent;
};

Continuity followPattern(const std::vector<std::uint8_t>& bytes, std::uint16_t first, std::uint16_t last) {
    Continuity result;
    std::optional<std::uint16_t> previous;
    bool inBreak = false;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto sample = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (sample != 0) {
            ++result.nonSilent;
            if (!result.firstNonSilent) result.firstNonSilent = sample;
        }
        if (!previous) {
            if (sample == first) previous = sample;
            continue;
        }
        const auto expected = static_cast<std::uint16_t>(*previous == 65535 ? 1 : *previous + 1);
        if (sample == expected) {
            ++result.continued;
            inBreak = false;
        } else if (!inBreak) {
            ++result.breaks;
            inBreak = true;
        }
        if (sample == last) {
            result.reachedEnd = true;
            break;
        }
        if (sample != 0) previous = sample;
    }
    return result;
}

std::uint16_t sampleAt(const std::vector<std::uint8_t>& pcm, std::size_t byte) {
    return static_cast<std::uint16_t>(pcm[byte] | (pcm[byte + 1] << 8));
}

Continuity followPattern(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& pcm) {
    return followPattern(bytes, sampleAt(pcm, 0), sampleAt(pcm, pcm.size() - 2));
}

// Nearly all of the pattern arrived, in order, with few glitches. The pipe source itself drops a
// few hundred samples now and then (600 of 60000 in most runs, on both backends, and once 1500 of
// 24000 in a burst): a tenth may go, in few breaks.
void expectCarried(const Continuity& seen, const std::vector<std::uint8_t>& pcm) {
    const std::size_t samples = pcm.size() / 2;
    EXPECT_GE(seen.continued, samples * 90 / 100)
        << seen.breaks << " breaks; " << seen.nonSilent << " samples not silent, the first "
        << (seen.firstNonSilent ? std::to_string(*seen.firstNonSilent) : "none") << " (the pattern starts at "
        << sampleAt(pcm, 0) << ")";
    EXPECT_LE(seen.breaks, 10u) << "glitches";
}

TYPED_TEST(PipeWireServerTest, DirectoryListsMicrophonesNotMonitorsWithTheDefault) {
    EXPECT_EQ(this->deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic"}));
    auto defaultDevice = this->directory->defaultInputDevice();
    ASSERT_TRUE(defaultDevice);
    EXPECT_EQ(defaultDevice->uniqueID(), "test_mic");
    EXPECT_EQ(defaultDevice->name(), "Test Microphone");
    EXPECT_EQ(defaultDevice->actualSampleRate(), 48000.0);
    for (const auto& device : this->directory->allInputDevices()) {
        EXPECT_EQ(device->isDefaultInput(), device->uniqueID() == "test_mic") << *device->uniqueID();
    }
}

TYPED_TEST(PipeWireServerTest, PluggingAndUnpluggingAMicrophonePostsTheNotification) {
    this->loop.runPending();
    const int before = this->notifications;
    ASSERT_TRUE(this->server.loadPipeSource("usb_mic", "USB Microphone"));
    ASSERT_TRUE(this->eventually([&] { return this->notifications > before; }));
    EXPECT_EQ(this->deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic", "usb_mic"}));

    const int plugged = this->notifications;
    ASSERT_TRUE(this->server.unloadPipeSource("usb_mic"));
    ASSERT_TRUE(this->eventually([&] { return this->notifications > plugged; }));
    EXPECT_EQ(this->deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic"}));
}

TYPED_TEST(PipeWireServerTest, ChangingTheDefaultMicrophonePostsTheNotification) {
    this->expectOneNotificationPerDefaultSourceChange();
}

TYPED_TEST(PipeWireServerTest, RemovingTheChosenMicrophoneFailsTheStreamInsteadOfMovingIt) {
    this->startCapture("second_mic");
    ASSERT_TRUE(this->session->isRunning());
    ASSERT_TRUE(
        this->eventually([&] { return this->recordedSourceIndex() == this->server.sourceIndex("second_mic"); }, 5s));

    ASSERT_TRUE(this->server.unloadPipeSource("second_mic"));
    ASSERT_TRUE(this->eventually([&] { return !this->session->isRunning(); }, 5s));
    // Without the move policy PipeWire would carry on recording the default or a sink monitor.
    EXPECT_TRUE(this->eventually([&] { return this->server.sourceOutputs().empty(); }, 5s))
        << "a record stream is still attached to some source";
}

TYPED_TEST(PipeWireServerTest, ACaptureForAnAbsentMicrophoneDoesNotFallBackToTheDefault) {
    CaptureSystem& capture = this->backend->captureSystem();
    this->session = capture.makeSession();
    auto output = capture.makeAudioDataOutput();
    output->setSampleBufferDelegate(&this->recorder, &this->lockQueue);
    this->session->beginConfiguration();
    this->session->addInput(capture.makeDeviceInput(std::make_shared<NamedDevice>("gone_mic")));
    this->session->addOutput(output);
    this->session->commitConfiguration();
    this->session->startRunning();
    EXPECT_TRUE(
        this->eventually([&] { return !this->session->isRunning() && this->server.sourceOutputs().empty(); }, 5s));
}

TYPED_TEST(PipeWireServerTest, CapturedAudioKeepsItsFramingAndOrder) {
    this->startCapture("test_mic");
    ASSERT_TRUE(this->session->isRunning());
    const auto pcm = patternPcm(kPatternBytes, 1000);
    this->writeThrough("test_mic", pcm);
    const Continuity seen = followPattern(this->recorder.bytes(), pcm);
    const auto sizes = this->recorder.sizes();
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](std::size_t n) { return n > 0 && n % 2 == 0; }))
        << "a read split a sample";
    // PipeWire honours the 2048-byte fragment exactly.
    const auto exact = std::count(sizes.begin(), sizes.end(), std::size_t{2048});
    EXPECT_GE(exact * 10, static_cast<std::ptrdiff_t>(sizes.size()) * 9) << "the fragment size was not applied";
    expectCarried(seen, pcm);
    const std::size_t samples = pcm.size() / 2;
    std::cout << "PipeWire capture: " << sizes.size() << " reads (" << sizes.front() << " bytes first), " << seen.breaks
              << " breaks, " << samples - 1 - seen.continued << " of " << samples << " samples missing, end "
              << (seen.reachedEnd ? "seen" : "lost") << "\n";
    EXPECT_EQ(this->recordedSourceIndex(), this->server.sourceIndex("test_mic")) << "recorded another source";
}

// Half a second each: the two patterns share no sample value.
constexpr std::size_t kHalfSecond = 24000 * 2;

TYPED_TEST(PipeWireServerTest, ARunningCaptureStaysOnItsSourceWhenTheDefaultChanges) {
    this->startCapture("test_mic");
    ASSERT_TRUE(this->session->isRunning());
    ASSERT_TRUE(
        this->eventually([&] { return this->recordedSourceIndex() == this->server.sourceIndex("test_mic"); }, 5s));
    ASSERT_TRUE(this->server.setDefaultSource("second_mic"));

    const auto chosen = patternPcm(kHalfSecond, 1000);
    const auto other = patternPcm(kHalfSecond, 30000);
    FifoWriter otherWriter(this->server.fifoPath("second_mic"), other, {480});
    this->writeThrough("test_mic", chosen);
    const auto got = this->recorder.bytes();
    expectCarried(followPattern(got, chosen), chosen);
    EXPECT_EQ(followPattern(got, other).continued, 0u) << "the new default's audio was recorded";
    EXPECT_EQ(this->recordedSourceIndex(), this->server.sourceIndex("test_mic"));
    EXPECT_TRUE(this->session->isRunning());
}

TYPED_TEST(PipeWireServerTest, ACommitWithAnotherInputSwitchesARunningCapture) {
    this->startCapture("test_mic");
    ASSERT_TRUE(this->session->isRunning());
    ASSERT_TRUE(
        this->eventually([&] { return this->recordedSourceIndex() == this->server.sourceIndex("test_mic"); }, 5s));
    this->startCapture("second_mic");
    EXPECT_TRUE(this->session->isRunning());
    ASSERT_EQ(this->session->inputs().size(), 1u);
    EXPECT_EQ(this->session->inputs().front()->device()->uniqueID(), "second_mic");
    ASSERT_TRUE(
        this->eventually([&] { return this->recordedSourceIndex() == this->server.sourceIndex("second_mic"); }, 5s));

    const auto chosen = patternPcm(kHalfSecond, 500);
    const auto left = patternPcm(kHalfSecond, 30000);
    FifoWriter leftWriter(this->server.fifoPath("test_mic"), left, {480});
    this->writeThrough("second_mic", chosen);
    const auto got = this->recorder.bytes();
    expectCarried(followPattern(got, chosen), chosen);
    EXPECT_EQ(followPattern(got, left).continued, 0u) << "the microphone left behind was still recorded";
}

TYPED_TEST(PipeWireServerTest, AKilledServerComesBackAndCaptureStartsAgain) {
    this->startCapture("test_mic");
    ASSERT_TRUE(this->session->isRunning());
    this->loop.runPending();
    const int before = this->notifications;

    this->server.kill();
    ASSERT_TRUE(this->eventually([&] { return !this->session->isRunning(); }, 5s));
    EXPECT_TRUE(this->directory->allInputDevices().empty());
    EXPECT_FALSE(this->backend->captureSystem().deviceWithUniqueID("test_mic"));
    ASSERT_TRUE(this->eventually([&] { return this->notifications > before; }, 5s)) << "the loss was not announced";
    const int afterLoss = this->notifications;

    // The whole server comes back, as after a log-out or a restart of its user service.
    ASSERT_TRUE(this->server.start());
    ASSERT_TRUE(this->server.setDefaultSource("test_mic"));
    ASSERT_TRUE(this->eventually([&] { return this->notifications > afterLoss; }, 15s))
        << "the return was not announced";
    ASSERT_TRUE(this->eventually(
        [&] {
            return this->deviceIDs() == std::vector<std::string>{"second_mic", "test_mic"};
        },
        5s));
    ASSERT_TRUE(this->eventually([&] { return this->directory->defaultInputDevice() != nullptr; }, 5s));
    EXPECT_EQ(this->directory->defaultInputDevice()->uniqueID(), "test_mic");

    this->startCapture("test_mic");
    ASSERT_TRUE(this->session->isRunning());
    this->recorder.clear();
    const auto pcm = patternPcm(kHalfSecond, 99);
    this->writeThrough("test_mic", pcm);
    expectCarried(followPattern(this->recorder.bytes(), pcm), pcm);
    EXPECT_EQ(this->recordedSourceIndex(), this->server.sourceIndex("test_mic"));
}

}  // namespace
}  // namespace reroder::test
