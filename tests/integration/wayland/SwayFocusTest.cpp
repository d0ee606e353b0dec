// SwayFocus against a stand-in for sway's IPC socket that the test plays: what it asks for, what it
// makes of each answer and event, of hostile and broken messages, and of a socket that goes away.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/SwayFocus.h"
#include "tests/support/CapturedStdout.h"

namespace reroder {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSubscribe = 2;
constexpr std::uint32_t kGetTree = 4;
constexpr std::uint32_t kWorkspaceEvent = 0x80000000u;
constexpr std::uint32_t kWindowEvent = 0x80000003u;
// Short, so that reconnections happen within a test; the program's own is 1 s.
constexpr auto kRetry = 20ms;

std::string frame(std::uint32_t type, const std::string& payload, std::optional<std::uint32_t> length = {}) {
    std::string out = "i3-ipc";
    const std::uint32_t size = length.value_or(static_cast<std::uint32_t>(payload.size()));
    out.append(reinterpret_cast<const char*>(&size), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    return out + payload;
}

std::string focusEvent(const std::string& pid) {
    return frame(kWindowEvent, R"({"change":"focus","container":{"focused":true,"pid":)" + pid + "}}");
}

// A tree as sway gives it: the root, an output, a workspace, windows tiled and floating.
std::string tree(const std::string& focusedWindow) {
    return R"({"id":1,"type":"root","focused":false,"nodes":[{"id":2,"type":"output","nodes":[)"
           R"({"id":3,"type":"workspace","focused":false,"nodes":[{"id":4,"pid":100,"focused":false}],)"
           R"("floating_nodes":[)" +
           focusedWindow + "]}]}]}";
}

// Runs the Qt loop until done() holds; false after the timeout.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    QTimer tick;  // wakes the loop to look again
    tick.start(5);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The Qt loop for that long, for what must not happen meanwhile.
void pumpFor(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
}

// The compositor's side of the socket: listens, takes one connection at a time, reads requests and
// writes answers, all without blocking, so that the Qt loop in the same thread keeps running.
class FakeSway {
public:
    FakeSway() {
        char pattern[] = "/tmp/reroder-fakesway-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        path_ = folder_ + "/ipc.sock";
        listen();
    }
    ~FakeSway() {
        stop();
        std::filesystem::remove_all(folder_);
    }

    const std::string& path() const { return path_; }
    int connections() const { return connections_; }

    void listen() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 8), 0);
    }

    // Closes the connection and the listening socket and removes its file, as a sway that exits.
    void stop() {
        hangUp();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        std::filesystem::remove(path_);
    }
    void hangUp() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
        received_.clear();
    }

    // Takes the next connection (pumping the loop meanwhile); false when none comes.
    bool accept() {
        const bool got = pumpUntil([&] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return false;
            hangUp();
            client_ = fd;
            ++connections_;
            return true;
        });
        return got;
    }
    // Takes every connection that comes meanwhile and closes it at once.
    void refuseFor(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        pumpUntil(
            [&] {
                for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    ::close(fd);
                    ++connections_;
                }
                return std::chrono::steady_clock::now() >= until;
            },
            time + 1s);
    }

    // The next request the client sent: its type and payload; std::nullopt when none came in time.
    std::optional<std::pair<std::uint32_t, std::string>> request(std::chrono::milliseconds timeout = 5s) {
        std::optional<std::pair<std::uint32_t, std::string>> found;
        pumpUntil(
            [&] {
                readIn();
                if (received_.size() < 14) return false;
                std::uint32_t length = 0, type = 0;
                std::memcpy(&length, received_.data() + 6, 4);
                std::memcpy(&type, received_.data() + 10, 4);
                if (received_.size() < 14 + length) return false;
                found.emplace(type, received_.substr(14, length));
                received_.erase(0, 14 + length);
                return true;
            },
            timeout);
        return found;
    }

    // Whether the client closed its end.
    bool hungUp() {
        return pumpUntil([&] { return readIn() == 0; });
    }

    // Writes it all, a piece at a time when asked (pieceSize), running the loop whenever the socket is full.
    void send(const std::string& bytes, std::size_t pieceSize = SIZE_MAX) {
        std::size_t done = 0;
        ASSERT_TRUE(pumpUntil([&] {
            while (done < bytes.size()) {
                const ssize_t wrote = ::send(client_, bytes.data() + done, std::min(pieceSize, bytes.size() - done),
                                             MSG_NOSIGNAL | MSG_DONTWAIT);
                if (wrote <= 0) return false;
                done += static_cast<std::size_t>(wrote);
                if (pieceSize != SIZE_MAX) return false;  // one piece per turn of the loop
            }
            return true;
        })) << "the client stopped reading";
    }

    // Answers the two requests of a new connection; the tree's focused window is focusedWindow.
    void greet(const std::string& focusedWindow) {
        const auto subscribe = request();
        ASSERT_TRUE(subscribe);
        EXPECT_EQ(subscribe->first, kSubscribe);
        EXPECT_NE(subscribe->second.find("\"window\""), std::string::npos) << subscribe->second;
        EXPECT_NE(subscribe->second.find("\"workspace\""), std::string::npos) << subscribe->second;
        const auto getTree = request();
        ASSERT_TRUE(getTree);
        EXPECT_EQ(getTree->first, kGetTree);
        send(frame(kSubscribe, R"({"success":true})") + frame(kGetTree, tree(focusedWindow)));
    }

