#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "platform/qt/QtImageLibrary.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/qt/QtMenus.h"
#include "platform/qt/QtStatusBar.h"
#include "platform/qt/TitleIcon.h"
#include "tests/integration/qt/TestDelegate.h"

namespace reroder {
namespace {

using test::TestDelegate;

QtMenuItem& qt(const std::shared_ptr<MenuItem>& item) {
    return dynamic_cast<QtMenuItem&>(*item);
}
QtMenu& qt(const std::shared_ptr<Menu>& menu) {
    return dynamic_cast<QtMenu&>(*menu);
}

// Runs body inside a running loop whose delegate responds to "openSupport" and "quit" only.
void inLoop(const std::function<void(QtMainLoop&, TestDelegate&)>& body) {
    QtMainLoop loop;
    TestDelegate delegate;
    delegate.responds = {"openSupport", "quit"};
    delegate.onLaunch = [&] {
        body(loop, delegate);
        loop.post([&] { loop.terminate(); });
    };
    bool timedOut = true;
    test::runBounded(loop, delegate, &timedOut);
    EXPECT_FALSE(timedOut);
}

TEST(QtMenusTest, AnItemIsEnabledWhenTheDelegateTakesItsActionOrItHasASubmenu) {
    inLoop([](QtMainLoop& loop, TestDelegate&) {
        QtMenuFactory factory(loop);
        struct Case {
            std::optional<std::string> action;
            bool submenu;
            bool enabled;
        };
        const Case cases[] = {
            {"openSupport", false, true}, {"openPrivacySettings", false, false}, {std::nullopt, false, false},
            {std::nullopt, true, true},   {"openPrivacySettings", true, true},
        };
        auto menu = factory.makeMenu("Reroder");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.action.value_or("no action") + (c.submenu ? " with submenu" : ""));
            auto item = factory.makeItem("Item", c.action, "");
            menu->addItem(item);
            if (c.submenu) menu->setSubmenu(factory.makeMenu("Sub"), *item);
            EXPECT_EQ(qt(item).qaction().isEnabled(), c.enabled);
        }
        // The line of the status display gains and loses its action.
        auto line = factory.makeItem("Status: ...", std::nullopt, "");
        menu->addItem(line);
        line->setAction("quit");
        EXPECT_TRUE(qt(line).qaction().isEnabled());
        line->setAction(std::nullopt);
        EXPECT_FALSE(qt(line).qaction().isEnabled());
    });
}

TEST(QtMenusTest, ChoosingAnItemSendsItsActionWithTheItemAndNoShortcutIsSet) {
    inLoop([](QtMainLoop& loop, TestDelegate& delegate) {
        QtMenuFactory factory(loop);
        auto item = factory.makeItem("Quit", "quit", "q");
        MenuItem* sender = nullptr;
        delegate.onAction = [&](std::string_view, MenuItem& from) { sender = &from; };
        EXPECT_EQ(item->keyEquivalent(), "q");
        EXPECT_TRUE(qt(item).qaction().shortcut().isEmpty());
        qt(item).qaction().trigger();
        QCoreApplication::processEvents();
        EXPECT_EQ(delegate.events.back(), "perform quit");
        EXPECT_EQ(sender, item.get());
    });
}

