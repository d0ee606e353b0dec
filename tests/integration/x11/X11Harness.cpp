#include "tests/integration/x11/X11Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace reroder::test {
namespace {

// xcb hands out replies allocated with malloc, so they have to go back through free rather than
// delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Takes ownership of the raw reply. Null is fine and means that the request failed; callers test
// for it before reading a field.
template <typename T>
Reply<T> reply(T* raw) {
    return Reply<T>(raw, &std::free);
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error, so the polling loops can call
// this before a log has any content.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Tries the 400 numbers from 500 to 899 once each, starting at a place set by the process ID so
// that test processes running side by side tend to start apart. With process ID 1234 the first try
// is 500 + 1234 % 400 = 534. Nothing is reserved: the number is only free at the moment of the
// look.
int unusedDisplayNumber() {
    for (int offset = 0; offset < 400; ++offset) {
        int number = 500 + (getpid() + offset) % 400;
        std::string n = std::to_string(number);
        // Either trace rules the number out: the lock file or the socket file of a server.
        if (!std::filesystem::exists("/tmp/.X" + n + "-lock") && !std::filesystem::exists("/tmp/.X11-unix/X" + n)) {
            return number;
        }
    }
    throw std::runtime_error("no free display number");
}

XServer::XServer(std::vector<std::string> extraArgs, std::optional<int> number) : dir_(makeTempDir("reroder-xvfb")) {
    std::vector<std::string> argv{"Xvfb"};
    if (number) argv.push_back(":" + std::to_string(*number));
    // Without -noreset the server would reset itself when its last client leaves, and the
    // readiness check below is such a client.
    argv.insert(argv.end(), {"-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"});
    // The chosen number goes to standard output, which is the log.
    if (!number) argv.insert(argv.end(), {"-displayfd", "1"});
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    std::string log = dir_ + "/xvfb.log";
    process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{{"HOME", dir_}}, log);

    // A number already known makes the wait below skip the search in the log; -1 means still to be
    // read.
    if (number) number_ = *number;
    bool ready = waitUntil(
        [&] {
            // A dead process also ends the wait, so that a failed start is reported at once; the
            // check after the wait tells the two cases apart.
            if (!process_->running()) return true;
            if (number_ < 0) {
                std::smatch match;
                std::string text = readFile(log);
                // The number must fill a whole line. The closing line break matters because the
                // log may be read half-written: "10" alone does not match yet, while "101" and a
                // line break gives 101.
                static const std::regex digits("(^|\n)([0-9]+)\n");
                if (!std::regex_search(text, match, digits)) return false;
                number_ = std::stoi(match[2]);
            }
            // xcb_connect returns an object even when it fails, so the error has to be asked for,
            // and the object is released in both cases.
            xcb_connection_t* c = xcb_connect((":" + std::to_string(number_)).c_str(), nullptr);
            bool ok = !xcb_connection_has_error(c);
            xcb_disconnect(c);
            return ok;
        },
        settleTimeout);
    if (!ready || !process_->running()) {
        std::string text = readFile(log);
        // The destructor does not run for a constructor that throws, so the clean-up is done here,
        // after the log has been read out of the folder.
        process_.reset();
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("Xvfb did not start: " + text);
    }
    display_ = ":" + std::to_string(number_);
}

XServer::~XServer() {
    // The process goes first, as it may still be writing in the folder that is removed next.
    process_.reset();
    std::filesystem::remove_all(dir_);
}

WindowManager::~WindowManager() {
    process_.reset();
    std::filesystem::remove_all(dir_);
}

StandIn::~StandIn() {
    process_.reset();
    std::filesystem::remove_all(dir_);
}

WindowManager::WindowManager(const std::string& display) : dir_(makeTempDir("reroder-openbox")) {
    // The folders must exist before openbox starts with the variables below pointing at them. Mode
    // 0700 is what the XDG rules ask of the runtime folder.
    for (const char* sub : {"/home", "/config", "/cache", "/data", "/run"}) mkdir((dir_ + sub).c_str(), 0700);
    std::map<std::string, std::string> env{{"DISPLAY", display},
                                           {"HOME", dir_ + "/home"},
                                           {"XDG_CONFIG_HOME", dir_ + "/config"},
                                           {"XDG_CACHE_HOME", dir_ + "/cache"},
                                           {"XDG_DATA_HOME", dir_ + "/data"},
                                           {"XDG_RUNTIME_DIR", dir_ + "/run"},
                                           {"SESSION_MANAGER", ""},
                                           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
    // openbox announces its check window early, but a window mapped before its start-up is complete
    // can stay unmanaged; the start-up command runs once it is.
    std::string ready = dir_ + "/ready";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable", "--startup", "touch " + ready}, env, dir_ + "/openbox.log");
    // The probe's connection lasts for the whole wait, so each poll costs only a few requests.
    Probe probe(display);
    // Both signs are needed: the file shows that start-up is complete, the check window that the
    // manager answers on this display.
    auto started = [&] { return std::filesystem::exists(ready) && probe.windowManagerAlive(); };
    if (!waitUntil([&] { return !process_->running() || started(); }, settleTimeout) || !process_->running()) {
        std::string text = readFile(dir_ + "/openbox.log");
        process_.reset();
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("openbox did not start: " + text);
    }
}

// Learns the window's ID from the program's own output: a log line "window 2097153" sets window_
// to 2097153. Whether the window is mapped or managed by then is not checked here.
StandIn::StandIn(const std::string& display, const std::string& name, std::vector<std::string> args)
    : dir_(makeTempDir("reroder-standin")) {
    log_ = dir_ + "/" + name + ".log";
    std::vector<std::string> argv{std::string(RERODER_GAME_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{{"DISPLAY", display}}, log_);
    static const std::regex line("window ([0-9]+)\n");
    std::smatch match;
    bool shown = waitUntil(
        [&] {
            std::string text = readFile(log_);
            // The line break in the pattern keeps an ID that is only partly written from being
            // taken for a shorter one. The match points into text, so it is converted before text
            // goes out of scope.
            if (!std::regex_search(text, match, line)) return false;
            window_ = static_cast<xcb_window_t>(std::stoul(match[1]));
            return true;
        },
        settleTimeout);
    if (!shown) {
        std::string text = readFile(log_);
        process_.reset();
        std::filesystem::remove_all(dir_);
        throw std::runtime_error(name + " showed no window: " + text);
    }
}

RoundTripCounter::RoundTripCounter(const XServer& server)
    : serverSocket_("/tmp/.X11-unix/X" + std::to_string(server.number())) {
    // The pipe exists to wake the relay thread, which otherwise sleeps in poll without a time
    // limit.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Display N is TCP port 6000 + N.
    for (int offset = 0; offset < 400 && display_.empty(); ++offset) {
        const int number = 100 + (getpid() + offset) % 400;
        address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            display_ = "127.0.0.1:" + std::to_string(number);
        }
    }
    if (display_.empty() || ::listen(listener_, 4) != 0) throw std::runtime_error("no free port for the relay");
    // Started last, because the thread uses the pipe, the listener and the socket path. As the
    // socket is already listening, a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { relay(); });
}

RoundTripCounter::~RoundTripCounter() {
    const char stop = 0;
    // Without this byte the thread would not wake and the join below would hang, so a failed write
    // ends the test program instead. The descriptors are closed after the join, when the thread
    // has stopped using them.
    if (::write(stopPipe_[1], &stop, 1) != 1) std::abort();
    thread_.join();
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
}

int RoundTripCounter::connectToServer() const {
    // The abstract socket first, as xcb itself does: it belongs to this network namespace's server,
    // while the file in /tmp/.X11-unix is shared with other namespaces, where another server of the
    // same number (an end-to-end test's) replaces it.
    for (const bool abstract : {true, false}) {
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0;
        // An abstract name starts with a zero byte, which the zeroed structure already holds, so
        // the path is copied one place further on.
        std::strncpy(address.sun_path + offset, serverSocket_.c_str(), sizeof address.sun_path - 1 - offset);
        // Each byte within the length counts as part of an abstract name, so it must end exactly
        // with the path. For "/tmp/.X11-unix/X534", 19 characters, that is 1 + 19 bytes after the
        // family field. A file path ends at its zero byte, so the whole structure will do.
        const auto length = abstract
                                ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + serverSocket_.size())
                                : static_cast<socklen_t>(sizeof address);
        if (::connect(server, reinterpret_cast<const sockaddr*>(&address), length) == 0) return server;
        ::close(server);
    }
    return -1;
}

// A single thread serves the connections, using poll to learn which sockets have something to
// read. Each pass goes in a fixed order: stop request, traffic, removal of closed links, new
// client. The entries in fds match links by position, so links must not change until the traffic
// has been handled.
void RoundTripCounter::relay() {
    struct Link {
        int client;
        int server;
        bool serverSpoke;  // since the client last sent
    };
    std::vector<Link> links;
    // Passes on one read's worth of bytes. False means that the sender closed or that either side
    // failed, and the link is then dropped.
    auto forward = [](int from, int to) {
        char buffer[65536];
        const ssize_t length = ::read(from, buffer, sizeof buffer);
        if (length <= 0) return false;
        // One write may take only part of the data, so it repeats until the rest is out.
        for (ssize_t sent = 0; sent < length;) {
            const ssize_t n = ::write(to, buffer + sent, static_cast<std::size_t>(length - sent));
            if (n <= 0) return false;
            sent += n;
        }
        return true;
    };
    for (;;) {
        std::vector<pollfd> fds{{stopPipe_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const auto& link : links) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.server, POLLIN, 0});
        }
        // A failed poll, such as one interrupted by a signal, leaves no results to use; the list
        // is built afresh.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        std::vector<bool> closed(links.size(), false);
        for (std::size_t i = 0; i < links.size(); ++i) {
            auto& link = links[i];
            // After the two fixed entries, link i has its client at 2 + 2 * i and its server at 3
            // + 2 * i. The client is looked at first: server data waiting in this same pass has
            // not been passed on, so the client cannot be answering it.
            if (fds[2 + 2 * i].revents) {
                // Only the first send after server data counts. Request, request, reply, request
                // adds two: one for the opening pair, one for the send after the reply.
                if (link.serverSpoke) ++roundTrips_;
                link.serverSpoke = false;
                if (!forward(link.client, link.server)) closed[i] = true;
            }
            if (!closed[i] && fds[3 + 2 * i].revents) {
                link.serverSpoke = true;
                if (!forward(link.server, link.client)) closed[i] = true;
            }
        }
        // Goes from the back, so that erasing one link does not shift those still to be looked at.
        for (std::size_t i = links.size(); i-- > 0;) {
            if (!closed[i]) continue;
            ::close(links[i].client);
            ::close(links[i].server);
            links.erase(links.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (fds[1].revents) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Small replies go out at once instead of being held back to be joined with later
            // ones.
            const int noDelay = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            const int server = connectToServer();
            if (server < 0) {
                ::close(client);
                continue;
            }
            // Starting with true makes the client's opening message count as the first round trip.
            links.push_back({client, server, true});
        }
    }
    for (const auto& link : links) {
        ::close(link.client);
        ::close(link.server);
    }
}

