#pragma once

#include <QPointer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Menu.h"
#include "platform/qt/MenuLabel.h"

class QAction;
class QActionGroup;
class QMenu;

namespace reroder {

class QtMainLoop;
class QtMenu;

// A menu entry on a QAction. Choosing it sends its action name to the main loop's delegate; it is
// enabled when that delegate responds to its action, or when it has a submenu. No shortcut is ever set.
// The action's text is the title written for the way the menu is shown (see MenuLabel.h); title()
// stays the title as given.
class QtMenuItem final : public MenuItem, public std::enable_shared_from_this<QtMenuItem> {
public:
    QtMenuItem(const QtMainLoop& loop, const std::string& title, const std::optional<std::string>& action,
               std::string keyEquivalent);
    ~QtMenuItem() override;

    std::string title() const override { return title_; }
    void setTitle(const std::string& title) override;
    std::optional<std::string> action() const override { return action_; }
    void setAction(const std::optional<std::string>& action) override;
    std::string keyEquivalent() const override { return keyEquivalent_; }
    std::optional<Image> image() const override { return image_; }
    void setImage(const std::optional<Image>& image) override;
    std::optional<bool> state() const override;
    void setState(std::optional<bool> on) override;
    void setRepresentedObject(std::any object) override { representedObject_ = std::move(object); }
    const std::any& representedObject() const override { return representedObject_; }
    std::shared_ptr<Menu> submenu() const override;

    QAction& qaction() const { return *qaction_; }
    // Called by the menu that holds the item.
    void replaceSubmenu(std::shared_ptr<QtMenu> submenu);
    void updateEnabled();
    void setLabelStyle(MenuLabelStyle style);
    // The menu's group of choices, which its choices join: exported as radio items.
    void joinChoices(QActionGroup& choices);
    // Wires the action's choice to the delegate; once, right after construction.
    void connectChoice();

private:
    void choose();
    void updateText();
    void updateIcon();

    const QtMainLoop& loop_;
    MenuLabelStyle labelStyle_ = MenuLabelStyle::Widget;
    std::string title_;
    std::optional<std::string> action_;
    const std::string keyEquivalent_;
    std::optional<Image> image_;
    std::any representedObject_;
    std::shared_ptr<QtMenu> submenu_;
    std::unique_ptr<QAction> qaction_;
    QPointer<QActionGroup> choices_;
};

// A menu on a QMenu. Its label style passes to its items and their submenus, also to those added later.
class QtMenu final : public Menu, public std::enable_shared_from_this<QtMenu> {
public:
    explicit QtMenu(std::string title);
    ~QtMenu() override;

    std::string title() const override { return title_; }
    void addItem(std::shared_ptr<MenuItem> item) override;
    std::vector<std::shared_ptr<MenuItem>> items() const override;
    void setSubmenu(std::shared_ptr<Menu> submenu, MenuItem& item) override;
    void update() override;

    QMenu& qmenu() const { return *qmenu_; }
    void setLabelStyle(MenuLabelStyle style);
    // A menu widget with the same entries written for a widget; choosing one of its entries chooses
    // the original. For showing a menu that is otherwise exported in another style. While it is
    // showing, it follows this menu (titles, images, enabled states, items and submenus) in place;
    // a menu held by no shared_ptr gives a copy that stays as it was made.
    std::unique_ptr<QMenu> makeWidgetCopy();

private:
    const std::string title_;
    MenuLabelStyle labelStyle_ = MenuLabelStyle::Widget;
    std::unique_ptr<QMenu> qmenu_;
    // Exclusive: Qt's exported menu then marks its items as radio items, with the chosen one on.
    std::unique_ptr<QActionGroup> choices_;
    std::vector<std::shared_ptr<QtMenuItem>> items_;
};

class QtMenuFactory final : public MenuFactory {
public:
    explicit QtMenuFactory(const QtMainLoop& loop) : loop_(loop) {}
    std::shared_ptr<Menu> makeMenu(const std::string& title) override;
    std::shared_ptr<MenuItem> makeItem(const std::string& title, const std::optional<std::string>& action,
                                       const std::string& keyEquivalent) override;

private:
    const QtMainLoop& loop_;
};

}  // namespace reroder
