#include "platform/qt/QtPlatformChoice.h"

namespace reroder {

std::optional<std::string> chosenQtPlatform(const std::function<std::string(const char* name)>& environment) {
    if (!environment("QT_QPA_PLATFORM").empty() || environment("DISPLAY").empty()) return std::nullopt;
    return "xcb";
}

}  // namespace reroder