private:
    // Bytes read now; 0 once the client closed, -1 when nothing was there.
    ssize_t readIn() {
        char buffer[4096];
        const ssize_t got = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) received_.append(buffer, static_cast<std::size_t>(got));
        return got;
    }

    std::string folder_, path_;
    int listener_ = -1;
    int client_ = -1;
    int connections_ = 0;
    std::string received_;
};

class SwayFocusTest : public ::testing::Test {
protected:
    void start() {
        focus_.emplace(sway_.path(), kRetry);
        focus_->onChange = [this] { changes_.push_back(focus_->focusedPid()); };
        ASSERT_TRUE(sway_.accept());
    }
    bool pidBecomes(std::optional<pid_t> pid) {
        return pumpUntil([&] { return focus_->focusedPid() == pid; });
    }

    FakeSway sway_;
    std::optional<SwayFocus> focus_;
    std::vector<std::optional<pid_t>> changes_;
};

TEST_F(SwayFocusTest, FollowsTheTreeAndTheEventsThatMoveTheFocus) {
    start();
    sway_.greet(R"({"id":5,"pid":4242,"focused":true})");
    ASSERT_TRUE(pidBecomes(4242));
    EXPECT_EQ(changes_, (std::vector<std::optional<pid_t>>{4242}));

    // A focus event names the window itself: nothing is asked.
    sway_.send(focusEvent("77"));
    ASSERT_TRUE(pidBecomes(77));
    EXPECT_FALSE(sway_.request(100ms)) << "a focus event should need no tree";

    // Titles and the like leave the focus alone; the same PID again is no change.
    sway_.send(frame(kWindowEvent, R"({"change":"title","container":{"focused":true,"pid":77}})") + focusEvent("77"));
    EXPECT_FALSE(sway_.request(100ms));
    EXPECT_EQ(changes_.size(), 2u);

    // The events that move the focus without naming it ask for the tree, once for all of them.
    for (const char* event : {R"({"change":"focus","current":{"id":3}})", R"({"change":"init"})"}) {
        sway_.send(frame(kWorkspaceEvent, event));
    }
    sway_.send(frame(kWindowEvent, R"({"change":"close","container":{"pid":77}})"));
    auto asked = sway_.request();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->first, kGetTree);
    EXPECT_FALSE(sway_.request(100ms)) << "one tree answers every event before it";
    // The focus on an empty workspace: no window has it.
    sway_.send(frame(kGetTree, R"({"id":1,"nodes":[{"id":3,"type":"workspace","focused":true,"nodes":[]}]})"));
    ASSERT_TRUE(pidBecomes(std::nullopt));

    sway_.send(frame(kWindowEvent, R"({"change":"move","container":{"pid":100}})"));
    ASSERT_TRUE(sway_.request());
    sway_.send(frame(kGetTree, tree(R"({"id":6,"pid":9,"focused":true})")));
    ASSERT_TRUE(pidBecomes(9));
    EXPECT_EQ(sway_.connections(), 1);
}

