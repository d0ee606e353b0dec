#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/AudioDeviceDirectory.h"
#include "platform/CaptureSession.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/SoundBackend.h"
#include "platform/pulse/PulseBackend.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fakes.h"
#include "tests/support/SoundServer.h"
#ifdef RERODER_PIPEWIRE_BACKEND
#include "platform/pipewire/PipeWireBackend.h"
#endif

namespace reroder::test {

using namespace std::chrono_literals;

// Keeps every delivered byte and the size of each read, as the relay would see them.
class Recorder final : public SampleBufferDelegate {
public:
    void captureOutput(AudioDataOutput&, const SampleBuffer& sampleBuffer,
                       const CaptureConnection& connection) override {
        std::lock_guard lock(mutex_);
        lastDevice_ = connection.deviceUniqueID;
        if (!sampleBuffer.dataBuffer) return;
        bytes_.insert(bytes_.end(), sampleBuffer.dataBuffer->begin(), sampleBuffer.dataBuffer->end());
        sizes_.push_back(sampleBuffer.dataBuffer->size());
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return bytes_.size();
    }
    std::vector<std::uint8_t> bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    std::vector<std::size_t> sizes() const {
        std::lock_guard lock(mutex_);
        return sizes_;
    }
    // The device the last delivery was recorded from; empty before the first and after clear().
    std::string lastDevice() const {
        std::lock_guard lock(mutex_);
        return lastDevice_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        bytes_.clear();
        sizes_.clear();
        lastDevice_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> sizes_;
    std::string lastDevice_;
};

// Where two byte streams first differ, for a readable failure instead of a dump of both.
inline std::string firstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    const std::size_t n = std::min(got.size(), want.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (got[i] != want[i]) return "first difference at byte " + std::to_string(i);
    }
    if (got.size() != want.size()) {
        return "sizes differ: got " + std::to_string(got.size()) + ", want " + std::to_string(want.size());
    }
    return "equal";
}

// A backend class on a private server of a kind: the pairs the suites run on.
template <class BackendClass, class ServerClass>
struct On {
    using Backend = BackendClass;
    using Server = ServerClass;
};

// Every backend that ships, on each server it serves, after the given others (a suite's fake).
template <class... Before>
using EveryBackend = ::testing::Types<Before..., On<PulseBackend, PulseAudioServer>, On<PulseBackend, PipeWireServer>
#ifdef RERODER_PIPEWIRE_BACKEND
                                      ,
                                      On<PipeWireBackend, PipeWireServer>
#endif
                                      >;

// Every backend that ships, on PipeWire.
using EveryBackendOnPipeWire = ::testing::Types<On<PulseBackend, PipeWireServer>
#ifdef RERODER_PIPEWIRE_BACKEND
                                                ,
                                                On<PipeWireBackend, PipeWireServer>
#endif
                                                >;

// Starts the server with FIFO microphones (id and description), the first one its default, and
// points this process's sound clients at it.
inline void startWithMicrophones(SoundServer& server,
                                 const std::vector<std::pair<std::string, std::string>>& microphones) {
    for (const auto& [id, description] : microphones) server.addMicrophoneAtStart(id, description);
    ASSERT_TRUE(server.start()) << server.kind() << " did not come up; logs in " << server.dir();
    ASSERT_TRUE(server.setDefaultSource(microphones.front().first));
    server.exportClientEnvironment();
}

// A private server, the backend as the program builds it, and a main loop the test drives itself,
// for a pair On<Backend, Server>. Microphones: "test_mic" (the default) and "second_mic".
template <class Pair>
class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(
            startWithMicrophones(server, {{"test_mic", "Test Microphone"}, {"second_mic", "Second Microphone"}}));
        center.addObserver(kAudioDeviceListChanged, [this] { ++notifications; });
        backend = std::make_unique<typename Pair::Backend>(center);
        directory = backend->makeDeviceDirectory();
    }

    void TearDown() override {
        session.reset();
        directory.reset();
        backend.reset();
    }

    // Drives the main loop until the condition holds; false after the timeout.
    bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
        return waitUntil(
            [&] {
                loop.runPending();
                return condition();
            },
            timeout);
    }

    std::vector<std::string> deviceIDs() {
        std::vector<std::string> ids;
        for (const auto& device : directory->allInputDevices()) ids.push_back(device->uniqueID().value_or(""));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // What the controller's capture start does: replace the input in one batch, add the one
    // output once, then start.
    void startCapture(const std::string& sourceName) {
        auto device = backend->captureSystem().deviceWithUniqueID(sourceName);
        ASSERT_TRUE(device) << "no capture device " << sourceName;
        configureCapture(device);
        session->startRunning();
    }

    // The batch of the capture start, for a device looked up before.
    void configureCapture(const std::shared_ptr<CaptureDevice>& device) {
        CaptureSystem& capture = backend->captureSystem();
        if (!session) session = capture.makeSession();
        session->beginConfiguration();
        for (const auto& input : session->inputs()) session->removeInput(input);
        session->addInput(capture.makeDeviceInput(device));
        if (session->outputs().empty()) {
            auto output = capture.makeAudioDataOutput();
            output->setAudioSettings({{AVFormatIDKey, kAudioFormatLinearPCM},
                                      {AVLinearPCMIsBigEndianKey, false},
                                      {AVSampleRateKey, 48000.0},
                                      {AVNumberOfChannelsKey, std::int64_t{1}}});
            output->setSampleBufferDelegate(&recorder, &lockQueue);
            session->addOutput(output);
        }
        session->commitConfiguration();
    }

    // A change of the server's default source is announced; other server changes are not. The
    // sink change comes first, so a notification of it would arrive before the source's one.
    void expectOneNotificationPerDefaultSourceChange() {
        int status = -1;
        server.pactl({"load-module", "module-null-sink", "sink_name=other_sink"}, &status);
        ASSERT_EQ(status, 0);
        loop.runPending();
        const int before = notifications;
        server.pactl({"set-default-sink", "other_sink"}, &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(server.setDefaultSource("second_mic"));
        ASSERT_TRUE(eventually([&] { return notifications > before; }))
            << "the new default was not announced; the directory's default: " << defaultID()
            << ", the server's: " << server.defaultSource().value_or("<none>") << "\n"
            << server.defaultsReport();
        EXPECT_EQ(notifications, before + 1) << "a change of the default sink was announced too";
        const auto devices = directory->allInputDevices();
        for (const auto& device : devices) {
            EXPECT_EQ(device->isDefaultInput(), device->uniqueID() == "second_mic") << *device->uniqueID();
        }

        ASSERT_TRUE(server.setDefaultSource("test_mic"));
        EXPECT_TRUE(eventually([&] { return notifications > before + 1; }))
            << "the way back was not announced; the directory's default: " << defaultID() << "\n"
            << server.defaultsReport();
    }

    // The directory's default input, for a failure message.
    std::string defaultID() {
        auto device = directory->defaultInputDevice();
        return device ? device->uniqueID().value_or("<no ID>") : "<none>";
    }

    // The source index our record stream reads from, when there is exactly one stream.
    std::optional<int> recordedSourceIndex() {
        auto outputs = server.sourceOutputs();
        if (outputs.size() != 1) return std::nullopt;
        return outputs.front().second;
    }

    // Declared so that the backend goes first and the queue drains while the recorder lives.
    ManualMainLoop loop;
    NotificationCenter center{loop};
    Recorder recorder;
    SerialQueue lockQueue{"test.lockQueue"};
    typename Pair::Server server;
    int notifications = 0;  // main thread
    std::unique_ptr<SoundBackend> backend;
    std::shared_ptr<AudioDeviceDirectory> directory;
    std::shared_ptr<CaptureSession> session;
};

}  // namespace reroder::test
