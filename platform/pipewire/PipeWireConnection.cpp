/*
 * Keeps a table of the daemon's source nodes and the default source's name, and connects again
 * after a loss. Listener callbacks on the loop thread fill the table; queries from other threads
 * first make a round trip, so that pending events arrive, then copy from it under the loop's lock.
 * A connect counts as reported only once its sync is answered with no new binds made since; until
 * then queries give nothing. When the core ends, the objects made on it are dropped and a timer
 * starts the next try.
 */
#include "platform/pipewire/PipeWireConnection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/AudioDeviceDirectory.h"
#include "platform/NotificationCenter.h"
#include "platform/StandardOutput.h"

namespace reroder {
namespace {

// Bounds only the constructor's wait; a query's round trip is bounded by queryTimeout_.
constexpr std::chrono::milliseconds kFirstReportTimeout{2000};
constexpr std::chrono::milliseconds kReconnectDelay{1000};

// What the session manager names the default source in its "default" metadata.
constexpr const char* kDefaultSourceKey = "default.audio.source";

// Takes an errno of either sign, so -32 and 32 give the same text; a non-empty message from the
// library is preferred.
std::string errorText(int res, const char* message) {
    if (message && *message) return message;
    return std::strerror(res < 0 ? -res : res);
}

// The classes of the nodes that the PulseAudio protocol lists as sources, minus the monitors of
// sinks (which are no nodes of their own here): the same devices under the same names on both.
bool isSourceClass(const char* mediaClass) {
    if (!mediaClass) return false;
    // Whole strings are compared, so a class that merely begins with one of these is not a source.
    return std::strcmp(mediaClass, "Audio/Source") == 0 || std::strcmp(mediaClass, "Audio/Source/Virtual") == 0 ||
           std::strcmp(mediaClass, "Audio/Duplex") == 0;
}

// The name in a metadata value of the form {"name": "..."}; none for anything else.
std::optional<std::string> nameInJson(const char* value) {
    if (!value) return std::nullopt;
    spa_json top;
    spa_json object;
    spa_json_init(&top, value, std::strlen(value));
    if (spa_json_enter_object(&top, &object) <= 0) return std::nullopt;
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        const char* found = nullptr;
        // The value is consumed for a key of no interest too, or the next read would take it for a
        // key. In {"id": 5, "name": "mic"} the first pass steps over 5 and the second finds mic.
        const int length = spa_json_next(&object, &found);
        if (length <= 0) return std::nullopt;
        if (std::strcmp(key, "name") != 0) continue;
        if (!spa_json_is_string(found, length)) return std::nullopt;
        // length counts the quotes: the token "mic" is 5 characters, so the buffer gets 6 with the
        // terminator and is cut to 3 after parsing.
        std::string name(static_cast<std::size_t>(length) + 1, '\0');
        if (spa_json_parse_stringn(found, length, name.data(), static_cast<int>(name.size())) <= 0) return std::nullopt;
        name.resize(std::strlen(name.c_str()));
        if (name.empty()) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

const char* dictValue(const spa_dict* props, const char* key) {
    return props ? spa_dict_lookup(props, key) : nullptr;
}

}  // namespace

// A source node as the registry and its own info report it.
struct PipeWireConnection::Node {
    // The node's listener gets only the Node as its data, and reaches the connection through this.
    PipeWireConnection* connection = nullptr;
    std::uint32_t id = 0;
    SourceInfo info;
    // Null when the bind failed; the node is then known by its registry properties alone and hook
    // was never linked.
    pw_proxy* proxy = nullptr;
    spa_hook hook{};
};

// The listeners' tables, with the connection as their data.
struct PipeWireConnection::Events {
    static void coreDone(void* data, std::uint32_t id, int seq) {
        static_cast<PipeWireConnection*>(data)->onDone(id, seq);
    }
    static void coreError(void* data, std::uint32_t id, int, int res, const char* message) {
        static_cast<PipeWireConnection*>(data)->onError(id, res, message);
    }
    static void global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
        static_cast<PipeWireConnection*>(data)->onGlobal(id, type, props);
    }
    static void globalRemove(void* data, std::uint32_t id) {
        static_cast<PipeWireConnection*>(data)->onGlobalRemove(id);
    }
    static int defaultProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
        // Subject 0 is the whole graph; other subjects carry settings of single nodes.
        if (subject == PW_ID_CORE) static_cast<PipeWireConnection*>(data)->onDefaultProperty(key, value);
        return 0;
    }
    static void nodeInfo(void* data, const pw_node_info* info) {
        auto* node = static_cast<Node*>(data);
        // Info events also come for other changes, and props matter only when the mask flags them.
        if (info && (info->change_mask & PW_NODE_CHANGE_MASK_PROPS))
            node->connection->onNodeProps(node->id, info->props);
    }
    static void reconnect(void* data, std::uint64_t) {
        auto* self = static_cast<PipeWireConnection*>(data);
        // The failed core is released here, outside its own callbacks.
        self->retired_.reset();
        // The thread loop holds its lock while it dispatches callbacks, so no Lock is needed here.
        self->connectLocked();
    }

