#include "platform/qt/QtMenus.h"

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <algorithm>
#include <vector>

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

std::optional<bool> QtMenuItem::state() const {
    if (!qaction_->isCheckable()) return std::nullopt;
    return qaction_->isChecked();
}

void QtMenuItem::setState(std::optional<bool> on) {
    qaction_->setCheckable(on.has_value());
    qaction_->setChecked(on.value_or(false));
    qaction_->setActionGroup(on ? choices_.data() : nullptr);
}

void QtMenuItem::joinChoices(QActionGroup& choices) {
    choices_ = &choices;
    if (qaction_->isCheckable()) qaction_->setActionGroup(&choices);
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

QtMenu::QtMenu(std::string title)
    : title_(std::move(title)), qmenu_(std::make_unique<QMenu>()), choices_(std::make_unique<QActionGroup>(nullptr)) {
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
    qtItem->joinChoices(*choices_);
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

namespace {

// An entry of a widget copy. A click chooses the original entry that stands in its place now: the
// copy follows a submenu that is made anew, so the original may change while the copy is open.
class CopyEntry final : public QAction {
public:
    explicit CopyEntry(QMenu& copy, bool withSubmenu) : QAction(&copy) {
        setIconVisibleInMenu(true);
        // The copy's submenus are its children and go with it.
        if (withSubmenu) setMenu(new QMenu(&copy));
        connect(this, &QAction::triggered, this, [this] {
            if (original) original->trigger();
        });
    }
    QPointer<QAction> original;
};

void removeEntry(QMenu& copy, QAction* entry) {
    copy.removeAction(entry);
    delete entry->menu();
    delete entry;
}

// Makes the copy's entries show the menu's items, changing only what differs, and notes every menu
// of the original it read.
void copyEntries(QMenu& copy, const QtMenu& menu, std::vector<QPointer<QMenu>>& read) {
    read.emplace_back(&menu.qmenu());
    const auto items = menu.items();
    const QList<QAction*> entries = copy.actions();
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A menu holds only items of its own kind (see addItem), and a copy only CopyEntry entries.
        const auto& item = static_cast<const QtMenuItem&>(*items[i]);
        const auto submenu = std::dynamic_pointer_cast<QtMenu>(item.submenu());
        auto* entry = i < static_cast<std::size_t>(entries.size()) ? static_cast<CopyEntry*>(entries[i]) : nullptr;
        if (entry && (entry->menu() != nullptr) != (submenu != nullptr)) {
            auto* replacement = new CopyEntry(copy, submenu != nullptr);
            copy.insertAction(entry, replacement);
            removeEntry(copy, entry);
            entry = replacement;
        } else if (!entry) {
            entry = new CopyEntry(copy, submenu != nullptr);
            copy.addAction(entry);
        }
        entry->setText(menuLabel(item.title(), MenuLabelStyle::Widget));
        const std::optional<Image> image = item.image();
        const QIcon icon = image ? iconForImage(*image, SymbolBackground::Palette) : QIcon();
        if (entry->icon().cacheKey() != icon.cacheKey()) entry->setIcon(icon);
        entry->setEnabled(item.qaction().isEnabled());
        // A choice stays one in the copy, for the check it shows and reports to assistive tools.
        entry->setCheckable(item.qaction().isCheckable());
        entry->setChecked(item.qaction().isChecked());
        if (submenu) {
            copyEntries(*entry->menu(), *submenu, read);
        } else {
            entry->original = &item.qaction();
        }
    }
    for (auto i = static_cast<qsizetype>(items.size()); i < entries.size(); ++i) removeEntry(copy, entries[i]);
}

// Keeps a widget copy in step with its menu while the copy is showing. The menu and its submenus
// tell of each change to their entries; the copy follows once the task that made the change is done,
// so a device list made anew item by item reaches it once.
class CopyFollower final : public QObject {
public:
    // read: the menus the copy was made from.
    CopyFollower(QMenu& copy, std::weak_ptr<const QtMenu> menu, std::vector<QPointer<QMenu>> read)
        : QObject(&copy), copy_(copy), menu_(std::move(menu)) {
        if (menu_.expired()) return;
        following_ = true;
        watch(std::move(read));
        connect(&copy, &QMenu::aboutToShow, this, [this] {
            following_ = true;
            follow();
        });
        connect(&copy, &QMenu::aboutToHide, this, [this] {
            following_ = false;
            watch({});
        });
    }

    void follow() {
        pending_ = false;
        // A change told just before the copy closed finds it closed.
        if (!following_) return;
        const auto menu = menu_.lock();
        std::vector<QPointer<QMenu>> read;
        if (menu) copyEntries(copy_, *menu, read);
        watch(std::move(read));
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::ActionAdded:
            case QEvent::ActionChanged:
            case QEvent::ActionRemoved:
                if (!pending_) {
                    pending_ = true;
                    QMetaObject::invokeMethod(
                        this, [this] { follow(); }, Qt::QueuedConnection);
                }
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void watch(std::vector<QPointer<QMenu>> menus) {
        for (const auto& menu : watched_) {
            if (menu) menu->removeEventFilter(this);
        }
        watched_ = std::move(menus);
        for (const auto& menu : watched_) menu->installEventFilter(this);
    }

    QMenu& copy_;
    const std::weak_ptr<const QtMenu> menu_;
    std::vector<QPointer<QMenu>> watched_;
    bool following_ = false;
    bool pending_ = false;
};

}  // namespace

std::unique_ptr<QMenu> QtMenu::makeWidgetCopy() {
    update();
    auto copy = std::make_unique<QMenu>();
    std::vector<QPointer<QMenu>> read;
    copyEntries(*copy, *this, read);
    new CopyFollower(*copy, weak_from_this(), std::move(read));  // a child of the copy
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
