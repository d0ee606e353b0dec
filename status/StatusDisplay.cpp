#include "app/AppDelegate.h"
#include "platform/Image.h"

namespace reroder {

void AppDelegate::updateStatus(const std::optional<std::string>& buttonTitle,
                               const std::optional<std::string>& statusText,
                               const std::optional<std::string>& iconName) {
    auto requested = std::make_pair(buttonTitle, iconName);
    if (platform_.mainLoop.isMainThread()) {
        applyStatusLine(statusText, iconName);
        // The check repeats the same state every second. The tasks run in the order they were posted, so
        // once they have, the button shows the last one posted: posting that again would change nothing.
        // Compared and posted under one lock, so that the record follows that order.
        std::lock_guard lock(postedButtonGuard_);
        if (postedButton_ == requested) return;
        postedButton_ = std::move(requested);
        platform_.mainLoop.post([this, buttonTitle, iconName] { applyButton(buttonTitle, iconName); });
    } else {
        // Off the main thread nothing is touched here, and nothing waits for the main thread. Always
        // posted: the status line goes with it.
        std::lock_guard lock(postedButtonGuard_);
        postedButton_ = std::move(requested);
        platform_.mainLoop.post([this, buttonTitle, statusText, iconName] {
            applyStatusLine(statusText, iconName);
            applyButton(buttonTitle, iconName);
        });
    }
}

void AppDelegate::applyStatusLine(const std::optional<std::string>& statusText,
                                  const std::optional<std::string>& iconName) {
    if (statusText) statusMenuItem->setTitle("Status: " + *statusText);
    // Only a refused microphone leads to the privacy settings; every other call clears the action.
    if (iconName == "mic.slash.fill") {
        statusMenuItem->setAction("openPrivacySettings");
    } else {
        statusMenuItem->setAction(std::nullopt);
    }
}

void AppDelegate::applyButton(const std::optional<std::string>& buttonTitle,
                              const std::optional<std::string>& iconName) {
    const auto itemButton = statusItem->button();
    if (!itemButton) return;
    if (buttonTitle) itemButton->setTitle(*buttonTitle);
    if (iconName) {
        itemButton->setTitle("");
        itemButton->setImage(platform_.images.systemSymbol(*iconName, std::nullopt));
    } else {
        itemButton->setImage(std::nullopt);
    }
}

}  // namespace reroder
