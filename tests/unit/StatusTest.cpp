/*
 * Checks the status bar item and menu that start-up builds, then how updateStatus turns a title, a
 * text and an icon into the status line, its action and the button's look. A call on the main
 * thread changes the line at once, while one on the lock queue posts that change; button changes
 * are posted to the main loop from either thread. Tests therefore run the pending tasks before
 * they judge the button. Calls from both threads share one notion of the last button change, which
 * keeps repeats from being posted.
 */
#include <gtest/gtest.h>

#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

// The expected image comes from a library made on the spot, so comparisons with the controller's
// images go by value. It has no description; an image that has one, like that of More Info, is
// spelled out in full.
std::optional<Image> symbol(const char* name) {
    return FakeImageLibrary{}.systemSymbol(name, std::nullopt);
}

TEST(StatusBarMenu, HoldsTheFiveItemsInOrder) {
    ControllerFixture f;
    auto& c = f.make();
    // Before any presentation: construct the menu and look at it as start-up leaves it.
    c.applicationDidFinishLaunching();
    auto menu = f.statusBar.items.at(0)->menu();
    ASSERT_EQ(menu, c.statusBarMenu);
    EXPECT_EQ(menu->title(), "Reroder");
    const auto items = menu->items();
    // Stops the test on a wrong count, since the loop below indexes the five expected rows by the
    // menu's own size.
    ASSERT_EQ(items.size(), 5u);

    struct Expected {
        std::string title;
        std::optional<std::string> action;
        std::optional<Image> image;
    };
    const std::vector<Expected> expected{
        {"Status: Minecraft not in focus", std::nullopt, std::nullopt},
        {"Choose Input Source", std::nullopt, symbol("mic.fill")},
        {"More Info", "openSupport", Image{"info.circle.fill", "Help"}},
        {"Version: 2.4", std::nullopt, std::nullopt},
        {"Quit", "quit", std::nullopt},
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i]->title(), expected[i].title);
        EXPECT_EQ(items[i]->action(), expected[i].action);
        EXPECT_EQ(items[i]->image(), expected[i].image);
        EXPECT_EQ(items[i]->keyEquivalent(), "");
    }
    // Same objects, not just equal titles: the controller changes the line through this pointer,
    // so a copy would leave the visible menu stale.
    EXPECT_EQ(items[0], c.statusMenuItem);
    EXPECT_EQ(items[1], c.inputMenuItem);
    EXPECT_NE(c.inputMenuItem->submenu(), nullptr);
    EXPECT_EQ(c.button, f.statusBar.items.at(0)->button());
}

TEST(StatusBarMenu, StartTitleAndStatusLineBeforeTheFirstPresentation) {
    ControllerFixture f;
    auto& c = f.make();
    c.applicationDidFinishLaunching();  // the first check's button change is still queued
    EXPECT_EQ(f.button()->title(), "\U0001FAE1");
    // The same character as its four UTF-8 bytes, which pins the encoding as well as the code
    // point.
    EXPECT_EQ(f.button()->title(), std::string("\xF0\x9F\xAB\xA1"));
    EXPECT_FALSE(f.button()->image());
    f.mainLoop.runPending();
    EXPECT_EQ(f.button()->title(), "");
    EXPECT_EQ(f.button()->image(), symbol("mic.slash"));
}

TEST(StatusBarMenu, VersionLineFollowsTheBundle) {
    for (const auto& [version, line] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"2.4", "Version: 2.4"}, {"10.0.1", "Version: 10.0.1"}, {std::nullopt, "Version: unknown"}}) {
        ControllerFixture f;
        // Has to be set before launch, because start-up builds the version line.
        f.info.shortVersionString = version;
        auto& c = f.launch();
        EXPECT_EQ(c.statusBarMenu->items().at(3)->title(), line);
        // A bundle without a version still gets its line, so the items after it keep their
        // positions.
        EXPECT_EQ(c.statusBarMenu->items().size(), 5u);
    }
}

TEST(StatusBarMenu, WithoutAButtonTheMenuIsStillAttached) {
    ControllerFixture f;
    // Start-up also asks for a button change, so launching here shows that a null button does not
    // stop it.
    f.statusBar.withoutButton = true;
    auto& c = f.launch();
    EXPECT_EQ(c.button, nullptr);
    EXPECT_EQ(f.statusBar.items.at(0)->menu(), c.statusBarMenu);
    EXPECT_EQ(c.statusMenuItem->title(), "Status: Minecraft not in focus");
}

