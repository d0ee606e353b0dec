#include "platform/wayland/SwayFocus.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/StandardOutput.h"

namespace reroder {
namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr std::size_t kHeaderBytes = kMagic.size() + 2 * sizeof(std::uint32_t);

constexpr std::uint32_t kSubscribe = 2;
constexpr std::uint32_t kGetTree = 4;
constexpr std::uint32_t kEventBit = 0x80000000u;
constexpr std::uint32_t kWorkspaceEvent = kEventBit | 0;
constexpr std::uint32_t kWindowEvent = kEventBit | 3;

// The focused node's PID: std::nullopt when the focus is on a node without one (an empty workspace,
// an output) or the number is no PID.
std::optional<pid_t> pidOf(const QJsonObject& node) {
    const auto value = node.value(QLatin1String("pid"));
    if (!value.isDouble()) return std::nullopt;
    const double pid = value.toDouble();
    if (!(pid >= 1 && pid <= INT_MAX) || pid != static_cast<double>(static_cast<pid_t>(pid))) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The PID of the window the tree marks focused; walked without recursion, so a deep tree is no risk.
std::optional<pid_t> focusedInTree(const QJsonObject& root) {
    std::vector<QJsonObject> pending{root};
    while (!pending.empty()) {
        const QJsonObject node = std::move(pending.back());
        pending.pop_back();
        if (node.value(QLatin1String("focused")).toBool()) return pidOf(node);
        for (const auto* key : {"nodes", "floating_nodes"}) {
            for (const auto& child : node.value(QLatin1String(key)).toArray()) {
                if (child.isObject()) pending.push_back(child.toObject());
            }
        }
    }
    return std::nullopt;
}

std::optional<QJsonObject> jsonObject(std::string_view payload) {
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(
        QByteArray::fromRawData(payload.data(), static_cast<qsizetype>(payload.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

}  // namespace

SwayFocus::SwayFocus(std::string socketPath, std::chrono::milliseconds firstRetry)
    : socketPath_(std::move(socketPath)),
      firstRetry_(firstRetry),
      retry_(firstRetry),
      retryTimer_(std::make_unique<QTimer>()) {
    retryTimer_->setSingleShot(true);
    QObject::connect(retryTimer_.get(), &QTimer::timeout, [this] { connectNow(); });
    connectNow();
}

SwayFocus::~SwayFocus() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void SwayFocus::say(const std::string& line) {
    if (troubleSaid_) return;
    troubleSaid_ = true;
    writeLine(line);
}

void SwayFocus::connectNow() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) {
        // Nothing could ever connect there; no timer either.
        writeLine("The sway IPC socket path \"" + socketPath_ +
                  "\" is unusable: native Wayland windows cannot be seen");
        return;
    }
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A Unix socket connects at once or not at all (a full backlog counts as not at all).
        lose("Cannot connect to sway's IPC socket \"" + socketPath_ + "\" (" + std::strerror(errno) +
             "): native Wayland windows cannot be seen until it answers");
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readAvailable(); });
    if (!send(kSubscribe, R"(["window","workspace"])")) return;
    askForTree();
}

void SwayFocus::lose(const std::string& why) {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    skipping_ = 0;
    treeAsked_ = false;
    say(why);
    retryTimer_->start(retry_);
    retry_ = std::min(retry_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(maxRetry));
    setPid(std::nullopt);
}

bool SwayFocus::send(std::uint32_t type, std::string_view payload) {
    std::string message(kMagic);
    const auto length = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    message.append(reinterpret_cast<const char*>(&type), sizeof type);
    message.append(payload);
    // A few dozen bytes into an empty socket buffer: anything short of all of them is a broken peer.
    if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(message.size())) {
        lose("Lost the connection to sway's IPC socket \"" + socketPath_ + "\" (" + std::strerror(errno) +
             "): native Wayland windows cannot be seen until it answers again");
        return false;
    }
    return true;
}

void SwayFocus::askForTree() {
    // The reply comes after every event already on its way, so one request answers them all.
    if (treeAsked_) return;
    treeAsked_ = send(kGetTree, {});
}

void SwayFocus::readAvailable() {
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got > 0) {
            std::size_t used = 0;
            const auto size = static_cast<std::size_t>(got);
            if (skipping_ > 0) {
                used = std::min(skipping_, size);
                skipping_ -= used;
            }
            buffer_.append(chunk + used, size - used);
            if (!parseBuffer()) return;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        lose("Lost the connection to sway's IPC socket \"" + socketPath_ + "\" (" +
             (got == 0 ? std::string("closed") : std::string(std::strerror(errno))) +
             "): native Wayland windows cannot be seen until it answers again");
        return;
    }
}

// Handles every whole message in the buffer; false when the connection was dropped.
bool SwayFocus::parseBuffer() {
    std::size_t at = 0;
    while (buffer_.size() - at >= kHeaderBytes) {
        if (std::string_view(buffer_).substr(at, kMagic.size()) != kMagic) {
            lose("sway's IPC socket \"" + socketPath_ +
                 "\" sent something that is no i3-ipc message: connecting again");
            return false;
        }
        std::uint32_t length = 0, type = 0;
        std::memcpy(&length, buffer_.data() + at + kMagic.size(), sizeof length);
        std::memcpy(&type, buffer_.data() + at + kMagic.size() + sizeof length, sizeof type);
        if (length > maxMessageBytes) {
            say("sway's IPC socket \"" + socketPath_ + "\" sent a message of " + std::to_string(length) +
                " bytes: ignored");
            const std::size_t here = std::min<std::size_t>(length, buffer_.size() - at - kHeaderBytes);
            skipping_ = length - here;
            at += kHeaderBytes + here;
            // A skipped tree reply is still an answer: the next event may ask again.
            if (type == kGetTree) treeAsked_ = false;
            continue;
        }
        if (buffer_.size() - at - kHeaderBytes < length) break;
        handle(type, std::string_view(buffer_).substr(at + kHeaderBytes, length));
        if (fd_ < 0) return false;
        at += kHeaderBytes + length;
    }
    buffer_.erase(0, at);
    return true;
}

void SwayFocus::handle(std::uint32_t type, std::string_view payload) {
    const auto object = jsonObject(payload);
    if (type == kGetTree) treeAsked_ = false;
    if (!object) {
        say("sway's IPC socket \"" + socketPath_ + "\" sent a message that is no JSON object: ignored");
        return;
    }
    // Whatever arrives whole is a working connection: the next loss is retried soon again.
    retry_ = firstRetry_;
    troubleSaid_ = false;
    if (type == kGetTree) {
        setPid(focusedInTree(*object));
    } else if (type == kWindowEvent) {
        const auto change = object->value(QLatin1String("change")).toString();
        const auto container = object->value(QLatin1String("container")).toObject();
        if (change == QLatin1String("focus")) {
            setPid(pidOf(container));
        } else if (change == QLatin1String("close") || change == QLatin1String("move")) {
            askForTree();
        }
        // A new window that takes the focus sends a focus event of its own; titles, marks, urgency
        // and the like leave the focus where it is.
    } else if (type == kWorkspaceEvent) {
        // Another workspace shown (perhaps an empty one) moves the focus without a window event.
        askForTree();
    }
}

void SwayFocus::setPid(std::optional<pid_t> pid) {
    if (pid == pid_) return;
    pid_ = pid;
    if (onChange) onChange();
}

}  // namespace reroder
