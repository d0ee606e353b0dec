#include <gtest/gtest.h>
#include <pthread.h>

#include "tests/support/Fakes.h"

namespace reroder::test {
namespace {

TEST(ControllerLifecycle, FreshControllerHoldsInitialValues) {
    ControllerFixture f;
    auto& c = f.make();
    EXPECT_EQ(c.statusItem, nullptr);
    EXPECT_EQ(c.button, nullptr);
    EXPECT_EQ(c.deviceDirectory, nullptr);
    EXPECT_EQ(c.statusBarMenu, nullptr);
    EXPECT_EQ(c.statusMenuItem, nullptr);
    EXPECT_EQ(c.inputMenuItem, nullptr);
    EXPECT_EQ(c.inputDevice, nullptr);
    EXPECT_EQ(c.connection, nullptr);
    EXPECT_FALSE(c.isConnectedToSocket);
    ASSERT_NE(c.session, nullptr);
    EXPECT_TRUE(c.session->inputs().empty());
    EXPECT_TRUE(c.session->outputs().empty());
    EXPECT_FALSE(c.session->isRunning());
    EXPECT_TRUE(c.byteArray.empty());
    EXPECT_FALSE(c.lastErrorSnapshot().has_value());
    EXPECT_FALSE(c.speaking);
    EXPECT_EQ(c.lockQueue.label(), "org.reroder.Test.lock");
    EXPECT_EQ(c.tcpQueue.label(), "TCP Client Queue");
    // Two distinct serial queues: a task on one is not current on the other.
    bool lockOnTcp = true;
    c.lockQueue.sync([&] { lockOnTcp = c.tcpQueue.isCurrent(); });
    EXPECT_FALSE(lockOnTcp);
    // Their threads say whose they are (a name holds 15 bytes: the label's tail would not).
    const auto threadName = [](SerialQueue& queue) {
        char name[16] = {};
        queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
        return std::string(name);
    };
    EXPECT_EQ(threadName(c.lockQueue), "reroder-relay");
    EXPECT_EQ(threadName(c.tcpQueue), "reroder-link");
    // Nothing opened, registered or started.
    EXPECT_TRUE(f.links.empty());
    EXPECT_TRUE(f.statusBar.items.empty());
    EXPECT_EQ(f.mainLoop.timerCount(), 0u);
    EXPECT_TRUE(c.applicationSupportsSecureRestorableState());
}

TEST(ControllerLifecycle, StartUpRunsItsStepsInOrder) {
    ControllerFixture f;
    f.workspace.setFrontmost("java");  // the first check starts capture
    f.directory->setDefault(f.directory->add("Mic", "mic-1"));
    f.capture.present.insert("mic-1");
    auto& c = f.make();
    f.mainLoop.run(c);

    const auto events = f.log.events();
    auto at = [&](const std::string& e) {
        auto it = std::find(events.begin(), events.end(), e);
        EXPECT_NE(it, events.end()) << e;
        return it - events.begin();
    };
    EXPECT_LT(at("directory made"), at("link made"));
    EXPECT_LT(at("link start"), at("session start"));       // capture only after the link exists
    EXPECT_LT(at("session start"), at("timer scheduled"));  // the first check runs before the timer
    EXPECT_TRUE(c.session->isRunning());
    ASSERT_NE(c.connection, nullptr);

    // The observer comes last: a device-list change after start-up rebuilds the submenu.
    auto before = c.inputMenuItem->submenu();
    f.notificationCenter.post(kAudioDeviceListChanged);
    f.mainLoop.runPending();
    EXPECT_NE(c.inputMenuItem->submenu(), before);
}

TEST(ControllerLifecycle, ShutDownCancelsTheLinkBeforeStoppingTheSession) {
    ControllerFixture f;
    f.workspace.setFrontmost("java");
    f.directory->setDefault(f.directory->add("Mic", "mic-1"));
    f.capture.present.insert("mic-1");
    auto& c = f.launch();
    f.relay(std::vector<std::uint8_t>(100, 7));
    f.log.clear();

    c.applicationWillTerminate();
    EXPECT_EQ(f.log.events(), (std::vector<std::string>{"link cancel", "session stop"}));
    EXPECT_TRUE(f.link()->datagrams().empty());  // the pending bytes are not sent
    EXPECT_FALSE(c.session->isRunning());
}

TEST(ControllerLifecycle, ShutDownWithoutLinkStillStopsTheSession) {
    ControllerFixture f;
    auto& c = f.make();
    c.applicationWillTerminate();
    EXPECT_EQ(f.log.events(), (std::vector<std::string>{"session stop"}));
}

}  // namespace
}  // namespace reroder::test
