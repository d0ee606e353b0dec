// A stand-in application for tests: opens one top-level window and stays until killed or until its
// display goes away. Built under several names (java, editor), since the process name is what the
// frontmost-application backend reports.
//
//   <name> [--title TEXT] [--class CLASS] [--no-pid] [--pid N]
//
// --title sets WM_NAME and _NET_WM_NAME (default: the program name); --class sets the WM_CLASS class
// (default: the program name capitalised); --no-pid leaves _NET_WM_PID out, --pid N announces N instead
// of our own PID. Once the window is mapped, "window <id>" (decimal) is written on standard output.

#include <unistd.h>
#include <xcb/xcb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Options {
    std::string title;
    std::string wmClass;
    bool announcePid = true;
    std::optional<std::uint32_t> pid;
};

std::string baseName(const char* path) {
    std::string_view name(path);
    auto slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    options.title = baseName(argv[0]);
    options.wmClass = options.title;
    if (!options.wmClass.empty()) {
        options.wmClass[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(options.wmClass[0])));
    }
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        bool hasValue = i + 1 < argc;
        if (arg == "--title" && hasValue) {
            options.title = argv[++i];
        } else if (arg == "--class" && hasValue) {
            options.wmClass = argv[++i];
        } else if (arg == "--no-pid") {
            options.announcePid = false;
        } else if (arg == "--pid" && hasValue) {
            options.pid = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            return std::nullopt;
        }
    }
    return options;
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

void setString(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
               const std::string& value) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, property, type, 8, static_cast<std::uint32_t>(value.size()),
                        value.data());
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--title TEXT] [--class CLASS] [--no-pid] [--pid N]\n", argv[0]);
        return 2;
    }

    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, &screenNumber),
                                                                            &xcb_disconnect);
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot connect to the X display\n");
        return 1;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    xcb_screen_t* screen = screens.data;

    xcb_window_t window = xcb_generate_id(c);
    std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);

    setString(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, options->title);
    setString(c, window, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), options->title);
    std::string wmClass = baseName(argv[0]) + '\0' + options->wmClass + '\0';
    setString(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
    if (options->announcePid) {
        std::uint32_t pid = options->pid.value_or(static_cast<std::uint32_t>(getpid()));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    }

    xcb_map_window(c, window);
    // A round trip, so the window exists on the server before anyone is told about it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("window %u\n", window);
    std::fflush(stdout);

    while (auto* event = xcb_wait_for_event(c)) std::free(event);
    return 0;
}
