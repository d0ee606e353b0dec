#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "platform/x11/X11FrontmostApplication.h"
#include "tests/integration/x11/X11Harness.h"
#include "tests/support/CapturedStdout.h"

namespace reroder::test {
namespace {

using namespace std::chrono_literals;

// What a call reports, in a form that prints well in a failed expectation.
std::string describe(const std::optional<RunningApplication>& app) {
    if (!app) return "<none in front>";
    return app->localizedName ? *app->localizedName : "<unnamed>";
}

// Polls the backend until it reports `expected`; returns the last report for the failure message.
std::string reportsEventually(X11FrontmostApplication& frontmost, const std::string& expected) {
    std::string last;
    waitUntil([&] { return (last = describe(frontmost.frontmostApplication())) == expected; }, settleTimeout);
    return last;
}

void focus(Probe& probe, xcb_window_t window) {
    // The window becomes viewable shortly after its owner maps it.
    ASSERT_TRUE(waitUntil([&] { return probe.setInputFocus(window); }, settleTimeout));
}

long lineCount(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

class X11Display : public ::testing::Test {
protected:
    void use(const XServer& server) { ASSERT_EQ(setenv("DISPLAY", server.display().c_str(), 1), 0); }
};

// --- With a window manager -------------------------------------------------------------------------

class WithWindowManager : public X11Display {
protected:
    void SetUp() override { use(server); }
    XServer server;
    WindowManager wm{server.display()};
    Probe probe{server.display()};
};

TEST_F(WithWindowManager, ReportsTheProcessOfTheActiveWindowNotItsTitle) {
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java", {"--title", "Minecraft 1.20"});
    EXPECT_EQ(reportsEventually(frontmost, "java"), "java");

    // openbox focuses a new window; this one's title would pass for the game.
    StandIn editor(server.display(), "editor", {"--title", "java - Minecraft"});
    EXPECT_EQ(reportsEventually(frontmost, "editor"), "editor");

    probe.activate(game.window());
    EXPECT_EQ(reportsEventually(frontmost, "java"), "java");
    EXPECT_EQ(probe.rootWindowProperty("_NET_ACTIVE_WINDOW"), game.window());
}

TEST_F(WithWindowManager, AClosedActiveWindowIsNotReported) {
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java");
    ASSERT_EQ(reportsEventually(frontmost, "java"), "java");

    xcb_window_t closed = game.window();
    game.process().stop();
    // Whatever openbox does on its own, a property naming the closed window must not count.
    probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", closed);
    ASSERT_TRUE(probe.windowManagerAlive());
    EXPECT_EQ(reportsEventually(frontmost, "<none in front>"), "<none in front>");
    EXPECT_EQ(probe.rootWindowProperty("_NET_ACTIVE_WINDOW"), closed);
}

TEST_F(WithWindowManager, NoActiveWindowIsNothingInFront) {
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java");
    ASSERT_EQ(reportsEventually(frontmost, "java"), "java");
    // As during a focus switch; the input focus must not stand in while the window manager lives.
    probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", XCB_WINDOW_NONE);
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
}

// Whatever another client names as the active window or as the window manager's check window, the
// backend keeps watching the root window: every later switch shows in the very next call.
struct Interlude {
    const char* name;
    // Sets what the other client names, with a call after each change.
    void (*play)(Probe&, X11FrontmostApplication&);
};
void PrintTo(const Interlude& value, std::ostream* out) {
    *out << value.name;
}

class ForeignRootProperties : public WithWindowManager, public ::testing::WithParamInterface<Interlude> {};

TEST_P(ForeignRootProperties, LaterSwitchesAreSeen) {
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java");
    ASSERT_EQ(reportsEventually(frontmost, "java"), "java");
    // openbox activates the newest window; it is what openbox holds in front from here on.
    StandIn editor(server.display(), "editor");
    ASSERT_EQ(reportsEventually(frontmost, "editor"), "editor");

    GetParam().play(probe, frontmost);

    for (const StandIn* window : {&game, &editor, &game, &editor}) {
        probe.activate(window->window());
        ASSERT_TRUE(waitUntil([&] { return probe.rootWindowProperty("_NET_ACTIVE_WINDOW") == window->window(); },
                              settleTimeout));
        EXPECT_EQ(describe(frontmost.frontmostApplication()), window == &game ? "java" : "editor");
    }
}

INSTANTIATE_TEST_SUITE_P(Interludes, ForeignRootProperties,
                         ::testing::Values(
                             // The root window is no application's: nothing is in front.
                             Interlude{"RootActive",
                                       [](Probe& probe, X11FrontmostApplication& frontmost) {
                                           probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", probe.root());
                                           EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
                                           probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", XCB_WINDOW_NONE);
                                           EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
                                       }},
                             Interlude{"RootAsCheckWindow",
                                       [](Probe& probe, X11FrontmostApplication& frontmost) {
                                           const auto check = probe.rootWindowProperty("_NET_SUPPORTING_WM_CHECK");
                                           probe.setRootWindowProperty("_NET_SUPPORTING_WM_CHECK", probe.root());
                                           frontmost.frontmostApplication();
                                           probe.setRootWindowProperty("_NET_SUPPORTING_WM_CHECK",
                                                                       check.value_or(XCB_WINDOW_NONE));
                                           EXPECT_EQ(describe(frontmost.frontmostApplication()), "editor");
                                       }},
                             // A window the manager never takes in: one it managed would be focused on
                             // mapping and, once closed, have the focus put back on the editor, which
                             // rewrites _NET_ACTIVE_WINDOW at a time of the manager's choosing.
                             Interlude{"ClosedWindowActive",
                                       [](Probe& probe, X11FrontmostApplication& frontmost) {
                                           const xcb_window_t closed = probe.createUnmanagedWindow();
                                           probe.destroyWindow(closed);
                                           probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", closed);
                                           EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
                                       }},
                             Interlude{"NoSuchWindowActive",
                                       [](Probe& probe, X11FrontmostApplication& frontmost) {
                                           probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", probe.unusedWindowId());
                                           EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The answer is kept between calls; each change to what names the active window's owner must show in
// the very next call. Without X-Resource, so that _NET_WM_PID is the only PID.
TEST(KeptAnswer, FollowsTheActiveWindowsPidAndClass) {
    XServer server({"-extension", "X-Resource"});
    ASSERT_EQ(setenv("DISPLAY", server.display().c_str(), 1), 0);
    WindowManager wm(server.display());
    Probe probe(server.display());
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java", {"--no-pid", "--class", "Minecraft"});
    ASSERT_EQ(reportsEventually(frontmost, "Minecraft"), "Minecraft");
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "Minecraft");

    probe.setWindowClass(game.window(), "Launcher");
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "Launcher");
    probe.setWindowPid(game.window(), static_cast<std::uint32_t>(game.process().pid()));
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "java");
}

// The probe plays the window manager, and nobody rewrites its properties: an active window that closes,
// or a check window that goes, must still show in the very next call.
TEST(KeptAnswer, EndsWithTheActiveWindowOrTheCheckWindow) {
    XServer server;
    ASSERT_EQ(setenv("DISPLAY", server.display().c_str(), 1), 0);
    Probe probe(server.display());
    X11FrontmostApplication frontmost;
    auto game = std::make_unique<StandIn>(server.display(), "java");
    StandIn editor(server.display(), "editor");
    const xcb_window_t check = probe.createCheckWindow();
    probe.setRootWindowProperty("_NET_SUPPORTING_WM_CHECK", check);
    probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", game->window());
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "java");
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "java");

    const xcb_window_t closed = game->window();
    game.reset();
    ASSERT_TRUE(waitUntil([&] { return !probe.windowExists(closed); }, settleTimeout));
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");

    probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", editor.window());
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "editor");
    // Without the window manager the input focus decides, and it is on no window.
    ASSERT_TRUE(probe.setInputFocus(XCB_INPUT_FOCUS_POINTER_ROOT));
    probe.destroyWindow(check);
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
}

// A window named active before it opens (an ID the window manager got ahead of, or a closed window's,
// given again): once it is open its closing must show, as any active window's does.
TEST(KeptAnswer, EndsWithAWindowThatOpenedAfterItWasNamed) {
    XServer server;
    ASSERT_EQ(setenv("DISPLAY", server.display().c_str(), 1), 0);
    Probe probe(server.display());
    X11FrontmostApplication frontmost;
    const xcb_window_t check = probe.createCheckWindow();
    probe.setRootWindowProperty("_NET_SUPPORTING_WM_CHECK", check);
    const xcb_window_t early = probe.unusedWindowId();
    probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", early);
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");

    probe.createChild(probe.root(), early);
    // Its owner is this process, as the server tells.
    std::string self = readFile("/proc/self/comm");
    self.pop_back();
    EXPECT_EQ(describe(frontmost.frontmostApplication()), self);
    probe.destroyWindow(early);
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
}

// The backend's connection goes through a counter of round trips.
class CountingRoundTrips : public WithWindowManager {
protected:
    using Call = std::pair<std::string, int>;

