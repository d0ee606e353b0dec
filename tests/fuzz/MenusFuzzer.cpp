// Device names as the sound server gives them (any bytes, up to 10 KB and more) through the device
// directory into the controller's input menu and a choice from it: every name reaches its menu entry
// unchanged, the default leads, the check mark follows the choice, and the choice stores the device.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/Fakes.h"

namespace {

using reroder::test::ControllerFixture;

void require(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "menu property broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    ControllerFixture f;
    struct Device {
        std::string name;
        std::string uid;
        int id;
    };
    std::vector<Device> devices;
    const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 6);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = input.ConsumeRandomLengthString(12000);
        std::string uid = "source-" + std::to_string(i);
        const int id = f.directory->add(name, uid);
        devices.push_back({std::move(name), std::move(uid), id});
    }
    std::optional<std::size_t> defaultIndex;
    if (!devices.empty() && input.ConsumeBool()) {
        defaultIndex = input.ConsumeIntegralInRange<std::size_t>(0, devices.size() - 1);
        f.directory->setDefault(devices[*defaultIndex].id);
    }
    f.launch();

    const auto titles = [&] {
        std::vector<std::string> out;
        for (const auto& item : f.controller->inputMenuItem->submenu()->items()) out.push_back(item->title());
        return out;
    };
    // The menu's order: the default first, then the others as the directory lists them.
    std::vector<std::size_t> order;
    if (defaultIndex) order.push_back(*defaultIndex);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i != defaultIndex) order.push_back(i);
    }
    std::vector<std::string> expected;
    for (const std::size_t i : order) expected.push_back(devices[i].name + (i == defaultIndex ? " (Default)" : ""));
    require(titles() == expected, "each name reaches its entry unchanged, the default first");

    if (devices.empty()) return 0;
    // Choose one entry by its position in the menu, as a user would.
    const std::size_t pick = input.ConsumeIntegralInRange<std::size_t>(0, order.size() - 1);
    f.output.clear();
    f.controller->chooseInput(*f.controller->inputMenuItem->submenu()->items()[pick]);
    f.mainLoop.runPending();
    const Device& chosen = devices[order[pick]];
    require(f.userDefaults.values["lastAudioInputUid"] == chosen.uid, "the choice stores its device");
    const auto lines = f.output.lines();
    require(!lines.empty() && lines.front().rfind("Selecting ", 0) == 0, "the choice says so");
    require(titles() == expected, "a choice keeps every entry");
    const auto after = f.controller->inputMenuItem->submenu()->items();
    for (std::size_t i = 0; i < after.size(); ++i) {
        require(after[i]->image().has_value() == (i == pick), "the check mark is on the chosen entry only");
    }
    return 0;
}
