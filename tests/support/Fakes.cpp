/*
 * Implements fake platform objects that let a test drive a controller in virtual time and then
 * inspect what it did. The fixture builds one controller on them; the controller calls in through
 * the platform interfaces, and the fakes keep what they were given, with some steps also going to
 * a shared event log. Main-loop tasks and timers run when the test drains or advances the loop.
 * Capture buffers and link callbacks go through serial queues instead, and the helpers that wait
 * on those queues let a test look at the outcome afterwards.
 */
#include "tests/support/Fakes.h"

#include <algorithm>
#include <future>
#include <sstream>

namespace reroder::test {

void EventLog::add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

// Returns a copy, so the caller can go through it while other threads keep adding.
std::vector<std::string> EventLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void EventLog::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// --- main loop ---

ManualMainLoop::ManualMainLoop(EventLog* log) : log_(log), mainThread_(std::this_thread::get_id()) {}

// Only stores the task, whichever thread calls; it runs on the thread that later drains the loop.
void ManualMainLoop::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
}

// The first tick is due one full interval from the current virtual time, not at once. The interval
// must be above zero, or advance() would find the same timer due forever. timers_ is not covered
// by mutex_, so schedule from the thread that advances the loop.
void ManualMainLoop::scheduleRepeating(std::chrono::milliseconds interval, std::function<void()> tick) {
    if (log_) log_->add("timer scheduled");
    timers_.push_back({interval, now_ + interval, std::move(tick)});
}

bool ManualMainLoop::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

// Unlike a real loop this returns once launch and the tasks it posted are done, so the test
// carries on from there. The delegate is kept by pointer and must still exist when terminate() is
// called.
int ManualMainLoop::run(ApplicationDelegate& delegate) {
    delegate_ = &delegate;
    delegate.applicationDidFinishLaunching();
    runPending();
    return 0;
}

// The delegate is told before the flag is set, so terminated() still reads false inside
// applicationWillTerminate(). Before run() there is no delegate, and only the log entry and the
// flag result.
void ManualMainLoop::terminate() {
    if (log_) log_->add("terminate");
    if (delegate_) delegate_->applicationWillTerminate();
    terminated_ = true;
}

int ManualMainLoop::runPending() {
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (tasks_.empty()) return ran;
            // Takes one task at a time from the front, which keeps posting order and lets tasks
            // posted meanwhile join the same drain.
            task = std::move(tasks_.front());
            tasks_.erase(tasks_.begin());
        }
        // Runs with mutex_ released, since a task that posts another would otherwise lock the same
        // mutex twice.
        task();
        ++ran;
    }
}

// Steps from one due time to the next instead of jumping to the end. With timers of 100 ms and 250
// ms scheduled at 0, advance(300 ms) fires at 100, 200, 250 and 300; a timer due exactly at the
// end still fires.
void ManualMainLoop::advance(std::chrono::milliseconds by) {
    const auto end = now_ + by;
    runPending();
    for (;;) {
        // Searched afresh each round, as a tick may have added timers. When two are due together,
        // the one scheduled earlier wins, because min_element returns the first smallest.
        auto due = std::min_element(timers_.begin(), timers_.end(),
                                    [](const Timer& a, const Timer& b) { return a.next < b.next; });
        if (due == timers_.end() || due->next > end) break;
        // Time stands at the due moment during the tick, so a timer scheduled from inside it
        // counts from there.
        now_ = due->next;
        due->next += due->interval;
        // The timer is moved on and its function copied before the call: a tick that schedules
        // another timer can reallocate timers_ and leave due dangling.
        auto tick = due->tick;
        tick();
        runPending();
    }
    now_ = end;
}

std::size_t ManualMainLoop::pendingTasks() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

// --- status bar and menus ---

void FakeButton::setTitle(const std::string& title) {
    // Noted on each call, even when the title stays the same.
    changeThreads.push_back(std::this_thread::get_id());
    title_ = title;
}

void FakeButton::setImage(const std::optional<Image>& image) {
    changeThreads.push_back(std::this_thread::get_id());
    image_ = image;
}

// The bar shares ownership of the item, so a test can inspect it through items. withoutButton is
// read here and has no effect on items already made.
std::shared_ptr<StatusItem> FakeStatusBar::statusItemWithVariableLength() {
    auto item = std::make_shared<FakeStatusItem>();
    if (withoutButton) item->removeButton();
    items.push_back(item);
    return item;
}

