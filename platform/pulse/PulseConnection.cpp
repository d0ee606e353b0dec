/*
 * Keeps one PulseAudio context connected on a threaded main loop and answers questions about
 * sources from it. The loop thread drives the state, subscription and timer callbacks; they fill
 * the source map and default source, and post device-list changes. A query from another thread
 * goes through runOperation, which starts a request under the loop's lock, waits without it and
 * falls back to the tracked state on failure. A timed-out query starts a probe, and until that
 * ends further queries skip the server. A failed context is parked in retired_ until the reconnect
 * timer releases it and connects again.
 */
#include "platform/pulse/PulseConnection.h"

#include <sys/time.h>

#include <algorithm>
#include <utility>

#include "platform/AudioDeviceDirectory.h"
#include "platform/NotificationCenter.h"
#include "platform/StandardOutput.h"

namespace reroder {
namespace {

// Upper bound on how long the constructor blocks; a server that answers later is picked up by the
// callbacks.
constexpr std::chrono::milliseconds kFirstAttemptTimeout{2000};
constexpr std::chrono::milliseconds kMaxBackoff{5000};

// pa_strerror gives null for a code it does not know, and a std::string must not be built from
// null.
std::string errorText(int error) {
    const char* text = pa_strerror(error);
    return text ? text : "unknown error";
}

}  // namespace

// With no loop both ends do nothing, so a connection whose loop could not be created can still be
// locked. The loop's own thread must not construct one: libpulse forbids locking from there, see
// lockUnlessInLoop.
PulseConnection::Lock::Lock(PulseConnection& connection) : loop_(connection.loop_) {
    if (loop_) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
    if (loop_) pa_threaded_mainloop_unlock(loop_);
}

PulseConnection::PulseConnection(NotificationCenter& notificationCenter, std::chrono::milliseconds queryTimeout)
    : notificationCenter_(notificationCenter), queryTimeout_(queryTimeout) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
        writeLine("Sound server: cannot create the PulseAudio main loop; no audio devices");
        return;
    }
    pa_threaded_mainloop_set_name(loop_, "reroder-pulse");
    {
        Lock lock(*this);
        connectLocked();
    }
    // Without the thread nothing would ever dispatch callbacks, so the context is dropped and
    // queries find none ready. The loop itself stays allocated for the destructor to free.
    if (pa_threaded_mainloop_start(loop_) < 0) {
        writeLine("Sound server: cannot start the PulseAudio main loop; no audio devices");
        Lock lock(*this);
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        return;
    }
    std::unique_lock lock(firstAttemptMutex_);
    // wait_for returns the predicate, so false means the time ran out unsettled. The flag is set
    // under the same mutex that settleFirstAttempt takes, so a listing that ends right now is
    // either seen here or announced there.
    firstAttemptAbandoned_ =
        !firstAttemptDone_.wait_for(lock, kFirstAttemptTimeout, [this] { return firstAttemptSettled_; });
}

PulseConnection::~PulseConnection() {
    if (!loop_) return;
    {
        // Everything that could call back into this object is detached under the lock. The scope
        // ends before the stop, because pa_threaded_mainloop_stop joins the loop thread, which
        // needs that lock to finish.
        Lock lock(*this);
        if (reconnectTimer_) {
            pa_threaded_mainloop_get_api(loop_)->time_free(reconnectTimer_);
            reconnectTimer_ = nullptr;
        }
        cancelProbeLocked();
        for (pa_context* context : {context_, retired_}) {
            if (!context) continue;
            // Cleared before the disconnect, which itself changes the state: the callback would
            // otherwise run contextEndedLocked and arm a new timer during destruction.
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_set_subscribe_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        context_ = retired_ = nullptr;
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::inLoopThread() const {
    return loop_ && pa_threaded_mainloop_in_thread(loop_);
}

// Null also while a context is still connecting, so callers treat that the same as having no
// server.
pa_context* PulseConnection::readyContextLocked() const {
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return nullptr;
    return context_;
}

void PulseConnection::connectLocked() {
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Reroder");
    if (!context) {
        writeLine("Sound server: cannot create a PulseAudio context; retrying");
        scheduleReconnectLocked();
        return;
    }
    // Stored before the callbacks are set and the connect begins, since onContextState ignores any
    // context other than context_ and may be called from within pa_context_connect.
    context_ = context;
    pa_context_set_state_callback(context, &PulseConnection::contextStateCallback, this);
    pa_context_set_subscribe_callback(context, &PulseConnection::subscribeCallback, this);
    // A relay must not start a sound server of its own; the desktop owns that.
    // A refusal at once may or may not have passed through the state callback already.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context_ == context) {
        contextEndedLocked(context);
    }
}

// Waits backoff_ and then doubles it up to the cap: successive failures wait 1000, 2000, 4000,
// then 5000 ms, as 8000 is cut to kMaxBackoff. A ready context sets it back to 1000. One timer
// event is created on first use and rearmed afterwards.
void PulseConnection::scheduleReconnectLocked() {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    struct timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(backoff_.count()) * PA_USEC_PER_MSEC);
    if (reconnectTimer_) {
        api->time_restart(reconnectTimer_, &when);
    } else {
        reconnectTimer_ = api->time_new(api, &when, &PulseConnection::reconnectCallback, this);
    }
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
}

void PulseConnection::reconnectCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                        void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    // A null time disarms the event but keeps it for reuse. This comes first because connectLocked
    // may fail at once and set a new deadline, which a later disarm would wipe out.
    api->time_restart(event, nullptr);
    // The failed context is released here, outside its own state callback.
    if (self->retired_) {
        pa_context_disconnect(self->retired_);
        pa_context_unref(self->retired_);
        self->retired_ = nullptr;
    }
    self->connectLocked();
}

