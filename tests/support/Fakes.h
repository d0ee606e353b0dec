#pragma once

// Stand-ins for every platform interface, driven by the tests. They record what the controller did
// and let a test set what the platform reports.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "platform/AudioDeviceDirectory.h"
#include "platform/CaptureSession.h"
#include "platform/Clock.h"
#include "platform/Image.h"
#include "platform/MainLoop.h"
#include "platform/Menu.h"
#include "platform/MicrophoneAuthorization.h"
#include "platform/NotificationCenter.h"
#include "platform/StatusBar.h"
#include "platform/UdpConnection.h"
#include "platform/UserDefaults.h"
#include "platform/Workspace.h"

namespace reroder::test {

// Names of what happened, in order, across fakes; thread-safe.
class EventLog {
public:
    void add(std::string event);
    std::vector<std::string> events() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A main loop whose time only moves when the test says so. The thread that made it is the main
// thread; tasks posted from any thread run when the test drains them.
class ManualMainLoop final : public MainLoop {
public:
    explicit ManualMainLoop(EventLog* log = nullptr);
    void post(std::function<void()> task) override;
    void scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;
    bool isMainThread() const override;
    int run(ApplicationDelegate& delegate) override;
    void terminate() override;

    // Runs posted tasks (and the ones they post) until none is left; returns how many ran.
    int runPending();
    // Moves virtual time on, firing due timers in order and draining tasks after each.
    void advance(std::chrono::milliseconds by);
    std::size_t pendingTasks() const;
    std::size_t timerCount() const { return timers_.size(); }
    std::chrono::milliseconds now() const { return now_; }
    bool terminated() const { return terminated_; }

private:
    struct Timer {
        std::chrono::milliseconds interval;
        std::chrono::milliseconds next;
        std::function<void()> tick;
    };
    EventLog* log_;
    std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    std::vector<Timer> timers_;
    std::chrono::milliseconds now_{0};
    ApplicationDelegate* delegate_ = nullptr;
    bool terminated_ = false;
};

class FakeClock final : public Clock {
public:
    TimeStamp now() const override { return now_.load(); }
    void set(TimeStamp t) { now_.store(t); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }

private:
    std::atomic<TimeStamp> now_{1'000'000.0};
};

class FakeButton final : public StatusBarButton {
public:
    void setTitle(const std::string& title) override;
    std::string title() const override { return title_; }
    void setImage(const std::optional<Image>& image) override;
    std::optional<Image> image() const override { return image_; }
    // The thread of every change, to prove they all happen on the main thread.
    std::vector<std::thread::id> changeThreads;

private:
    std::string title_;
    std::optional<Image> image_;
};

class FakeStatusItem final : public StatusItem {
public:
    std::shared_ptr<StatusBarButton> button() override { return button_; }
    void setMenu(std::shared_ptr<Menu> menu) override { menu_ = std::move(menu); }
    std::shared_ptr<Menu> menu() const { return menu_; }
    std::shared_ptr<FakeButton> fakeButton() const { return button_; }
    void removeButton() { button_.reset(); }

private:
    std::shared_ptr<FakeButton> button_ = std::make_shared<FakeButton>();
    std::shared_ptr<Menu> menu_;
};

class FakeStatusBar final : public StatusBar {
public:
    std::shared_ptr<StatusItem> statusItemWithVariableLength() override;
    std::vector<std::shared_ptr<FakeStatusItem>> items;
    bool withoutButton = false;
};

class FakeMenuItem final : public MenuItem {
public:
    FakeMenuItem(std::string title, std::optional<std::string> action, std::string keyEquivalent,
                 EventLog* log = nullptr);
    std::string title() const override { return title_; }
    void setTitle(const std::string& title) override;
    std::optional<std::string> action() const override { return action_; }
    void setAction(const std::optional<std::string>& action) override;
    std::string keyEquivalent() const override { return keyEquivalent_; }
    std::optional<Image> image() const override { return image_; }
    void setImage(const std::optional<Image>& image) override { image_ = image; }
    std::optional<bool> state() const override { return state_; }
    void setState(std::optional<bool> on) override { state_ = on; }
    void setRepresentedObject(std::any object) override { represented_ = std::move(object); }
    const std::any& representedObject() const override { return represented_; }
    std::shared_ptr<Menu> submenu() const override { return submenu_; }
    void attachSubmenu(std::shared_ptr<Menu> submenu) { submenu_ = std::move(submenu); }
    std::vector<std::thread::id> changeThreads;

private:
    std::string title_;
    std::optional<std::string> action_;
    std::string keyEquivalent_;
    EventLog* log_;
    std::optional<Image> image_;
    std::optional<bool> state_;
    std::any represented_;
    std::shared_ptr<Menu> submenu_;
};

class FakeMenu final : public Menu {
public:
    explicit FakeMenu(std::string title) : title_(std::move(title)) {}
    std::string title() const override { return title_; }
    void addItem(std::shared_ptr<MenuItem> item) override { items_.push_back(std::move(item)); }
    std::vector<std::shared_ptr<MenuItem>> items() const override { return items_; }
    void setSubmenu(std::shared_ptr<Menu> submenu, MenuItem& item) override;
    void update() override { ++updates; }
    int updates = 0;

private:
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

class FakeMenuFactory final : public MenuFactory {
public:
    // Title changes of the items made here are logged as "title: <text>".
    explicit FakeMenuFactory(EventLog* log = nullptr) : log_(log) {}
    std::shared_ptr<Menu> makeMenu(const std::string& title) override;
    std::shared_ptr<MenuItem> makeItem(const std::string& title, const std::optional<std::string>& action,
                                       const std::string& keyEquivalent) override;

private:
    EventLog* log_;
};

// Knows the six symbols the program ships.
class FakeImageLibrary final : public ImageLibrary {
public:
    std::optional<Image> systemSymbol(const std::string& name,
                                      const std::optional<std::string>& accessibilityDescription) const override;
};

class FakeWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;
    void openURL(const std::string& url) override { openedURLs.push_back(url); }
    // No application in front unless set. Neither says so on its own, as a desktop that cannot tell.
    void setFrontmost(std::optional<std::string> name);
    void setNoFrontmost() { frontmost_.reset(); }
    // The desktop tells: sets the application in front and posts kWorkspaceDidActivateApplication.
    void activate(std::optional<std::string> name);
    // Posts kWorkspaceDidActivateApplication with nothing changed.
    void announceActivation();
    std::vector<std::string> openedURLs;
    // Where activations are posted; the fixture sets it.
    NotificationCenter* notificationCenter = nullptr;

private:
    std::optional<RunningApplication> frontmost_;
};

class FakeUserDefaults final : public UserDefaults {
public:
    std::optional<std::string> stringForKey(const std::string& key) const override;
    void setObject(const std::optional<std::string>& value, const std::string& key) override;
    std::map<std::string, std::string> values;
};

class FakeDeviceDirectory;

class FakeDevice final : public AudioDevice {
public:
    FakeDevice(const FakeDeviceDirectory& directory, int id, std::string name, std::optional<std::string> uniqueID,
               std::optional<double> rate);
    std::string name() const override { return name_; }
    std::optional<std::string> uniqueID() const override { return uniqueID_; }
    bool isDefaultInput() const override;
    std::optional<double> actualSampleRate() const override { return rate_; }
    bool isSameDevice(const AudioDevice& other) const override;
    int id() const { return id_; }

private:
    const FakeDeviceDirectory& directory_;
    int id_;
    std::string name_;
    std::optional<std::string> uniqueID_;
    std::optional<double> rate_;
};

class FakeDeviceDirectory final : public AudioDeviceDirectory {
public:
    AudioDeviceRef defaultInputDevice() override;
    // Each listing hands out new records, as a real directory does.
    std::vector<AudioDeviceRef> allInputDevices() override;
    // Returns the device's id.
    int add(std::string name, std::optional<std::string> uniqueID, std::optional<double> rate = 48000.0);
    void remove(int id);
    void setDefault(std::optional<int> id) { defaultId_ = id; }
    std::optional<int> defaultId() const { return defaultId_; }
    // When set, add() and remove() post kAudioDeviceListChanged there, as a real directory does;
    // otherwise the test posts it when it wants the controller to hear.
    NotificationCenter* notificationCenter = nullptr;

private:
    struct Entry {
        int id;
        std::string name;
        std::optional<std::string> uniqueID;
        std::optional<double> rate;
    };
    AudioDeviceRef record(const Entry& entry) const;
    std::vector<Entry> entries_;
    std::optional<int> defaultId_;
    int nextId_ = 1;
};

class FakeAuthorization final : public MicrophoneAuthorization {
public:
    int authorizationStatus() override { return status.load(); }
    void requestAccess(std::function<void(bool)> completion) override;
    std::atomic<int> status{kAuthorizationAuthorized};
    std::vector<std::function<void(bool)>> pendingRequests;
};

class FakeCaptureDevice final : public CaptureDevice {
public:
    explicit FakeCaptureDevice(std::string uniqueID) : uniqueID_(std::move(uniqueID)) {}
    std::string uniqueID() const override { return uniqueID_; }

private:
    std::string uniqueID_;
};

class FakeCaptureInput final : public CaptureInput {
public:
    explicit FakeCaptureInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<CaptureDevice> device() const override { return device_; }

private:
    std::shared_ptr<CaptureDevice> device_;
};

class FakeOtherOutput final : public CaptureOutput {};

class FakeAudioDataOutput final : public AudioDataOutput {
public:
    void setAudioSettings(const AudioSettings& settings) override;
    AudioSettings audioSettings() const override {
        std::lock_guard lock(mutex_);
        return settings_;
    }
    void setSampleBufferDelegate(SampleBufferDelegate* delegate, SerialQueue* queue) override;
    SampleBufferDelegate* sampleBufferDelegate() const override { return delegate_; }
    SerialQueue* sampleBufferCallbackQueue() const override { return queue_; }
    // Delivers one buffer as the session would: on the callback queue, waiting until it ran.
    void deliver(std::vector<std::uint8_t> bytes);
    // Whether the settings ask for a format a backend records.
    bool recordable() const {
        std::lock_guard lock(mutex_);
        return recordable_;
    }
    // The unique ID of the device a run records, as its deliveries name it.
    void setRecording(std::string uniqueID);
    std::string recording() const;

private:
    mutable std::mutex mutex_;
    AudioSettings settings_;
    bool recordable_ = false;
    std::string recording_;
    SampleBufferDelegate* delegate_ = nullptr;
    SerialQueue* queue_ = nullptr;
};

// Records every call; checks that inputs change only inside a configuration batch and that two
// threads never configure it at once.
class FakeCaptureSession final : public CaptureSession {
public:
    explicit FakeCaptureSession(EventLog* log) : log_(log) {}
    void beginConfiguration() override;
    void commitConfiguration() override;
    std::vector<std::shared_ptr<CaptureInput>> inputs() const override;
    void addInput(std::shared_ptr<CaptureInput> input) override;
    void removeInput(const std::shared_ptr<CaptureInput>& input) override;
    std::vector<std::shared_ptr<CaptureOutput>> outputs() const override;
    void addOutput(std::shared_ptr<CaptureOutput> output) override;
    void startRunning() override;
    void stopRunning() override;
    bool isRunning() const override { return running_.load(); }