Probe::Probe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("probe cannot connect to " + display);
    // Takes the root of the first screen, whichever screen the display name asks for.
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

Probe::~Probe() {
    xcb_disconnect(c_);
}

// The zero argument lets the server create a name it does not know yet, so XCB_ATOM_NONE comes
// back only when the request itself fails.
xcb_atom_t Probe::atom(const std::string& name) {
    auto r = reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::optional<xcb_window_t> Probe::rootWindowProperty(const std::string& name) {
    auto r =
        reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, atom(name), XCB_ATOM_WINDOW, 0, 1), nullptr));
    // An absent property has format 0, and one of another type comes back without its value, so
    // both end here as no value.
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    xcb_window_t value = 0;
    std::memcpy(&value, xcb_get_property_value(r.get()), sizeof value);
    return value;
}

void Probe::sync() {
    // The server handles a connection's requests in order, so the reply to this cheap one proves
    // that the earlier ones are done. Its content is thrown away.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void Probe::setRootWindowProperty(const std::string& name, xcb_window_t value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root_, atom(name), XCB_ATOM_WINDOW, 32, 1, &value);
    sync();
}

// The zero bytes are added as one-character strings, since a literal would be cut off at its first
// zero. The class "Foo" gives 8 + 4 = 12 bytes.
void Probe::setWindowClass(xcb_window_t window, const std::string& className) {
    // Instance and class, each ending in a zero byte.
    setProperty(window, "WM_CLASS", "STRING", 8, "standin" + std::string(1, '\0') + className + std::string(1, '\0'));
}