// Wakes the constructor and tells whether it had already given up. The exchange clears that flag,
// so at most one caller gets true and a late first listing is announced once.
bool PulseConnection::settleFirstAttempt() {
    bool abandoned = false;
    {
        std::lock_guard lock(firstAttemptMutex_);
        firstAttemptSettled_ = true;
        abandoned = std::exchange(firstAttemptAbandoned_, false);
    }
    firstAttemptDone_.notify_all();
    return abandoned;
}

void PulseConnection::contextStateCallback(pa_context* context, void* userdata) {
    static_cast<PulseConnection*>(userdata)->onContextState(context);
}

void PulseConnection::onContextState(pa_context* context) {
    // Ignores a late event of a context that has already been replaced or retired.
    if (context != context_) return;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            wasReady_ = true;
            accessDenied_ = false;
            backoff_ = std::chrono::milliseconds(1000);
            // Read before it is cleared: it selects below whether the end of the listing must be
            // announced.
            const bool recovered = outageReported_;
            outageReported_ = false;
            const auto mask =
                static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
            pa_operation* subscribed = pa_context_subscribe(context, mask, nullptr, nullptr);
            // Drops only this reference; the request itself goes on.
            if (subscribed) pa_operation_unref(subscribed);
            defaultSource_.reset();
            {
                std::lock_guard lock(serverNameMutex_);
                serverName_.reset();
            }
            askDefaultSourceLocked();
            // Fill the index map first; after an outage the device list is announced once it is known.
            auto listed = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* self = static_cast<PulseConnection*>(userdata);
                if (eol == 0 && info) {
                    self->rememberSource(info->index, *info, false);
                } else if (self->settleFirstAttempt()) {
                    writeLine("Sound server connected");
                    self->notificationCenter_.post(kAudioDeviceListChanged);
                }
            };
            // As above, but the end is always announced, because contextEndedLocked emptied the
            // map and told listeners about a loss or left them with no devices.
            auto listedAfterOutage = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* self = static_cast<PulseConnection*>(userdata);
                if (eol == 0 && info) {
                    self->rememberSource(info->index, *info, false);
                } else {
                    writeLine("Sound server connected");
                    self->notificationCenter_.post(kAudioDeviceListChanged);
                    self->settleFirstAttempt();
                }
            };
            // The unary plus turns each lambda into a plain function pointer, giving both branches
            // of the conditional one type.
            pa_operation* listing =
                pa_context_get_source_info_list(context, recovered ? +listedAfterOutage : +listed, this);
            // The first attempt is settled once the listing is in: the subscription before it is
            // then in force too, so no hot-plug after the constructor goes unseen.
            if (listing) {
                pa_operation_unref(listing);
            } else {
                // No callback will come for a request that was not made; without this the
                // constructor would wait its full two seconds.
                settleFirstAttempt();
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            contextEndedLocked(context);
            break;
        default:
            break;
    }
}