// Choosing an input rebuilds the submenu that holds the chosen item; the item must survive its action.
TEST(QtMenusTest, AnActionMayReplaceTheMenuOfTheItemThatSentIt) {
    inLoop([](QtMainLoop& loop, TestDelegate& delegate) {
        QtMenuFactory factory(loop);
        delegate.responds.insert("chooseInputWithSender:");
        auto menu = factory.makeMenu("Reroder");
        auto input = factory.makeItem("Choose Input Source", std::nullopt, "");
        menu->addItem(input);
        auto rebuild = [&](const std::string& title) {
            auto submenu = factory.makeMenu("Test");
            submenu->addItem(factory.makeItem(title, "chooseInputWithSender:", ""));
            menu->setSubmenu(std::move(submenu), *input);
        };
        rebuild("Mic A");
        std::string chosen;
        delegate.onAction = [&](std::string_view, MenuItem& sender) {
            chosen = sender.title();
            rebuild("Mic B");
            chosen += " -> " + sender.title();
        };
        QAction& first = qt(input->submenu()->items().front()).qaction();
        first.trigger();
        QCoreApplication::processEvents();
        EXPECT_EQ(chosen, "Mic A -> Mic A");
        ASSERT_NE(qt(input).qaction().menu(), nullptr);
        EXPECT_EQ(qt(input).qaction().menu(), &qt(input->submenu()).qmenu());
        const auto shown = qt(input).qaction().menu()->actions();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown.front()->text(), QStringLiteral("Mic B"));
    });
}

TEST(QtMenusTest, MenusKeepOrderTitlesAndImages) {
    inLoop([](QtMainLoop& loop, TestDelegate&) {
        QtMenuFactory factory(loop);
        const QtImageLibrary images;
        auto menu = factory.makeMenu("Reroder");
        for (const char* title : {"One", "Two & Three", "Four"})
            menu->addItem(factory.makeItem(title, std::nullopt, ""));
        menu->items()[0]->setImage(images.systemSymbol("info.circle.fill", std::string("Help")));
        const auto actions = qt(menu).qmenu().actions();
        ASSERT_EQ(actions.size(), 3);
        EXPECT_EQ(menu->items()[1]->title(), "Two & Three");
        // A literal ampersand, not a mnemonic.
        EXPECT_EQ(actions[1]->text(), QStringLiteral("Two && Three"));
        EXPECT_FALSE(actions[0]->icon().isNull());
        // A menu widget is drawn on the palette's own window colour: its symbols have no outline.
        const QColor ink = inkColour(QGuiApplication::palette());
        EXPECT_EQ(actions[0]->icon().pixmap(16, 16).toImage(),
                  bundledSymbolIcon("info.circle.fill", ink, SymbolBackground::Palette).pixmap(16, 16).toImage());
        EXPECT_NE(actions[0]->icon().pixmap(16, 16).toImage(),
                  bundledSymbolIcon("info.circle.fill", ink, SymbolBackground::Panel).pixmap(16, 16).toImage());
        EXPECT_TRUE(actions[1]->icon().isNull());
        menu->items()[0]->setImage(std::nullopt);
        EXPECT_TRUE(actions[0]->icon().isNull());
    });
}

// Without a session bus the tray icon is made at once (XEmbed); the button decides its icon.
TEST(QtStatusItemTest, TitleIsDrawnUntilAnImageReplacesItAndAnUnchangedIconIsNotSentAgain) {
    inLoop([](QtMainLoop& loop, TestDelegate&) {
        QtMenuFactory factory(loop);
        const QtImageLibrary images;
        QtStatusBar bar;
        auto item = bar.statusItemWithVariableLength();
        auto menu = factory.makeMenu("Reroder");
        auto line = factory.makeItem("Zozurez RudidUror not running...", std::nullopt, "");
        menu->addItem(line);
        item->setMenu(menu);
        item->button()->setTitle("\xF0\x9F\xAB\xA1");
        QCoreApplication::processEvents();

        QSystemTrayIcon* tray = dynamic_cast<QtStatusItem&>(*item).trayIcon();
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(tray->icon().pixmap(64, 64).toImage(), renderTitleIcon(QString::fromUtf8("\U0001FAE1")).toImage());
        const QString name = QGuiApplication::applicationDisplayName();
        EXPECT_EQ(tray->toolTip(), name + QString::fromUtf8("\n\U0001FAE1\nZozurez RudidUror not running..."));

        // A presentation: the status line, then an empty title and the image in one main-thread task.
        line->setTitle("Status: Minecraft not in focus");
        item->button()->setTitle("");
        item->button()->setImage(images.systemSymbol("mic.slash", std::nullopt));
        QCoreApplication::processEvents();
        const QImage slash = tray->icon().pixmap(24, 24).toImage();
        EXPECT_EQ(slash,
                  iconForImage(Image{"mic.slash", std::nullopt}, SymbolBackground::Panel).pixmap(24, 24).toImage());
        EXPECT_EQ(tray->toolTip(), name + QStringLiteral("\nStatus: Minecraft not in focus"));
        const qint64 shown = tray->icon().cacheKey();

        item->button()->setTitle("");
        item->button()->setImage(images.systemSymbol("mic.slash", std::nullopt));
        QCoreApplication::processEvents();
        EXPECT_EQ(tray->icon().cacheKey(), shown);

        item->button()->setImage(std::nullopt);
        QCoreApplication::processEvents();
        EXPECT_TRUE(tray->icon().isNull());
    });
}

