#include "platform/qt/QtMenus.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <algorithm>

#include "platform/StandardOutput.h"
#include "platform/qt/QtImageLibrary.h"
#include "platform/qt/QtMainLoop.h"

namespace reroder {

QtMenuItem::QtMenuItem(const QtMainLoop& loop, const std::string& title, const std::optional<std::string>& action,
                       std::string keyEquivalent)
    : loop_(loop),
      title_(title),
      action_(action),
      keyEquivalent_(std::move(keyEquivalent)),
      qaction_(std::make_unique<QAction>(menuLabel(title, labelStyle_))) {
    qaction_->setIconVisibleInMenu(true);
    updateEnabled();
}

QtMenuItem::~QtMenuItem() = default;

void QtMenuItem::connectChoice() {
    QObject::connect(qaction_.get(), &QAction::triggered, qaction_.get(), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->choose();
    });
}

void QtMenuItem::choose() {
    // The action may rebuild the menu that holds this item; run it after the menu has finished with
    // the click, and keep the item alive until it has run.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self = shared_from_this()] {
            ApplicationDelegate* delegate = self->loop_.delegate();
            if (delegate && self->action_) delegate->performAction(*self->action_, *self);
        },
        Qt::QueuedConnection);
}

void QtMenuItem::setTitle(const std::string& title) {
    if (title == title_) return;
    title_ = title;
    updateText();
}

void QtMenuItem::setLabelStyle(MenuLabelStyle style) {
    if (submenu_) submenu_->setLabelStyle(style);
    if (style == labelStyle_) return;
    labelStyle_ = style;
    updateText();
    updateIcon();
}

void QtMenuItem::updateText() {
    const QString text = menuLabel(title_, labelStyle_);
    if (qaction_->text() != text) qaction_->setText(text);
}

void QtMenuItem::setAction(const std::optional<std::string>& action) {
    action_ = action;
    updateEnabled();
}

void QtMenuItem::setImage(const std::optional<Image>& image) {
    if (image == image_) return;
    image_ = image;
    updateIcon();
}

// An exported menu is drawn by the panel in its own colours, like the tray icon.
void QtMenuItem::updateIcon() {
    const SymbolBackground background =
        labelStyle_ == MenuLabelStyle::DBusMenu ? SymbolBackground::Panel : SymbolBackground::Palette;
    qaction_->setIcon(image_ ? iconForImage(*image_, background) : QIcon());
}

std::shared_ptr<Menu> QtMenuItem::submenu() const {
    return submenu_;
}

void QtMenuItem::replaceSubmenu(std::shared_ptr<QtMenu> submenu) {
    // The new menu goes in before the old one may be freed, so the exported menu never points at a
    // deleted one.
    std::shared_ptr<QtMenu> previous = std::move(submenu_);
    submenu_ = std::move(submenu);
    if (submenu_) submenu_->setLabelStyle(labelStyle_);
    qaction_->setMenu(submenu_ ? &submenu_->qmenu() : nullptr);
    updateEnabled();
}

void QtMenuItem::updateEnabled() {
    bool enabled = submenu_ != nullptr;
    if (!enabled && action_) {
        const ApplicationDelegate* delegate = loop_.delegate();
        enabled = delegate && delegate->respondsToAction(*action_);
    }
    if (qaction_->isEnabled() != enabled) qaction_->setEnabled(enabled);
}

QtMenu::QtMenu(std::string title) : title_(std::move(title)), qmenu_(std::make_unique<QMenu>()) {
    qmenu_->setTitle(QString::fromStdString(title_));
    // Enabled states follow the delegate, which may answer differently by now.
    QObject::connect(qmenu_.get(), &QMenu::aboutToShow, qmenu_.get(), [this] { update(); });
}

QtMenu::~QtMenu() {
    // The items may outlive the menu; take their actions out while the menu still exists.
    for (const auto& item : items_) qmenu_->removeAction(&item->qaction());
}

void QtMenu::addItem(std::shared_ptr<MenuItem> item) {
    auto qtItem = std::dynamic_pointer_cast<QtMenuItem>(item);
    if (!qtItem) {
        writeLine("A menu item from another toolkit cannot be shown; it is left out");
        return;
    }
    qtItem->setLabelStyle(labelStyle_);
    qmenu_->addAction(&qtItem->qaction());
    items_.push_back(std::move(qtItem));
}

void QtMenu::setLabelStyle(MenuLabelStyle style) {
    const bool changed = style != labelStyle_;
    labelStyle_ = style;
    for (const auto& item : items_) item->setLabelStyle(style);
    // The items took pictures for the new colours: the menu is made before the tray host is known.
    if (changed) forgetUnusedIcons();
}

std::unique_ptr<QMenu> QtMenu::makeWidgetCopy() {
    update();
    auto copy = std::make_unique<QMenu>();
    for (const auto& item : items_) {
        QAction& original = item->qaction();
        QAction* entry = nullptr;
        if (auto submenu = std::dynamic_pointer_cast<QtMenu>(item->submenu())) {
            // The copy's submenus are its children and go with it.
            QMenu* subcopy = submenu->makeWidgetCopy().release();
            subcopy->setParent(copy.get(), subcopy->windowFlags());
            entry = copy->addMenu(subcopy);
        } else {
            entry = copy->addAction(QString());
            QObject::connect(entry, &QAction::triggered, &original, [&original] { original.trigger(); });
        }
        entry->setText(menuLabel(item->title(), MenuLabelStyle::Widget));
        const std::optional<Image> image = item->image();
        entry->setIcon(image ? iconForImage(*image, SymbolBackground::Palette) : QIcon());
        entry->setIconVisibleInMenu(true);
        entry->setEnabled(original.isEnabled());
    }
    return copy;
}

std::vector<std::shared_ptr<MenuItem>> QtMenu::items() const {
    return {items_.begin(), items_.end()};
}

void QtMenu::setSubmenu(std::shared_ptr<Menu> submenu, MenuItem& item) {
    const auto found = std::find_if(items_.begin(), items_.end(), [&](const auto& own) { return own.get() == &item; });
    if (found == items_.end()) {
        writeLine("A submenu was given to an item of another menu; it is left out");
        return;
    }
    auto qtSubmenu = std::dynamic_pointer_cast<QtMenu>(submenu);
    if (submenu && !qtSubmenu) {
        writeLine("A submenu from another toolkit cannot be shown; it is left out");
        return;
    }
    (*found)->replaceSubmenu(std::move(qtSubmenu));
}

void QtMenu::update() {
    for (const auto& item : items_) item->updateEnabled();
}

std::shared_ptr<Menu> QtMenuFactory::makeMenu(const std::string& title) {
    return std::make_shared<QtMenu>(title);
}

std::shared_ptr<MenuItem> QtMenuFactory::makeItem(const std::string& title, const std::optional<std::string>& action,
                                                  const std::string& keyEquivalent) {
    auto item = std::make_shared<QtMenuItem>(loop_, title, action, keyEquivalent);
    item->connectChoice();
    return item;
}

}  // namespace reroder
