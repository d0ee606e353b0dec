#include "platform/posix/PosixUdpConnection.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "platform/SerialQueue.h"

namespace reroder {

namespace {

struct PendingSend {
    std::vector<std::uint8_t> content;
    std::function<void(const std::optional<NetworkError>&)> completion;
    bool afterCancel = false;
    bool overflow = false;
};

}  // namespace

// Everything the queue touches lives here, so queued work never outlives what it uses.
//
// When the queue is idle, the sending thread sends at once, as a task of the queue run in place,
// from the caller's bytes. Otherwise the send is copied into a list under a short lock, and one pump
// task per batch drains it on the queue. The pump's pending batch holds the reference that keeps
// the link alive; the two lists swap and keep their capacity.
class PosixUdpConnection::Link : public std::enable_shared_from_this<Link> {
public:
    Link(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

    ~Link() {
        if (fd_ >= 0) ::close(fd_);
    }

    void setStateUpdateHandler(std::function<void(const ConnectionState&)> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    void start(SerialQueue& queue) {
        std::lock_guard lock(mutex_);
        if (queue_) return;
        queue_.store(&queue, std::memory_order_release);
        scheduleLocked();
    }

    void send(std::span<const std::uint8_t> content,
              std::function<void(const std::optional<NetworkError>&)> completion) {
        // An idle queue sends at once on this thread, straight from the caller's bytes, saving its
        // own thread a wake-up and the datagram a copy. A queue with anything queued (a pump, the
        // set-up, a cancel) refuses, so what came first goes first.
        SerialQueue* queue = queue_.load(std::memory_order_acquire);
        if (queue && queue->runHereIfIdle([&] { transmit(content, completion, false, false); })) return;
        sendLater(content, std::move(completion));
    }

    void sendLater(std::span<const std::uint8_t> content,
                   std::function<void(const std::optional<NetworkError>&)> completion) {
        std::lock_guard lock(mutex_);
        // A queue that cannot keep up must not hold ever more audio: past the bound, a send
        // keeps only its completion and fails.
        const bool overflow = pendingDatagrams_ >= kMaxPendingDatagrams;
        std::vector<std::uint8_t> copy;
        if (!overflow) {
            copy.assign(content.begin(), content.end());
            ++pendingDatagrams_;
        }
        incoming_.push_back({std::move(copy), std::move(completion), cancelRequested_, overflow});
        // Before start() the sends wait; a pump on its way takes this one too.
        if (queue_) scheduleLocked();
    }

    void cancel() {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
        if (queue_) scheduleLocked();
    }

    // The owner is gone: work already queued still runs, but no state is reported any more. Never
    // touches the queue, which may already be gone too.
    void detach() {
        std::lock_guard lock(mutex_);
        silent_ = true;
    }

private:
    // Under mutex_. At most one pump is queued at a time; it takes everything that came before it.
    void scheduleLocked() {
        if (keepAlive_) return;
        keepAlive_ = shared_from_this();
        queue_.load()->async([this] { pump(); });
    }

    // A queued pump; the reference it takes keeps the link alive while it runs.
    void pump() {
        std::shared_ptr<Link> keep;
        {
            std::lock_guard lock(mutex_);
            keep = std::move(keepAlive_);
        }
        drain();
    }

    // On the queue only, as are fd_, failure_, setUp_ and cancelled_.
    void drain() {
        bool cancel = false;
        bool silent = false;
        {
            std::lock_guard lock(mutex_);
            working_.swap(incoming_);
            pendingDatagrams_ = 0;
            cancel = cancelRequested_;
            silent = silent_;
            if (!setUp_) queueHandler_ = handler_;
        }
        if (silent) queueHandler_ = nullptr;
        if (!setUp_) {
            setUp_ = true;
            // A link cancelled before it got going never opens a socket.
            if (!cancel) setUp();
        }
        for (auto& pending : working_) transmit(pending);
        working_.clear();
        if (cancel && !cancelled_) {
            cancelled_ = true;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            report({ConnectionState::Kind::cancelled, std::nullopt});
        }
    }

    void setUp() {
        report({ConnectionState::Kind::setup, std::nullopt});
        report({ConnectionState::Kind::preparing, std::nullopt});

        addrinfo hints{};
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port_);
        if (::getaddrinfo(host_.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
            // Only address literals are taken: a name lookup could block the queue.
            fail(errorFromErrno(EINVAL));
            return;
        }
        const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, &::freeaddrinfo);

        const int fd = ::socket(address->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            fail(errorFromErrno(errno));
            return;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            const int code = errno;
            ::close(fd);
            fail(errorFromErrno(code));
            return;
        }
        fd_ = fd;
        report({ConnectionState::Kind::ready, std::nullopt});
    }

    void fail(NetworkError error) {
        failure_ = error;
        report({ConnectionState::Kind::failed, std::move(error)});
    }

    void transmit(PendingSend& pending) {
        transmit(pending.content, pending.completion, pending.afterCancel, pending.overflow);
    }

    void transmit(std::span<const std::uint8_t> content,
                  const std::function<void(const std::optional<NetworkError>&)>& completion, bool afterCancel,
                  bool overflow) {
        std::optional<NetworkError> error;
        if (overflow) {
            error = errorFromErrno(ENOBUFS);
        } else if (afterCancel || cancelled_) {
            error = errorFromErrno(ECANCELED);
        } else if (fd_ < 0) {
            error = failure_ ? *failure_ : errorFromErrno(ECANCELED);
        } else {
            const ssize_t sent = ::send(fd_, content.data(), content.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                error = errorFromErrno(errno);
            } else if (static_cast<std::size_t>(sent) != content.size()) {
                // UDP sends all or nothing; anything else would break the one-datagram promise.
                error = errorFromErrno(EMSGSIZE);
            }
        }
        if (completion) completion(error);
    }

    void report(const ConnectionState& state) {
        if (queueHandler_) queueHandler_(state);
    }

    // Set once, under mutex_; a send reads it without the lock.
    std::atomic<SerialQueue*> queue_{nullptr};
    // Queue only, as are queueHandler_, working_ and failure_ below.
    bool setUp_ = false;
    bool cancelled_ = false;
    int fd_ = -1;

    const std::string host_;
    const std::uint16_t port_;

    std::mutex mutex_;
    bool cancelRequested_ = false;
    std::function<void(const ConnectionState&)> handler_;
    std::vector<PendingSend> incoming_;
    std::size_t pendingDatagrams_ = 0;
    std::shared_ptr<Link> keepAlive_;
    bool silent_ = false;

    // Queue only.
    std::function<void(const ConnectionState&)> queueHandler_;
    std::vector<PendingSend> working_;
    std::optional<NetworkError> failure_;
};

PosixUdpConnection::PosixUdpConnection(std::string host, std::uint16_t port)
    : link_(std::make_shared<Link>(std::move(host), port)) {}

PosixUdpConnection::~PosixUdpConnection() {
    link_->detach();
}

void PosixUdpConnection::setStateUpdateHandler(std::function<void(const ConnectionState&)> handler) {
    link_->setStateUpdateHandler(std::move(handler));
}

void PosixUdpConnection::start(SerialQueue& queue) {
    link_->start(queue);
}

void PosixUdpConnection::send(std::span<const std::uint8_t> content,
                              std::function<void(const std::optional<NetworkError>&)> completion) {
    link_->send(content, std::move(completion));
}

void PosixUdpConnection::cancel() {
    link_->cancel();
}

NetworkError PosixUdpConnection::errorFromErrno(int code) {
    const char* name = ::strerrorname_np(code);
    const std::string prefix = name ? std::string(name) : "errno " + std::to_string(code);
    return {code, prefix + ": " + ::strerror(code)};
}

}  // namespace reroder
