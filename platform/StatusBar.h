#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Image.h"

namespace reroder {

class Menu;

// The button of the status-bar item. Main thread only.
class StatusBarButton {
public:
    virtual ~StatusBarButton() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual std::string title() const = 0;
    // std::nullopt removes the image.
    virtual void setImage(const std::optional<Image>& image) = 0;
    virtual std::optional<Image> image() const = 0;
};

// One item in the desktop's status bar (tray). Main thread only.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // The item's button; null when the item has none.
    virtual std::shared_ptr<StatusBarButton> button() = 0;
    // Clicking the item opens this menu.
    virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
};

class StatusBar {
public:
    virtual ~StatusBar() = default;
    // Main thread. A new item whose width follows its content. It may appear on the desktop later
    // (once a tray host is there); changes made before then are kept and shown.
    virtual std::shared_ptr<StatusItem> statusItemWithVariableLength() = 0;
};

}  // namespace reroder
