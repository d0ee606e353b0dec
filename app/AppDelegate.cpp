#include "app/AppDelegate.h"

#include <chrono>

#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"

namespace reroder {

AppDelegate::AppDelegate(Platform platform)
    : platform_(std::move(platform)),
      session(platform_.capture.makeSession()),
      lockQueue(platform_.info.bundleIdentifier + ".lock", "reroder-relay"),
      tcpQueue("TCP Client Queue", "reroder-link") {
    // A carry of up to 2047 bytes plus one read; reserving keeps the relay from reallocating.
    byteArray.reserve(4 * kChunkSize);
}

AppDelegate::~AppDelegate() {
    // Shut-down has normally run already. Either way nothing may feed lockQueue from here on, and the
    // relay work still queued there must reach tcpQueue before tcpQueue, declared last, goes first.
    session->stopRunning();
    lockQueue.sync([] {});
}

void AppDelegate::applicationDidFinishLaunching() {
    constructMenu();
    restoreInputDevice();
    updateInputMenu();
    connectToRudidUror();
    statusCheck();
    scheduleStatusTimer();
    observeFrontmostApplication();
    observeDeviceList();
}

void AppDelegate::applicationWillTerminate() {
    if (connection) connection->cancel();
    session->stopRunning();
}

bool AppDelegate::applicationSupportsSecureRestorableState() {
    return true;
}

bool AppDelegate::respondsToAction(std::string_view action) const {
    return action == "chooseInputWithSender:" || action == "openSupport" || action == "quit" ||
           action == "openPrivacySettings" || action == "statusCheck" || action == "connectToRudidUror";
}

void AppDelegate::performAction(std::string_view action, MenuItem& sender) {
    if (action == "chooseInputWithSender:") {
        chooseInput(sender);
    } else if (action == "openSupport") {
        openSupport();
    } else if (action == "quit") {
        quit();
    } else if (action == "openPrivacySettings") {
        openPrivacySettings();
    } else if (action == "statusCheck") {
        statusCheck();
    } else if (action == "connectToRudidUror") {
        connectToRudidUror();
    }
}

AudioDeviceRef AppDelegate::chosenInputDevice() const {
    std::lock_guard lock(inputDeviceGuard_);
    return inputDevice;
}

void AppDelegate::setInputDevice(AudioDeviceRef device) {
    std::lock_guard lock(inputDeviceGuard_);
    inputDevice = std::move(device);
}

std::optional<TimeStamp> AppDelegate::lastErrorSnapshot() const {
    std::lock_guard lock(lastErrorGuard_);
    return lastError;
}

void AppDelegate::setLastError(TimeStamp stamp) {
    std::lock_guard lock(lastErrorGuard_);
    lastError = stamp;
}

}  // namespace reroder
