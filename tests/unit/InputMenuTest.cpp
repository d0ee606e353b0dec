/*
 * Checks the submenu of input devices: its order and marks, what choosing an entry does, and how
 * it follows changes of the device list. The tests launch a controller on fakes, find an entry by
 * title and perform its action as a click would, then compare the menu, the stored ID, the printed
 * line and the capture session. Changes of the device list are posted as notifications and take
 * effect once the main loop has run its pending work. The menu is read through one helper that
 * also checks the properties all entries share.
 */
#include <gtest/gtest.h>

#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

// What a user sees of one entry, with the " (Default)" suffix as part of the title.
struct Row {
    std::string title;
    bool checked;
};

// Flattens the submenu into rows and checks on the way what holds for each entry, so every test
// that reads the menu checks this too. A missing menu also gives no rows, but by then it has been
// recorded as a failure, so it cannot pass for the expected empty menu.
std::vector<Row> submenu(AppDelegate& c) {
    std::vector<Row> rows;
    auto menu = c.inputMenuItem->submenu();
    EXPECT_NE(menu, nullptr);
    if (!menu) return rows;
    EXPECT_EQ(menu->title(), "Test");
    for (const auto& item : menu->items()) {
        EXPECT_EQ(item->action(), "chooseInputWithSender:");
        EXPECT_EQ(item->keyEquivalent(), "");
        if (item->image()) {
            EXPECT_EQ(*item->image(), (Image{"checkmark", std::nullopt}));
        }
        // Every entry is a choice, on exactly when it carries the mark.
        EXPECT_EQ(item->state(), std::optional<bool>(item->image().has_value())) << item->title();
        rows.push_back({item->title(), item->image().has_value()});
    }
    return rows;
}

// Comparing vectors of Row needs this operator. It is found through Row's namespace, so the two
// have to stay together.
bool operator==(const Row& a, const Row& b) {
    return a.title == b.title && a.checked == b.checked;
}
// Used by the test library when a comparison fails; a marked default device reads "B (Default)
// [x]" instead of raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.title << (r.checked ? " [x]" : "");
}

// Matches the beginning of the title because the default device carries a suffix: "USB Mic" finds
// "USB Mic (Default)". The first match wins, so no title in a test should begin with another one,
// and the title must be in the menu, as callers use the result directly.
std::shared_ptr<MenuItem> itemTitled(AppDelegate& c, const std::string& prefix) {
    for (const auto& item : c.inputMenuItem->submenu()->items()) {
        if (item->title().rfind(prefix, 0) == 0) return item;
    }
    return nullptr;
}