FakeMenuItem::FakeMenuItem(std::string title, std::optional<std::string> action, std::string keyEquivalent,
                           EventLog* log)
    : title_(std::move(title)), action_(std::move(action)), keyEquivalent_(std::move(keyEquivalent)), log_(log) {}

void FakeMenuItem::setTitle(const std::string& title) {
    changeThreads.push_back(std::this_thread::get_id());
    if (log_) log_->add("title: " + title);
    title_ = title;
}

void FakeMenuItem::setAction(const std::optional<std::string>& action) {
    changeThreads.push_back(std::this_thread::get_id());
    action_ = action;
}

void FakeMenu::setSubmenu(std::shared_ptr<Menu> submenu, MenuItem& item) {
    // The item must come from these fakes; the reference cast throws std::bad_cast for another
    // type.
    dynamic_cast<FakeMenuItem&>(item).attachSubmenu(std::move(submenu));
}

std::shared_ptr<Menu> FakeMenuFactory::makeMenu(const std::string& title) {
    return std::make_shared<FakeMenu>(title);
}

std::shared_ptr<MenuItem> FakeMenuFactory::makeItem(const std::string& title, const std::optional<std::string>& action,
                                                    const std::string& keyEquivalent) {
    return std::make_shared<FakeMenuItem>(title, action, keyEquivalent, log_);
}

std::optional<Image> FakeImageLibrary::systemSymbol(const std::string& name,
                                                    const std::optional<std::string>& accessibilityDescription) const {
    static const std::set<std::string> known{"mic",       "mic.fill",        "mic.slash", "mic.slash.fill",
                                             "checkmark", "info.circle.fill"};
    // A name outside the set gives no image, so a caller's path for a missing symbol can be
    // tested.
    if (!known.count(name)) return std::nullopt;
    return Image{name, accessibilityDescription};
}

// --- workspace and defaults ---

std::optional<RunningApplication> FakeWorkspace::frontmostApplication() {
    return frontmost_;
}

// An empty name still means an application is in front, one without a name; setNoFrontmost() is
// what clears it.
void FakeWorkspace::setFrontmost(std::optional<std::string> name) {
    frontmost_ = RunningApplication{std::move(name)};
}

// Sets the application before posting, so an observer that asks for the frontmost one gets the new
// one.
void FakeWorkspace::activate(std::optional<std::string> name) {
    setFrontmost(std::move(name));
    announceActivation();
}

void FakeWorkspace::announceActivation() {
    if (notificationCenter) notificationCenter->post(kWorkspaceDidActivateApplication);
}

