#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Image.h"

namespace reroder {

class Menu;

// One menu entry. Main thread only. An item has no target: choosing it sends its action to the
// application's delegate (MainLoop). An item with neither action nor submenu is shown disabled.
class MenuItem {
public:
    virtual ~MenuItem() = default;
    virtual std::string title() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    // std::nullopt clears the action.
    virtual std::optional<std::string> action() const = 0;
    virtual void setAction(const std::optional<std::string>& action) = 0;
    virtual std::string keyEquivalent() const = 0;
    virtual std::optional<Image> image() const = 0;
    virtual void setImage(const std::optional<Image>& image) = 0;
    // One of the menu's choices, on (the chosen one) or off; std::nullopt for an item that is no
    // choice (the default). Shown and reported to assistive tools as a choice, besides any image.
    virtual std::optional<bool> state() const = 0;
    virtual void setState(std::optional<bool> on) = 0;
    // Handed back unchanged by representedObject().
    virtual void setRepresentedObject(std::any object) = 0;
    virtual const std::any& representedObject() const = 0;
    virtual std::shared_ptr<Menu> submenu() const = 0;
};

// A menu. Main thread only.
class Menu {
public:
    virtual ~Menu() = default;
    virtual std::string title() const = 0;
    // Appends after the items already there.
    virtual void addItem(std::shared_ptr<MenuItem> item) = 0;
    virtual std::vector<std::shared_ptr<MenuItem>> items() const = 0;
    // Replaces the item's previous submenu, if any. The item belongs to this menu.
    virtual void setSubmenu(std::shared_ptr<Menu> submenu, MenuItem& item) = 0;
    // Brings the shown items up to date.
    virtual void update() = 0;
};

class MenuFactory {
public:
    virtual ~MenuFactory() = default;
    // Main thread. A new, empty menu.
    virtual std::shared_ptr<Menu> makeMenu(const std::string& title) = 0;
    // Main thread. A new item, not yet in a menu.
    virtual std::shared_ptr<MenuItem> makeItem(const std::string& title, const std::optional<std::string>& action,
                                               const std::string& keyEquivalent) = 0;
};

}  // namespace reroder