    static const pw_core_events core;
    static const pw_registry_events registry;
    static const pw_metadata_events metadata;
    static const pw_node_events node;
};

// A listener keeps a pointer to its table and not a copy, so these tables are static and outlive
// every hook.
const pw_core_events PipeWireConnection::Events::core = {
    .version = PW_VERSION_CORE_EVENTS,
    .info = nullptr,
    .done = &Events::coreDone,
    .ping = nullptr,
    .error = &Events::coreError,
    .remove_id = nullptr,
    .bound_id = nullptr,
    .add_mem = nullptr,
    .remove_mem = nullptr,
};

const pw_registry_events PipeWireConnection::Events::registry = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = &Events::global,
    .global_remove = &Events::globalRemove,
};

const pw_metadata_events PipeWireConnection::Events::metadata = {
    .version = PW_VERSION_METADATA_EVENTS,
    .property = &Events::defaultProperty,
};

const pw_node_events PipeWireConnection::Events::node = {
    .version = PW_VERSION_NODE_EVENTS,
    .info = &Events::nodeInfo,
    .param = nullptr,
};

// With no loop, because its creation failed, taking and releasing the lock do nothing.
PipeWireConnection::Lock::Lock(PipeWireConnection& connection) : loop_(connection.loop_) {
    if (loop_) pw_thread_loop_lock(loop_);
}

PipeWireConnection::Lock::~Lock() {
    if (loop_) pw_thread_loop_unlock(loop_);
}

// Returns when the first connect has been fully listed or has failed, or after 2000 ms, so that a
// caller asking right away usually gets a settled answer. Running out of time is no failure: the
// loop goes on and the listing can still complete.
PipeWireConnection::PipeWireConnection(NotificationCenter& notificationCenter, std::chrono::milliseconds queryTimeout)
    : notificationCenter_(notificationCenter), queryTimeout_(queryTimeout) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("reroder-pipewire", nullptr);
    if (loop_) context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    // The other methods test loop_ alone, so a missing context must clear the loop as well.
    if (!loop_ || !context_) {
        writeLine("Sound server: cannot create the PipeWire main loop");
        if (loop_) pw_thread_loop_destroy(loop_);
        loop_ = nullptr;
        context_ = nullptr;
        return;
    }
    {
        Lock lock(*this);
        reconnectTimer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), &Events::reconnect, this);
        // Connecting before the thread starts only queues the requests; the answers are handled
        // once the loop runs.
        connectLocked();
    }
    if (pw_thread_loop_start(loop_) < 0) {
        writeLine("Sound server: cannot start the PipeWire main loop");
        // No loop thread exists at this point, so the helper can be called without the lock. loop_
        // stays set, for the destructor to free.
        dropObjectsLocked();
        core_.reset();
        return;
    }
    Lock lock(*this);
    timespec deadline;
    // The deadline is absolute and taken once, so a wakeup for another reason does not lengthen
    // the wait. The wait gives up the lock meanwhile, which lets the callbacks run.
    pw_thread_loop_get_time(loop_, &deadline,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstReportTimeout).count());
    while (!firstReportSettled_) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) break;
    }
}

PipeWireConnection::~PipeWireConnection() {
    if (!loop_) return;
    {
        Lock lock(*this);
        dropObjectsLocked();
        core_.reset();
        retired_.reset();
        if (reconnectTimer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), reconnectTimer_);
        reconnectTimer_ = nullptr;
    }
    // Stopping joins the loop thread, which may need the lock to finish, so the lock is released
    // first. The context runs on the loop and therefore goes before it.
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

// Null while a listing is still under way, even though core_ is already set, so that no stream is
// made before the sources are known.
std::shared_ptr<pw_core> PipeWireConnection::coreLocked() const {
    return reported_ ? core_ : nullptr;
}

