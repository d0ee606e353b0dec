#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/qt/QtPlatformChoice.h"

namespace reroder {
namespace {

TEST(QtPlatformChoiceTest, AnXDisplayMeansXcbUnlessTheUserChoseAPlatform) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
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
        const auto lookup = [&](const char* name) {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? std::string() : found->second;
        };
        EXPECT_EQ(chosenQtPlatform(lookup), c.platform);
    }
}

}  // namespace
}  // namespace reroder