std::optional<std::string> FakeUserDefaults::stringForKey(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

// No value removes the key, while an empty string is stored as a value of its own.
void FakeUserDefaults::setObject(const std::optional<std::string>& value, const std::string& key) {
    if (value) {
        values[key] = *value;
    } else {
        values.erase(key);
    }
}

// --- devices ---

FakeDevice::FakeDevice(const FakeDeviceDirectory& directory, int id, std::string name,
                       std::optional<std::string> uniqueID, std::optional<double> rate)
    : directory_(directory), id_(id), name_(std::move(name)), uniqueID_(std::move(uniqueID)), rate_(rate) {}

// Asks the directory at the time of the call, so a record handed out earlier follows a later
// setDefault(). The record holds the directory by reference and must not outlive it.
bool FakeDevice::isDefaultInput() const {
    return directory_.defaultId() == id_;
}

// Compares ids, since each listing makes new objects and pointers to the same device differ. Names
// and unique IDs play no part.
bool FakeDevice::isSameDevice(const AudioDevice& other) const {
    const auto* fake = dynamic_cast<const FakeDevice*>(&other);
    return fake && fake->id_ == id_;
}

AudioDeviceRef FakeDeviceDirectory::record(const Entry& entry) const {
    return std::make_shared<FakeDevice>(*this, entry.id, entry.name, entry.uniqueID, entry.rate);
}

// Gives null when no default is set, and also when the default was removed, because remove()
// leaves defaultId_ as it is.
AudioDeviceRef FakeDeviceDirectory::defaultInputDevice() {
    for (const auto& entry : entries_) {
        if (defaultId_ == entry.id) return record(entry);
    }
    return nullptr;
}

std::vector<AudioDeviceRef> FakeDeviceDirectory::allInputDevices() {
    std::vector<AudioDeviceRef> out;
    for (const auto& entry : entries_) out.push_back(record(entry));
    return out;
}

// Ids count up from 1 and are not reused after a removal. The entry is stored before the post, so
// a listing made in response includes it.
int FakeDeviceDirectory::add(std::string name, std::optional<std::string> uniqueID, std::optional<double> rate) {
    entries_.push_back({nextId_, std::move(name), std::move(uniqueID), rate});
    if (notificationCenter) notificationCenter->post(kAudioDeviceListChanged);
    return nextId_++;
}

// Posts even when no entry has this id.
void FakeDeviceDirectory::remove(int id) {
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
    if (notificationCenter) notificationCenter->post(kAudioDeviceListChanged);
}

// Nothing is answered here; the test grants or denies by calling the stored completion with true
// or false.
void FakeAuthorization::requestAccess(std::function<void(bool)> completion) {
    pendingRequests.push_back(std::move(completion));
}

// --- capture ---

void FakeAudioDataOutput::setSampleBufferDelegate(SampleBufferDelegate* delegate, SerialQueue* queue) {
    delegate_ = delegate;
    queue_ = queue;
}

// Needs a delegate and a queue set beforehand, as both are used without a check.
void FakeAudioDataOutput::deliver(std::vector<std::uint8_t> bytes) {
    SampleBuffer buffer{std::move(bytes)};
    const CaptureConnection connection{recording()};
    queue_->sync([&] {
        // Lives exactly as long as the callback. The session's methods ask
        // CaptureDelivery::refuses first and do nothing when it says yes.
        const CaptureDelivery delivery;
        delegate_->captureOutput(*this, buffer, connection);
    });
}

void FakeAudioDataOutput::setAudioSettings(const AudioSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    // Worked out once per settings change; startRunning() reads it to decide whether the session
    // really runs.
    recordable_ = pcmFormat(settings).has_value();
}

void FakeAudioDataOutput::setRecording(std::string uniqueID) {
    std::lock_guard lock(mutex_);
    recording_ = std::move(uniqueID);
}

std::string FakeAudioDataOutput::recording() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

void FakeCaptureSession::beginConfiguration() {
    // A refused call leaves no trace here: no count, no log entry and no change of state.
    if (CaptureDelivery::refuses("beginConfiguration")) return;
    // The exchange sets the flag and reads its old value in one step, so of two overlapping begins
    // one must find it already set. Two begins in a row give misuse with batchesOpened() at 2.
    if (inBatch_.exchange(true)) misuse_ = true;
    ++begins_;
    if (log_) log_->add("session begin");
}

void FakeCaptureSession::commitConfiguration() {
    if (CaptureDelivery::refuses("commitConfiguration")) return;
    // A commit with no open batch counts as misuse too.
    if (!inBatch_.exchange(false)) misuse_ = true;
    ++commits_;
    if (log_) log_->add("session commit");
}

std::vector<std::shared_ptr<CaptureInput>> FakeCaptureSession::inputs() const {
    if (CaptureDelivery::refuses("inputs")) return {};
    std::lock_guard lock(mutex_);
    return inputs_;
}

void FakeCaptureSession::addInput(std::shared_ptr<CaptureInput> input) {
    if (CaptureDelivery::refuses("addInput")) return;
    // Misuse is only recorded; the input is still added, so the test continues and checks misuse()
    // later.
    if (!inBatch_) misuse_ = true;
    std::lock_guard lock(mutex_);
    inputs_.push_back(std::move(input));
}

void FakeCaptureSession::removeInput(const std::shared_ptr<CaptureInput>& input) {
    if (CaptureDelivery::refuses("removeInput")) return;
    if (!inBatch_) misuse_ = true;
    std::lock_guard lock(mutex_);
    // Matches by pointer and leaves the list alone if the input is not in it.
    std::erase(inputs_, input);
}

std::vector<std::shared_ptr<CaptureOutput>> FakeCaptureSession::outputs() const {
    if (CaptureDelivery::refuses("outputs")) return {};
    std::lock_guard lock(mutex_);
    return outputs_;
}

void FakeCaptureSession::addOutput(std::shared_ptr<CaptureOutput> output) {
    if (CaptureDelivery::refuses("addOutput")) return;
    std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(output));
}

