#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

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
        EXPECT_EQ(tray->toolTip(), QString::fromUtf8("\U0001FAE1\nZozurez RudidUror not running..."));

        // A presentation: the status line, then an empty title and the image in one main-thread task.
        line->setTitle("Status: Minecraft not in focus");
        item->button()->setTitle("");
        item->button()->setImage(images.systemSymbol("mic.slash", std::nullopt));
        QCoreApplication::processEvents();
        const QImage slash = tray->icon().pixmap(24, 24).toImage();
        EXPECT_EQ(slash, iconForImage(Image{"mic.slash", std::nullopt}).pixmap(24, 24).toImage());
        EXPECT_EQ(tray->toolTip(), QStringLiteral("Status: Minecraft not in focus"));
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

}  // namespace
}  // namespace reroder
