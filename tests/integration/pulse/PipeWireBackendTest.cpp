// The backend against a private PipeWire (pipewire-pulse): devices, hot-plug, the move policy on
// removal, and capture framing. PipeWire's pipe source sends silence without a writer and now and
// then loses a few hundred samples, so capture is judged by continuity, not byte equality.

#include <gtest/gtest.h>

#include "tests/integration/pulse/BackendFixture.h"

namespace reroder::test {
namespace {

using PipeWireBackendTest = BackendFixture<PipeWireServer>;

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
};

Continuity followPattern(const std::vector<std::uint8_t>& bytes, std::uint16_t first, std::uint16_t last) {
    Continuity result;
    std::optional<std::uint16_t> previous;
    bool inBreak = false;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto sample = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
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

TEST_F(PipeWireBackendTest, DirectoryListsMicrophonesNotMonitorsWithTheDefault) {
    EXPECT_EQ(deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic"}));
    auto defaultDevice = directory->defaultInputDevice();
    ASSERT_TRUE(defaultDevice);
    EXPECT_EQ(defaultDevice->uniqueID(), "test_mic");
    EXPECT_EQ(defaultDevice->name(), "Test Microphone");
    EXPECT_EQ(defaultDevice->actualSampleRate(), 48000.0);
    for (const auto& device : directory->allInputDevices()) {
        EXPECT_EQ(device->isDefaultInput(), device->uniqueID() == "test_mic") << *device->uniqueID();
    }
}

TEST_F(PipeWireBackendTest, PluggingAndUnpluggingAMicrophonePostsTheNotification) {
    loop.runPending();
    const int before = notifications;
    ASSERT_TRUE(server.loadPipeSource("usb_mic", "USB Microphone"));
    ASSERT_TRUE(eventually([&] { return notifications > before; }));
    EXPECT_EQ(deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic", "usb_mic"}));

    const int plugged = notifications;
    ASSERT_TRUE(server.unloadPipeSource("usb_mic"));
    ASSERT_TRUE(eventually([&] { return notifications > plugged; }));
    EXPECT_EQ(deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic"}));
}

TEST_F(PipeWireBackendTest, ChangingTheDefaultMicrophonePostsTheNotification) {
    expectOneNotificationPerDefaultSourceChange();
}

TEST_F(PipeWireBackendTest, RemovingTheChosenMicrophoneFailsTheStreamInsteadOfMovingIt) {
    startCapture("second_mic");
    ASSERT_TRUE(session->isRunning());
    ASSERT_TRUE(eventually([&] { return recordedSourceIndex() == server.sourceIndex("second_mic"); }, 5s));

    ASSERT_TRUE(server.unloadPipeSource("second_mic"));
    ASSERT_TRUE(eventually([&] { return !session->isRunning(); }, 5s));
    // Without the move policy PipeWire would carry on recording the default or a sink monitor.
    EXPECT_TRUE(eventually([&] { return server.sourceOutputs().empty(); }, 5s))
        << "a record stream is still attached to some source";
}

TEST_F(PipeWireBackendTest, ACaptureForAnAbsentMicrophoneDoesNotFallBackToTheDefault) {
    CaptureSystem& capture = backend->captureSystem();
    session = capture.makeSession();
    auto output = capture.makeAudioDataOutput();
    output->setSampleBufferDelegate(&recorder, &lockQueue);
    session->beginConfiguration();
    session->addInput(capture.makeDeviceInput(std::make_shared<NamedDevice>("gone_mic")));
    session->addOutput(output);
    session->commitConfiguration();
    session->startRunning();
    EXPECT_TRUE(eventually([&] { return !session->isRunning() && server.sourceOutputs().empty(); }, 5s));
}

TEST_F(PipeWireBackendTest, CapturedAudioKeepsItsFramingAndOrder) {
    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    const auto pcm = patternPcm(kPatternBytes, 1000);
    const auto first = static_cast<std::uint16_t>(pcm[0] | (pcm[1] << 8));
    const auto last = static_cast<std::uint16_t>(pcm[pcm.size() - 2] | (pcm[pcm.size() - 1] << 8));
    FifoWriter writer(server.fifoPath("test_mic"), pcm, {480});

    // The pipe source keeps sending silence after the writer; half a second of it marks the end.
    ASSERT_TRUE(eventually([&] { return writer.finished(); }, 20s));
    const std::size_t atEnd = recorder.size();
    ASSERT_TRUE(eventually([&] { return recorder.size() >= atEnd + 48000; }, 10s)) << "capture stalled";
    lockQueue.sync([] {});
    const Continuity seen = followPattern(recorder.bytes(), first, last);
    const auto sizes = recorder.sizes();
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](std::size_t n) { return n > 0 && n % 2 == 0; }))
        << "a read split a sample";
    // PipeWire honours the 2048-byte fragment exactly.
    const auto exact = std::count(sizes.begin(), sizes.end(), std::size_t{2048});
    EXPECT_GE(exact * 10, static_cast<std::ptrdiff_t>(sizes.size()) * 9) << "the fragment size was not applied";
    const std::size_t samples = pcm.size() / 2;
    EXPECT_GE(seen.continued, samples * 95 / 100) << seen.breaks << " breaks";
    EXPECT_LE(seen.breaks, 10u) << "glitches";
    std::cout << "PipeWire capture: " << sizes.size() << " reads (" << sizes.front() << " bytes first), " << seen.breaks
              << " breaks, " << samples - 1 - seen.continued << " of " << samples << " samples missing, end "
              << (seen.reachedEnd ? "seen" : "lost") << "\n";
}

}  // namespace
}  // namespace reroder::test