TEST_F(SwayFocusTest, IgnoresMessagesItCannotUseAndKeepsTheConnection) {
    start();
    sway_.greet(R"({"id":5,"pid":10,"focused":true})");
    ASSERT_TRUE(pidBecomes(10));
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += R"({"nodes":[)";
    deep += R"({"pid":31,"focused":true})";
    for (int i = 0; i < 5000; ++i) deep += "]}";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::optional<pid_t>> changes;  // what the focus went through, before the next event's 21
    };
    const std::vector<Case> cases = {
        {"no JSON", frame(kWindowEvent, R"({"change":"focus","container":)"), {}},
        {"an array", frame(kWindowEvent, R"([{"change":"focus"}])"), {}},
        {"an empty payload", frame(kWindowEvent, ""), {}},
        {"an unknown event", frame(0x80000007u, R"({"change":"focus","container":{"pid":3}})"), {}},
        {"a reply nobody asked for", frame(1, R"({"change":"focus","container":{"pid":3}})"), {}},
        {"a container that is no object", frame(kWindowEvent, R"({"change":"focus","container":12})"), {std::nullopt}},
        {"a PID as a string", focusEvent(R"("12")"), {std::nullopt}},
        {"a negative PID", focusEvent("-5"), {std::nullopt}},
        {"PID 0", focusEvent("0"), {std::nullopt}},
        {"a PID too large", focusEvent("1e20"), {std::nullopt}},
        {"a fractional PID", focusEvent("3.5"), {std::nullopt}},
        {"a tree without a focused node", frame(kGetTree, R"({"nodes":[{"nodes":[{"pid":5}]}]})"), {std::nullopt}},
        // Deeper than Qt's JSON reader takes: refused as no JSON, never a deep recursion here.
        {"a tree too deep to read", frame(kGetTree, deep), {}},
        {"a message in pieces", focusEvent("44"), {44}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The focus on PID 20 first, so that each case's effect shows.
        sway_.send(focusEvent("20"));
        ASSERT_TRUE(pidBecomes(20));
        changes_.clear();
        // The event after it is read in step: the stream kept its framing.
        sway_.send(c.bytes + focusEvent("21"), c.name == std::string("a message in pieces") ? 3 : SIZE_MAX);
        ASSERT_TRUE(pidBecomes(21));
        auto expected = c.changes;
        expected.push_back(21);
        EXPECT_EQ(changes_, expected);
    }
    EXPECT_EQ(sway_.connections(), 1);
}

TEST_F(SwayFocusTest, SkipsAnOversizedMessageUnread) {
    start();
    sway_.greet(R"({"id":5,"pid":10,"focused":true})");
    ASSERT_TRUE(pidBecomes(10));
    // What the oversized message holds is never looked at, not even a whole message inside it.
    std::string body = focusEvent("666");
    body.resize(SwayFocus::maxMessageBytes + 1, ' ');
    test::captureStdout();
    sway_.send(frame(kWindowEvent, body) + focusEvent("21"));
    const bool followed = pidBecomes(21);
    const std::string out = test::capturedStdout();
    ASSERT_TRUE(followed);
    EXPECT_EQ(changes_, (std::vector<std::optional<pid_t>>{10, 21}));
    EXPECT_NE(out.find("a message of 8388609 bytes"), std::string::npos) << out;
    EXPECT_EQ(sway_.connections(), 1);
}

TEST_F(SwayFocusTest, DropsAStreamWithoutTheMagicAndConnectsAgain) {
    start();
    sway_.greet(R"({"id":5,"pid":10,"focused":true})");
    ASSERT_TRUE(pidBecomes(10));
    test::captureStdout();
    sway_.send("HTTP/1.1 200 OK\r\n\r\n" + focusEvent("666"));
    const bool dropped = sway_.hungUp() && pidBecomes(std::nullopt);
    const std::string out = test::capturedStdout();
    ASSERT_TRUE(dropped);
    EXPECT_NE(out.find("no i3-ipc message"), std::string::npos) << out;
    ASSERT_TRUE(sway_.accept());
    sway_.greet(R"({"id":5,"pid":11,"focused":true})");
    ASSERT_TRUE(pidBecomes(11));
    EXPECT_EQ(changes_, (std::vector<std::optional<pid_t>>{10, std::nullopt, 11}));
}

TEST_F(SwayFocusTest, FindsARestartedCompositorAgainAndBacksOffMeanwhile) {
    start();
    sway_.greet(R"({"id":5,"pid":10,"focused":true})");
    ASSERT_TRUE(pidBecomes(10));

    test::captureStdout();
    sway_.stop();
    const bool lost = pidBecomes(std::nullopt);
    // Gone for a while, then back but closing every connection at once (a compositor still starting).
    pumpFor(300ms);
    sway_.listen();
    sway_.refuseFor(1s);
    const std::string out = test::capturedStdout();
    ASSERT_TRUE(lost);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line for the whole trouble:\n" << out;
    EXPECT_NE(out.find("Lost the connection"), std::string::npos) << out;
    // 20 ms, doubled at each failure: a handful of attempts in 1.3 s, where a busy loop makes thousands.
    EXPECT_LE(sway_.connections(), 1 + 6);

    ASSERT_TRUE(sway_.accept());
    sway_.greet(R"({"id":5,"pid":12,"focused":true})");
    ASSERT_TRUE(pidBecomes(12));
    EXPECT_EQ(changes_, (std::vector<std::optional<pid_t>>{10, std::nullopt, 12}));
}

}  // namespace
}  // namespace reroder

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