// A panel re-reads the icon on every change; each new icon object would be drawn again and its renders
// kept. Symbols and the title each keep one object however often they are presented.
TEST(QtStatusItemTest, PresentationsReuseOneIconObjectPerSymbolAndTitle) {
    inLoop([](QtMainLoop&, TestDelegate&) {
        const QtImageLibrary images;
        QtStatusBar bar;
        auto item = bar.statusItemWithVariableLength();
        QSystemTrayIcon* tray = dynamic_cast<QtStatusItem&>(*item).trayIcon();
        ASSERT_NE(tray, nullptr);
        std::map<std::string, std::set<qint64>> objects;
        const char* shown[] = {"mic", "mic.fill", "title"};
        for (int presentation = 0; presentation < 1000; ++presentation) {
            const std::string symbol = shown[presentation % 3];
            if (symbol == "title") {
                item->button()->setImage(std::nullopt);
                item->button()->setTitle("\xF0\x9F\xAB\xA1");
            } else {
                item->button()->setTitle("");
                item->button()->setImage(images.systemSymbol(symbol, std::nullopt));
            }
            QCoreApplication::processEvents();
            ASSERT_FALSE(tray->icon().isNull()) << symbol;
            objects[symbol].insert(tray->icon().cacheKey());
        }
        for (const char* symbol : shown) EXPECT_EQ(objects[symbol].size(), 1u) << symbol;
        EXPECT_NE(*objects["mic"].begin(), *objects["mic.fill"].begin());
    });
}

// On a StatusNotifier panel a left click asks the application for its menu; the widget that opens
// then shows the titles as they are, though the exported menu carries them escaped for dbusmenu, and
// its symbols as on the palette, though the exported ones are outlined for the panel's colours.
TEST(QtStatusItemTest, TheMenuAClickOpensShowsTheTitlesAndChoosesTheOriginals) {
    inLoop([](QtMainLoop& loop, TestDelegate& delegate) {
        QtMenuFactory factory(loop);
        delegate.responds.insert("chooseInputWithSender:");
        auto menu = factory.makeMenu("Reroder");
        menu->addItem(factory.makeItem("Status: Sending", std::nullopt, ""));
        auto input = factory.makeItem("Choose Input Source", std::nullopt, "");
        input->setImage(QtImageLibrary().systemSymbol("mic.fill", std::nullopt));
        menu->addItem(input);
        auto devices = factory.makeMenu("Input");
        const std::string names[] = {"Mic & Co", "under_score", "two__under"};
        for (const auto& name : names) devices->addItem(factory.makeItem(name, "chooseInputWithSender:", ""));
        menu->setSubmenu(devices, *input);
        qt(menu).setLabelStyle(MenuLabelStyle::DBusMenu);
        // The exported texts differ from the widget's (checked over D-Bus in the end-to-end tests).
        EXPECT_NE(qt(devices->items()[1]).qaction().text(), QStringLiteral("under_score"));
        const Image mic{"mic.fill", std::nullopt};
        EXPECT_EQ(qt(input).qaction().icon().cacheKey(), iconForImage(mic, SymbolBackground::Panel).cacheKey());

        const auto copy = qt(menu).makeWidgetCopy();
        const auto entries = copy->actions();
        ASSERT_EQ(entries.size(), 2);
        EXPECT_FALSE(entries[0]->isEnabled());
        ASSERT_NE(entries[1]->menu(), nullptr);
        EXPECT_EQ(entries[1]->icon().cacheKey(), iconForImage(mic, SymbolBackground::Palette).cacheKey());
        const auto shown = entries[1]->menu()->actions();
        ASSERT_EQ(shown.size(), 3);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(names[i]);
            // QMenu shows a text with each "&&" as "&" and a single "&" as a mnemonic marker.
            QString visible = shown[i]->text();
            visible.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&'));
            EXPECT_EQ(visible.replace(QLatin1Char('\x01'), QLatin1Char('&')).toStdString(), names[i]);
        }
        MenuItem* sender = nullptr;
        delegate.onAction = [&](std::string_view, MenuItem& from) { sender = &from; };
        shown[2]->trigger();
        QCoreApplication::processEvents();
        EXPECT_EQ(sender, devices->items()[2].get());
    });
}

