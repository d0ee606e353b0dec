#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SourceDirectory.h"

namespace reroder {

class NotificationCenter;

using PulseSourceInfo = SourceInfo;

// The one connection to the sound server: a threaded main loop, its context, the reconnect timer
// and the index-to-name map that source removal events need. Queries may come from any thread but
// the loop's own; each waits a bounded time and answers at once while the server is not connected.
class PulseConnection final : public SourceCatalogue {
public:
    // Starts connecting and waits (bounded) for the first answer, so that the directory has devices
    // at once when the server is there.
    explicit PulseConnection(NotificationCenter& notificationCenter,
                             std::chrono::milliseconds queryTimeout = std::chrono::milliseconds(250));
    ~PulseConnection() override;
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Asked of the server. While it does not answer (in time), these answer as it last reported
    // through its events; while it is not connected, with nothing.
    std::vector<SourceInfo> inputSources() override;
    std::optional<SourceInfo> source(const std::string& name) override;
    std::optional<std::string> defaultSourceName() override;
    // As the server named itself when it was last connected; none while it is not.
    std::optional<std::string> serverName();
    // Whether a source of that name is a monitor, from the sources the connection tracks through
    // the server's events; none when the name is not known (yet) or the server is not connected.
    std::optional<bool> knownSourceIsMonitor(const std::string& name);
    // False after a request went unanswered for too long, until the server answers a probe.
    bool answering() const { return !unresponsive_.load(); }
    // A request of the caller's went unanswered for too long: probe the server, as a timed-out
    // query does.
    void noteUnanswered();
    // True while the server's last answer was a refusal for lack of access rights.
    bool accessDenied() const { return accessDenied_.load(); }

    // Holds the loop's lock; callbacks of the loop never run while one exists.
    class Lock {
    public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };
    // Under a Lock: the context when it is ready, else null.
    pa_context* readyContextLocked() const;
    bool inLoopThread() const;

private:
    void connectLocked();
    void scheduleReconnectLocked();
    // True when the constructor had stopped waiting for it (a server that answered late): its
    // listing then reaches the menu only through an announcement, as after an outage.
    bool settleFirstAttempt();
    void onContextState(pa_context* context);
    // The context failed: forget its sources, say so once per outage, retry on the timer.
    void contextEndedLocked(pa_context* context);
    void onSubscription(pa_subscription_event_type_t type, std::uint32_t index);
    void rememberSource(std::uint32_t index, const pa_source_info& info, bool announce);
    void askDefaultSourceLocked();
    void learnDefaultSource(const pa_server_info* info);
    void forgetSources();
    // The loop's lock, unless the caller is the loop's own thread (which holds it already).
    std::optional<Lock> lockUnlessInLoop();
    std::optional<PulseSourceInfo> trackedSource(const std::string& name);
    // Runs one operation and waits for it to end; false on timeout, failure or no connection.
    bool runOperation(const std::function<pa_operation*(pa_context*)>& start);
    // After a query timed out: further queries answer at once until this probe is answered.
    void startProbeLocked();
    void cancelProbeLocked();

    static void contextStateCallback(pa_context* context, void* userdata);
    static void subscribeCallback(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                  void* userdata);
    static void reconnectCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* userdata);

    NotificationCenter& notificationCenter_;
    const std::chrono::milliseconds queryTimeout_;
    pa_threaded_mainloop* loop_ = nullptr;
    // Loop thread or under a Lock only.
    pa_context* context_ = nullptr;
    pa_context* retired_ = nullptr;
    pa_time_event* reconnectTimer_ = nullptr;
    std::chrono::milliseconds backoff_{1000};
    bool wasReady_ = false;
    bool outageReported_ = false;
    // Every source as the listing and the events since reported it: the answers while the server
    // does not answer, and the names that removal events (index only) need.
    std::map<std::uint32_t, PulseSourceInfo> sourcesByIndex_;
    // The server's default source as last reported; a change of it is a device-list change (the
    // menu marks the default). Unknown until the first answer after each connect.
    std::optional<std::optional<std::string>> defaultSource_;
    // Its own lock: asked on the main thread right after the connection is made, when libpulse
    // has not yet handed its loop's internals to that thread in any way ThreadSanitizer can see.
    mutable std::mutex serverNameMutex_;
    std::optional<std::string> serverName_;

    pa_operation* probe_ = nullptr;
    std::atomic<bool> unresponsive_{false};

    std::atomic<bool> accessDenied_{false};

    std::mutex firstAttemptMutex_;
    std::condition_variable firstAttemptDone_;
    bool firstAttemptSettled_ = false;
    bool firstAttemptAbandoned_ = false;
};

}  // namespace reroder