TEST(StatusBarMenu, ActionsReachTheControllerByName) {
    ControllerFixture f;
    auto& c = f.launch();
    auto items = c.statusBarMenu->items();
    // Items carry their action as a name that the controller resolves; a name it does not know
    // ends the test before it is performed.
    ASSERT_TRUE(c.respondsToAction(*items[2]->action()));
    c.performAction(*items[2]->action(), *items[2]);
    EXPECT_EQ(f.workspace.openedURLs,
              (std::vector<std::string>{
                  "https://support.example.org/support/article/49.resolve-microphone-voice-chat-issues-on-macos"}));
    EXPECT_EQ(c.statusBarMenu->items().size(), 5u);

    // No item carries this action after launch. The status line gains it with the mic.slash.fill
    // icon, so the name is given directly here.
    c.performAction("openPrivacySettings", *items[0]);
    EXPECT_EQ(f.workspace.openedURLs.size(), 2u);
    EXPECT_FALSE(c.respondsToAction("nonsense"));

    // Drops the events of start-up, so that the exact order of shutting down can be compared
    // below.
    f.log.clear();
    c.performAction(*items[4]->action(), *items[4]);
    EXPECT_TRUE(f.mainLoop.terminated());
    EXPECT_EQ(f.log.events(), (std::vector<std::string>{"terminate", "link cancel", "session stop"}));
}

struct StatusCase {
    const char* name;
    std::optional<std::string> title, text, icon;
    std::string line;                   // status line afterwards
    std::optional<std::string> action;  // status line action afterwards
    std::string buttonTitle;            // afterwards
    std::optional<Image> buttonImage;   // afterwards
};

TEST(StatusDisplay, AppliesTheTripleOnAnyThread) {
    const std::string start = "Status: Minecraft not in focus";
    // An icon wins over a title: "Hi" with "mic" leaves an empty title and the mic image, and even
    // an unknown icon clears the title. Without an icon the image goes, and the title changes only
    // if one is given, so "T0" survives a call with nothing. The privacy action needs exactly
    // "mic.slash.fill"; other calls clear it, even those that keep the text.
    const std::vector<StatusCase> cases{
        {"text and icon", std::nullopt, "Sending", "mic", "Status: Sending", std::nullopt, "", symbol("mic")},
        {"refused microphone", std::nullopt, "Denied", "mic.slash.fill", "Status: Denied", "openPrivacySettings", "",
         symbol("mic.slash.fill")},
        {"case differs", std::nullopt, "X", "Mic.Slash.Fill", "Status: X", std::nullopt, "", std::nullopt},
        {"no text keeps the line", std::nullopt, std::nullopt, "mic.fill", start, std::nullopt, "", symbol("mic.fill")},
        {"nothing removes the image", std::nullopt, std::nullopt, std::nullopt, start, std::nullopt, "T0",
         std::nullopt},
        {"title only", "Hi", std::nullopt, std::nullopt, start, std::nullopt, "Hi", std::nullopt},
        {"title and icon", "Hi", std::nullopt, "mic", start, std::nullopt, "", symbol("mic")},
        {"unknown icon", std::nullopt, std::nullopt, "nosuch", start, std::nullopt, "", std::nullopt},
    };
    for (bool fromMain : {true, false}) {
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + (fromMain ? " (main)" : " (lockQueue)"));
            // A fresh controller for each case, as the last button change it remembers would
            // otherwise carry over and could swallow the next one.
            ControllerFixture f;
            auto& c = f.launch();
            // Start from an action and a title, so clearing shows. The title is set behind the
            // controller's back, and it does not post a repeat of its last button change: the start
            // takes a title no case has, so every case is a change.
            c.updateStatus("Start", std::nullopt, "mic.slash.fill");
            f.mainLoop.runPending();
            f.button()->setTitle("T0");
            f.button()->changeThreads.clear();
            // Only the fake records threads. Casting to a reference throws if the item is of
            // another type, instead of giving a null pointer.
            auto& line = dynamic_cast<FakeMenuItem&>(*c.statusMenuItem);
            line.changeThreads.clear();

            if (fromMain) {
                c.updateStatus(tc.title, tc.text, tc.icon);
                // Line at once, button only later.
                EXPECT_EQ(line.title(), tc.line);
                EXPECT_EQ(line.action(), tc.action);
                EXPECT_TRUE(f.button()->changeThreads.empty());
            } else {
                // Off the main thread even the line has to wait, so neither object may show a
                // change until the main loop runs.
                f.onLockQueue([&] { c.updateStatus(tc.title, tc.text, tc.icon); });
                EXPECT_TRUE(line.changeThreads.empty());
                EXPECT_TRUE(f.button()->changeThreads.empty());
            }
            f.mainLoop.runPending();
            EXPECT_EQ(line.title(), tc.line);
            EXPECT_EQ(line.action(), tc.action);
            EXPECT_EQ(f.button()->title(), tc.buttonTitle);
            EXPECT_EQ(f.button()->image(), tc.buttonImage);
            for (auto id : line.changeThreads) EXPECT_EQ(id, std::this_thread::get_id());
            for (auto id : f.button()->changeThreads) EXPECT_EQ(id, std::this_thread::get_id());
        }
    }
}

