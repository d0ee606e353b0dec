#pragma once

#include <memory>
#include <string>

struct xcb_connection_t;

namespace reroder {

struct XDisconnect {
    void operator()(xcb_connection_t* connection) const;
};
using XConnection = std::unique_ptr<xcb_connection_t, XDisconnect>;

// What a connection to an X display finds, asked before Qt opens it: Qt aborts the process when it
// cannot connect, and also when the display's name asks for a screen the server does not have.
struct XDisplayCheck {
    enum class Answer { usable, unreachable, noSuchScreen };
    Answer answer;
    int screen = 0;  // the screen the name asks for (":1.2" asks for 2)
    // The check's connection, open while the display is usable. Keep it until Qt has its own: closed
    // earlier, it can be the last client leaving a server that resets then (Xvfb, Xorg without
    // -noreset), which drops Qt's connection while it is made, and Qt aborts.
    XConnection connection;
};

// name as in DISPLAY ("host:display.screen"); an empty name means $DISPLAY.
XDisplayCheck checkXDisplay(const std::string& name);

}  // namespace reroder
