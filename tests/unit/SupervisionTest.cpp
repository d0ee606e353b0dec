/*
 * Checks how a launched controller reacts to which application is in front, whether its capture
 * session runs, how old the last recorded error is, and whether the chosen microphone is present.
 * The tests set these inputs on fakes, then cause a check by launching, calling statusCheck,
 * advancing the fake main loop to a tick or announcing an activation. Results are read from the
 * status menu item, the button image, the session and, for printed messages, the output. Button
 * changes arrive through the main loop, so pending work must run before an image is compared.
 */
#include <gtest/gtest.h>

#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

// Each call asks a fresh FakeImageLibrary, so the comparisons below rely on images of the same
// symbol being equal across library objects.
std::optional<Image> symbol(const char* name) {
    return FakeImageLibrary{}.systemSymbol(name, std::nullopt);
}

// A launched controller with one microphone that can be captured.
struct SupervisionFixture : ControllerFixture {
    // Both steps must precede launch(), since launching already runs a check that may start
    // capture. The directory and capture.present are separate: a test can make the microphone
    // vanish from capture while it stays listed and chosen.
    SupervisionFixture() {
        directory->setDefault(directory->add("Mic", "mic-1"));
        capture.present.insert("mic-1");
    }
};

TEST(StatusSupervision, FocusRuleByName) {
    // Two case-sensitive rules are covered. "Minecraft" must match the whole name, so "Minecraft
    // Launcher" fails, while "java" may stand anywhere in it, so "my-java" passes. "jav a" fails
    // because the letters are not contiguous.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {"Minecraft", true},
        {"minecraft", false},
        {"Minecraft Launcher", false},
        {"MINECRAFT", false},
        {"java", true},
        {"javaw", true},
        {"openjdk java runtime", true},
        {"my-java", true},
        {"Java", false},
        {"JAVA", false},
        {"jav a", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& [name, game] : cases) {
        SCOPED_TRACE(name.value_or("<no name>"));
        // A new fixture per name keeps one case's session from leaking into the next. No tick is
        // needed, as launch() itself runs the first check.
        SupervisionFixture f;
        f.workspace.setFrontmost(name);
        auto& c = f.launch();
        EXPECT_EQ(c.session->isRunning(), game);
        EXPECT_EQ(c.statusMenuItem->title(),
                  game ? "Status: Sending Audio to RudidUror..." : "Status: Minecraft not in focus");
    }
    // Having no frontmost application at all is a separate input from an application without a
    // name, which the table covers with nullopt.
    SupervisionFixture none;
    none.workspace.setNoFrontmost();
    EXPECT_FALSE(none.launch().session->isRunning());
}

