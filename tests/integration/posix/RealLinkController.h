#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "platform/posix/PosixUdpConnection.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fakes.h"

namespace reroder::test {

// The controller on the fake platform, except that its link is a real socket aimed at a port of
// the test's choosing instead of the voice chat's.
struct RealLinkController {
    ControllerFixture fakes;
    std::uint16_t port;
    std::vector<std::string> requested;
    AppDelegate* controller;

    explicit RealLinkController(std::uint16_t port_) : port(port_) {
        fakes.linkFactory = [this](const std::string& host, std::uint16_t requestedPort) {
            requested.push_back(host + ":" + std::to_string(requestedPort));
            return std::make_shared<PosixUdpConnection>(host, port);
        };
        controller = &fakes.make();
    }

    // One buffer of that many bytes through the relay, as the capture output hands it over.
    void relay(std::size_t size) {
        SampleBuffer buffer{std::vector<std::uint8_t>(size, 0x11)};
        controller->lockQueue.sync([&] { controller->relaySampleBuffer(buffer); });
    }

    bool waitForStamp(TimeStamp expected) {
        return waitUntil([&] { return controller->lastErrorSnapshot() == expected; }, std::chrono::seconds(5),
                         std::chrono::milliseconds(1));
    }
};

}  // namespace reroder::test