void FakeCaptureSession::startRunning() {
    if (CaptureDelivery::refuses("startRunning")) return;
    // Counts attempts, so a start that refuseStart or an unfit format keeps from running is
    // included.
    ++starts_;
    if (log_) log_->add("session start");
    // As a backend does: a run records the first input into the audio output, in its format.
    const auto output = audioOutput();
    std::shared_ptr<CaptureDevice> device;
    {
        // The lock starts only after audioOutput() has returned, because that method takes the
        // same mutex.
        std::lock_guard lock(mutex_);
        if (!inputs_.empty()) device = inputs_.front()->device();
    }
    if (output && device) output->setRecording(device->uniqueID());
    // A session without an audio output runs unless refused; with one, its settings must also be
    // recordable.
    running_ = !refuseStart && (!output || output->recordable());
}

void FakeCaptureSession::stopRunning() {
    if (CaptureDelivery::refuses("stopRunning")) return;
    ++stops_;
    if (log_) log_->add("session stop");
    running_ = false;
}

std::shared_ptr<FakeAudioDataOutput> FakeCaptureSession::audioOutput() const {
    std::lock_guard lock(mutex_);
    for (const auto& output : outputs_) {
        if (auto audio = std::dynamic_pointer_cast<FakeAudioDataOutput>(output)) return audio;
    }
    return nullptr;
}

// session keeps the latest one made, for the test to inspect.
std::shared_ptr<CaptureSession> FakeCaptureSystem::makeSession() {
    session = std::make_shared<FakeCaptureSession>(log_);
    return session;
}

std::shared_ptr<CaptureDevice> FakeCaptureSystem::deviceWithUniqueID(const std::string& uniqueID) {
    std::lock_guard lock(mutex_);
    if (!present.count(uniqueID)) return nullptr;
    return std::make_shared<FakeCaptureDevice>(uniqueID);
}

// A null result stands for a device that exists but cannot be opened. The device passed in must
// not be null.
std::shared_ptr<CaptureInput> FakeCaptureSystem::makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) {
    std::lock_guard lock(mutex_);
    if (unusable.count(device->uniqueID())) return nullptr;
    return std::make_shared<FakeCaptureInput>(device);
}

std::shared_ptr<AudioDataOutput> FakeCaptureSystem::makeAudioDataOutput() {
    return std::make_shared<FakeAudioDataOutput>();
}

// --- link ---

FakeUdpConnection::FakeUdpConnection(std::string host_, std::uint16_t port_, EventLog* log)
    : host(std::move(host_)), port(port_), log_(log) {
    if (log_) log_->add("link made");
}

void FakeUdpConnection::setStateUpdateHandler(std::function<void(const ConnectionState&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    hasHandler = true;
}

// Sets the queue and takes the waiting completions under one lock, so a send on another thread
// either joins that list or sees the queue.
void FakeUdpConnection::start(SerialQueue& queue) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        startQueue = &queue;
        waiting.swap(beforeStart_);
    }
    started = true;
    if (log_) log_->add("link start");
    for (auto& completion : waiting) queue.async(std::move(completion));
}

void FakeUdpConnection::send(std::span<const std::uint8_t> content,
                             std::function<void(const std::optional<NetworkError>&)> completion) {
    std::lock_guard lock(mutex_);
    // As the real link: a send after cancel fails, and nothing goes out.
    std::optional<NetworkError> error = sendError_;
    // Cancellation overrides an error set by the test. Without it, a send due to fail with
    // sendError_ is still recorded in datagrams_.
    if (cancelled) {
        error = NetworkError{ECANCELED, "ECANCELED: Operation canceled"};
    } else {
        // Copies the bytes, as the span need not stay valid after the call.
        datagrams_.emplace_back(content.begin(), content.end());
    }
    // The error is fixed now, so a later failSendsWith() does not alter completions already
    // waiting.
    auto complete = [completion = std::move(completion), error] { completion(error); };
    // Sends before start() wait for it.
    if (!startQueue) {
        beforeStart_.push_back(std::move(complete));
        return;
    }
    // Handed to the queue rather than called here, where mutex_ is held and a completion that
    // sends again would block.
    startQueue->async(std::move(complete));
}