TEST(StatusSupervision, DecisionTable) {
    struct Case {
        const char* name;
        bool inFront;
        bool running;
        // Seconds between the error stamp and the current time. Empty means no stamp is set, and a
        // negative value puts the stamp in the future.
        std::optional<double> failureAge;
        std::string line;
        std::optional<Image> icon;
        bool runningAfter;
    };
    // Focus outranks a failure: the second row has an error only 1.0 s old, yet shows the focus
    // line. With the game in front, a failure counts while its age is below 4.0, so 3.9 shows it
    // and 4.0 does not. An age of -2.0 is also below the limit and therefore counts.
    const std::vector<Case> cases{
        {"not in front, running", false, true, std::nullopt, "Status: Minecraft not in focus", symbol("mic.slash"),
         false},
        {"not in front, stopped", false, false, 1.0, "Status: Minecraft not in focus", symbol("mic.slash"), false},
        {"in front, sending", true, true, std::nullopt, "Status: Sending Audio to RudidUror...", symbol("mic"), true},
        {"failure 3.9 s ago", true, true, 3.9, "Status: RudidUror not running", symbol("mic.slash"), true},
        {"failure exactly 4.0 s ago", true, true, 4.0, "Status: Sending Audio to RudidUror...", symbol("mic"), true},
        {"failure long ago", true, true, 60.0, "Status: Sending Audio to RudidUror...", symbol("mic"), true},
        {"failure in the future", true, true, -2.0, "Status: RudidUror not running", symbol("mic.slash"), true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SupervisionFixture f;
        f.workspace.setFrontmost("java");
        auto& c = f.launch();
        // Launching with "java" in front has started capture, so the stopped case has to be made
        // by hand.
        if (!tc.running) c.session->stopRunning();
        if (tc.failureAge) c.setLastError(f.clock.now() - *tc.failureAge);
        f.workspace.setFrontmost(tc.inFront ? "java" : "editor");
        f.log.clear();

        c.statusCheck();
        // Without this the button would still carry its earlier image, because the check only
        // queues that change.
        f.mainLoop.runPending();
        EXPECT_EQ(c.statusMenuItem->title(), tc.line);
        EXPECT_EQ(f.button()->image(), tc.icon);
        // A recent failure alters just the line and the icon; capture keeps running in those rows.
        EXPECT_EQ(c.session->isRunning(), tc.runningAfter);
        // The check never touches the stamp.
        EXPECT_EQ(c.lastErrorSnapshot().has_value(), tc.failureAge.has_value());
    }
}

TEST(StatusSupervision, PresentsBeforeStoppingAndTheButtonChangesAfter) {
    SupervisionFixture f;
    f.workspace.setFrontmost("java");
    auto& c = f.launch();
    f.workspace.setFrontmost("editor");
    // Drops what launching logged, so the exact comparison below sees this one check alone.
    f.log.clear();
    c.statusCheck();
    EXPECT_EQ(f.log.events(), (std::vector<std::string>{"title: Status: Minecraft not in focus", "session stop"}));
    // The button follows only once the check has returned.
    EXPECT_NE(f.button()->image(), symbol("mic.slash"));
    f.mainLoop.runPending();
    EXPECT_EQ(f.button()->image(), symbol("mic.slash"));
}

TEST(StatusSupervision, InFrontAndStoppedRunsTheAccessFlowEachCheckWithoutPresenting) {
    SupervisionFixture f;
    f.authorization.status = kAuthorizationNotDetermined;
    f.workspace.setFrontmost("Minecraft");
    auto& c = f.launch();
    // The requests are never answered here, so their number counts the checks that reached the
    // access flow: one at launch, then three ticks make 4.
    EXPECT_EQ(f.authorization.pendingRequests.size(), 1u);
    EXPECT_EQ(c.statusMenuItem->title(), "Zozurez RudidUror not running...");
    f.mainLoop.advance(std::chrono::milliseconds(3000));
    EXPECT_EQ(f.authorization.pendingRequests.size(), 4u);
    EXPECT_EQ(c.statusMenuItem->title(), "Zozurez RudidUror not running...");
}

TEST(StatusSupervision, FirstCheckBeforeTheTimerThenEverySecond) {
    SupervisionFixture f;
    f.authorization.status = kAuthorizationNotDetermined;
    f.workspace.setFrontmost("java");
    f.launch();
    EXPECT_EQ(f.mainLoop.timerCount(), 1u);
    EXPECT_EQ(f.authorization.pendingRequests.size(), 1u);  // from the direct check
    f.mainLoop.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(f.authorization.pendingRequests.size(), 1u);
    f.mainLoop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(f.authorization.pendingRequests.size(), 2u);
}

TEST(StatusSupervision, CaptureFollowsFocusAndSpeechIconLastsOneTick) {
    SupervisionFixture f;
    f.workspace.setFrontmost("java");
    auto& c = f.launch();
    f.mainLoop.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(c.statusMenuItem->title(), "Status: Sending Audio to RudidUror...");
    std::vector<std::uint8_t> loud(2048, 0);
    // One non-zero byte among 2048 is enough to count as speech.
    loud[0] = 1;
    f.relay(loud);
    f.mainLoop.runPending();
    EXPECT_EQ(f.button()->image(), symbol("mic.fill"));
    f.mainLoop.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(f.button()->image(), symbol("mic"));
    // The tick puts the plain icon back but leaves the speaking flag set, so the two must not be
    // treated as one state.
    EXPECT_TRUE(c.speaking);

    f.workspace.setFrontmost("editor");
    f.mainLoop.advance(std::chrono::milliseconds(1000));
    EXPECT_FALSE(c.session->isRunning());
    f.workspace.setFrontmost("java");
    f.mainLoop.advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(c.session->isRunning());
}

TEST(StatusSupervision, AnActivationRunsTheCheckAtOnce) {
    SupervisionFixture f;
    f.workspace.setFrontmost("java");
    auto& c = f.launch();
    // The reference is held through stop and restart, so the counters read at the end cover the
    // whole test, launch included.
    auto& session = *f.capture.session;
    ASSERT_TRUE(session.isRunning());

    // Half-way to the first tick: nothing but the notification can stop or start capture here.
    f.mainLoop.advance(std::chrono::milliseconds(500));
    f.workspace.activate("editor");
    f.mainLoop.runPending();
    EXPECT_FALSE(session.isRunning());
    EXPECT_EQ(c.statusMenuItem->title(), "Status: Minecraft not in focus");
    f.workspace.activate("java");
    f.mainLoop.runPending();
    EXPECT_TRUE(session.isRunning());
    // What the status shows follows the start at once, not the next tick.
    EXPECT_EQ(c.statusMenuItem->title(), "Status: Sending Audio to RudidUror...");
    EXPECT_EQ(f.button()->image(), symbol("mic"));
    // Time has not moved since the half-way point, which proves that no tick caused the changes
    // above.
    EXPECT_EQ(f.mainLoop.now(), std::chrono::milliseconds(500));
    // One start comes from launch and one from the return to "java"; the single stop comes from
    // "editor".
    EXPECT_EQ(session.starts(), 2);
    EXPECT_EQ(session.stops(), 1);
}

TEST(StatusSupervision, ABurstOfActivationsStartsOrStopsOnce) {
    SupervisionFixture f;
    f.workspace.setFrontmost("java");
    f.launch();
    auto& session = *f.capture.session;
    // Launch leaves capture running, so beginning with "editor" makes each entry a real change of
    // focus, with exactly one start or stop due.
    for (const char* front : {"editor", "java", "editor"}) {
        SCOPED_TRACE(front);
        const int starts = session.starts();
        const int stops = session.stops();
        f.workspace.activate(front);
        // These come on top of the notification from activate(), and all are queued before the
        // loop runs. However many checks follow, the session may change state just once.
        for (int i = 0; i < 4; ++i) f.workspace.announceActivation();
        f.mainLoop.runPending();
        const bool game = std::string(front) == "java";
        EXPECT_EQ(session.isRunning(), game);
        EXPECT_EQ(session.starts() - starts, game ? 1 : 0);
        EXPECT_EQ(session.stops() - stops, game ? 0 : 1);
    }
}

TEST(StatusSupervision, ActivationsLeaveTheTimerAsItWas) {
    SupervisionFixture f;
    f.authorization.status = kAuthorizationNotDetermined;
    f.workspace.setFrontmost("java");
    f.launch();
    EXPECT_EQ(f.mainLoop.timerCount(), 1u);
    f.mainLoop.advance(std::chrono::milliseconds(500));
    f.workspace.announceActivation();
    f.mainLoop.runPending();
    // One more run of the access flow, and the ticks still come at whole seconds from the start.
    EXPECT_EQ(f.authorization.pendingRequests.size(), 2u);
    // Had the activation at 500 ms restarted the timer, the next tick would fall at 1500 ms and
    // the count would still be 2 at 1000 ms. Instead it reaches 3 there and 4 at 2000 ms.
    f.mainLoop.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(f.authorization.pendingRequests.size(), 2u);
    f.mainLoop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(f.authorization.pendingRequests.size(), 3u);
    f.mainLoop.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(f.authorization.pendingRequests.size(), 4u);
    EXPECT_EQ(f.mainLoop.timerCount(), 1u);
}

TEST(StatusSupervision, AnUnpluggedMicrophoneShowsAsUnavailableUntilItIsBack) {
    SupervisionFixture f;
    f.workspace.setFrontmost("java");
    auto& c = f.launch();
    f.mainLoop.advance(std::chrono::milliseconds(1000));
    ASSERT_EQ(c.statusMenuItem->title(), "Status: Sending Audio to RudidUror...");
    // A normal start says nothing about a return.
    for (const auto& line : f.output.lines()) EXPECT_EQ(line.find("is back"), std::string::npos) << line;

    // Each time: the reason once while it is gone, and its return once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each round counts its own messages from zero. The second round shows that a return
        // re-arms the message about a missing device.
        f.output.clear();
        // The device goes: its stream fails and the device is no longer found.
        f.capture.present.erase("mic-1");
        // The device is already gone from capture.present at this point, so an attempt to start
        // again finds it missing.
        f.capture.session->failRunning();
        f.mainLoop.advance(std::chrono::milliseconds(1000));
        EXPECT_EQ(c.statusMenuItem->title(), "Status: Microphone not available: Mic");
        EXPECT_EQ(c.statusMenuItem->action(), std::nullopt);
        EXPECT_EQ(f.button()->image(), symbol("mic.slash"));
        // Three more checks meet the same missing device and must not repeat the message.
        f.mainLoop.advance(std::chrono::milliseconds(3000));
        EXPECT_EQ(c.statusMenuItem->title(), "Status: Microphone not available: Mic");
        EXPECT_EQ(f.output.lines().size(), 1u);  // the reason, once
        // The choice stays.
        EXPECT_EQ(c.chosenInputDevice()->uniqueID(), "mic-1");

        // Back: one check starts capture, the next shows that it sends.
        f.capture.present.insert("mic-1");
        f.mainLoop.advance(std::chrono::milliseconds(1000));
        EXPECT_TRUE(c.session->isRunning());
        f.mainLoop.advance(std::chrono::milliseconds(1000));
        EXPECT_EQ(c.statusMenuItem->title(), "Status: Sending Audio to RudidUror...");
        EXPECT_EQ(f.button()->image(), symbol("mic"));
        // Extra ticks after the return would expose a repeated "is back" line, since the
        // comparison fixes both the number and the order of messages.
        f.mainLoop.advance(std::chrono::milliseconds(3000));
        EXPECT_EQ(f.output.lines(),
                  (std::vector<std::string>{"Input device \"Mic\" (mic-1) is not present; capture waits for it.",
                                            "Input device \"Mic\" (mic-1) is back; capture resumes."}));
    }
}

}  // namespace
}  // namespace reroder::test