// Trial: the recorded microphone is unplugged while the menu a click opened is showing. The open menu
// shows what the exported menu shows by then, in place: the same window at the same place, the same
// entries where they still stand for something; a change that changes nothing touches nothing.
TEST(QtStatusItemTest, TheMenuAClickOpenedFollowsTheMenuWhileItIsOpen) {
    inLoop([](QtMainLoop& loop, TestDelegate& delegate) {
        QtMenuFactory factory(loop);
        const QtImageLibrary images;
        delegate.responds.insert("chooseInputWithSender:");
        auto menu = factory.makeMenu("Reroder");
        auto status = factory.makeItem("Status: Sending Audio", std::nullopt, "");
        menu->addItem(status);
        auto input = factory.makeItem("Choose Input Source", std::nullopt, "");
        menu->addItem(input);
        auto support = factory.makeItem("More Info", "openSupport", "");
        menu->addItem(support);
        // The submenu as the controller makes it: anew for each device-list change.
        auto devicesMenu = [&](std::vector<std::string> names, const std::string& chosen) {
            auto devices = factory.makeMenu("Test");
            for (const auto& name : names) {
                auto device = factory.makeItem(name, "chooseInputWithSender:", "");
                if (name == chosen) device->setImage(images.systemSymbol("checkmark", std::nullopt));
                device->setState(name == chosen);
                devices->addItem(device);
            }
            menu->setSubmenu(devices, *input);
        };
        devicesMenu({"Mic A (Default)", "Mic B"}, "Mic A (Default)");
        qt(menu).setLabelStyle(MenuLabelStyle::DBusMenu);

        const auto copy = qt(menu).makeWidgetCopy();
        copy->popup(QPoint(40, 30));
        QCoreApplication::processEvents();
        const QPoint at = copy->pos();
        const auto entries = copy->actions();
        ASSERT_EQ(entries.size(), 3);
        QMenu* const subcopy = entries[1]->menu();
        ASSERT_NE(subcopy, nullptr);
        const qint64 checkmark = iconForImage(Image{"checkmark", std::nullopt}).cacheKey();
        // Each entry as the user sees it.
        const auto shown = [&](QMenu& widget) {
            std::vector<std::string> rows;
            for (QAction* entry : widget.actions()) {
                rows.push_back(entry->text().toStdString() + (entry->isEnabled() ? "" : " [disabled]") +
                               (entry->icon().cacheKey() == checkmark ? " [checked]" : "") +
                               (entry->isCheckable() ? (entry->isChecked() ? " [on]" : " [off]") : ""));
            }
            return rows;
        };
        // The choice also as a state, which is what assistive tools read.
        EXPECT_EQ(shown(*subcopy), (std::vector<std::string>{"Mic A (Default) [checked] [on]", "Mic B [off]"}));

        // What the status check and the device list do every time: nothing changes, nothing is touched.
        int touched = 0;
        test::EventCounter counter(touched, {QEvent::ActionAdded, QEvent::ActionChanged, QEvent::ActionRemoved});
        copy->installEventFilter(&counter);
        subcopy->installEventFilter(&counter);
        status->setTitle("Status: Sending Audio");
        devicesMenu({"Mic A (Default)", "Mic B"}, "Mic A (Default)");
        QCoreApplication::processEvents();
        EXPECT_EQ(touched, 0);

        // Unplugged: the status line, the device list with its default and check mark, an action gone.
        status->setTitle("Status: Microphone not available");
        devicesMenu({"Mic B (Default)", "under_score"}, "Mic B (Default)");
        support->setAction(std::nullopt);
        QCoreApplication::processEvents();
        EXPECT_TRUE(copy->isVisible());
        EXPECT_EQ(copy->pos(), at);
        EXPECT_EQ(copy->actions(), entries);
        EXPECT_EQ(entries[1]->menu(), subcopy);
        EXPECT_EQ(shown(*copy), (std::vector<std::string>{"Status: Microphone not available [disabled]",
                                                          "Choose Input Source", "More Info [disabled]"}));
        EXPECT_EQ(shown(*subcopy), (std::vector<std::string>{"Mic B (Default) [checked] [on]", "under_score [off]"}));

        // One device left: an entry of the open submenu chooses the item that stands there now.
        devicesMenu({"Mic B (Default)"}, "Mic B (Default)");
        QCoreApplication::processEvents();
        ASSERT_EQ(subcopy->actions().size(), 1);
        MenuItem* sender = nullptr;
        delegate.onAction = [&](std::string_view, MenuItem& from) { sender = &from; };
        subcopy->actions()[0]->trigger();
        QCoreApplication::processEvents();
        EXPECT_EQ(sender, input->submenu()->items()[0].get());
        copy->close();
    });
}

