#include "app/AppDelegate.h"
#include "platform/UserDefaults.h"

namespace reroder {

void AppDelegate::restoreInputDevice() {
    deviceDirectory = platform_.makeDeviceDirectory();
    setInputDevice(deviceDirectory->defaultInputDevice());

    const auto stored = platform_.userDefaults.stringForKey(kLastAudioInputUidKey);
    if (!stored) return;
    // The whole list is walked: should two devices carry the ID, the last one wins.
    for (const auto& device : deviceDirectory->allInputDevices()) {
        const auto uniqueID = device->uniqueID();
        if (uniqueID && *uniqueID == *stored) setInputDevice(device);
    }
}

}  // namespace reroder