void Probe::setProperty(xcb_window_t window, const std::string& name, const std::string& type, std::uint8_t format,
                        std::string_view bytes) {
    // The server takes whole units of the format; a tail that does not fill one is left out.
    const auto units = static_cast<std::uint32_t>(bytes.size() / (format / 8));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom(name), atom(type), format, units, bytes.data());
    sync();
}

void Probe::setWindowPid(xcb_window_t window, std::uint32_t pid) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    sync();
}

bool Probe::setInputFocus(xcb_window_t window) {
    // The checked request waits for the server's verdict, so no sync is needed; a null error means
    // success.
    auto error = reply(
        xcb_request_check(c_, xcb_set_input_focus_checked(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME)));
    return !error;
}

void Probe::activate(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2;  // from a pager: honoured without focus-stealing checks
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root with these two masks, the event reaches the client that manages the root's
    // children. The flush only sends it off: the manager acts later, so a caller has to wait for
    // the effect.
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(c_);
}

xcb_window_t Probe::createChild(xcb_window_t parent, std::optional<xcb_window_t> id) {
    // An ID given by the caller must come from this connection's own range, or the server refuses
    // the window.
    const xcb_window_t child = id.value_or(xcb_generate_id(c_));
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, child, parent, 10, 10, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c_, child);
    sync();
    return child;
}

