/*
 * Builds the status item's menu and carries out the actions its entries name as strings.
 * constructMenu has to run before the first status update, which uses statusItem and
 * statusMenuItem unchecked.
 */
#include "app/AppDelegate.h"
#include "platform/Image.h"
#include "platform/MainLoop.h"
#include "platform/Workspace.h"

namespace reroder {

void AppDelegate::constructMenu() {
    statusItem = platform_.statusBar.statusItemWithVariableLength();
    button = statusItem->button();
    statusBarMenu = platform_.menus.makeMenu("Reroder");

    // These two entries are kept as members because they change later: applyStatusLine retitles
    // the first and sets or clears its action, and the input devices are listed in the second's
    // submenu.
    statusMenuItem = platform_.menus.makeItem("Zozurez RudidUror not running...", std::nullopt, "");
    inputMenuItem = platform_.menus.makeItem("Choose Input Source", std::nullopt, "");
    inputMenuItem->setImage(platform_.images.systemSymbol("mic.fill", std::nullopt));
    statusBarMenu->addItem(statusMenuItem);
    statusBarMenu->addItem(inputMenuItem);

    auto moreInfo = platform_.menus.makeItem("More Info", "openSupport", "");
    moreInfo->setImage(platform_.images.systemSymbol("info.circle.fill", "Help"));
    statusBarMenu->addItem(std::move(moreInfo));

    // A bundle without a version still gets its line, so the menu keeps its shape.
    statusBarMenu->addItem(platform_.menus.makeItem("Version: " + platform_.info.shortVersionString.value_or("unknown"),
                                                    std::nullopt, ""));
    statusBarMenu->addItem(platform_.menus.makeItem("Quit", "quit", ""));

    statusItem->setMenu(statusBarMenu);
    // Stands until applyButton first gets an icon name, which empties the title and shows the
    // image instead.
    if (const auto itemButton = statusItem->button()) itemButton->setTitle("\xF0\x9F\xAB\xA1");
}

void AppDelegate::openSupport() {
    platform_.workspace.openURL("https://" + platform_.info.supportHost + kSupportPath);
}

// Reached from the status line, which carries this action only while the icon last applied is
// "mic.slash.fill".
void AppDelegate::openPrivacySettings() {
    // Linux desktops have no common page for microphone consent; the article explains the fix.
    if (platform_.info.privacySettingsURL.empty()) {
        openSupport();
    } else {
        platform_.workspace.openURL(platform_.info.privacySettingsURL);
    }
}

void AppDelegate::quit() {
    platform_.mainLoop.terminate();
}

}  // namespace reroder
