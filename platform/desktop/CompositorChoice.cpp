#include "platform/desktop/CompositorChoice.h"

#include "platform/StandardOutput.h"
#include "platform/wayland/SwayFocus.h"

namespace reroder {

std::unique_ptr<CompositorFocus> chooseCompositorFocus(const std::function<std::string(const char*)>& environment) {
    if (environment("WAYLAND_DISPLAY").empty()) return nullptr;
    if (const auto sway = environment("SWAYSOCK"); !sway.empty()) return std::make_unique<SwayFocus>(sway);
    writeLine("This Wayland compositor tells Reroder nothing about its windows: only XWayland windows are seen");
    return nullptr;
}

}  // namespace reroder
