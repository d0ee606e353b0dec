#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SourceDirectory.h"

struct pw_context;
struct pw_loop;
struct pw_core;
struct pw_proxy;
struct pw_registry;
struct pw_thread_loop;
struct spa_dict;
struct spa_hook;
struct spa_source;

namespace reroder {

class NotificationCenter;

// The one connection to the PipeWire daemon: a thread loop, its context and core, the registry's
// audio sources and the session manager's default source, and the reconnect timer. The sources are
// kept up to date by the registry's events, so queries answer from what it reported after one
// round trip (bounded) that lets pending events in; while the daemon does not answer, at once.
class PipeWireConnection final : public SourceCatalogue {
public:
    // Starts connecting and waits (bounded) for the first full report, so that the directory has
    // devices at once when the daemon is there.
    explicit PipeWireConnection(NotificationCenter& notificationCenter,
                                std::chrono::milliseconds queryTimeout = std::chrono::milliseconds(250));
    ~PipeWireConnection() override;
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    std::vector<SourceInfo> inputSources() override;
    std::optional<SourceInfo> source(const std::string& name) override;
    std::optional<std::string> defaultSourceName() override;

    // True once the daemon has answered, until it is lost.
    bool connected();
    // False after a round trip went unanswered for too long, until the daemon answers.
    bool answering() const { return !unresponsive_.load(); }
    // A request of the caller's went unanswered for too long: probe the daemon.
    void noteUnanswered();
    // True while the daemon's last answer was a refusal for lack of access rights.
    bool accessDenied() const { return accessDenied_.load(); }

    // Holds the loop's lock; callbacks of the loop never run while one exists.
    class Lock {
    public:
        explicit Lock(PipeWireConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };
    // Under a Lock: the core while the daemon is connected (streams keep theirs alive), else null.
    std::shared_ptr<pw_core> coreLocked() const;
    pw_context* contextLocked() const { return context_; }
    // The loop the connection's callbacks run on, for timers of its users.
    pw_loop* loopLocked() const;
    // Under a Lock: whether the registry reports an audio source of that name.
    bool knowsSourceLocked(const std::string& name) const;

    struct Events;

private:
    struct Node;
    void connectLocked();
    void scheduleReconnectLocked();
    // The core failed: forget its objects, say so once per outage, retry on the timer.
    void coreEndedLocked(int res, const char* message);
    void dropObjectsLocked();
    // A round trip: asked now, answered by a done event with its sequence number.
    int syncLocked();
    // Waits until the daemon has answered everything sent before the call; false when it did not
    // in time, or cannot be asked.
    bool roundTrip();
    void settleFirstReport();
    void onGlobal(std::uint32_t id, const char* type, const spa_dict* props);
    void onGlobalRemove(std::uint32_t id);
    void onDone(std::uint32_t id, int seq);
    void onDefaultProperty(const char* key, const char* value);
    void onNodeProps(std::uint32_t id, const spa_dict* props);
    void onError(std::uint32_t id, int res, const char* message);
    void announceLocked();

    NotificationCenter& notificationCenter_;
    const std::chrono::milliseconds queryTimeout_;
    pw_thread_loop* loop_ = nullptr;
    // Loop thread or under a Lock only.
    pw_context* context_ = nullptr;
    std::shared_ptr<pw_core> core_;
    std::shared_ptr<pw_core> retired_;
    pw_registry* registry_ = nullptr;
    std::unique_ptr<spa_hook> coreHook_;
    std::unique_ptr<spa_hook> registryHook_;
    pw_proxy* defaults_ = nullptr;
    std::unique_ptr<spa_hook> defaultsHook_;
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
    std::optional<std::string> defaultSource_;
    spa_source* reconnectTimer_ = nullptr;
    // The round trip that completes the report after a connect; events before it are the listing,
    // not changes.
    int firstSync_ = -1;
    // Objects bound since the last round trip was asked: their first events come after its answer.
    bool boundSinceSync_ = false;
    bool reported_ = false;
    int lastDone_ = 0;
    bool wasConnected_ = false;
    bool outageReported_ = false;
    bool firstReportSettled_ = false;
    int probe_ = -1;

    std::atomic<bool> unresponsive_{false};
    std::atomic<bool> accessDenied_{false};
};

}  // namespace reroder
