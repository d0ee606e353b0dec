#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/AudioDeviceDirectory.h"
#include "platform/CaptureSession.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Menu.h"
#include "platform/Platform.h"
#include "platform/SerialQueue.h"
#include "platform/StatusBar.h"
#include "platform/UdpConnection.h"

namespace reroder {

// The application controller: the one long-lived object. It owns every piece of state and carries
// every operation; each operation is defined in the folder of its subsystem (relay/, capture/,
// status/). A null pointer below is an absent field.
class AppDelegate final : public ApplicationDelegate, public SampleBufferDelegate {
    // Declared first so that it outlives the queues, whose last tasks may still use it.
    Platform platform_;
    mutable std::mutex inputDeviceGuard_;
    // Covers lastError alone, held only while the value is copied in or out.
    mutable std::mutex lastErrorGuard_;
    // Serialises overlapping starts of capture (main thread and an access answer's thread).
    std::mutex startCaptureGuard_;
    // The link in connection, for the relay on lockQueue: one atomic read, no lock and no reference
    // count on the hot path. A replaced link is released on lockQueue, after the relay is done with it.
    std::atomic<UdpConnection*> relayLink_{nullptr};
    // Under startCaptureGuard_: the last reason capture could not start, so it is written once.
    std::optional<std::string> lastCaptureProblem_;
    // Under startCaptureGuard_: the unique ID of the device last told to be not present, until capture
    // runs again, so that its return is told once too.
    std::optional<std::string> missingDevice_;
    // The (title, icon) of the last button change posted to the main loop, under postedButtonGuard_.
    std::mutex postedButtonGuard_;
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> postedButton_;

public:
    // Opens nothing, registers nothing, starts nothing.
    explicit AppDelegate(Platform platform);
    // Stops capture and lets queued relay work finish before the queues go.
    ~AppDelegate() override;

    // Start-up and shut-down (app/).
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    bool applicationSupportsSecureRestorableState() override;

    // Input source menu (capture/).
    void updateInputMenu();
    void chooseInput(MenuItem& sender);
    // Microphone access and the capture session (capture/).
    void checkMicrophonePermission();
    void startCapture();
    // Status supervision (status/).
    void statusCheck();
    // Voice-chat link and chunk relay (relay/).
    void connectToRudidUror();
    void relaySampleBuffer(const SampleBuffer& sampleBuffer);
    void captureOutput(AudioDataOutput& output, const SampleBuffer& sampleBuffer,
                       const CaptureConnection& connection) override;
    // Status display and status-bar menu (status/).
    void updateStatus(const std::optional<std::string>& buttonTitle, const std::optional<std::string>& statusText,
                      const std::optional<std::string>& iconName);
    void openSupport();
    void quit();
    void openPrivacySettings();

    // Menu items reach these by name, as the application's delegate.
    bool respondsToAction(std::string_view action) const override;
    void performAction(std::string_view action, MenuItem& sender) override;

    // The selected device; safe on any thread (startCapture may run on an access answer's thread).
    AudioDeviceRef chosenInputDevice() const;
    // One reading of lastError, and its one writer.
    std::optional<TimeStamp> lastErrorSnapshot() const;
    void setLastError(TimeStamp stamp);

    // Fields, in declaration order.
    std::shared_ptr<StatusItem> statusItem;
    std::shared_ptr<StatusBarButton> button;
    std::shared_ptr<AudioDeviceDirectory> deviceDirectory;
    std::shared_ptr<Menu> statusBarMenu;
    std::shared_ptr<MenuItem> statusMenuItem;
    std::shared_ptr<MenuItem> inputMenuItem;
    // Written on the main thread under inputDeviceGuard; read through chosenInputDevice().
    AudioDeviceRef inputDevice;
    // Main thread only; the relay sends over relayLink_.
    std::shared_ptr<UdpConnection> connection;
    bool isConnectedToSocket = false;
    const std::shared_ptr<CaptureSession> session;
    // lockQueue only.
    std::vector<std::uint8_t> byteArray;
    // Written on tcpQueue, read on lockQueue and the main thread, under lastErrorGuard_ (through
    // lastErrorSnapshot() and setLastError()).
    std::optional<TimeStamp> lastError;
    // lockQueue only.
    bool speaking = false;
    SerialQueue lockQueue;
    SerialQueue tcpQueue;

    static constexpr const char* kVoiceChatHost = "127.0.0.1";
    static constexpr std::uint16_t kVoiceChatPort = 3520;
    static constexpr std::size_t kChunkSize = 2048;
    static constexpr const char* kLastAudioInputUidKey = "lastAudioInputUid";
    static constexpr const char* kSupportPath = "/support/article/49.resolve-microphone-voice-chat-issues-on-macos";

private:
    // Start-up steps that have no operation of their own.
    void constructMenu();
    void restoreInputDevice();
    void scheduleStatusTimer();
    void observeFrontmostApplication();
    void observeDeviceList();
    void chooseRestoredDevice();
    void setInputDevice(AudioDeviceRef device);
    void sendCompletion(const std::optional<NetworkError>& error);
    // The focus rule applied to the application in front now; main thread.
    bool isGameInFront();
    // The access flow; with start false a granted access only points the session at the chosen
    // device.
    void checkMicrophonePermission(bool start);
    // Points the session at the chosen device, and with start sets it running; a device that cannot
    // be resolved leaves the session as it is.
    void configureCapture(bool start);
    // The input for the device, or null (the reason is written once).
    std::shared_ptr<CaptureInput> resolveCaptureInput(const AudioDeviceRef& device);
    // Whether the session's input records the chosen device.
    bool capturesChosenDevice() const;
    void reportCaptureProblem(const std::string& problem);
    void applyStatusLine(const std::optional<std::string>& statusText, const std::optional<std::string>& iconName);
    void applyButton(const std::optional<std::string>& buttonTitle, const std::optional<std::string>& iconName);
};

}  // namespace reroder