// The default moves to the front and the others keep directory order, so A, B, C with B as default
// gives B, A, C. The mark follows the choice, not the default: with C restored, B is still first
// but unmarked.
TEST(InputSourceMenu, ListsTheDefaultFirstAndMarksTheChosenDevice) {
    struct Case {
        const char* name;
        std::vector<std::string> devices;
        std::optional<int> defaultIndex;
        std::optional<std::string> stored;
        std::vector<Row> rows;
    };
    const std::vector<Case> cases{
        {"B default", {"A", "B", "C"}, 1, std::nullopt, {{"B (Default)", true}, {"A", false}, {"C", false}}},
        {"C restored", {"A", "B", "C"}, 1, "id-C", {{"B (Default)", false}, {"A", false}, {"C", true}}},
        {"no default", {"A", "B"}, std::nullopt, std::nullopt, {{"A", false}, {"B", false}}},
        {"no devices", {}, std::nullopt, std::nullopt, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ControllerFixture f;
        std::vector<int> ids;
        // A device's ID is derived from its title, which is why the case that restores C stores
        // "id-C".
        for (const auto& d : tc.devices) ids.push_back(f.directory->add(d, "id-" + d));
        if (tc.defaultIndex) f.directory->setDefault(ids[*tc.defaultIndex]);
        if (tc.stored) f.userDefaults.values["lastAudioInputUid"] = *tc.stored;
        auto& c = f.launch();
        EXPECT_EQ(submenu(c), tc.rows);
        // Only a lower bound: start-up must have updated the menu, but how often is left open.
        EXPECT_GE(dynamic_cast<FakeMenu&>(*c.statusBarMenu).updates, 1);
    }
}

TEST(InputSourceMenu, ChoosingADeviceStoresItMovesTheMarkAndPointsCaptureAtIt) {
    ControllerFixture f;
    f.directory->setDefault(f.directory->add("USB Mic", "usb"));
    // The third argument is the sample rate that the selection line prints. USB Mic is added
    // without one and is later printed with 48000.0, the fake's default.
    f.directory->add("Desk Mic", "desk", 44100.0);
    f.directory->add("Odd Mic", "odd", 22050.5);
    f.directory->add("Rateless", "rateless", std::nullopt);
    f.directory->add("Studio Mic", "studio", 100000.0);
    f.directory->add("Half Mic", "half", 44100.5);
    f.capture.present = {"usb", "desk", "odd", "rateless", "studio", "half"};
    auto& c = f.launch();  // the game is not in front
    // Drops what start-up printed, so the next comparison sees the selection line alone.
    f.output.clear();

    auto desk = itemTitled(c, "Desk Mic");
    // The menu carries the action as a string, so this makes sure the controller knows that name
    // before it is performed.
    ASSERT_TRUE(c.respondsToAction(*desk->action()));
    c.performAction(*desk->action(), *desk);
    // The rate is printed as an optional: whole numbers keep their ".0", and a device without a
    // rate gives "nil".
    EXPECT_EQ(f.output.lines(), (std::vector<std::string>{"Selecting Desk Mic (Optional(44100.0))"}));
    EXPECT_EQ(f.userDefaults.stringForKey("lastAudioInputUid"), "desk");
    EXPECT_EQ(submenu(c), (std::vector<Row>{{"USB Mic (Default)", false},
                                            {"Desk Mic", true},
                                            {"Odd Mic", false},
                                            {"Rateless", false},
                                            {"Studio Mic", false},
                                            {"Half Mic", false}}));
    // The session is pointed at the new device; with the game not in front it does not start.
    EXPECT_FALSE(c.session->isRunning());
    EXPECT_EQ(c.session->inputs().at(0)->device()->uniqueID(), "desk");

    // USB Mic comes twice on purpose: choosing the device that is already chosen prints the line
    // again.
    for (const auto& [title, line] :
         std::vector<std::pair<std::string, std::string>>{{"Odd Mic", "Selecting Odd Mic (Optional(22050.5))"},
                                                          {"Rateless", "Selecting Rateless (nil)"},
                                                          {"Studio Mic", "Selecting Studio Mic (Optional(100000.0))"},
                                                          {"Half Mic", "Selecting Half Mic (Optional(44100.5))"},
                                                          {"USB Mic", "Selecting USB Mic (Optional(48000.0))"},
                                                          {"USB Mic", "Selecting USB Mic (Optional(48000.0))"}}) {
        f.output.clear();
        // Looked up afresh for each choice, so the test does not hold on to an entry from before
        // the previous one.
        auto item = itemTitled(c, title);
        c.performAction(*item->action(), *item);
        EXPECT_EQ(f.output.lines(), std::vector<std::string>{line});
    }
    EXPECT_EQ(f.userDefaults.stringForKey("lastAudioInputUid"), "usb");
}

// Choosing a device always prepares the session for it, but starts it only if the game is in
// front. An access answer that arrives later follows the same rule, so a grant with the editor in
// front starts nothing.
TEST(InputSourceMenu, ChoosingADeviceStartsCaptureOnlyWithTheGameInFront) {
    struct Case {
        const char* frontmost;
        int access;
        bool runs;
    };
    const std::vector<Case> cases{
        {"editor", kAuthorizationAuthorized, false},
        {"editor", kAuthorizationNotDetermined, false},
        {"java", kAuthorizationAuthorized, true},
        {"java", kAuthorizationNotDetermined, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.frontmost) + ", access " + std::to_string(tc.access));
        ControllerFixture f;
        f.directory->setDefault(f.directory->add("USB Mic", "usb"));
        f.directory->add("Desk Mic", "desk");
        f.capture.present = {"usb", "desk"};
        f.authorization.status = kAuthorizationDenied;  // nothing starts before the choice
        f.workspace.setFrontmost(tc.frontmost);
        auto& c = f.launch();
        // Access changes after launch and the main loop is not advanced again, so no periodic
        // check can start capture; only the choice or the answer to its request can.
        f.authorization.status = tc.access;
        f.authorization.pendingRequests.clear();

        auto desk = itemTitled(c, "Desk Mic");
        c.performAction(*desk->action(), *desk);
        if (tc.access == kAuthorizationNotDetermined) {
            // Access is asked for all the same; the answer comes on another thread.
            ASSERT_EQ(f.authorization.pendingRequests.size(), 1u);
            std::thread([&] { f.authorization.pendingRequests[0](true); }).join();
        }
        EXPECT_EQ(c.session->isRunning(), tc.runs);
        // Exactly one start where capture runs, so neither the choice nor the answer may start it
        // a second time.
        EXPECT_EQ(f.capture.session->starts(), tc.runs ? 1 : 0);
        // Holds for the cases that do not run as well: the session already has its input and
        // output and only lacks the start.
        ASSERT_EQ(c.session->inputs().size(), 1u);
        EXPECT_EQ(c.session->inputs().at(0)->device()->uniqueID(), "desk");
        EXPECT_EQ(c.session->outputs().size(), 1u);
    }
}