// Runs on the loop thread or under a Lock, from the state callback or a connect refused at once.
// After it context_ is null, the map is empty and the timer is armed.
void PulseConnection::contextEndedLocked(pa_context* context) {
    const int error = pa_context_errno(context);
    accessDenied_ = error == PA_ERR_ACCESS;
    forgetSources();
    // Only losing a ready context changes the device list; a failed attempt had none to lose.
    // outageReported_ stays set through the retries, so a server away for ten attempts is reported
    // once.
    if (wasReady_) {
        writeLine("Lost the sound server (" + errorText(error) + "); reconnecting");
        notificationCenter_.post(kAudioDeviceListChanged);
        outageReported_ = true;
    } else if (!outageReported_) {
        writeLine("No sound server (" + errorText(error) + "); retrying");
        outageReported_ = true;
    }
    wasReady_ = false;
    {
        std::lock_guard lock(serverNameMutex_);
        serverName_.reset();
    }
    // The probe belongs to this context. Cancelling it also clears unresponsive_, which would
    // otherwise block queries on the next connection.
    cancelProbeLocked();
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    // There is a single slot for a retired context, so one still waiting there is released before
    // it is overwritten.
    if (retired_ && retired_ != context) {
        pa_context_disconnect(retired_);
        pa_context_unref(retired_);
    }
    // Released by the reconnect timer, not inside the context's own callback.
    retired_ = context;
    context_ = nullptr;
    scheduleReconnectLocked();
    // Lets the constructor return at once when there is no server. The result is not needed:
    // outageReported_ is set by now, so the next ready context announces its listing anyway.
    settleFirstAttempt();
}

void PulseConnection::subscribeCallback(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                        void* userdata) {
    auto* self = static_cast<PulseConnection*>(userdata);
    if (context != self->context_) return;
    self->onSubscription(type, index);
}

// The type packs facility and kind into one value: 0x21 is facility 0x01 (source) with kind 0x20
// (remove).
void PulseConnection::onSubscription(pa_subscription_event_type_t type, std::uint32_t index) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        askDefaultSourceLocked();
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A removed source can no longer be asked about, so the map has to tell whether it was an
    // input. The flag is copied before the erase invalidates the iterator, and a monitor goes
    // without an announcement.
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        auto known = sourcesByIndex_.find(index);
        if (known == sourcesByIndex_.end()) return;
        const bool wasInput = !known->second.isMonitor;
        sourcesByIndex_.erase(known);
        if (wasInput) notificationCenter_.post(kAudioDeviceListChanged);
        return;
    }
    // New and changed sources: learn name and description; a new input is announced once known.
    auto learned = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        if (eol == 0 && info) static_cast<PulseConnection*>(userdata)->rememberSource(info->index, *info, true);
    };
    // The answer arrives later on the loop thread. If the source has vanished by then, no info
    // comes and the map stays as it is.
    pa_operation* op = pa_context_get_source_info_by_index(context_, index, learned, this);
    if (op) pa_operation_unref(op);
}

void PulseConnection::rememberSource(std::uint32_t index, const pa_source_info& info, bool announce) {
    const bool isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    // Looked up before the assignment below inserts the index. A first event for index 7 is
    // announced if it is an input; a later change to 7 only updates the entry.
    const bool isNew = sourcesByIndex_.find(index) == sourcesByIndex_.end();
    sourcesByIndex_[index] = {info.name ? info.name : "", info.description ? info.description : "",
                              info.sample_spec.rate, isMonitor};
    if (info.name && info.description) rememberDescription(info.name, info.description);
    if (announce && isNew && !isMonitor) notificationCenter_.post(kAudioDeviceListChanged);
}

void PulseConnection::askDefaultSourceLocked() {
    auto answered = [](pa_context*, const pa_server_info* info, void* userdata) {
        static_cast<PulseConnection*>(userdata)->learnDefaultSource(info);
    };
    pa_operation* op = pa_context_get_server_info(context_, answered, this);
    if (op) pa_operation_unref(op);
}