    // What a failing device does: the session stops by itself.
    void failRunning() { running_.store(false); }
    // While set, a start leaves the session stopped, as a stream the server refuses does.
    std::atomic<bool> refuseStart{false};
    int batchesOpened() const { return begins_.load(); }
    int batchesClosed() const { return commits_.load(); }
    int starts() const { return starts_.load(); }
    int stops() const { return stops_.load(); }
    // Set when a batch was opened while another was open, or an input changed outside a batch.
    bool misuse() const { return misuse_.load(); }
    std::shared_ptr<FakeAudioDataOutput> audioOutput() const;

private:
    EventLog* log_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<CaptureInput>> inputs_;
    std::vector<std::shared_ptr<CaptureOutput>> outputs_;
    std::atomic<bool> running_{false};
    std::atomic<bool> inBatch_{false};
    std::atomic<bool> misuse_{false};
    std::atomic<int> begins_{0}, commits_{0}, starts_{0}, stops_{0};
};

class FakeCaptureSystem final : public CaptureSystem {
public:
    explicit FakeCaptureSystem(EventLog* log) : log_(log) {}
    std::shared_ptr<CaptureSession> makeSession() override;
    std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
    std::shared_ptr<CaptureInput> makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) override;
    std::shared_ptr<AudioDataOutput> makeAudioDataOutput() override;