// When the controller starts with an empty device list, the restore is made up for once devices
// appear, by the same rule as at launch: the stored ID first, then the default, else nothing.
TEST(InputSourceMenu, ALateDeviceListRestoresTheChoiceWhenNoneWasMade) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool withDefault;
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases{
        {"stored ID first", "id-B", true, "id-B"},
        {"else the default", std::nullopt, true, "id-A"},
        {"stored ID that matches nothing", "gone", true, "id-A"},
        {"stored ID without a default", "id-B", false, "id-B"},
        {"still nothing to choose", std::nullopt, false, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ControllerFixture f;  // no devices yet: the sound server is not up
        if (tc.stored) f.userDefaults.values["lastAudioInputUid"] = *tc.stored;
        f.capture.present = {"id-A", "id-B"};
        f.workspace.setFrontmost("java");
        auto& c = f.launch();
        ASSERT_EQ(c.chosenInputDevice(), nullptr);
        EXPECT_FALSE(c.session->isRunning());

        const int a = f.directory->add("A", "id-A");
        f.directory->add("B", "id-B");
        if (tc.withDefault) f.directory->setDefault(a);
        f.notificationCenter.post(kAudioDeviceListChanged);
        // The notification is handled on the main loop, so the menu and the choice are up to date
        // only after this.
        f.mainLoop.runPending();
        const auto device = c.chosenInputDevice();
        EXPECT_EQ(device ? device->uniqueID() : std::nullopt, tc.chosen);
        const bool checked = tc.chosen.has_value();
        // With a default, A comes first with its suffix and either entry can be marked. Without
        // one A can never be chosen, so only B may carry the mark, and only if its ID was stored.
        const std::vector<Row> rows =
            tc.withDefault ? std::vector<Row>{{"A (Default)", tc.chosen == "id-A"}, {"B", tc.chosen == "id-B"}}
                           : std::vector<Row>{{"A", false}, {"B", checked}};
        EXPECT_EQ(submenu(c), rows);
        EXPECT_EQ(f.userDefaults.stringForKey("lastAudioInputUid"), tc.stored);  // the restore writes nothing

        // The next check records from it.
        f.mainLoop.advance(std::chrono::milliseconds(1000));
        // A marked device and a running capture go together here, since access is granted and the
        // game is in front.
        EXPECT_EQ(c.session->isRunning(), checked);
        if (checked) {
            EXPECT_EQ(c.session->inputs().at(0)->device()->uniqueID(), tc.chosen);
        }
    }
}

// A device without an ID cannot be stored, and leaving "mic" in place would name a device that is
// no longer the chosen one. The mark still moves to Anonymous, so it does not need an ID.
TEST(InputSourceMenu, ChoosingADeviceWithoutIDRemovesTheStoredChoice) {
    ControllerFixture f;
    f.directory->setDefault(f.directory->add("Mic", "mic"));
    f.directory->add("Anonymous", std::nullopt);
    f.userDefaults.values["lastAudioInputUid"] = "mic";
    auto& c = f.launch();
    auto item = itemTitled(c, "Anonymous");
    c.performAction(*item->action(), *item);
    EXPECT_FALSE(f.userDefaults.stringForKey("lastAudioInputUid"));
    EXPECT_EQ(submenu(c), (std::vector<Row>{{"Mic (Default)", false}, {"Anonymous", true}}));
}

// Here a choice already exists, so a rebuild only redraws the entries. It never picks another
// device, not even when the chosen one disappears.
TEST(InputSourceMenu, DeviceListChangesRebuildWithoutTouchingTheChoice) {
    ControllerFixture f;
    const int a = f.directory->add("A", "id-A");
    const int b = f.directory->add("B", "id-B");
    f.directory->setDefault(a);
    f.userDefaults.values["lastAudioInputUid"] = "id-B";
    auto& c = f.launch();
    auto chosen = c.inputDevice;

    f.directory->add("C", "id-C");
    f.notificationCenter.post(kAudioDeviceListChanged);
    f.mainLoop.runPending();
    EXPECT_EQ(submenu(c), (std::vector<Row>{{"A (Default)", false}, {"B", true}, {"C", false}}));

    // The chosen device goes: no mark, the choice and the stored ID stay.
    f.directory->remove(b);
    f.notificationCenter.post(kAudioDeviceListChanged);
    f.mainLoop.runPending();
    EXPECT_EQ(submenu(c), (std::vector<Row>{{"A (Default)", false}, {"C", false}}));
    // The very same object is kept, not an equal one looked up again; B is gone from the directory
    // by now.
    EXPECT_EQ(c.inputDevice, chosen);
    EXPECT_EQ(f.userDefaults.stringForKey("lastAudioInputUid"), "id-B");

    // A new default shows only at the next rebuild.
    f.directory->setDefault(std::nullopt);
    EXPECT_EQ(submenu(c), (std::vector<Row>{{"A (Default)", false}, {"C", false}}));
    f.notificationCenter.post(kAudioDeviceListChanged);
    f.mainLoop.runPending();
    // Without a default, A loses its suffix. B stays absent and nothing is marked, as the choice
    // still points at the removed device.
    EXPECT_EQ(submenu(c), (std::vector<Row>{{"A", false}, {"C", false}}));
}

}  // namespace
}  // namespace reroder::test
