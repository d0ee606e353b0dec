#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/StatusBar.h"
#include "platform/qt/MenuLabel.h"
#include "platform/qt/TrayHostWatch.h"

class QMenu;
class QObject;
class QSystemTrayIcon;

namespace reroder {

class QtMenu;
class QtStatusItem;

class QtStatusBarButton final : public StatusBarButton {
public:
    void setTitle(const std::string& title) override;
    std::string title() const override { return title_; }
    void setImage(const std::optional<Image>& image) override;
    std::optional<Image> image() const override { return image_; }

private:
    friend class QtStatusItem;
    QtStatusItem* item_ = nullptr;  // cleared when the item goes
    std::string title_;
    std::optional<Image> image_;
};

// A status-bar item on QSystemTrayIcon. The tray icon itself is made once the tray host is known
// (see TrayHostWatch); until then every change is only kept, and applied when it is made. The button's
// image, or else its title drawn as a picture, is the icon; the tray shows it once it has one. The
// tooltip names the application and carries the title and the status line (the first menu item).
class QtStatusItem final : public StatusItem, public std::enable_shared_from_this<QtStatusItem> {
public:
    QtStatusItem();
    ~QtStatusItem() override;

    std::shared_ptr<StatusBarButton> button() override { return button_; }
    void setMenu(std::shared_ptr<Menu> menu) override;

    // The icon on the desktop; null until the tray host is known.
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }
    // Changes within one main-thread task are sent together, once the task is done.
    void scheduleRefresh();
    // Main thread. Makes the tray icon for that kind of tray and shows it with the state kept so far.
    void showInTray(TrayKind kind);
    // The status line and whether a tray shows the icon, in words.
    QString describe() const;

private:
    void refresh();
    QString toolTip() const;

    std::shared_ptr<QtStatusBarButton> button_;
    std::shared_ptr<QtMenu> menu_;
    std::unique_ptr<QObject> context_;
    QObject* menuFilter_;  // a child of context_: keeps the tooltip in step with the status line
    std::unique_ptr<QSystemTrayIcon> tray_;
    MenuLabelStyle labelStyle_ = MenuLabelStyle::Widget;
    // The menu as a widget, for a click on an item whose menu is exported in the dbusmenu style.
    std::unique_ptr<QMenu> popup_;
    bool refreshPending_ = false;
    // What the tray shows now, so an unchanged icon or tooltip is not sent to the panel again.
    std::optional<QString> shownIcon_;
    std::optional<QString> shownToolTip_;
};

class QtStatusBar final : public StatusBar {
public:
    // firstWait: how long a StatusNotifier host has to appear before an XEmbed tray is taken, and after
    // which noTray runs (once) when there is neither.
    explicit QtStatusBar(std::function<void()> noTray = {},
                         std::chrono::milliseconds firstWait = std::chrono::seconds(3));
    ~QtStatusBar() override;
    std::shared_ptr<StatusItem> statusItemWithVariableLength() override;
    // The latest item's state in words (QtStatusItem::describe), for whoever asks outside the tray.
    QString describe() const;

private:
    std::unique_ptr<TrayHostWatch> watch_;
    std::weak_ptr<QtStatusItem> latest_;
};

}  // namespace reroder