    std::shared_ptr<FakeCaptureSession> session;
    // Unique IDs with a capture device; those in unusable give no input.
    std::set<std::string> present;
    std::set<std::string> unusable;

private:
    EventLog* log_;
    std::mutex mutex_;
};

// A link that records its datagrams; each send completes on the start queue with the error the
// test set (none by default), or after cancel() with ECANCELED, as the real link does.
class FakeUdpConnection final : public UdpConnection {
public:
    FakeUdpConnection(std::string host, std::uint16_t port, EventLog* log);
    void setStateUpdateHandler(std::function<void(const ConnectionState&)> handler) override;
    void start(SerialQueue& queue) override;
    void send(std::span<const std::uint8_t> content,
              std::function<void(const std::optional<NetworkError>&)> completion) override;
    void cancel() override;

    // Reports a state through the handler on the start queue, waiting until it ran.
    void report(const ConnectionState& state);
    void failSendsWith(std::optional<NetworkError> error);
    std::vector<std::vector<std::uint8_t>> datagrams() const;
    // Waits until every completion handed to the queue so far has run.
    void flush();

    const std::string host;
    const std::uint16_t port;
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> hasHandler{false};
    SerialQueue* startQueue = nullptr;

private:
    EventLog* log_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> beforeStart_;
    std::function<void(const ConnectionState&)> handler_;
    std::vector<std::vector<std::uint8_t>> datagrams_;
    std::optional<NetworkError> sendError_;
};

// Lines written to standard output, thread-safe.
class LineRecorder {
public:
    void write(const std::string& text);
    // Split at line feeds, as they would appear on standard output.
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// The whole fake platform and a controller on it.
struct ControllerFixture {
    ControllerFixture();
    ~ControllerFixture();

