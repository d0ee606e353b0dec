// What Workspace.h promises, checked on the fake that the controller's tests use and on the real
// desktop's workspace (X11 under openbox, read on a Qt loop): the same cases on both.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#include "platform/NotificationCenter.h"
#include "platform/desktop/DesktopWorkspace.h"
#include "platform/qt/QtUrlOpener.h"
#include "platform/wayland/CompositorFocus.h"
#include "platform/x11/X11ActivationWatch.h"
#include "platform/x11/X11FrontmostApplication.h"
#include "tests/integration/x11/X11Harness.h"
#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

struct FakeDesktop {
    void setUp(NotificationCenter& center) {
        fake.notificationCenter = &center;
        fake.setFrontmost("editor");
    }
    Workspace& workspace() { return fake; }
    void bringToFront(const std::string& name) { fake.activate(name); }
    FakeWorkspace fake;
};

struct X11Desktop {
    void setUp(NotificationCenter& center) {
        ASSERT_EQ(setenv("DISPLAY", server.display().c_str(), 1), 0);
        wm = std::make_unique<WindowManager>(server.display());
        probe = std::make_unique<Probe>(server.display());
        frontmost = std::make_unique<X11FrontmostApplication>();
        activations = std::make_unique<X11ActivationWatch>();
        windows["java"] = std::make_unique<StandIn>(server.display(), "java");
        windows["editor"] = std::make_unique<StandIn>(server.display(), "editor");
        made = std::make_unique<DesktopWorkspace>(*frontmost, *activations, nullptr, urls, center);
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto app = made->frontmostApplication();
                return app && app->localizedName == "editor";
            },
            settleTimeout));
    }
    Workspace& workspace() { return *made; }
    void bringToFront(const std::string& name) { probe->activate(windows.at(name)->window()); }
    XServer server;
    std::unique_ptr<WindowManager> wm;
    std::unique_ptr<Probe> probe;
    std::unique_ptr<X11FrontmostApplication> frontmost;
    std::unique_ptr<X11ActivationWatch> activations;
    std::map<std::string, std::unique_ptr<StandIn>> windows;
    QtUrlOpener urls;
    std::unique_ptr<DesktopWorkspace> made;
};

template <class Desktop>
class WorkspaceContract : public ::testing::Test {
protected:
    void SetUp() override {
        center.addObserver(kWorkspaceDidActivateApplication, [this] {
            if (!loop.isMainThread()) offMainThread = true;
            ++notifications;
        });
        desktop.setUp(center);
    }
    // Runs the Qt loop (the real workspace reads its socket there) and the main loop's tasks until
    // a notification has come and the workspace names the application; false after the timeout.
    bool inFront(const std::string& name) {
        const int before = notifications;
        return waitUntil(
            [&] {
                QCoreApplication::processEvents();
                loop.runPending();
                const auto app = desktop.workspace().frontmostApplication();
                return notifications > before && app && app->localizedName == name;
            },
            settleTimeout, std::chrono::milliseconds(5));
    }
    ManualMainLoop loop;
    NotificationCenter center{loop};
    int notifications = 0;
    bool offMainThread = false;
    Desktop desktop;
};

using Desktops = ::testing::Types<FakeDesktop, X11Desktop>;
TYPED_TEST_SUITE(WorkspaceContract, Desktops);

TYPED_TEST(WorkspaceContract, AnActivationIsToldOnTheMainThreadAndTheAnswerNamesTheProcessInFront) {
    this->desktop.bringToFront("java");
    EXPECT_TRUE(this->inFront("java"));
    this->desktop.bringToFront("editor");
    EXPECT_TRUE(this->inFront("editor"));
    EXPECT_FALSE(this->offMainThread);
}

}  // namespace
}  // namespace reroder::test

int main(int argc, char** argv) {
    // The real workspace reads the X socket through a Qt socket notifier; nothing here draws.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
