#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reroder {

class AudioDeviceDirectory;
class CaptureSystem;
class Clock;
class ImageLibrary;
class MainLoop;
class MenuFactory;
class MicrophoneAuthorization;
class NotificationCenter;
class StatusBar;
class UdpConnection;
class UserDefaults;
class Workspace;

// What the application's bundle says about itself.
struct AppInfo {
    std::string bundleIdentifier;
    std::optional<std::string> shortVersionString;
    std::string supportHost;  // host of the support article, e.g. "www.example.com"
    // Where the desktop lets the user grant microphone access; empty where the desktop has no such
    // place, and the support article stands in.
    std::string privacySettingsURL;
};

// Every facility the controller uses. The program entry fills it with the real backends, tests
// with fakes; everything referenced outlives the controller.
struct Platform {
    MainLoop& mainLoop;
    StatusBar& statusBar;
    MenuFactory& menus;
    ImageLibrary& images;
    Workspace& workspace;
    UserDefaults& userDefaults;
    NotificationCenter& notificationCenter;
    MicrophoneAuthorization& microphoneAuthorization;
    CaptureSystem& capture;
    const Clock& clock;
    // Made once, by the device restore.
    std::function<std::shared_ptr<AudioDeviceDirectory>()> makeDeviceDirectory;
    std::function<std::shared_ptr<UdpConnection>(const std::string& host, std::uint16_t port)> makeUdpConnection;
    // Any thread; never blocks: one line of diagnostics on standard output.
    std::function<void(const std::string&)> writeLine;
    // The same for lines that belong together: no other line lands between them.
    std::function<void(const std::vector<std::string>&)> writeLines;
    AppInfo info;
};

}  // namespace reroder