    void SetUp() override { ASSERT_EQ(setenv("DISPLAY", counter.display().c_str(), 1), 0); }

    // What one call reports and how many round trips it took.
    Call call(X11FrontmostApplication& frontmost) {
        const int before = counter.roundTrips();
        std::string answer = describe(frontmost.frontmostApplication());
        return {answer, counter.roundTrips() - before};
    }
    // Calls until one reports `expected` (the relay may pass on the news of a change a moment after the
    // change itself); the last report and the round trips of all the calls.
    Call callUntil(X11FrontmostApplication& frontmost, const std::string& expected) {
        const int before = counter.roundTrips();
        std::string last = reportsEventually(frontmost, expected);
        return {last, counter.roundTrips() - before};
    }
    // Asks the window manager to activate the window and waits until it has.
    void activate(xcb_window_t window) {
        probe.activate(window);
        ASSERT_TRUE(waitUntil([&] { return probe.rootWindowProperty("_NET_ACTIVE_WINDOW") == window; }, settleTimeout));
    }
    // Both windows taken in by the window manager (it activates each new one), then the game activated.
    void startBoth(X11FrontmostApplication& frontmost) {
        game = std::make_unique<StandIn>(server.display(), "java");
        ASSERT_EQ(reportsEventually(frontmost, "java"), "java");
        editor = std::make_unique<StandIn>(server.display(), "editor");
        ASSERT_EQ(reportsEventually(frontmost, "editor"), "editor");
        ASSERT_NO_FATAL_FAILURE(activate(game->window()));
    }