// defaultSource_ has three states: not yet told, told there is none, and a name. Going from not
// told to "a" is silent, "a" to "a" is silent, and "a" to none or to "b" posts a change.
void PulseConnection::learnDefaultSource(const pa_server_info* info) {
    if (!info) return;
    if (info->server_name) {
        std::lock_guard lock(serverNameMutex_);
        serverName_ = info->server_name;
    }
    std::optional<std::string> name;
    if (info->default_source_name && *info->default_source_name) name = info->default_source_name;
    // Server events also come for the default sink and other settings: only a new default source
    // changes the menu. The first answer after a connect is part of the listing, not a change.
    const bool changed = defaultSource_.has_value() && *defaultSource_ != name;
    defaultSource_ = std::move(name);
    if (changed) notificationCenter_.post(kAudioDeviceListChanged);
}

// Built in place because a Lock can be neither copied nor moved. An empty result means the lock is
// already held by the calling loop thread, not that locking failed.
std::optional<PulseConnection::Lock> PulseConnection::lockUnlessInLoop() {
    if (inLoopThread()) return std::nullopt;
    return std::optional<Lock>(std::in_place, *this);
}

std::optional<PulseSourceInfo> PulseConnection::trackedSource(const std::string& name) {
    if (!loop_) return std::nullopt;
    auto lock = lockUnlessInLoop();
    if (!readyContextLocked()) return std::nullopt;
    // The map is keyed by index, so a name needs a scan. The entry is returned as a copy, valid
    // after the lock is gone.
    for (const auto& [index, known] : sourcesByIndex_) {
        if (known.name == name) return known;
    }
    return std::nullopt;
}

std::optional<bool> PulseConnection::knownSourceIsMonitor(const std::string& name) {
    auto known = trackedSource(name);
    if (!known) return std::nullopt;
    return known->isMonitor;
}

void PulseConnection::noteUnanswered() {
    if (!loop_) return;
    auto lock = lockUnlessInLoop();
    startProbeLocked();
}

// Source indexes mean nothing beyond their connection: a restarted server may give the same number
// to another source.
void PulseConnection::forgetSources() {
    sourcesByIndex_.clear();
}

// Calls start under the loop's lock, waits up to queryTimeout_ without it, then locks again to
// read the outcome. True means the operation reached DONE, not that it found anything. On return
// the operation's callbacks can no longer run, so start may hand it pointers to the caller's
// locals.
bool PulseConnection::runOperation(const std::function<pa_operation*(pa_context*)>& start) {
    // The loop's own thread would wait for itself.
    if (!loop_ || inLoopThread()) return false;
    // Lives on this stack frame with its own condition variable, since libpulse's own wait on the
    // loop has no time limit. The state callback is removed under the lock below before the frame
    // ends.
    struct Waiter {
        std::mutex mutex;
        std::condition_variable ended;
        bool hasEnded = false;
    } waiter;
    pa_operation* op = nullptr;
    {
        Lock lock(*this);
        pa_context* context = readyContextLocked();
        // A server that let the last query time out gets no further wait until it answers again.
        if (!context || unresponsive_) return false;
        op = start(context);
        if (!op) return false;
        auto stateChanged = [](pa_operation* operation, void* userdata) {
            if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) return;
            auto* w = static_cast<Waiter*>(userdata);
            std::lock_guard guard(w->mutex);
            w->hasEnded = true;
            w->ended.notify_all();
        };
        // Set under the same lock as the start, so the operation cannot end before the callback is
        // in place.
        pa_operation_set_state_callback(op, stateChanged, &waiter);
    }
    {
        // The loop's lock must be free here: the loop thread needs it to dispatch the reply being
        // waited for.
        std::unique_lock lock(waiter.mutex);
        waiter.ended.wait_for(lock, queryTimeout_, [&] { return waiter.hasEnded; });
    }
    Lock lock(*this);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    // Read afresh rather than taken from hasEnded, so an answer that slipped in just after the
    // timeout still counts.
    const pa_operation_state_t state = pa_operation_get_state(op);
    // Cancelled under the lock, its callbacks never run again: the caller's buffers may go.
    if (state == PA_OPERATION_RUNNING) {
        pa_operation_cancel(op);
        // With the default timeout, this query has cost 250 ms; the next ones fail at once and use
        // the tracked sources.
        startProbeLocked();
    }
    pa_operation_unref(op);
    return state == PA_OPERATION_DONE;
}

