/*
 * Checks how a Qt platform plugin is picked from the environment, read from the command line,
 * split out of a request string and listed from what is installed. The first two tests walk tables
 * whose rows pair an input with the expected answer, and each row is traced so that a failure
 * names it. Environment and arguments are handed in as a lookup function and a vector, so no case
 * has to change the process's own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/QtPlatformChoice.h"

namespace reroder {
namespace {

TEST(QtPlatformChoiceTest, AnXDisplayMeansXcbUnlessTheUserChoseAPlatform) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        // Empty where no platform should be chosen: the user already named one, or DISPLAY is not
        // set.
        std::optional<std::string> platform;
    };
    const Case cases[] = {
        {"Wayland session with XWayland", {{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}}, "xcb"},
        {"empty choice counts as none",
         {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}},
         "xcb"},
        {"X11 session", {{"DISPLAY", ":0"}}, "xcb"},
        {"the user's wayland", {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":1"}}, std::nullopt},
        {"the user's list", {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":1"}}, std::nullopt},
        {"the user's xcb", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", ":1"}}, std::nullopt},
        {"Wayland only", {{"WAYLAND_DISPLAY", "wayland-1"}}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An unset variable reads as an empty string, so chosenQtPlatform cannot tell it from one
        // set to nothing.
        const auto lookup = [&](const char* name) {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? std::string() : found->second;
        };
        EXPECT_EQ(chosenQtPlatform(lookup), c.platform);
    }
}

// Read as Qt reads its own options: the last one wins, "--" counts as "-", a value must follow.
TEST(QtPlatformChoiceTest, QtsOwnOptionsAreReadAsQtReadsThem) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> platform;
    };
    const Case cases[] = {
        {{"reroder"}, std::nullopt},
        {{"reroder", "-platform", "xcb"}, "xcb"},
        {{"reroder", "--platform", "garbage"}, "garbage"},
        {{"reroder", "-platform", "xcb", "-platform", "offscreen"}, "offscreen"},
        {{"reroder", "-platform"}, std::nullopt},
        {{"reroder", "-platforms", "xcb", "-display", ":1"}, std::nullopt},
        // The program's own name is never an option.
        {{"-platform", "xcb"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(qtOption(c.arguments, "platform"), c.platform);
    }
    // Another option's pair in front is passed over, and the value comes back whole, ".9"
    // included.
    EXPECT_EQ(qtOption({"reroder", "-platform", "xcb", "-display", ":0.9"}, "display"), ":0.9");
}

TEST(QtPlatformChoiceTest, ARequestNamesItsPluginsInTurnWithoutTheirArguments) {
    EXPECT_EQ(requestedPlatforms("xcb"), std::vector<std::string>{"xcb"});
    // Names come back in lower case, cut at the colon. The extra parentheses keep the macro from
    // splitting at the list's comma.
    EXPECT_EQ(requestedPlatforms("Wayland;xcb:nograb=1"), (std::vector<std::string>{"wayland", "xcb"}));
    // Two empty pieces and one with arguments alone leave no name, so the list is empty.
    EXPECT_EQ(requestedPlatforms(";;:x"), std::vector<std::string>{});
}

// This test runs on the offscreen plugin; its names come from the plugins' metadata.
TEST(QtPlatformChoiceTest, TheAvailablePlatformsIncludeTheOneInUse) {
    const std::vector<std::string> names = availablePlatforms();
    EXPECT_NE(std::find(names.begin(), names.end(), "offscreen"), names.end()) << ::testing::PrintToString(names);
    EXPECT_EQ(std::find(names.begin(), names.end(), "garbage"), names.end());
    // Duplicates would still pass here; only the order is checked.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

}  // namespace
}  // namespace reroder