    RoundTripCounter counter{server};
    std::unique_ptr<StandIn> game;
    std::unique_ptr<StandIn> editor;
};

TEST_F(CountingRoundTrips, NoneWhileTheActiveWindowStaysAndTwoForEachChange) {
    X11FrontmostApplication frontmost;
    // A window that never came would leave game or editor null for what follows.
    ASSERT_NO_FATAL_FAILURE(startBoth(frontmost));
    EXPECT_EQ(callUntil(frontmost, "java"), (Call{"java", 2}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(call(frontmost), (Call{"java", 0})) << i;

    // Another window is activated between two calls.
    ASSERT_NO_FATAL_FAILURE(activate(editor->window()));
    EXPECT_EQ(callUntil(frontmost, "editor"), (Call{"editor", 2}));
    EXPECT_EQ(call(frontmost), (Call{"editor", 0}));
    ASSERT_NO_FATAL_FAILURE(activate(game->window()));
    EXPECT_EQ(callUntil(frontmost, "java"), (Call{"java", 2}));

    // The active window goes and another takes its place.
    const xcb_window_t closed = game->window();
    game.reset();
    ASSERT_TRUE(waitUntil([&] { return !probe.windowExists(closed); }, settleTimeout));
    ASSERT_NO_FATAL_FAILURE(activate(editor->window()));
    EXPECT_EQ(callUntil(frontmost, "editor"), (Call{"editor", 2}));
    EXPECT_EQ(call(frontmost), (Call{"editor", 0}));
}

TEST_F(CountingRoundTrips, ANewCheckWindowIsAskedAbout) {
    X11FrontmostApplication frontmost;
    // A window that never came would leave game or editor null for what follows.
    ASSERT_NO_FATAL_FAILURE(startBoth(frontmost));
    EXPECT_EQ(callUntil(frontmost, "java"), (Call{"java", 2}));

    // As when another window manager takes over: its own check window, and an active window the input
    // focus (still on the game) does not follow.
    probe.setRootWindowProperty("_NET_SUPPORTING_WM_CHECK", probe.createCheckWindow());
    probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", editor->window());
    EXPECT_EQ(callUntil(frontmost, "editor"), (Call{"editor", 2}));
    EXPECT_EQ(call(frontmost), (Call{"editor", 0}));
}

// The window manager goes while the game's window lives on and _NET_ACTIVE_WINDOW still names it;
// from then on only the input focus counts.
struct WindowManagerExit {
    const char* name;
    int signal;
};
void PrintTo(const WindowManagerExit& value, std::ostream* out) {
    *out << value.name;
}

class WindowManagerExits : public WithWindowManager, public ::testing::WithParamInterface<WindowManagerExit> {};

TEST_P(WindowManagerExits, LeavesNoStaleName) {
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java");
    ASSERT_EQ(reportsEventually(frontmost, "java"), "java");
    StandIn editor(server.display(), "editor");
    ASSERT_EQ(reportsEventually(frontmost, "editor"), "editor");
    probe.activate(game.window());
    ASSERT_EQ(reportsEventually(frontmost, "java"), "java");

    wm.process().kill(GetParam().signal);
    ASSERT_TRUE(waitUntil([&] { return !wm.process().running(); }, settleTimeout));
    // openbox leaves its properties behind on some exits; make sure they are there either way.
    probe.setRootWindowProperty("_NET_ACTIVE_WINDOW", game.window());

    ASSERT_TRUE(probe.setInputFocus(XCB_INPUT_FOCUS_POINTER_ROOT));
    // The root still names the same check window as on the last call, but it is gone: the first call
    // once it is must not take the window manager's word.
    ASSERT_TRUE(waitUntil([&] { return !probe.windowManagerAlive(); }, settleTimeout));
    EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");

    focus(probe, editor.window());
    EXPECT_EQ(reportsEventually(frontmost, "editor"), "editor");
}

INSTANTIATE_TEST_SUITE_P(Signals, WindowManagerExits,
                         ::testing::Values(WindowManagerExit{"Terminated", SIGTERM},
                                           WindowManagerExit{"Killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Without a window manager ----------------------------------------------------------------------

class WithoutWindowManager : public X11Display {
protected:
    void SetUp() override { use(server); }
    XServer server;
    Probe probe{server.display()};
};

TEST_F(WithoutWindowManager, FollowsTheInputFocusUpToTheTopLevelWindow) {
    X11FrontmostApplication frontmost;
    StandIn game(server.display(), "java");
    StandIn editor(server.display(), "editor");

    focus(probe, game.window());
    EXPECT_EQ(reportsEventually(frontmost, "java"), "java");
    focus(probe, editor.window());
    EXPECT_EQ(reportsEventually(frontmost, "editor"), "editor");

    // A subwindow of another client (an embedded view): the top-level window's owner counts, not the
    // subwindow's.
    focus(probe, probe.createChild(game.window()));
    EXPECT_EQ(reportsEventually(frontmost, "java"), "java");

    for (xcb_window_t none : {xcb_window_t{XCB_INPUT_FOCUS_POINTER_ROOT}, xcb_window_t{XCB_WINDOW_NONE}}) {
        ASSERT_TRUE(probe.setInputFocus(none));
        EXPECT_EQ(reportsEventually(frontmost, "<none in front>"), "<none in front>") << "focus " << none;
    }
}

// How the owner of the window in front is named, by what the window and the server offer.
struct Owner {
    const char* name;
    std::vector<std::string> standInArgs;
    bool xResource;
    const char* expected;
};
void PrintTo(const Owner& value, std::ostream* out) {
    *out << value.name;
}

class OwnerNames : public X11Display, public ::testing::WithParamInterface<Owner> {};

TEST_P(OwnerNames, FromProcessThenClass) {
    const Owner& owner = GetParam();
    std::vector<std::string> serverArgs;
    if (!owner.xResource) serverArgs = {"-extension", "X-Resource"};
    XServer server(serverArgs);
    use(server);
    Probe probe(server.display());
    X11FrontmostApplication frontmost;

    StandIn window(server.display(), "java", owner.standInArgs);
    focus(probe, window.window());
    EXPECT_EQ(reportsEventually(frontmost, owner.expected), owner.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, OwnerNames,
    ::testing::Values(
        Owner{"WmPid", {"--class", "Minecraft"}, false, "java"},
        Owner{"XResourceWithoutWmPid", {"--no-pid", "--class", "Minecraft"}, true, "java"},
        // A PID above any pid_max: the property lies, the server knows better.
        Owner{"XResourceWhenWmPidIsWrong", {"--pid", "4194305", "--class", "Minecraft"}, true, "java"},
        // As from inside a PID namespace: the PID is valid here but names another process.
        Owner{"XResourceWhenWmPidNamesAnotherProcess", {"--pid", "1", "--class", "Minecraft"}, true, "java"},
        Owner{"ClassWithoutAnyPid", {"--no-pid", "--class", "Minecraft"}, false, "Minecraft"},
        Owner{"UnnamedWithoutPidOrClass", {"--no-pid", "--class", ""}, false, "<unnamed>"}),
    [](const auto& info) { return std::string(info.param.name); });

// WM_CLASS as any client may write it on another's window: only a name and a class, each ending in a
// zero byte, name the owner. Without any PID, so that the class is all there is.
TEST(WindowClass, OnlyAWellFormedOneNamesTheOwner) {
    XServer server({"-extension", "X-Resource"});
    ASSERT_EQ(setenv("DISPLAY", server.display().c_str(), 1), 0);
    Probe probe(server.display());
    X11FrontmostApplication frontmost;
    StandIn window(server.display(), "java", {"--no-pid"});
    focus(probe, window.window());
    ASSERT_EQ(reportsEventually(frontmost, "Java"), "Java");

    using namespace std::string_literals;
    const struct {
        const char* name;
        const char* type;
        std::uint8_t format;
        std::string value;
        const char* expected;
    } cases[] = {
        {"well formed", "STRING", 8, "standin\0Minecraft\0"s, "Minecraft"},
        {"empty", "STRING", 8, "", "<unnamed>"},
        {"one unterminated word", "STRING", 8, "java", "<unnamed>"},
        {"unterminated class", "STRING", 8, "standin\0Minecraft"s, "<unnamed>"},
        {"empty class", "STRING", 8, "Minecraft\0\0"s, "<unnamed>"},
        {"not 8-bit text", "STRING", 32, "java\0Minecraft\0\0\0\0\0"s, "<unnamed>"},
        {"huge", "STRING", 8, "standin\0Minecraft\0"s + std::string(64 * 1024, 'x'), "<unnamed>"},
    };
    for (const auto& c : cases) {
        probe.setProperty(window.window(), "WM_CLASS", c.type, c.format, c.value);
        EXPECT_EQ(describe(frontmost.frontmostApplication()), c.expected) << c.name;
    }
}

// --- No display, lost display ----------------------------------------------------------------------

struct Unreachable {
    const char* name;
    std::optional<std::string> display;
};
void PrintTo(const Unreachable& value, std::ostream* out) {
    *out << value.name;
}

class NoDisplay : public ::testing::TestWithParam<Unreachable> {};

TEST_P(NoDisplay, ReportsNothingAndSaysSoOnce) {
    const auto& display = GetParam().display;
    if (display) {
        ASSERT_EQ(setenv("DISPLAY", display->c_str(), 1), 0);
    } else {
        ASSERT_EQ(unsetenv("DISPLAY"), 0);
    }
    captureStdout();
    {
        // A zero interval: every call is a chance to retry, and still only one line is written.
        X11FrontmostApplication frontmost(0s);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
    }
    std::string out = capturedStdout();
    EXPECT_EQ(lineCount(out), 1) << out;
    EXPECT_NE(out.find("X display"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Displays, NoDisplay,
                         ::testing::Values(Unreachable{"Unset", std::nullopt}, Unreachable{"Empty", std::string()},
                                           // Display numbers this high are never handed out here.
                                           Unreachable{"NoServer", std::string(":64999")},
                                           Unreachable{"Malformed", std::string("not a display")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LostDisplay, SaysSoOnceThenReconnects) {
    // Servers started with -displayfd take the lowest free numbers, so one of them could take ours
    // while it is down; a high number stays free.
    int number = unusedDisplayNumber();
    auto server = std::make_unique<XServer>(std::vector<std::string>{}, number);
    ASSERT_EQ(setenv("DISPLAY", server->display().c_str(), 1), 0);
    // A zero interval: every call after the loss tries again.
    X11FrontmostApplication frontmost(0s);
    {
        Probe probe(server->display());
        StandIn game(server->display(), "java");
        focus(probe, game.window());
        ASSERT_EQ(reportsEventually(frontmost, "java"), "java");
    }

    captureStdout();
    server.reset();
    // The first call finds the connection broken, the others retry against the missing server.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(describe(frontmost.frontmostApplication()), "<none in front>");
    std::string out = capturedStdout();
    EXPECT_EQ(lineCount(out), 1) << out;

    // The display comes back under the same name.
    XServer again({}, number);
    Probe probe(again.display());
    StandIn editor(again.display(), "editor");
    focus(probe, editor.window());
    EXPECT_EQ(reportsEventually(frontmost, "editor"), "editor");
}

}  // namespace
}  // namespace reroder::test