void FakeUdpConnection::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled = true;
    }
    if (log_) log_->add("link cancel");
}

// Needs start() and a handler first. The handler is copied out and called without mutex_, so it
// may itself send or cancel.
void FakeUdpConnection::report(const ConnectionState& state) {
    std::function<void(const ConnectionState&)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    startQueue->sync([&] { handler(state); });
}

void FakeUdpConnection::failSendsWith(std::optional<NetworkError> error) {
    std::lock_guard lock(mutex_);
    sendError_ = std::move(error);
}

std::vector<std::vector<std::uint8_t>> FakeUdpConnection::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}

// An empty task on a serial queue runs after all those queued before it. Before start() this
// returns at once and waiting completions stay put.
void FakeUdpConnection::flush() {
    SerialQueue* queue = nullptr;
    {
        std::lock_guard lock(mutex_);
        queue = startQueue;
    }
    if (queue) queue->sync([] {});
}

// --- output ---

void LineRecorder::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ += text;
    text_ += '\n';
}

std::vector<std::string> LineRecorder::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    // Splits by line feed, not by write: one write of "a\nb" gives two lines, and a write of empty
    // text gives one empty line.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void LineRecorder::clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
}

// --- fixture ---

ControllerFixture::ControllerFixture() {
    // Only the workspace is connected; a test that wants add() and remove() to post must set the
    // directory's center itself.
    workspace.notificationCenter = &notificationCenter;
}
// Members go in reverse order, so the controller, declared last, is destroyed while the fakes its
// callbacks use still exist.
ControllerFixture::~ControllerFixture() = default;

AppDelegate& ControllerFixture::make() {
    if (controller) return *controller;
    Platform platform{
        mainLoop,
        statusBar,
        menus,
        images,
        workspace,
        userDefaults,
        notificationCenter,
        authorization,
        capture,
        clock,
        [this]() -> std::shared_ptr<AudioDeviceDirectory> {
            log.add("directory made");
            return directory;
        },
        [this](const std::string& host, std::uint16_t port) -> std::shared_ptr<UdpConnection> {
            // Looked up when a link is requested, so it can be set even after make(). Links from
            // it are not added to links, and link() does not return them.
            if (linkFactory) return linkFactory(host, port);
            auto link = std::make_shared<FakeUdpConnection>(host, port, &log);
            links.push_back(link);
            return link;
        },
        [this](const std::string& text) { output.write(text); },
        [this](const std::vector<std::string>& lines) {
            std::string text;
            // Joins with line feeds between the lines, so "a" and "b" become "a\nb" and go out in
            // a single write.
            for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
            output.write(text);
        },
        info,
    };
    controller = std::make_unique<AppDelegate>(std::move(platform));
    return *controller;
}

AppDelegate& ControllerFixture::launch() {
    auto& c = make();
    mainLoop.run(c);
    return c;
}

// Null until a recording link has been made.
std::shared_ptr<FakeUdpConnection> ControllerFixture::link() const {
    return links.empty() ? nullptr : links.back();
}

std::shared_ptr<FakeButton> ControllerFixture::button() const {
    // Throws std::out_of_range if no status item exists yet, and gives null if the item was made
    // without a button.
    return statusBar.items.at(0)->fakeButton();
}

// Needs make() first. Because it waits, tasks may capture the caller's locals by reference, as
// relay() does.
void ControllerFixture::onLockQueue(const std::function<void()>& task) {
    controller->lockQueue.sync(task);
}

void ControllerFixture::relay(std::vector<std::uint8_t> bytes) {
    SampleBuffer buffer{std::move(bytes)};
    onLockQueue([&] { controller->relaySampleBuffer(buffer); });
}

void ControllerFixture::relayNoBytes() {
    // Holds no byte vector at all, which differs from relay() with an empty one.
    SampleBuffer buffer{std::nullopt};
    onLockQueue([&] { controller->relaySampleBuffer(buffer); });
}

void ControllerFixture::drainTcpQueue() {
    // The empty task gets its turn once the earlier ones are done.
    controller->tcpQueue.sync([] {});
}

}  // namespace reroder::test