// Needs the lock or the loop thread. An existing probe_ ends it early, so there is one probe and
// one message per silence.
void PulseConnection::startProbeLocked() {
    if (probe_ || !context_) return;
    probe_ = pa_context_get_server_info(
        context_, [](pa_context*, const pa_server_info*, void*) {}, nullptr);
    if (!probe_) return;
    // Set only once a probe exists, because the end of the probe is what clears it again.
    unresponsive_ = true;
    writeLine("Sound server does not answer; its devices are shown as it last reported them until it does");
    auto onProbe = [](pa_operation* operation, void* userdata) {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) return;
        auto* self = static_cast<PulseConnection*>(userdata);
        // A probe can also end by being cancelled. The flags are reset either way, but only a real
        // answer is announced.
        const bool answered = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_set_state_callback(operation, nullptr, nullptr);
        pa_operation_unref(operation);
        self->probe_ = nullptr;
        self->unresponsive_ = false;
        if (answered) {
            // What was listed during the silence may be out of date: let the menu be built again.
            writeLine("Sound server answers again");
            self->notificationCenter_.post(kAudioDeviceListChanged);
        }
    };
    pa_operation_set_state_callback(probe_, onProbe, this);
}

void PulseConnection::cancelProbeLocked() {
    if (!probe_) return;
    // Removed before the cancel, which changes the operation's state: onProbe would otherwise
    // release the same reference that is released below.
    pa_operation_set_state_callback(probe_, nullptr, nullptr);
    pa_operation_cancel(probe_);
    pa_operation_unref(probe_);
    probe_ = nullptr;
    unresponsive_ = false;
}

namespace {

// Filled on the loop thread and read by the querying thread once runOperation has returned.
struct SourceCollector {
    std::vector<PulseSourceInfo> sources;
};

// Copies the strings, since info is valid only during the call. The closing call, at the end or on
// an error, adds nothing.
void collectSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    if (eol != 0 || !info) return;
    static_cast<SourceCollector*>(userdata)->sources.push_back(
        {info->name ? info->name : "", info->description ? info->description : "", info->sample_spec.rate,
         info->monitor_of_sink != PA_INVALID_INDEX});
}

}  // namespace

std::vector<PulseSourceInfo> PulseConnection::inputSources() {
    SourceCollector collector;
    // On failure the collector may hold part of a list, so it is ignored in favour of the tracked
    // sources.
    if (!runOperation([&](pa_context* c) { return pa_context_get_source_info_list(c, collectSource, &collector); })) {
        std::vector<PulseSourceInfo> tracked;
        if (!loop_) return tracked;
        auto lock = lockUnlessInLoop();
        if (!readyContextLocked()) return tracked;
        for (const auto& [index, known] : sourcesByIndex_) {
            if (!known.isMonitor) tracked.push_back(known);
        }
        return tracked;
    }
    std::vector<PulseSourceInfo> inputs;
    for (auto& source : collector.sources) {
        // Descriptions of monitors are remembered too, and before the move below empties the
        // strings.
        rememberDescription(source.name, source.description);
        if (!source.isMonitor) inputs.push_back(std::move(source));
    }
    return inputs;
}

// Unlike inputSources this also returns monitors, so callers check isMonitor. A completed query
// that collected nothing gives none without consulting the tracked sources.
std::optional<PulseSourceInfo> PulseConnection::source(const std::string& name) {
    SourceCollector collector;
    if (!runOperation([&](pa_context* c) {
            return pa_context_get_source_info_by_name(c, name.c_str(), collectSource, &collector);
        })) {
        return trackedSource(name);
    }
    if (collector.sources.empty()) return std::nullopt;
    return collector.sources.front();
}

std::optional<std::string> PulseConnection::defaultSourceName() {
    std::optional<std::string> name;
    auto answered = [](pa_context*, const pa_server_info* info, void* userdata) {
        if (info && info->default_source_name && *info->default_source_name) {
            *static_cast<std::optional<std::string>*>(userdata) = info->default_source_name;
        }
    };
    if (!runOperation([&](pa_context* c) { return pa_context_get_server_info(c, answered, &name); })) {
        if (!loop_) return std::nullopt;
        auto lock = lockUnlessInLoop();
        // The outer optional is tested here; the inner one is returned as it is, so a server known
        // to have no default also gives none.
        if (!readyContextLocked() || !defaultSource_) return std::nullopt;
        return *defaultSource_;
    }
    return name;
}

// Takes only its own mutex, so it neither queries the server nor waits for the loop.
std::optional<std::string> PulseConnection::serverName() {
    std::lock_guard lock(serverNameMutex_);
    return serverName_;
}

}  // namespace reroder
