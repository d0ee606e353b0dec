// The X11 owner lookup against a private Xvfb, driven by a script of what other clients may do: set
// the root's _NET_ACTIVE_WINDOW and _NET_SUPPORTING_WM_CHECK (to a window, a closed one, one that never
// was, the root, None) and windows' WM_CLASS and _NET_WM_PID, in any type, format and length; delete
// them; close windows and open others under the same IDs; move the input focus. After each step the
// answer the lookup keeps between calls equals what a fresh lookup finds, and nothing is read past a
// reply (AddressSanitizer). The server runs without X-Resource, so the properties alone name the owner.

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/x11/X11FrontmostApplication.h"
#include "tests/integration/x11/X11Harness.h"

namespace {

using namespace std::chrono_literals;
using reroder::RunningApplication;
using reroder::X11FrontmostApplication;

// Windows of the script; a slot's ID stays the same as its window closes and opens again.
constexpr std::size_t kSlots = 4;
constexpr std::size_t kMaxSteps = 48;
// Longer than the lookup takes of a WM_CLASS.
constexpr std::size_t kHugeValue = 4096;

std::string describe(const std::optional<RunningApplication>& app) {
    if (!app) return "<none in front>";
    return app->localizedName ? "\"" + *app->localizedName + "\"" : "<unnamed>";
}

// The other clients: one connection that owns the script's windows and writes every property.
class Desktop {
public:
    explicit Desktop(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c_)) {
            std::fprintf(stderr, "cannot connect to %s\n", display.c_str());
            std::abort();
        }
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        for (auto& id : slots_) id = xcb_generate_id(c_);
        activeWindow = atom("_NET_ACTIVE_WINDOW");
        wmCheck = atom("_NET_SUPPORTING_WM_CHECK");
        wmPid = atom("_NET_WM_PID");
        types = {XCB_ATOM_WINDOW, XCB_ATOM_CARDINAL, XCB_ATOM_STRING, atom("UTF8_STRING"), XCB_ATOM_ATOM};
    }
    ~Desktop() { xcb_disconnect(c_); }

    xcb_window_t root() const { return root_; }
    xcb_window_t slot(std::size_t i) const { return slots_[i]; }
    bool open(std::size_t i) const { return open_[i]; }

    // Slot 0 a window manager's check window naming itself, slots 1 and 2 mapped top-level windows
    // without properties, slot 3 closed; nothing active, the focus on the root, which has no owner's
    // properties either.
    void reset() {
        for (std::size_t i = 0; i < kSlots; ++i) {
            if (open_[i]) close(i);
        }
        for (std::size_t i = 0; i < 3; ++i) openWindow(i);
        const xcb_window_t check = slots_[0];
        setWindows(root_, wmCheck, check);
        setWindows(check, wmCheck, check);
        for (xcb_atom_t property : {activeWindow, wmPid, xcb_atom_t{XCB_ATOM_WM_CLASS}}) {
            xcb_delete_property(c_, root_, property);
        }
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
        sync();
    }

    void openWindow(std::size_t i) {
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, slots_[i], root_, 0, 0, 40, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c_, slots_[i]);
        open_[i] = true;
    }
    void close(std::size_t i) {
        xcb_destroy_window(c_, slots_[i]);
        open_[i] = false;
    }
    void setWindows(xcb_window_t window, xcb_atom_t property, xcb_window_t value) {
        set(window, property, XCB_ATOM_WINDOW, 32, std::string(reinterpret_cast<const char*>(&value), sizeof value));
    }
    // Whole units of the format; a tail that fills none is left out.
    void set(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, std::uint8_t format, const std::string& bytes) {
        const auto units = static_cast<std::uint32_t>(bytes.size() / (format / 8));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, type, format, units, bytes.data());
    }
    void remove(xcb_window_t window, xcb_atom_t property) { xcb_delete_property(c_, window, property); }
    void focus(xcb_window_t window) { xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME); }

    // The server has carried out every request; the errors of those on closed windows are dropped.
    void sync() {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
        if (xcb_connection_has_error(c_)) {
            std::fprintf(stderr, "the script's connection broke\n");
            std::abort();
        }
    }

    xcb_atom_t activeWindow = XCB_ATOM_NONE;
    xcb_atom_t wmCheck = XCB_ATOM_NONE;
    xcb_atom_t wmPid = XCB_ATOM_NONE;
    std::array<xcb_atom_t, 5> types{};

private:
    xcb_atom_t atom(const char* name) {
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    std::array<xcb_window_t, kSlots> slots_{};
    std::array<bool, kSlots> open_{};
};

std::unique_ptr<reroder::test::XServer> server;
std::unique_ptr<Desktop> desktop;
// Processes that stay for the whole run, so a kept answer and a fresh one read the same name.
std::array<std::uint32_t, 5> pids{};

// A window named in a property: a slot (open or closed), the root, None, or any ID at all.
xcb_window_t window(FuzzedDataProvider& input) {
    const auto choice = input.ConsumeIntegralInRange<std::size_t>(0, kSlots + 2);
    if (choice < kSlots) return desktop->slot(choice);
    if (choice == kSlots) return desktop->root();
    if (choice == kSlots + 1) return XCB_WINDOW_NONE;
    return input.ConsumeIntegral<std::uint32_t>();
}