xcb_window_t Probe::createUnmanagedWindow() {
    const xcb_window_t window = xcb_generate_id(c_);
    // Set as the window is created, because the window manager would otherwise be asked about the
    // mapping that follows.
    const std::uint32_t overrideRedirect = 1;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, 10, 10, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
    xcb_map_window(c_, window);
    sync();
    return window;
}

// The window alone does not make a manager: windowManagerAlive finds it only through the root
// property, which setRootWindowProperty can point at it.
xcb_window_t Probe::createCheckWindow() {
    xcb_window_t window = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1,
                        &window);
    sync();
    return window;
}

void Probe::destroyWindow(xcb_window_t window) {
    xcb_destroy_window(c_, window);
    sync();
}

// Follows the root property to the check window and asks that window to name itself. The root
// property can outlast a manager that died, while its window goes with its connection; the
// comparison also rules out an unrelated window under the same ID.
bool Probe::windowManagerAlive() {
    auto check = rootWindowProperty("_NET_SUPPORTING_WM_CHECK");
    if (!check || *check == XCB_WINDOW_NONE) return false;
    auto r = reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, *check, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return false;
    xcb_window_t value = 0;
    std::memcpy(&value, xcb_get_property_value(r.get()), sizeof value);
    return value == *check;
}

bool Probe::windowExists(xcb_window_t window) {
    // For an ID without a window the server answers with an error, which arrives here as a null
    // reply.
    return reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr)) != nullptr;
}

}  // namespace reroder::test
