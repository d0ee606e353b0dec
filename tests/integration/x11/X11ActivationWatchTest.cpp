#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdlib>

#include "platform/x11/X11ActivationWatch.h"
#include "platform/x11/X11FrontmostApplication.h"
#include "tests/integration/x11/X11Harness.h"
#include "tests/support/CapturedStdout.h"

namespace reroder::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The size of one X event on the wire.
constexpr int kEventBytes = 32;

std::string describe(const std::optional<RunningApplication>& app) {
    if (!app) return "<none in front>";
    return app->localizedName ? *app->localizedName : "<unnamed>";
}

// Reads the watch whenever its socket is readable, as the main loop does, until a read tells of a
// change; false when none does within the timeout.
bool notifies(X11ActivationWatch& watch, std::chrono::milliseconds timeout = settleTimeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (auto fd = watch.fileDescriptor()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left <= 0ms) return false;
        pollfd readable{*fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) > 0 && watch.readEvents()) return true;
    }
    return false;
}

// Reads, after each notification, which application is in front, as the controller does; the last one
// read, once it is `expected` or the time is up.
std::string frontmostAfterNotifications(X11ActivationWatch& watch, X11FrontmostApplication& frontmost,
                                        const std::string& expected) {
    std::string last = "<no notification>";
    const auto deadline = SteadyClock::now() + settleTimeout;
    while (SteadyClock::now() < deadline &&
           notifies(watch, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()))) {
        if ((last = describe(frontmost.frontmostApplication())) == expected) break;
    }
    return last;
}

int bytesWaiting(int fd) {
    int bytes = 0;
    ::ioctl(fd, FIONREAD, &bytes);
    return bytes;
}

// Reads what has arrived until the socket stays quiet, so a test starts from a settled desktop.
void drain(X11ActivationWatch& watch) {
    while (watch.fileDescriptor()) {
        pollfd readable{*watch.fileDescriptor(), POLLIN, 0};
        if (::poll(&readable, 1, 200) <= 0) return;
        watch.readEvents();
    }
}

class ActivationDisplay : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(setenv("DISPLAY", server.display().c_str(), 1), 0); }
    XServer server;
    Probe probe{server.display()};
};

// --- With a window manager -------------------------------------------------------------------------

class ActivationWithWindowManager : public ActivationDisplay {
protected:
    std::unique_ptr<WindowManager> wm = std::make_unique<WindowManager>(server.display());
};

TEST_F(ActivationWithWindowManager, ActivatingAnotherWindowNotifiesOnceItIsInFront) {
    X11ActivationWatch watch;
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java");
    StandIn editor(server.display(), "editor");
    ASSERT_TRUE(waitUntil([&] { return describe(frontmost.frontmostApplication()) == "editor"; }, settleTimeout));
    drain(watch);

    probe.activate(game.window());
    EXPECT_EQ(frontmostAfterNotifications(watch, frontmost, "java"), "java");
    probe.activate(editor.window());
    EXPECT_EQ(frontmostAfterNotifications(watch, frontmost, "editor"), "editor");
}

// Another client names the root window as the active window and as the check window: the watch keeps
// the root's own selection, and every later switch is told.
TEST_F(ActivationWithWindowManager, SwitchesAfterTheRootIsNamedAreTold) {
    X11ActivationWatch watch;
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java");
    StandIn editor(server.display(), "editor");
    ASSERT_TRUE(waitUntil([&] { return describe(frontmost.frontmostApplication()) == "editor"; }, settleTimeout));
    drain(watch);

    const auto check = probe.rootWindowProperty("_NET_SUPPORTING_WM_CHECK");
    ASSERT_TRUE(check);
    probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", probe.root());
    probe.setRootWindowProperty("_NET_SUPPORTING_WM_CHECK", probe.root());
    EXPECT_TRUE(notifies(watch));
    probe.setRootWindowProperty("_NET_SUPPORTING_WM_CHECK", *check);
    drain(watch);

    for (const StandIn* window : {&game, &editor, &game, &editor}) {
        const std::string expected = window == &game ? "java" : "editor";
        probe.activate(window->window());
        EXPECT_EQ(frontmostAfterNotifications(watch, frontmost, expected), expected);
    }
}

struct Stop {
    const char* name;
    int signal;
};
void PrintTo(const Stop& value, std::ostream* out) {
    *out << value.name;
}

class WindowManagerStops : public ActivationWithWindowManager, public ::testing::WithParamInterface<Stop> {};