std::string word(std::uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// A property value that starts with `first` as the well-formed one would, in the expected type and
// format or, as the script says, in another one, with more bytes after it or fewer.
void setValue(FuzzedDataProvider& input, xcb_window_t target, xcb_atom_t property, xcb_atom_t type,
              std::uint32_t first) {
    if (input.ConsumeBool()) {
        desktop->set(target, property, type, 32, word(first));
        return;
    }
    const auto hostileType = desktop->types[input.ConsumeIntegralInRange<std::size_t>(0, desktop->types.size() - 1)];
    const std::uint8_t format = std::array<std::uint8_t, 3>{8, 16, 32}[input.ConsumeIntegralInRange(0, 2)];
    std::string bytes = word(first).substr(0, input.ConsumeIntegralInRange<std::size_t>(0, 4));
    bytes += input.ConsumeRandomLengthString(16);
    desktop->set(target, property, hostileType, format, bytes);
}

void step(FuzzedDataProvider& input, std::string& script) {
    switch (input.ConsumeIntegralInRange(0, 7)) {
        case 0: {
            const xcb_window_t value = window(input);
            script += "active=" + std::to_string(value);
            setValue(input, desktop->root(), desktop->activeWindow, XCB_ATOM_WINDOW, value);
            break;
        }
        case 1: {
            const xcb_window_t target = input.ConsumeBool() ? desktop->root() : window(input);
            const xcb_window_t value = window(input);
            script += "check(" + std::to_string(target) + ")=" + std::to_string(value);
            setValue(input, target, desktop->wmCheck, XCB_ATOM_WINDOW, value);
            break;
        }
        case 2: {
            const xcb_window_t target = window(input);
            const std::uint32_t pid = pids[input.ConsumeIntegralInRange<std::size_t>(0, pids.size() - 1)];
            script += "pid(" + std::to_string(target) + ")=" + std::to_string(pid);
            setValue(input, target, desktop->wmPid, XCB_ATOM_CARDINAL, pid);
            break;
        }
        case 3: {
            const xcb_window_t target = window(input);
            const auto type =
                input.ConsumeBool()
                    ? xcb_atom_t{XCB_ATOM_STRING}
                    : desktop->types[input.ConsumeIntegralInRange<std::size_t>(0, desktop->types.size() - 1)];
            const std::uint8_t format =
                input.ConsumeBool() ? 8 : std::array<std::uint8_t, 2>{16, 32}[input.ConsumeIntegralInRange(0, 1)];
            std::string value = input.ConsumeRandomLengthString(40);
            if (input.ConsumeProbability<float>() < 0.05f) value.resize(kHugeValue, 'x');
            script += "class(" + std::to_string(target) + ")=" + std::to_string(value.size()) + " bytes";
            desktop->set(target, XCB_ATOM_WM_CLASS, type, format, value);
            break;
        }
        case 4: {
            const xcb_window_t target = window(input);
            const xcb_atom_t property =
                std::array<xcb_atom_t, 4>{desktop->activeWindow, desktop->wmCheck, desktop->wmPid,
                                          XCB_ATOM_WM_CLASS}[input.ConsumeIntegralInRange(0, 3)];
            script += "delete(" + std::to_string(target) + ")=" + std::to_string(property);
            desktop->remove(target, property);
            break;
        }
        case 5:
        case 6: {
            const auto i = input.ConsumeIntegralInRange<std::size_t>(0, kSlots - 1);
            script += std::string(desktop->open(i) ? "close " : "open ") + std::to_string(desktop->slot(i));
            if (desktop->open(i)) {
                desktop->close(i);
            } else {
                desktop->openWindow(i);
            }
            break;
        }
        default: {
            const xcb_window_t target = window(input);
            script += "focus " + std::to_string(target);
            desktop->focus(target);
            break;
        }
    }
    desktop->sync();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The lookup's diagnostic lines would drown the fuzzer's own output.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    // The server ends a moment after its last client, so a fuzzer that crashes leaves none behind.
    server = std::make_unique<reroder::test::XServer>(
        std::vector<std::string>{"-extension", "X-Resource", "-terminate", "2"});
    ::setenv("DISPLAY", server->display().c_str(), 1);
    desktop = std::make_unique<Desktop>(server->display());
    pids = {0, 1, static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(server->pid()), 4194305};
    std::atexit([] {
        desktop.reset();
        server.reset();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    desktop->reset();
    X11FrontmostApplication kept(0s);
    std::string script;
    for (std::size_t n = 0; n < kMaxSteps && input.remaining_bytes() > 0; ++n) {
        step(input, script);
        script += "\n";
        // A step without a look: the next look must take in the events of both.
        if (input.ConsumeProbability<float>() < 0.2f) continue;
        const std::string keptAnswer = describe(kept.frontmostApplication());
        const std::string freshAnswer = describe(X11FrontmostApplication(0s).frontmostApplication());
        if (keptAnswer != freshAnswer) {
            std::fprintf(stderr, "kept answer %s, fresh answer %s, after:\n%s", keptAnswer.c_str(), freshAnswer.c_str(),
                         script.c_str());
            std::abort();
        }
    }
    return 0;
}