// What a click on the item opens. A StatusNotifier panel that does not draw the exported menu itself
// asks with Activate (Qt's Trigger) or ContextMenu (Context): both open the menu as a widget. An
// XEmbed tray's right click (Context) already shows the menu through Qt; its left click opens it here.
TEST(QtStatusItemTest, AClickOpensTheMenuOnceWhereTheTrayDoesNotShowIt) {
    inLoop([](QtMainLoop& loop, TestDelegate&) {
        QtMenuFactory factory(loop);
        const std::string nothing = "nothing", theMenu = "the menu", aWidgetCopy = "a widget copy";
        struct Case {
            TrayKind kind;
            QSystemTrayIcon::ActivationReason reason;
            std::string opens;
        };
        const Case cases[] = {
            {TrayKind::StatusNotifier, QSystemTrayIcon::Trigger, aWidgetCopy},
            {TrayKind::StatusNotifier, QSystemTrayIcon::Context, aWidgetCopy},
            {TrayKind::StatusNotifier, QSystemTrayIcon::MiddleClick, nothing},
            {TrayKind::XEmbed, QSystemTrayIcon::Trigger, theMenu},
            {TrayKind::XEmbed, QSystemTrayIcon::Context, nothing},
            {TrayKind::XEmbed, QSystemTrayIcon::DoubleClick, nothing},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind) << ", reason " << c.reason);
            QtStatusItem item;
            auto menu = factory.makeMenu("Reroder");
            menu->addItem(factory.makeItem("Status: Sending", std::nullopt, ""));
            item.setMenu(menu);
            item.showInTray(c.kind);
            ASSERT_NE(item.trayIcon(), nullptr);
            emit item.trayIcon()->activated(c.reason);
            QCoreApplication::processEvents();
            auto* open = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            std::string opened = nothing;
            if (open) opened = open == &qt(menu).qmenu() ? theMenu : aWidgetCopy;
            EXPECT_EQ(opened, c.opens);
            if (open) {
                ASSERT_EQ(open->actions().size(), 1);
                EXPECT_EQ(open->actions()[0]->text(), QStringLiteral("Status: Sending"));
            }
            while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        }
    });
}

}  // namespace
}  // namespace reroder
