#pragma once

#include <string>

namespace reroder {

// What a connection to an X display finds, asked before Qt opens it: Qt aborts the process when it
// cannot connect, and also when the display's name asks for a screen the server does not have.
struct XDisplayCheck {
    enum class Answer { usable, unreachable, noSuchScreen };
    Answer answer;
    int screen = 0;  // the screen the name asks for (":1.2" asks for 2)
};

// name as in DISPLAY ("host:display.screen"); an empty name means $DISPLAY.
XDisplayCheck checkXDisplay(const std::string& name);

}  // namespace reroder