TEST(StatusDisplay, ChangesFromBothThreadsLandInSubmissionOrder) {
    ControllerFixture f;
    auto& c = f.launch();
    // The text and the privacy action are set at once, but the icon waits in the main loop ahead
    // of whatever the next call posts.
    c.updateStatus(std::nullopt, "A", "mic.slash.fill");
    f.onLockQueue([&] { c.updateStatus(std::nullopt, std::nullopt, "mic.fill"); });
    f.mainLoop.runPending();
    // The relay's call came last: its icon wins and the privacy action is gone, the text stays.
    EXPECT_EQ(f.button()->image(), symbol("mic.fill"));
    EXPECT_EQ(c.statusMenuItem->action(), std::nullopt);
    EXPECT_EQ(c.statusMenuItem->title(), "Status: A");
}

TEST(StatusDisplay, ARepeatedButtonChangeIsPostedOnce) {
    ControllerFixture f;
    auto& c = f.launch();
    // The checks every second while nothing changes leave the button alone.
    f.button()->changeThreads.clear();
    f.mainLoop.advance(std::chrono::milliseconds(5000));
    EXPECT_TRUE(f.button()->changeThreads.empty());
    EXPECT_EQ(f.button()->image(), symbol("mic.slash"));

    struct Step {
        const char* name;
        std::optional<std::string> title, text, icon;
        int posted;  // by two calls in a row
    };
    // The steps build on each other, so their order matters. What counts as a repeat is the title
    // and icon asked for, not the resulting look: "Hi" with "mic" is posted although the button
    // looks the same afterwards, and so is dropping "Hi" again. A new text alone posts nothing,
    // since the line is changed directly on this thread.
    const std::vector<Step> steps{
        {"a change", std::nullopt, "Sending", "mic", 1},
        {"the same again", std::nullopt, "Sending", "mic", 0},
        {"only the line changes", std::nullopt, "Still sending", "mic", 0},
        {"a title", "Hi", std::nullopt, "mic", 1},
        {"the title goes", std::nullopt, std::nullopt, "mic", 1},
        {"another icon", std::nullopt, std::nullopt, "mic.fill", 1},
    };
    std::string line = "Status: Minecraft not in focus";
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        c.updateStatus(step.title, step.text, step.icon);
        c.updateStatus(step.title, step.text, step.icon);
        if (step.text) line = "Status: " + *step.text;
        EXPECT_EQ(c.statusMenuItem->title(), line);
        // The count covers both calls, so 1 means the second was recognised as a repeat while the
        // first was still waiting. Running them also leaves the loop empty for the next step.
        EXPECT_EQ(f.mainLoop.runPending(), step.posted);
        EXPECT_EQ(f.button()->title(), "");
        EXPECT_EQ(f.button()->image(), symbol(step.icon->c_str()));
    }
}

TEST(StatusDisplay, TheButtonEndsAtTheLastChangeAskedOnEitherThread) {
    struct Call {
        bool onLockQueue;
        const char* icon;
        bool runAfter;  // the main loop runs what was posted
    };
    // In the first case a check asks for mic, speech for mic.fill, and a check for mic again. If
    // each thread remembered only its own last change, the third call would pass for a repeat and
    // the button would stay at mic.fill. The runAfter flags vary whether earlier changes are
    // already shown or still queued when the next call comes.
    const std::vector<std::pair<const char*, std::vector<Call>>> cases{
        {"speech between two checks", {{false, "mic", false}, {true, "mic.fill", false}, {false, "mic", false}}},
        {"speech shown, then a check", {{false, "mic", true}, {true, "mic.fill", true}, {false, "mic", false}}},
        {"a check repeats what speech posted", {{true, "mic.fill", false}, {false, "mic.fill", false}}},
        {"speech ends as the check comes",
         {{false, "mic", false}, {true, "mic.fill", true}, {true, "mic", false}, {false, "mic", false}}},
        {"speech after a check", {{false, "mic", true}, {false, "mic", false}, {true, "mic.fill", false}}},
    };
    for (const auto& [name, calls] : cases) {
        SCOPED_TRACE(name);
        ControllerFixture f;
        auto& c = f.launch();
        for (const auto& call : calls) {
            if (call.onLockQueue) {
                f.onLockQueue([&] { c.updateStatus(std::nullopt, std::nullopt, call.icon); });
            } else {
                c.updateStatus(std::nullopt, "Sending", call.icon);
            }
            if (call.runAfter) f.mainLoop.runPending();
        }
        f.mainLoop.runPending();
        // Whatever was skipped as a repeat or applied on the way, the last icon asked for has to
        // be the one left showing.
        EXPECT_EQ(f.button()->image(), symbol(calls.back().icon));
    }
}

}  // namespace
}  // namespace reroder::test
