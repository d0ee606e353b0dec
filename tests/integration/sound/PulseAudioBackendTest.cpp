// The backend against a private PulseAudio: devices, hot-plug, byte-exact capture, the move
// policy and recovery from a dead server.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <set>
#include <thread>

#include "platform/MicrophoneAuthorization.h"
#include "tests/integration/sound/BackendFixture.h"

namespace reroder::test {
namespace {

using PulseAudioBackendTest = BackendFixture<On<PulseBackend, PulseAudioServer>>;

// Two seconds of audio in blocks of uneven sizes, so the reads cannot line up by chance.
const std::vector<std::size_t> kUnevenBlocks{480, 96, 1000, 222, 2048, 6};
// 2 seconds of 48000 samples at 2 bytes each are 192000 bytes. Those 96000 samples exceed the
// pattern's period of 65535, so values recur in the full length but not in the half that several
// cases use.
constexpr std::size_t kTwoSeconds = 2 * 48000 * 2;

TEST_F(PulseAudioBackendTest, DirectoryListsMicrophonesNotMonitorsAndAsksTheDefaultEachTime) {
    // A third microphone at 44100 Hz shows that actualSampleRate reports each source's own rate;
    // the other two both run at 48000 and could not tell that from a constant.
    ASSERT_TRUE(server.loadPipeSource("slow_mic", "Slow Microphone", 44100));
    EXPECT_EQ(deviceIDs(), (std::vector<std::string>{"second_mic", "slow_mic", "test_mic"}))
        << "test_sink.monitor must not be listed";

    struct Expected {
        std::string name;
        double rate;
        bool isDefault;
    };
    const std::map<std::string, Expected> expected{{"test_mic", {"Test Microphone", 48000, true}},
                                                   {"second_mic", {"Second Microphone", 48000, false}},
                                                   {"slow_mic", {"Slow Microphone", 44100, false}}};
    const auto devices = directory->allInputDevices();
    for (const auto& device : devices) {
        // at() throws for a device missing from the table, which fails the test. A device missing
        // from the listing is caught by the comparison of IDs above, not by this loop.
        const auto& want = expected.at(*device->uniqueID());
        EXPECT_EQ(device->name(), want.name);
        EXPECT_EQ(device->actualSampleRate(), want.rate) << want.name;
        EXPECT_EQ(device->isDefaultInput(), want.isDefault) << want.name;
    }

    auto defaultDevice = directory->defaultInputDevice();
    ASSERT_TRUE(defaultDevice);
    EXPECT_EQ(defaultDevice->uniqueID(), "test_mic");

    // Records of different listings stand for the same device by source name.
    auto second = std::find_if(devices.begin(), devices.end(), [](auto& d) { return d->uniqueID() == "second_mic"; });
    // Fatal, because second is dereferenced from here on. It points into devices, which has to
    // stay alive and unchanged until the end of the case.
    ASSERT_NE(second, devices.end());
    EXPECT_TRUE(defaultDevice->isSameDevice(*directory->defaultInputDevice()));
    EXPECT_FALSE(defaultDevice->isSameDevice(**second));

    // An old record answers for the server's default now, not at its listing.
    ASSERT_TRUE(server.setDefaultSource("second_mic"));
    EXPECT_FALSE(defaultDevice->isDefaultInput());
    EXPECT_TRUE((*second)->isDefaultInput());
    EXPECT_EQ(directory->defaultInputDevice()->uniqueID(), "second_mic");
}

TEST_F(PulseAudioBackendTest, CaptureDevicesAreFoundOnlyForPresentMicrophones) {
    CaptureSystem& capture = backend->captureSystem();
    auto device = capture.deviceWithUniqueID("second_mic");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->uniqueID(), "second_mic");
    EXPECT_TRUE(capture.makeDeviceInput(device));
    // The monitor is a source that the server really has, so finding it would mean that the lookup
    // skips the filter that the listing applies.
    for (const char* absent : {"no_such_mic", "test_sink.monitor", ""}) {
        EXPECT_FALSE(capture.deviceWithUniqueID(absent)) << absent;
    }
    EXPECT_FALSE(capture.makeDeviceInput(nullptr));
}

// The answer of one access request: granted, and whether it came on another thread than the asker's.
std::optional<std::pair<bool, bool>> askForAccess(MicrophoneAuthorization& authorization) {
    std::promise<std::pair<bool, bool>> answer;
    const auto asker = std::this_thread::get_id();
    // The asker's thread ID is taken beforehand and captured by value, because get_id inside the
    // callback names the thread that runs the callback.
    authorization.requestAccess([&answer, asker](bool granted) {
        answer.set_value({granted, std::this_thread::get_id() != asker});
    });
    // Fetching the future after the request loses nothing: the promise keeps its state from
    // construction on, so an answer that is already set is still delivered.
    auto future = answer.get_future();
    if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
    return future.get();
}

TEST_F(PulseAudioBackendTest, MicrophoneAccessIsGrantedByAServerThatAcceptsUs) {
    MicrophoneAuthorization& authorization = backend->microphoneAuthorization();
    EXPECT_EQ(authorization.authorizationStatus(), kAuthorizationAuthorized);
    // An empty optional equals no pair, so a timeout fails here as well. The second true demands
    // that the answer comes on another thread than the caller's.
    EXPECT_EQ(askForAccess(authorization), std::make_pair(true, true));
}

TEST_F(PulseAudioBackendTest, ChoosingAnotherMicrophoneWhileTheServerHangsSwitchesOnceItAnswers) {
    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    FifoWriter first(server.fifoPath("test_mic"), patternPcm(kTwoSeconds, 5), kUnevenBlocks);
    // 4000 bytes are about 42 ms of audio, enough to show that the first microphone is really
    // being recorded before the server is stopped.
    ASSERT_TRUE(eventually([&] { return recorder.size() > 4000; }, 10s));

    // SIGSTOP freezes the server without ending it: its connections stay open but nothing is
    // answered, unlike the kill in the last case. The lookup below has to succeed in that state.
    server.signalServer(SIGSTOP);
    auto chosen = backend->captureSystem().deviceWithUniqueID("second_mic");
    if (chosen) configureCapture(chosen);
    // The server is resumed before chosen is asserted. A failing ASSERT leaves the test at once
    // and would leave the server frozen for the tear-down.
    server.signalServer(SIGCONT);
    ASSERT_TRUE(chosen) << "a known microphone was not found while the server hangs";
    // The empty sync lets deliveries already queued finish, and only then is the recorder cleared.
    // The other way round, late bytes of the first microphone could land in front of the new
    // pattern and break the exact comparison.
    lockQueue.sync([] {});
    recorder.clear();

    // Only the chosen microphone is heard from now on.
    const auto pcm = patternPcm(kTwoSeconds / 2, 600);
    FifoWriter second(server.fifoPath("second_mic"), pcm, kUnevenBlocks);
    // Waits for at least the pattern's length. Surplus bytes end the wait too, but then fail the
    // equality below.
    ASSERT_TRUE(eventually([&] { return recorder.size() >= pcm.size(); }, 20s));
    lockQueue.sync([] {});
    const auto got = recorder.bytes();
    EXPECT_TRUE(got == pcm) << firstDifference(got, pcm);
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(recordedSourceIndex(), server.sourceIndex("second_mic"));
}

TEST_F(PulseAudioBackendTest, ChangingTheDefaultMicrophonePostsTheNotification) {
    expectOneNotificationPerDefaultSourceChange();
}

TEST_F(PulseAudioBackendTest, PluggingAndUnpluggingAMicrophonePostsTheNotification) {
    // Handles what set-up left in the loop before the baseline is read, so that old changes are
    // not taken for the new microphone's.
    loop.runPending();
    const int before = notifications;

    // A sink brings only a monitor: no input device changed, so the count moves only for the mic.
    int status = -1;
    server.pactl({"load-module", "module-null-sink", "sink_name=other_sink"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(server.loadPipeSource("usb_mic", "USB Microphone"));
    // The sink was loaded before the microphone, so a change wrongly posted for its monitor would
    // add to the count, and the exact comparison below would see it.
    ASSERT_TRUE(eventually([&] { return notifications > before; }));
    EXPECT_EQ(notifications, before + 1) << "the sink's monitor counted as an input device";
    EXPECT_EQ(deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic", "usb_mic"}));

    ASSERT_TRUE(server.unloadPipeSource("usb_mic"));
    ASSERT_TRUE(eventually([&] { return notifications > before + 1; }));
    EXPECT_EQ(deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic"}));
}

TEST_F(PulseAudioBackendTest, CapturedBytesArriveExactlyAndInOrderInReadsOfAnySize) {
    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    const auto pcm = patternPcm(kTwoSeconds, 7);
    FifoWriter writer(server.fifoPath("test_mic"), pcm, kUnevenBlocks);

    ASSERT_TRUE(eventually([&] { return recorder.size() >= pcm.size(); }, 20s))
        << "got " << recorder.size() << " of " << pcm.size() << " bytes";
    // The recorder is filled on lockQueue, so passing through the queue once lets a delivery in
    // progress finish before the bytes are read.
    lockQueue.sync([] {});
    const auto got = recorder.bytes();
    EXPECT_TRUE(got == pcm) << firstDifference(got, pcm);

    const auto sizes = recorder.sizes();
    EXPECT_GT(sizes.size(), 10u);
    // A sample takes two bytes, so an odd read would hand the delegate half a sample, even though
    // the joined bytes could still match the pattern.
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](std::size_t n) { return n > 0 && n % 2 == 0; }))
        << "a read split a sample";
    // The set keeps each distinct read size once. More than one entry means that the reads were
    // not all cut to one fixed length.
    EXPECT_GT(std::set<std::size_t>(sizes.begin(), sizes.end()).size(), 1u) << "reads should follow the writer";
    EXPECT_TRUE(session->isRunning());
}

TEST_F(PulseAudioBackendTest, ARunningCaptureStaysOnItsSourceWhenTheDefaultChanges) {
    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    ASSERT_TRUE(server.setDefaultSource("second_mic"));

    const auto chosen = patternPcm(kTwoSeconds / 2, 11);
    FifoWriter chosenWriter(server.fifoPath("test_mic"), chosen, kUnevenBlocks);
    // The new default carries audio at the same time, starting at 30000 instead of 11. A stream
    // that followed the default would therefore record bytes that differ from chosen, not just
    // silence.
    FifoWriter defaultWriter(server.fifoPath("second_mic"), patternPcm(kTwoSeconds / 2, 30000), kUnevenBlocks);
    ASSERT_TRUE(eventually([&] { return recorder.size() >= chosen.size(); }, 20s));
    lockQueue.sync([] {});
    const auto got = recorder.bytes();
    EXPECT_TRUE(got == chosen) << firstDifference(got, chosen);
    EXPECT_EQ(recordedSourceIndex(), server.sourceIndex("test_mic"));
    EXPECT_TRUE(session->isRunning());
}

TEST_F(PulseAudioBackendTest, ACommitWithAnotherInputSwitchesARunningCapture) {
    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    startCapture("second_mic");
    EXPECT_TRUE(session->isRunning());
    // The second startCapture has to replace the input, not add one: a session left with both
    // would report two here.
    ASSERT_EQ(session->inputs().size(), 1u);
    EXPECT_EQ(session->inputs().front()->device()->uniqueID(), "second_mic");
    EXPECT_EQ(session->outputs().size(), 1u);
    // The pattern is written only once the server itself shows the stream on second_mic, because
    // the comparison needs it from its very first byte.
    ASSERT_TRUE(eventually([&] { return recordedSourceIndex() == server.sourceIndex("second_mic"); }, 5s));

    const auto pcm = patternPcm(kTwoSeconds / 2, 500);
    FifoWriter writer(server.fifoPath("second_mic"), pcm, kUnevenBlocks);
    ASSERT_TRUE(eventually([&] { return recorder.size() >= pcm.size(); }, 20s));
    lockQueue.sync([] {});
    const auto got = recorder.bytes();
    EXPECT_TRUE(got == pcm) << firstDifference(got, pcm);
}

TEST_F(PulseAudioBackendTest, UnpluggingTheChosenMicrophoneEndsTheRunWithoutMovingIt) {
    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    ASSERT_TRUE(server.unloadPipeSource("test_mic"));
    ASSERT_TRUE(eventually([&] { return !session->isRunning(); }, 5s));
    // A stream that had been moved would still be listed as a source output, only under another
    // source, so an empty list shows that it ended.
    EXPECT_TRUE(server.sourceOutputs().empty()) << "the stream moved to another source";
    EXPECT_FALSE(backend->captureSystem().deviceWithUniqueID("test_mic"));
}

TEST_F(PulseAudioBackendTest, AKilledServerComesBackAndCaptureStartsAgain) {
    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    loop.runPending();
    const int before = notifications;

    server.kill();
    ASSERT_TRUE(eventually([&] { return !session->isRunning(); }, 5s));
    // While the server is gone the directory answers at once, with nothing.
    EXPECT_TRUE(directory->allInputDevices().empty());
    EXPECT_FALSE(directory->defaultInputDevice());
    EXPECT_FALSE(backend->captureSystem().deviceWithUniqueID("test_mic"));
    // Starting without a server has to leave the session stopped by the time the call returns; the
    // next line checks this without waiting.
    session->startRunning();
    EXPECT_FALSE(session->isRunning());
    ASSERT_TRUE(eventually([&] { return notifications > before; }, 5s)) << "the loss was not announced";
    // The loss and the return are announced separately. Taking a new baseline after the loss keeps
    // its notification from passing as the return.
    const int afterLoss = notifications;

    ASSERT_TRUE(server.start());
    // The test only starts the server again and calls nothing on the backend, which has to
    // reconnect by itself. The listing is read after the notification, since before it the
    // directory may still be empty.
    ASSERT_TRUE(eventually([&] { return notifications > afterLoss; }, 15s)) << "the return was not announced";
    EXPECT_EQ(deviceIDs(), (std::vector<std::string>{"second_mic", "test_mic"}));
    ASSERT_TRUE(directory->defaultInputDevice());
    EXPECT_EQ(directory->defaultInputDevice()->uniqueID(), "test_mic");

    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    // Drops what was recorded before the kill. Those bytes would otherwise stand in front of the
    // pattern and count towards the length waited for below.
    recorder.clear();
    const auto pcm = patternPcm(kTwoSeconds / 2, 99);
    FifoWriter writer(server.fifoPath("test_mic"), pcm, kUnevenBlocks);
    ASSERT_TRUE(eventually([&] { return recorder.size() >= pcm.size(); }, 20s));
    lockQueue.sync([] {});
    const auto got = recorder.bytes();
    EXPECT_TRUE(got == pcm) << firstDifference(got, pcm);
}

}  // namespace
}  // namespace reroder::test
