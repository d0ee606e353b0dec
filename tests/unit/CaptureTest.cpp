/*
 * Exercises a controller built on fakes: which input device it picks at launch, how it builds and
 * rebuilds the capture session, and what it does with each microphone access status. A test fills
 * the fixture's directory, stored defaults and list of present devices first and then launches,
 * because start-up reads them. From there it calls the controller directly, picks menu items or
 * advances the fake main loop, and reads the result from the fake session, the link's datagrams,
 * the printed lines and the status item. Two tests also start capture from several threads to
 * check that the session still ends up with one input and one output.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

// Gives nullopt both when no device is chosen and when the chosen one has no ID, so a test that
// must tell these apart has to look at the device itself.
std::optional<std::string> chosenID(AppDelegate& c) {
    auto device = c.chosenInputDevice();
    if (!device) return std::nullopt;
    return device->uniqueID();
}

// The stored ID is compared exactly, and it beats the default. With IDs x, a, x, the default at
// index 1 and "x" stored, the device at index 2 is chosen, not the first match and not the
// default.
TEST(DeviceRestore, ChoosesTheStoredDeviceOrElseTheDefault) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> ids;  // directory order
        std::optional<int> defaultIndex;
        std::optional<std::string> stored;
        std::optional<std::string> chosen;
        int chosenIndex;  // to tell apart devices sharing an ID; -1 for none
    };
    const std::vector<Case> cases{
        {"no stored ID", {"a", "b"}, 0, std::nullopt, "a", 0},
        {"stored non-default present", {"a", "b", "c"}, 0, "c", "c", 2},
        {"stored matches nothing", {"a", "b"}, 1, "gone", "b", 1},
        {"no default, no ID", {"a", "b"}, std::nullopt, std::nullopt, std::nullopt, -1},
        {"no default, a match", {"a", "b"}, std::nullopt, "b", "b", 1},
        {"same ID twice: the last wins", {"x", "a", "x"}, 1, "x", "x", 2},
        {"devices without ID are skipped", {std::nullopt, "a"}, 1, "", "a", 1},
        {"case matters", {"Mic", "mic"}, 0, "mic", "mic", 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ControllerFixture f;
        // Maps a position in the case to the number the directory gave that device; defaultIndex
        // and chosenIndex are positions and have to go through it.
        std::vector<int> ids;
        for (std::size_t i = 0; i < tc.ids.size(); ++i)
            ids.push_back(f.directory->add("D" + std::to_string(i), tc.ids[i]));
        if (tc.defaultIndex) f.directory->setDefault(ids[*tc.defaultIndex]);
        if (tc.stored) f.userDefaults.values["lastAudioInputUid"] = *tc.stored;
        // Launch comes after the directory and the stored key are filled, because the choice is
        // made during start-up.
        auto& c = f.launch();
        EXPECT_EQ(c.deviceDirectory, f.directory);
        EXPECT_EQ(chosenID(c), tc.chosen);
        if (tc.chosenIndex >= 0) {
            ASSERT_NE(c.inputDevice, nullptr);
            // Comparing unique IDs would not do here: in the duplicate case both "x" devices have
            // the same one. The fake's own number differs for each device added.
            EXPECT_EQ(dynamic_cast<FakeDevice&>(*c.inputDevice).id(), ids[tc.chosenIndex]);
        }
        // Start-up never writes the key.
        EXPECT_EQ(f.userDefaults.stringForKey("lastAudioInputUid"), tc.stored);
    }
}

// A launched controller with two capturable microphones, access granted, the game not in front.
struct CaptureFixture : ControllerFixture {
    // The directory says which devices can be chosen, capture.present which of them capture can
    // find. They are filled separately so that a test can take a device from one and leave it in
    // the other, as when an unplugged microphone is still the chosen one.
    CaptureFixture() {
        a = directory->add("A", "mic-a");
        b = directory->add("B", "mic-b");
        directory->setDefault(a);
        capture.present = {"mic-a", "mic-b"};
    }
    FakeCaptureSession& session() { return *capture.session; }
    // at(0) throws when the session has no input, so a lost input ends the test with an exception
    // instead of an invalid read.
    std::string inputID() { return session().inputs().at(0)->device()->uniqueID(); }
    int a, b;
};

// Takes one session through a first start, a restart, a switch of device and a repeated start. The
// steps build on each other, so their order matters.
TEST(StartCapture, LeavesOneInputForTheChosenDeviceAndOneConfiguredOutput) {
    CaptureFixture f;
    auto& c = f.launch();
    c.startCapture();
    auto& s = f.session();
    ASSERT_EQ(s.inputs().size(), 1u);
    EXPECT_EQ(f.inputID(), "mic-a");
    ASSERT_EQ(s.outputs().size(), 1u);
    auto output = s.audioOutput();
    ASSERT_NE(output, nullptr);
    const AudioSettings expected{
        {AVFormatIDKey, AudioSettingValue(std::uint32_t{1819304813})},
        {AVLinearPCMIsBigEndianKey, AudioSettingValue(false)},
        {AVSampleRateKey, AudioSettingValue(48000.0)},
        {AVNumberOfChannelsKey, AudioSettingValue(std::int64_t{1})},
    };
    // The whole set of settings is compared, so an additional key fails the test just as a missing
    // one does.
    EXPECT_EQ(output->audioSettings(), expected);
    EXPECT_EQ(output->sampleBufferDelegate(), &c);
    // Checked by address: buffers have to arrive on the controller's own queue, not merely on one
    // with the same label.
    EXPECT_EQ(output->sampleBufferCallbackQueue(), &c.lockQueue);
    EXPECT_TRUE(s.isRunning());
    // Each configuration batch that was opened must have been closed again, whichever path
    // startCapture took.
    EXPECT_EQ(s.batchesOpened(), s.batchesClosed());
    EXPECT_FALSE(s.misuse());

    // Delivered buffers reach the relay on lockQueue.
    output->deliver(std::vector<std::uint8_t>(2048, 5));
    // 2048 bytes are enough for one datagram to leave at once.
    EXPECT_EQ(f.link()->datagrams().size(), 1u);

    // Restart after a stop: a new input, the same output.
    auto firstInput = s.inputs().at(0);
    s.stopRunning();
    c.startCapture();
    ASSERT_EQ(s.inputs().size(), 1u);
    // firstInput still owns the old input, so the new one cannot be given the same address and the
    // comparison is reliable.
    EXPECT_NE(s.inputs().at(0), firstInput);
    EXPECT_EQ(s.audioOutput(), output);
    EXPECT_EQ(s.outputs().size(), 1u);
    EXPECT_TRUE(s.isRunning());

    // Switch while running: the new device, no stop in between.
    c.inputDevice = f.directory->allInputDevices().at(1);
    // The count is taken after the explicit stop above, so only a stop made by the switch itself
    // could change it.
    const int stops = s.stops();
    c.startCapture();
    EXPECT_EQ(f.inputID(), "mic-b");
    EXPECT_EQ(s.outputs().size(), 1u);
    EXPECT_EQ(s.stops(), stops);
    EXPECT_TRUE(s.isRunning());

    // Same device again: the input is replaced all the same.
    auto before = s.inputs().at(0);
    c.startCapture();
    EXPECT_NE(s.inputs().at(0), before);
    EXPECT_EQ(f.inputID(), "mic-b");
}

// The controller adds its output only to a session that has none. An output of another kind
// already counts, so the session keeps that one and audioOutput() finds nothing.
TEST(StartCapture, SessionWithAnOutputAlreadyGetsNoAudioOutput) {
    CaptureFixture f;
    // make() is used here instead of launch() so that the foreign output is in the session before
    // start-up runs.
    auto& c = f.make();
    f.session().addOutput(std::make_shared<FakeOtherOutput>());
    f.mainLoop.run(c);
    c.startCapture();
    EXPECT_EQ(f.session().outputs().size(), 1u);
    EXPECT_EQ(f.session().audioOutput(), nullptr);
}

// Each case breaks a capture that used to work and then tries to start it three times. The repeats
// show that the reason is printed once, not at every attempt.
TEST(StartCapture, WithoutAUsableDeviceKeepsItsInputSaysWhyOnceAndShowsTheMicrophoneUnavailable) {
    struct Case {
        const char* name;
        std::function<void(CaptureFixture&)> arrange;
        std::string lineStart;
        // The first four cases fail before the session is changed, so the old input object stays.
        // In the last one the input has already been swapped when the start is refused.
        bool inputKept;  // else replaced by a new one for the same device, which did not start
        // Cases that give no status of their own get this default, since device A is still their
        // chosen device.
        const char* status = "Status: Microphone not available: A";  // names the chosen device, if any
    };
    const std::vector<Case> cases{
        {"no chosen device", [](CaptureFixture& f) { f.controller->inputDevice = nullptr; }, "No input device", true,
         "Status: Microphone not available"},
        {"no unique ID",
         [](CaptureFixture& f) {
             f.directory->add("Anonymous", std::nullopt);
             f.controller->inputDevice = f.directory->allInputDevices().back();
         },
         "Input device \"Anonymous\" has no unique ID", true, "Status: Microphone not available: Anonymous"},
        {"unplugged", [](CaptureFixture& f) { f.capture.present.erase("mic-a"); },
         "Input device \"A\" (mic-a) is not present", true},
        {"no input can be made", [](CaptureFixture& f) { f.capture.unusable.insert("mic-a"); },
         "Cannot record from input device \"A\"", true},
        {"the recording does not start", [](CaptureFixture& f) { f.session().refuseStart = true; },
         "Input device \"A\" did not start recording", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CaptureFixture f;
        // With the game in front, launch itself starts capture, which gives the session the input
        // that the cases later keep or replace.
        f.workspace.setFrontmost("java");
        auto& c = f.launch();  // a running capture with an input first
        f.mainLoop.advance(std::chrono::milliseconds(1000));
        ASSERT_EQ(c.statusMenuItem->title(), "Status: Sending Audio to RudidUror...");
        auto& s = f.session();
        const auto before = s.inputs().at(0);
        // The session has to be down before the failing starts. While it runs, a choice that
        // cannot be resolved leaves capture going and the status at "Sending", as the next test
        // shows.
        s.failRunning();
        tc.arrange(f);
        // Cleared after arrange, so that the line count below covers nothing but the three starts.
        f.output.clear();
        for (int i = 0; i < 3; ++i) c.startCapture();
        f.mainLoop.runPending();
        EXPECT_EQ(s.batchesOpened(), s.batchesClosed());
        EXPECT_FALSE(s.misuse());
        ASSERT_EQ(s.inputs().size(), 1u);
        // Compares the objects, not the device IDs: a new input for the same microphone counts as
        // replaced.
        EXPECT_EQ(s.inputs().at(0) == before, tc.inputKept);
        // Holds even where another device or none is chosen, because the old input for mic-a was
        // never removed.
        EXPECT_EQ(f.inputID(), "mic-a");
        EXPECT_FALSE(s.isRunning());
        auto lines = f.output.lines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 matches only at the start, so the rest of the line may vary.
        EXPECT_EQ(lines[0].rfind(tc.lineStart, 0), 0u) << lines[0];
        // Nothing is sent, and the status says so instead of "Sending".
        EXPECT_EQ(c.statusMenuItem->title(), tc.status);
        EXPECT_EQ(c.statusMenuItem->action(), std::nullopt);
        EXPECT_EQ(f.button()->image(), f.images.systemSymbol("mic.slash", std::nullopt));
    }
}

// Choosing B while A is recording must not cost the user the working capture. The controller keeps
// A running, remembers B as the choice and tries it again at the following checks.
TEST(StartCapture, AChoiceThatCannotBeResolvedLeavesTheRunningCaptureAlone) {
    struct Case {
        const char* name;
        std::function<void(CaptureFixture&)> breakB;
        std::function<void(CaptureFixture&)> mendB;
        // Null for the case where B was present all along and only its input could not be made; no
        // line announces its return.
        const char* backLine;  // for a device that was told not present
    };
    const std::vector<Case> cases{
        // A sound server that does not answer finds no device either.
        {"not found", [](CaptureFixture& f) { f.capture.present.erase("mic-b"); },
         [](CaptureFixture& f) { f.capture.present.insert("mic-b"); },
         "Input device \"B\" (mic-b) is back; capture resumes."},
        {"no input", [](CaptureFixture& f) { f.capture.unusable.insert("mic-b"); },
         [](CaptureFixture& f) { f.capture.unusable.erase("mic-b"); }, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        CaptureFixture f;
        f.workspace.setFrontmost("java");
        auto& c = f.launch();
        auto& s = f.session();
        ASSERT_TRUE(s.isRunning());
        const auto running = s.inputs().at(0);
        tc.breakB(f);
        // Emptied just before the choice, so that any session event found below was caused by it.
        f.log.clear();
        f.output.clear();

        for (const auto& item : c.inputMenuItem->submenu()->items()) {
            if (item->title() == "B") c.performAction(*item->action(), *item);
        }
        // The choice moves to B although capture still records from A; the two differ until B can
        // be had.
        EXPECT_EQ(c.chosenInputDevice()->uniqueID(), "mic-b");
        // Not a step of the old capture was undone: no batch, no stop, the same input, still running.
        for (const auto& event : f.log.events()) EXPECT_EQ(event.rfind("session", 0), std::string::npos) << event;
        EXPECT_TRUE(s.isRunning());
        EXPECT_EQ(s.inputs(), std::vector<std::shared_ptr<CaptureInput>>{running});
        // The old output still feeds the relay, so audio from A goes on reaching the link.
        s.audioOutput()->deliver(std::vector<std::uint8_t>(2048, 1));
        EXPECT_EQ(f.link()->datagrams().size(), 1u);
        // Two more checks try B in this time and fail; neither may print the reason again.
        f.mainLoop.advance(std::chrono::milliseconds(2000));
        EXPECT_EQ(c.statusMenuItem->title(), "Status: Sending Audio to RudidUror...");
        EXPECT_EQ(f.output.lines().size(), 2u);  // "Selecting B ..." and the reason, once

        // Once B can be had, the next check takes it up.
        tc.mendB(f);
        f.mainLoop.advance(std::chrono::milliseconds(1000));
        EXPECT_TRUE(s.isRunning());
        EXPECT_EQ(f.inputID(), "mic-b");
        // Not one stop since the session was made: the change from A to B happened while it was
        // running.
        EXPECT_EQ(s.stops(), 0);
        f.mainLoop.advance(std::chrono::milliseconds(2000));
        const auto lines = f.output.lines();
        // Three lines are the selection, the reason and the return; without a backLine the third
        // is missing.
        ASSERT_EQ(lines.size(), tc.backLine ? 3u : 2u);
        if (tc.backLine) {
            EXPECT_EQ(lines.back(), tc.backLine);
        }
    }
}

// The right counts at the end would not prove that the starts kept apart, so misuse() is checked
// as well. The session is read only after the join, when no other thread is changing it.
TEST(StartCapture, OverlappingStartsFromTwoThreadsDoNotInterleave) {
    CaptureFixture f;
    auto& c = f.launch();
    std::thread other([&] {
        for (int i = 0; i < 500; ++i) c.startCapture();
    });
    for (int i = 0; i < 500; ++i) c.startCapture();
    other.join();
    auto& s = f.session();
    EXPECT_FALSE(s.misuse());
    EXPECT_EQ(s.inputs().size(), 1u);
    EXPECT_EQ(s.outputs().size(), 1u);
}

// Statuses are plain integers here so that values without a meaning to the controller, 4 and -1,
// can be tried too: they neither ask, start nor change the status line.
TEST(MicrophoneAccess, ActsOnEachStatus) {
    struct Case {
        int status;
        std::size_t requests;
        bool running;
        std::string line;
        std::optional<std::string> action;
    };
    // The title launch leaves with the game not in front. It stays even for status 3, where
    // capture does start: a granted check does not touch the title.
    const std::string untouched = "Status: Minecraft not in focus";
    const std::vector<Case> cases{
        {0, 1, false, untouched, std::nullopt},
        {1, 0, false, "Status: Access to microphone restricted...", "openPrivacySettings"},
        {2, 0, false, "Status: Access to microphone denied...", "openPrivacySettings"},
        {3, 0, true, untouched, std::nullopt},
        {4, 0, false, untouched, std::nullopt},
        {-1, 0, false, untouched, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.status);
        CaptureFixture f;
        auto& c = f.launch();
        // Set after launch, so start-up ran with access granted and the requests counted below
        // come from the direct check alone.
        f.authorization.status = tc.status;
        c.checkMicrophonePermission();
        f.mainLoop.runPending();
        EXPECT_EQ(f.authorization.pendingRequests.size(), tc.requests);
        EXPECT_EQ(c.session->isRunning(), tc.running);
        EXPECT_EQ(c.statusMenuItem->title(), tc.line);
        EXPECT_EQ(c.statusMenuItem->action(), tc.action);
        if (tc.status == 1 || tc.status == 2) {
            EXPECT_EQ(f.button()->image(), f.images.systemSymbol("mic.slash.fill", std::nullopt));
        }
    }
}

TEST(MicrophoneAccess, AnswersStartCaptureOnTheirOwnThreadOrDoNothing) {
    CaptureFixture f;
    f.authorization.status = kAuthorizationNotDetermined;
    f.workspace.setFrontmost("java");
    auto& c = f.launch();
    f.mainLoop.advance(std::chrono::milliseconds(1000));
    // One request comes from the check at launch and one from the check a second later: as long as
    // the status is undetermined, each check asks again.
    ASSERT_EQ(f.authorization.pendingRequests.size(), 2u);

    // A refusal changes nothing; the next check shows it once the status says denied.
    std::thread([&] { f.authorization.pendingRequests[0](false); }).join();
    // The refusal neither starts capture nor leaves work for the main loop, so no status update is
    // on its way.
    EXPECT_FALSE(c.session->isRunning());
    EXPECT_EQ(f.mainLoop.pendingTasks(), 0u);

    // Two grants, one after the other on other threads: still one input and one output.
    f.authorization.status = kAuthorizationAuthorized;
    // Both threads are started before either is joined, so the grant's start and the direct one
    // may overlap in either order.
    std::thread t1([&] { f.authorization.pendingRequests[1](true); });
    std::thread t2([&] { c.startCapture(); });
    t1.join();
    t2.join();
    EXPECT_TRUE(c.session->isRunning());
    EXPECT_EQ(c.session->inputs().size(), 1u);
    EXPECT_EQ(c.session->outputs().size(), 1u);
    EXPECT_FALSE(f.session().misuse());

    // Capture is stopped first, so that the next check finds an idle session together with the
    // denied status.
    f.session().stopRunning();
    f.authorization.status = kAuthorizationDenied;
    f.mainLoop.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(c.statusMenuItem->title(), "Status: Access to microphone denied...");
}

}  // namespace
}  // namespace reroder::test