TEST_P(WindowManagerStops, ItsGoingAndANewOneAreSeen) {
    X11ActivationWatch watch;
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java");
    StandIn editor(server.display(), "editor");
    ASSERT_TRUE(waitUntil([&] { return describe(frontmost.frontmostApplication()) == "editor"; }, settleTimeout));
    drain(watch);

    // Killed, it changes no property: only its check window goes.
    wm->process().kill(GetParam().signal);
    EXPECT_TRUE(notifies(watch)) << "the window manager's exit";
    ASSERT_TRUE(waitUntil([&] { return !wm->process().running(); }, settleTimeout));
    wm.reset();
    drain(watch);

    // From now on the input focus is all there is.
    ASSERT_TRUE(probe.setInputFocus(game.window()));
    EXPECT_EQ(frontmostAfterNotifications(watch, frontmost, "java"), "java");
    drain(watch);

    wm = std::make_unique<WindowManager>(server.display());
    EXPECT_TRUE(notifies(watch)) << "the new window manager";
    drain(watch);
    // openbox focuses a window of its choice as it starts; make sure the other one comes to the front.
    const bool gameInFront = describe(frontmost.frontmostApplication()) == "java";
    probe.activate(gameInFront ? editor.window() : game.window());
    EXPECT_EQ(frontmostAfterNotifications(watch, frontmost, gameInFront ? "editor" : "java"),
              gameInFront ? "editor" : "java");
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowManagerStops,
                         ::testing::Values(Stop{"Terminated", SIGTERM}, Stop{"Killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Without a window manager ----------------------------------------------------------------------

using ActivationWithoutWindowManager = ActivationDisplay;

TEST_F(ActivationWithoutWindowManager, EveryFocusChangeIsSeen) {
    StandIn game(server.display(), "java");
    X11ActivationWatch watch;
    X11FrontmostApplication frontmost;
    // Made after the watch: they must join the watched windows.
    StandIn editor(server.display(), "editor");
    StandIn lateGame(server.display(), "java");
    const xcb_window_t gameChild = probe.createChild(game.window());
    drain(watch);

    const struct {
        xcb_window_t focus;
        const char* expected;
    } steps[] = {
        {game.window(), "java"},
        {editor.window(), "editor"},
        {gameChild, "java"},
        {XCB_INPUT_FOCUS_POINTER_ROOT, "<none in front>"},
        {editor.window(), "editor"},
        // Between two windows the watch did not find at its start.
        {lateGame.window(), "java"},
        {XCB_WINDOW_NONE, "<none in front>"},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(waitUntil([&] { return probe.setInputFocus(step.focus); }, settleTimeout));
        ASSERT_TRUE(notifies(watch)) << "focus " << step.focus;
        // The change is visible by the time it is told.
        EXPECT_EQ(describe(frontmost.frontmostApplication()), step.expected) << "focus " << step.focus;
    }
}

TEST_F(ActivationWithoutWindowManager, OneNotificationPerReadAndNoneForOtherProperties) {
    X11ActivationWatch watch;
    StandIn game(server.display(), "java");
    drain(watch);
    const int fd = *watch.fileDescriptor();

    probe.setRootWindowProperty("_RERODER_TEST_UNRELATED", game.window());
    ASSERT_TRUE(waitUntil([&] { return bytesWaiting(fd) >= kEventBytes; }, settleTimeout));
    EXPECT_FALSE(watch.readEvents());

    for (xcb_window_t active : {game.window(), xcb_window_t{XCB_WINDOW_NONE}, game.window()}) {
        probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", active);
    }
    ASSERT_TRUE(waitUntil([&] { return bytesWaiting(fd) >= 3 * kEventBytes; }, settleTimeout));
    EXPECT_TRUE(watch.readEvents());
    // Everything was taken in: nothing is left to make the socket readable again.
    EXPECT_EQ(bytesWaiting(fd), 0);
    EXPECT_FALSE(watch.readEvents());
}

// --- No display, lost display ----------------------------------------------------------------------

TEST(ActivationWatchWithoutDisplay, HasNothingToWatchAndSaysNothing) {
    for (const char* display : {"", ":64999"}) {
        ASSERT_EQ(setenv("DISPLAY", display, 1), 0);
        captureStdout();
        X11ActivationWatch watch;
        EXPECT_FALSE(watch.fileDescriptor()) << display;
        EXPECT_FALSE(watch.readEvents()) << display;
        EXPECT_EQ(capturedStdout(), "") << display;
    }
}

TEST(ActivationWatchLostDisplay, TellsOnceThenStopsWatching) {
    auto server = std::make_unique<XServer>();
    ASSERT_EQ(setenv("DISPLAY", server->display().c_str(), 1), 0);
    X11ActivationWatch watch;
    ASSERT_TRUE(watch.fileDescriptor());
    server.reset();
    // The closed socket stays readable; the watch must give it up rather than be read in a loop.
    EXPECT_TRUE(notifies(watch));
    EXPECT_FALSE(watch.fileDescriptor());
    EXPECT_FALSE(watch.readEvents());
}

}  // namespace
}  // namespace reroder::test