pw_loop* PipeWireConnection::loopLocked() const {
    return pw_thread_loop_get_loop(loop_);
}

bool PipeWireConnection::connected() {
    if (!loop_) return false;
    Lock lock(*this);
    return reported_;
}

// The table is keyed by the daemon's id, so a name takes a walk through it; the caller holds the
// lock.
bool PipeWireConnection::knowsSourceLocked(const std::string& name) const {
    for (const auto& [id, node] : nodes_) {
        if (node->info.name == name) return true;
    }
    return false;
}

void PipeWireConnection::connectLocked() {
    // A relay must not start a daemon of its own: pw_context_connect only connects.
    pw_core* core = pw_context_connect(context_, nullptr, 0);
    if (!core) {
        // errno is negated to match the form in which core errors arrive. This path also arms the
        // timer, so a daemon that is absent is tried again.
        coreEndedLocked(-errno, nullptr);
        return;
    }
    // Disconnecting a core also destroys the proxies made on it; the streams that still use a lost
    // one keep it until they end.
    core_ = std::shared_ptr<pw_core>(core, [](pw_core* c) { pw_core_disconnect(c); });
    coreHook_ = std::make_unique<spa_hook>();
    pw_core_add_listener(core, coreHook_.get(), &Events::core, this);
    registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    registryHook_ = std::make_unique<spa_hook>();
    pw_registry_add_listener(registry_, registryHook_.get(), &Events::registry, this);
    reported_ = false;
    defaultSource_.reset();
    // The daemon answers requests in order, so this sync's answer comes after the globals that the
    // registry request brings.
    firstSync_ = syncLocked();
}

int PipeWireConnection::syncLocked() {
    // Cleared with each sync, so the flag means that a bind was made after the latest one, whose
    // answer may not cover that object's properties.
    boundSinceSync_ = false;
    return core_ ? pw_core_sync(core_.get(), PW_ID_CORE, 0) : -1;
}

void PipeWireConnection::scheduleReconnectLocked() {
    timespec when{};
    // Split into whole seconds and the rest: 1000 ms gives 1 s and 0 ns, 1500 ms would give 1 s
    // and 500000000 ns. The null interval makes the timer fire once.
    when.tv_sec = kReconnectDelay.count() / 1000;
    when.tv_nsec = (kReconnectDelay.count() % 1000) * 1000000;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), reconnectTimer_, &when, nullptr, false);
}

void PipeWireConnection::onDone(std::uint32_t id, int seq) {
    if (id != PW_ID_CORE) return;
    lastDone_ = seq;
    // The late answer to a sync that had been given up on: from here on queries wait for the
    // daemon again.
    if (seq == probe_) {
        probe_ = -1;
        if (unresponsive_.exchange(false)) {
            // What was listed during the silence may be out of date: let the menu be built again.
            writeLine("Sound server answers again");
            notificationCenter_.post(kAudioDeviceListChanged);
        }
    }
    if (seq == firstSync_ && !reported_) {
        // The listing bound the default metadata and the sources: their properties (the default,
        // the rates) answer the binds, after this round trip. One more brings them in.
        if (boundSinceSync_) {
            // If sync 1 brought two sources and both were bound, sync 2 is sent; when nothing is
            // bound before its answer, that answer completes the listing.
            firstSync_ = syncLocked();
            return;
        }
        reported_ = true;
        wasConnected_ = true;
        accessDenied_ = false;
        // A first connect that succeeds without a reported outage prints and posts nothing.
        if (outageReported_) {
            writeLine("Sound server connected");
            notificationCenter_.post(kAudioDeviceListChanged);
        }
        outageReported_ = false;
        settleFirstReport();
    }
    // Wakes roundTrip, which compares lastDone_ with its own number.
    pw_thread_loop_signal(loop_, false);
}

// Called on success and on failure alike, so that the constructor does not sit out its whole
// timeout when there is no daemon.
void PipeWireConnection::settleFirstReport() {
    firstReportSettled_ = true;
    pw_thread_loop_signal(loop_, false);
}

void PipeWireConnection::onError(std::uint32_t id, int res, const char* message) {
    // Errors of single objects (a stream's link, a bind) are theirs; the core's end the connection.
    if (id != PW_ID_CORE) return;
    // Once the listing is complete, only a broken connection or a refusal ends it, and other core
    // errors are passed over. Before that any core error does, since the listing might never
    // complete.
    if (res == -EPIPE || res == -ECONNRESET || res == -EACCES || res == -EPERM || !reported_) {
        coreEndedLocked(res, message);
    }
}