    // Makes the controller (once); the fakes may be set up before.
    AppDelegate& make();
    // make() and start-up, then drains the main loop.
    AppDelegate& launch();
    // The controller's link (the last one made).
    std::shared_ptr<FakeUdpConnection> link() const;
    // The button of the one status item.
    std::shared_ptr<FakeButton> button() const;
    // Runs the task on lockQueue and waits for it.
    void onLockQueue(const std::function<void()>& task);
    // Hands one buffer to the relay on lockQueue, as the capture output does.
    void relay(std::vector<std::uint8_t> bytes);
    void relayNoBytes();
    // Waits until tcpQueue has run everything handed to it so far.
    void drainTcpQueue();

    EventLog log;
    ManualMainLoop mainLoop{&log};
    FakeClock clock;
    FakeStatusBar statusBar;
    FakeMenuFactory menus{&log};
    FakeImageLibrary images;
    FakeWorkspace workspace;
    FakeUserDefaults userDefaults;
    NotificationCenter notificationCenter{mainLoop};
    FakeAuthorization authorization;
    FakeCaptureSystem capture{&log};
    std::shared_ptr<FakeDeviceDirectory> directory = std::make_shared<FakeDeviceDirectory>();
    std::vector<std::shared_ptr<FakeUdpConnection>> links;
    // When set, make() takes the controller's link from here instead of a recording fake.
    std::function<std::shared_ptr<UdpConnection>(const std::string& host, std::uint16_t port)> linkFactory;
    LineRecorder output;
    AppInfo info{"org.reroder.Test", "2.4", "support.example.org", ""};
    std::unique_ptr<AppDelegate> controller;
};

}  // namespace reroder::test
