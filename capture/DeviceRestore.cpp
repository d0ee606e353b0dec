#include "app/AppDelegate.h"
#include "platform/UserDefaults.h"

namespace reroder {

void AppDelegate::restoreInputDevice() {
    deviceDirectory = platform_.makeDeviceDirectory();
    chooseRestoredDevice();
}

void AppDelegate::chooseRestoredDevice() {
    AudioDeviceRef chosen = deviceDirectory->defaultInputDevice();
    if (const auto stored = platform_.userDefaults.stringForKey(kLastAudioInputUidKey)) {
        // The whole list is walked: should two devices carry the ID, the last one wins.
        for (auto& device : deviceDirectory->allInputDevices()) {
            const auto uniqueID = device->uniqueID();
            if (uniqueID && *uniqueID == *stored) chosen = std::move(device);
        }
    }
    // One write: startCapture may read the choice on an access answer's thread meanwhile.
    setInputDevice(std::move(chosen));
}

}  // namespace reroder