void PipeWireConnection::coreEndedLocked(int res, const char* message) {
    accessDenied_ = res == -EACCES || res == -EPERM;
    // Has to be read before dropObjectsLocked, which clears reported_.
    const bool hadDevices = reported_;
    dropObjectsLocked();
    // Only parked, because this can run inside one of the core's own callbacks; the timer releases
    // it later.
    retired_ = std::move(core_);
    // One line for each outage: after a loss is printed, ten failed retries add nothing, because
    // wasConnected_ is false by then and outageReported_ stays set until a listing completes.
    if (wasConnected_) {
        writeLine("Lost the sound server (" + errorText(res, message) + "); reconnecting");
        outageReported_ = true;
    } else if (!outageReported_) {
        writeLine("No sound server (" + errorText(res, message) + "); retrying");
        outageReported_ = true;
    }
    if (hadDevices) notificationCenter_.post(kAudioDeviceListChanged);
    wasConnected_ = false;
    // The silence belonged to the lost connection; left set, it would keep roundTrip from ever
    // asking the next one.
    unresponsive_ = false;
    probe_ = -1;
    scheduleReconnectLocked();
    // The signal also wakes a roundTrip in progress, which finds reported_ false and gives up.
    settleFirstReport();
}

// Must run before the core is disconnected, which would destroy the proxies and leave these
// pointers dangling. Each member is tested, so it also serves after a connect that made nothing.
// The caller holds the lock or runs where no loop thread exists.
void PipeWireConnection::dropObjectsLocked() {
    // A core's end only marks its proxies removed; they are ours to destroy, listeners first. On a
    // lost connection that sends nothing.
    for (auto& [id, node] : nodes_) {
        if (!node->proxy) continue;
        spa_hook_remove(&node->hook);
        pw_proxy_destroy(node->proxy);
    }
    nodes_.clear();
    if (defaultsHook_) spa_hook_remove(defaultsHook_.get());
    defaultsHook_.reset();
    if (defaults_) pw_proxy_destroy(defaults_);
    defaults_ = nullptr;
    if (registryHook_) spa_hook_remove(registryHook_.get());
    registryHook_.reset();
    if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
    if (coreHook_) spa_hook_remove(coreHook_.get());
    coreHook_.reset();
    reported_ = false;
    defaultSource_.reset();
}

void PipeWireConnection::onGlobal(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const char* name = dictValue(props, PW_KEY_METADATA_NAME);
        // The first metadata object named "default" is kept and later ones are ignored until the
        // connection is dropped.
        if (defaults_ || !name || std::strcmp(name, "default") != 0) return;
        defaults_ =
            static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
        if (!defaults_) return;
        boundSinceSync_ = true;
        defaultsHook_ = std::make_unique<spa_hook>();
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(defaults_), defaultsHook_.get(), &Events::metadata,
                                 this);
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !isSourceClass(dictValue(props, PW_KEY_MEDIA_CLASS))) return;
    const char* name = dictValue(props, PW_KEY_NODE_NAME);
    // Sources are looked up by name, so one without a name could not be selected.
    if (!name || !*name) return;
    auto node = std::make_unique<Node>();
    node->connection = this;
    node->id = id;
    node->info.name = name;
    // The registry tells name and class; the node's own info adds its rate and any later change.
    node->proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node->proxy) {
        boundSinceSync_ = true;
        // The hook is linked in place and the Node's address is the callback data, so the Node
        // must not move; the table takes over the pointer, not the object.
        pw_proxy_add_object_listener(node->proxy, &node->hook, &Events::node, node.get());
    }
    nodes_[id] = std::move(node);
    // Finds the node by id, so it comes after the insertion.
    onNodeProps(id, props);
    // The listing after a connect is announced as a whole once complete; later ones one by one.
    if (reported_) notificationCenter_.post(kAudioDeviceListChanged);
}

void PipeWireConnection::onNodeProps(std::uint32_t id, const spa_dict* props) {
    auto found = nodes_.find(id);
    if (found == nodes_.end() || !props) return;
    SourceInfo& info = found->second->info;
    const char* description = dictValue(props, PW_KEY_NODE_DESCRIPTION);
    // The nickname stands in for a missing or empty description; with neither, the description
    // known so far is kept.
    if (!description || !*description) description = dictValue(props, PW_KEY_NODE_NICK);
    if (description && *description) {
        info.description = description;
        rememberDescription(info.name, description);
    }
    if (const char* rate = dictValue(props, PW_KEY_AUDIO_RATE)) {
        // Read as decimal: "48000" gives 48000, text without leading digits gives 0.
        info.rate = static_cast<std::uint32_t>(std::strtoul(rate, nullptr, 10));
    }
}

