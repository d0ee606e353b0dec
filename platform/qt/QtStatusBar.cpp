#include "platform/qt/QtStatusBar.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMetaObject>
#include <QSystemTrayIcon>

#include "platform/StandardOutput.h"
#include "platform/qt/QtImageLibrary.h"
#include "platform/qt/QtMenus.h"
#include "platform/qt/TitleIcon.h"
#include "platform/qt/TrayHostWatch.h"

namespace reroder {
namespace {

// Watches the item's menu so the tooltip follows the status line.
class MenuChangeFilter final : public QObject {
public:
    MenuChangeFilter(QtStatusItem& item, QObject* parent) : QObject(parent), item_(item) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ActionAdded:
            case QEvent::ActionChanged:
            case QEvent::ActionRemoved:
                item_.scheduleRefresh();
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QtStatusItem& item_;
};

}  // namespace

// The status check sets the same title and image every second: only a change is worth a refresh.
void QtStatusBarButton::setTitle(const std::string& title) {
    if (title == title_) return;
    title_ = title;
    if (item_) item_->scheduleRefresh();
}

void QtStatusBarButton::setImage(const std::optional<Image>& image) {
    if (image == image_) return;
    image_ = image;
    if (item_) item_->scheduleRefresh();
}

QtStatusItem::QtStatusItem()
    : button_(std::make_shared<QtStatusBarButton>()),
      context_(std::make_unique<QObject>()),
      menuFilter_(new MenuChangeFilter(*this, context_.get())) {
    button_->item_ = this;
}

QtStatusItem::~QtStatusItem() {
    button_->item_ = nullptr;
    if (menu_) menu_->qmenu().removeEventFilter(menuFilter_);
    if (tray_) tray_->setContextMenu(nullptr);
}

void QtStatusItem::setMenu(std::shared_ptr<Menu> menu) {
    if (menu_) menu_->qmenu().removeEventFilter(menuFilter_);
    menu_ = std::dynamic_pointer_cast<QtMenu>(menu);
    if (menu_) {
        menu_->qmenu().installEventFilter(menuFilter_);
        menu_->setLabelStyle(labelStyle_);
    }
    if (tray_) tray_->setContextMenu(menu_ ? &menu_->qmenu() : nullptr);
    scheduleRefresh();
}

void QtStatusItem::scheduleRefresh() {
    if (refreshPending_ || !tray_) return;
    refreshPending_ = true;
    QMetaObject::invokeMethod(
        context_.get(), [this] { refresh(); }, Qt::QueuedConnection);
}

void QtStatusItem::showInTray(TrayKind kind) {
    if (tray_) return;
    labelStyle_ = kind == TrayKind::StatusNotifier ? MenuLabelStyle::DBusMenu : MenuLabelStyle::Widget;
    if (menu_) menu_->setLabelStyle(labelStyle_);
    tray_ = std::make_unique<QSystemTrayIcon>();
    if (menu_) tray_->setContextMenu(&menu_->qmenu());
    // SNI panels send a left click as Activate; the menu is what a click on this item opens. A panel
    // that does not draw the exported menu asks for it with ContextMenu, which Qt hands on as Context;
    // an XEmbed tray's right click is Context too, but there Qt has shown the menu already. Labels are
    // written for the export on an SNI panel, so the widget shows a copy written for a widget.
    QObject::connect(
        tray_.get(), &QSystemTrayIcon::activated, context_.get(), [this](QSystemTrayIcon::ActivationReason reason) {
            const bool asked = reason == QSystemTrayIcon::Trigger ||
                               (reason == QSystemTrayIcon::Context && labelStyle_ == MenuLabelStyle::DBusMenu);
            if (!asked || !menu_) return;
            if (labelStyle_ == MenuLabelStyle::Widget) {
                menu_->qmenu().popup(QCursor::pos());
                return;
            }
            popup_ = menu_->makeWidgetCopy();
            popup_->popup(QCursor::pos());
        });
    refresh();
}

void QtStatusItem::refresh() {
    refreshPending_ = false;
    if (!tray_) return;
    const std::optional<Image>& image = button_->image();
    const QString title = QString::fromStdString(button_->title());
    const QString iconKey =
        image ? QStringLiteral("image:") + QString::fromStdString(image->symbolName) : QStringLiteral("title:") + title;
    if (iconKey != shownIcon_) {
        shownIcon_ = iconKey;
        tray_->setIcon(image ? iconForImage(*image, SymbolBackground::Panel) : titleIcon(title));
    }
    const QString tip = toolTip();
    if (tip != shownToolTip_) {
        shownToolTip_ = tip;
        tray_->setToolTip(tip);
    }
    // Qt refuses to show a tray icon without a picture; it is shown with the first one.
    if (!tray_->isVisible() && !tray_->icon().isNull()) tray_->show();
}

QString QtStatusItem::toolTip() const {
    QStringList lines{QGuiApplication::applicationDisplayName()};
    if (!button_->title().empty()) lines << QString::fromStdString(button_->title());
    if (menu_ && !menu_->items().empty()) lines << displayedMenuTitle(menu_->items().front()->title());
    return lines.join(QLatin1Char('\n'));
}

QString QtStatusItem::describe() const {
    QStringList lines;
    if (menu_ && !menu_->items().empty()) lines << displayedMenuTitle(menu_->items().front()->title());
    lines << (tray_ && tray_->isVisible() ? QStringLiteral("Its icon is in the tray.")
                                          : QStringLiteral("No tray shows its icon yet."));
    return lines.join(QLatin1Char('\n'));
}

QtStatusBar::QtStatusBar(std::function<void()> noTray, std::chrono::milliseconds firstWait)
    : watch_(std::make_unique<TrayHostWatch>(firstWait, [noTray = std::move(noTray)] {
          if (noTray) noTray();
      })) {}

QtStatusBar::~QtStatusBar() = default;

std::shared_ptr<StatusItem> QtStatusBar::statusItemWithVariableLength() {
    auto item = std::make_shared<QtStatusItem>();
    latest_ = item;
    watch_->whenReady([weak = std::weak_ptr<QtStatusItem>(item)](TrayKind kind) {
        if (auto live = weak.lock()) live->showInTray(kind);
    });
    return item;
}

QString QtStatusBar::describe() const {
    const auto item = latest_.lock();
    return item ? item->describe() : QStringLiteral("Starting.");
}

}  // namespace reroder
