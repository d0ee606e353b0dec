#include <algorithm>
#include <charconv>
#include <chrono>

#include "app/AppDelegate.h"
#include "platform/Image.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace reroder {

namespace {

// "Optional(48000.0)" or "nil": the shortest fixed-point decimal that reads back as the same double,
// always with a fractional part (100000 Hz is "100000.0", never "1e+05").
std::string rateText(const std::optional<double>& rate) {
    if (!rate) return "nil";
    // Room for the longest fixed form of a double (about 330 characters for the smallest ones).
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *rate, std::chars_format::fixed);
    std::string number(buffer, ec == std::errc() ? end : buffer);
    // "inf" and "nan" stay as they are.
    if (number.find_first_of(".n") == std::string::npos) number += ".0";
    return "Optional(" + number + ")";
}

}  // namespace

void AppDelegate::updateInputMenu() {
    auto menu = platform_.menus.makeMenu("Test");
    // Each device is asked once: the answer comes from the sound server and may change while the
    // menu is built, and a sort whose comparison changes its mind is undefined behaviour.
    std::vector<std::pair<AudioDeviceRef, bool>> devices;
    for (auto& device : deviceDirectory->allInputDevices()) {
        const bool isDefault = device->isDefaultInput();
        devices.emplace_back(std::move(device), isDefault);
    }
    std::stable_partition(devices.begin(), devices.end(), [](const auto& entry) { return entry.second; });

    const AudioDeviceRef chosen = chosenInputDevice();
    for (const auto& [device, isDefault] : devices) {
        std::string title = device->name();
        if (isDefault) title += " (Default)";
        auto item = platform_.menus.makeItem(title, "chooseInputWithSender:", "");
        item->setRepresentedObject(device);
        const bool isChosen = chosen && chosen->isSameDevice(*device);
        // The mark is a picture; the state is what a screen reader tells.
        item->setState(isChosen);
        if (isChosen) item->setImage(platform_.images.systemSymbol("checkmark", std::nullopt));
        menu->addItem(std::move(item));
    }
    statusBarMenu->setSubmenu(std::move(menu), *inputMenuItem);
    statusBarMenu->update();
}

void AppDelegate::chooseInput(MenuItem& sender) {
    const auto* device = std::any_cast<AudioDeviceRef>(&sender.representedObject());
    // Only the submenu's items carry this action, and each carries its device.
    if (!device || !*device) return;

    platform_.writeLine("Selecting " + (*device)->name() + " (" + rateText((*device)->actualSampleRate()) + ")");
    setInputDevice(*device);
    platform_.userDefaults.setObject((*device)->uniqueID(), kLastAudioInputUidKey);
    updateInputMenu();
    // Access is asked for either way; capture starts only with the game in front.
    checkMicrophonePermission(isGameInFront());
}

void AppDelegate::observeDeviceList() {
    platform_.notificationCenter.addObserver(kAudioDeviceListChanged, [this] {
        // A sound server that came up after us: the restore at start-up found nothing to choose.
        if (!chosenInputDevice()) chooseRestoredDevice();
        updateInputMenu();
    });
}

}  // namespace reroder