void PipeWireConnection::onGlobalRemove(std::uint32_t id) {
    auto found = nodes_.find(id);
    // Removals arrive for every kind of global, and those never put in the table end here.
    if (found == nodes_.end()) return;
    if (found->second->proxy) {
        spa_hook_remove(&found->second->hook);
        pw_proxy_destroy(found->second->proxy);
    }
    nodes_.erase(found);
    notificationCenter_.post(kAudioDeviceListChanged);
}

void PipeWireConnection::onDefaultProperty(const char* key, const char* value) {
    // A null key clears every property.
    if (key && std::strcmp(key, kDefaultSourceKey) != 0) return;
    auto name = nameInJson(value);
    // Naming the same source again is no change. A null or unreadable value gives no name, which
    // is a change if there was one.
    const bool changed = defaultSource_ != name;
    defaultSource_ = std::move(name);
    // Values before the first report are part of the listing, not changes.
    if (changed && reported_) notificationCenter_.post(kAudioDeviceListChanged);
}

// Sends a sync and waits for its answer, by which time the events the daemon sent earlier have
// been handled. Refused on the loop thread, which would be waiting for itself.
bool PipeWireConnection::roundTrip() {
    if (!loop_ || pw_thread_loop_in_thread(loop_)) return false;
    Lock lock(*this);
    // After one timeout the following queries return at once and use the table as it stands, until
    // the late answer arrives.
    if (!reported_ || unresponsive_) return false;
    const int seq = syncLocked();
    if (seq < 0) return false;
    timespec deadline;
    pw_thread_loop_get_time(loop_, &deadline,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(queryTimeout_).count());
    // Compared by difference, so a later answer counts too: waiting for 9, a lastDone_ of 7 gives
    // -2 and waits on, while 9 or 10 ends the wait.
    while (reported_ && static_cast<int>(lastDone_ - seq) < 0) {
        if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) {
            if (!unresponsive_.exchange(true)) {
                writeLine("Sound server does not answer; its devices are shown as it last reported them until it does");
            }
            // onDone recognizes the late answer to this same sync by its number and ends the
            // silence.
            probe_ = seq;
            return false;
        }
    }
    return reported_;
}

void PipeWireConnection::noteUnanswered() {
    if (!loop_) return;
    std::optional<Lock> lock;
    // On the loop thread the lock is already held during a callback, so it is taken only on other
    // threads.
    if (!pw_thread_loop_in_thread(loop_)) lock.emplace(*this);
    // One probe at a time: while one is outstanding, further calls send nothing.
    if (!reported_ || probe_ >= 0) return;
    probe_ = syncLocked();
    if (probe_ >= 0 && !unresponsive_.exchange(true)) {
        writeLine("Sound server does not answer; its devices are shown as it last reported them until it does");
    }
}

std::vector<SourceInfo> PipeWireConnection::inputSources() {
    // The result is ignored on purpose: after a timeout the last known sources are still given.
    roundTrip();
    std::vector<SourceInfo> sources;
    if (!loop_) return sources;
    Lock lock(*this);
    // Tested afresh, because the connection can end between the round trip and this lock.
    if (!reported_) return sources;
    for (const auto& [id, node] : nodes_) sources.push_back(node->info);
    return sources;
}

// Gives a copy, so the caller may use it after the lock is released and the node is gone.
std::optional<SourceInfo> PipeWireConnection::source(const std::string& name) {
    roundTrip();
    if (!loop_) return std::nullopt;
    Lock lock(*this);
    if (!reported_) return std::nullopt;
    for (const auto& [id, node] : nodes_) {
        if (node->info.name == name) return node->info;
    }
    return std::nullopt;
}

std::optional<std::string> PipeWireConnection::defaultSourceName() {
    roundTrip();
    if (!loop_) return std::nullopt;
    Lock lock(*this);
    if (!reported_) return std::nullopt;
    // Also empty when the daemon has named no default, so a caller cannot tell that from a lost
    // connection here.
    return defaultSource_;
}

}  // namespace reroder
