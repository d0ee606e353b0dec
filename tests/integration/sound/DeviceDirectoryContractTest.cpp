// What AudioDeviceDirectory.h promises, checked on the fake that the controller's tests use and on
// each sound-server backend against each private server it serves: the same cases on all.

#include <gtest/gtest.h>

#include "tests/integration/sound/BackendFixture.h"

namespace reroder::test {
namespace {

// Stands for the fake that the controller's tests use, in the place of a pair.
struct Fake {};

// How the cases plug and unplug microphones: a backend on its private server through pactl, the
// fake directly.
template <class Pair>
struct Driven {
    void setUp(NotificationCenter& center) {
        // The macro returns from setUp when the helper fails fatally, so the backend is only built
        // once the private server runs with both microphones; otherwise backend and made stay
        // null.
        ASSERT_NO_FATAL_FAILURE(
            startWithMicrophones(server, {{"test_mic", "Test Microphone"}, {"second_mic", "Second Microphone"}}));
        backend = std::make_unique<typename Pair::Backend>(center);
        made = backend->makeDeviceDirectory();
    }
    std::shared_ptr<AudioDeviceDirectory> directory() { return made; }
    void plug(const std::string& id, const std::string& name) { ASSERT_TRUE(server.loadPipeSource(id, name)); }
    void unplug(const std::string& id) { ASSERT_TRUE(server.unloadPipeSource(id)); }
    // Members are destroyed in reverse order: the directory goes first, then the backend, and the
    // server last, so neither of the two outlives the server it talks to.
    typename Pair::Server server;
    std::unique_ptr<SoundBackend> backend;
    std::shared_ptr<AudioDeviceDirectory> made;
};

// Keeps the member names of the general template, because the typed cases call setUp, directory,
// plug and unplug without knowing which one they got.
template <>
struct Driven<Fake> {
    void setUp(NotificationCenter& center) {
        fake->notificationCenter = &center;
        ids["test_mic"] = fake->add("Test Microphone", "test_mic");
        ids["second_mic"] = fake->add("Second Microphone", "second_mic");
        fake->setDefault(ids["test_mic"]);
    }
    std::shared_ptr<AudioDeviceDirectory> directory() { return fake; }
    void plug(const std::string& id, const std::string& name) { ids[id] = fake->add(name, id); }
    // The fake removes by the number that add returned, so ids translates from the name. at()
    // throws for a microphone that was never plugged in.
    void unplug(const std::string& id) { fake->remove(ids.at(id)); }
    std::shared_ptr<FakeDeviceDirectory> fake = std::make_shared<FakeDeviceDirectory>();
    std::map<std::string, int> ids;
};

template <class Pair>
class DeviceDirectoryContract : public ::testing::Test {
protected:
    void SetUp() override {
        // The observer is in place before the backend exists, so changes posted during set-up
        // count too. Cases therefore compare with a count they read themselves, not with zero.
        center.addObserver(kAudioDeviceListChanged, [this] { ++notifications; });
        backend.setUp(center);
    }
    std::vector<std::string> listed() {
        std::vector<std::string> ids;
        for (const auto& device : backend.directory()->allInputDevices())
            ids.push_back(device->uniqueID().value_or(""));
        // Sorted so that the cases compare which devices are listed, not the order they come in.
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    bool notified(int count) {
        return waitUntil(
            [&] {
                // Runs the loop's waiting work on the test's thread at each poll, so that a posted
                // change can reach the counter.
                loop.runPending();
                return notifications >= count;
            },
            10s);
    }
    // The order matters: center takes a reference to loop, and backend, declared last, is
    // destroyed while the center, the loop and the counter still exist.
    ManualMainLoop loop;
    NotificationCenter center{loop};
    int notifications = 0;
    Driven<Pair> backend;
};

TYPED_TEST_SUITE(DeviceDirectoryContract, EveryBackend<Fake>);

TYPED_TEST(DeviceDirectoryContract, ListsEachMicrophoneOnceWithTheDefaultAmongThem) {
    auto directory = this->backend.directory();
    EXPECT_EQ(this->listed(), (std::vector<std::string>{"second_mic", "test_mic"}));
    const auto first = directory->allInputDevices();
    const auto again = directory->allInputDevices();
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        SCOPED_TRACE(*first[i]->uniqueID());
        EXPECT_FALSE(first[i]->name().empty());
        EXPECT_EQ(first[i]->isDefaultInput(), first[i]->uniqueID() == "test_mic");
        // Each listing hands out records of its own that stand for the same devices.
        EXPECT_NE(first[i], again[i]);
        EXPECT_TRUE(first[i]->isSameDevice(*again[i]));
        // 1 - i picks the other of the two microphones: 1 for 0 and 0 for 1. This works only for a
        // listing of exactly two.
        EXPECT_EQ(first[i]->isSameDevice(*first[1 - i]), false);
    }
    const auto chosen = directory->defaultInputDevice();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->uniqueID(), "test_mic");
    EXPECT_EQ(chosen->name(), "Test Microphone");
}

TYPED_TEST(DeviceDirectoryContract, PluggingAndUnpluggingChangesTheListingAndPostsTheNotification) {
    this->loop.runPending();
    const int before = this->notifications;
    this->backend.plug("usb_mic", "USB Microphone");
    ASSERT_TRUE(this->notified(before + 1));
    EXPECT_EQ(this->listed(), (std::vector<std::string>{"second_mic", "test_mic", "usb_mic"}));
    this->backend.unplug("usb_mic");
    // Both waits count from the same baseline: with before at 3, plugging has to bring the count
    // to 4 or more and unplugging to 5 or more.
    ASSERT_TRUE(this->notified(before + 2));
    EXPECT_EQ(this->listed(), (std::vector<std::string>{"second_mic", "test_mic"}));
}

}  // namespace
}  // namespace reroder::test
