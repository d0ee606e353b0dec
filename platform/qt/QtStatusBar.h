#pragma once

#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/StatusBar.h"

class QObject;
class QSystemTrayIcon;

namespace reroder {

class QtMenu;
class QtStatusItem;
class TrayHostWatch;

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
// image, or else its title drawn as a picture, is the icon; the tooltip carries the title and the
// status line (the first item of the menu).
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
    // Main thread. Makes the tray icon and shows it with the state kept so far.
    void showInTray();

private:
    void refresh();
    QString toolTip() const;

    std::shared_ptr<QtStatusBarButton> button_;
    std::shared_ptr<QtMenu> menu_;
    std::unique_ptr<QObject> context_;
    QObject* menuFilter_;  // a child of context_: keeps the tooltip in step with the status line
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool refreshPending_ = false;
    // What the tray shows now, so an unchanged icon or tooltip is not sent to the panel again.
    std::optional<QString> shownIcon_;
    std::optional<QString> shownToolTip_;
};

class QtStatusBar final : public StatusBar {
public:
    // hostTimeout: how long to wait for a D-Bus tray host before settling for whatever Qt finds.
    explicit QtStatusBar(std::chrono::milliseconds hostTimeout = std::chrono::seconds(3));
    ~QtStatusBar() override;
    std::shared_ptr<StatusItem> statusItemWithVariableLength() override;

private:
    std::unique_ptr<TrayHostWatch> watch_;
};

}  // namespace reroder
