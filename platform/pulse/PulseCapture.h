#pragma once

#include <atomic>
#include <forward_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CaptureSession.h"
#include "platform/pulse/PulseConnection.h"

namespace reroder {

// A source, by name.
class PulseCaptureDevice final : public CaptureDevice {
public:
    explicit PulseCaptureDevice(std::string sourceName) : sourceName_(std::move(sourceName)) {}
    std::string uniqueID() const override { return sourceName_; }

private:
    const std::string sourceName_;
};

class PulseCaptureInput final : public CaptureInput {
public:
    explicit PulseCaptureInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<CaptureDevice> device() const override { return device_; }

private:
    const std::shared_ptr<CaptureDevice> device_;
};

// Keeps what it is given; the stream's format is fixed by the session (s16le, 48 kHz, mono).
class PulseAudioDataOutput final : public AudioDataOutput {
public:
    void setAudioSettings(const AudioSettings& settings) override;
    AudioSettings audioSettings() const override;
    void setSampleBufferDelegate(SampleBufferDelegate* delegate, SerialQueue* queue) override;
    SampleBufferDelegate* sampleBufferDelegate() const override;
    SerialQueue* sampleBufferCallbackQueue() const override;

    struct Target {
        SampleBufferDelegate* delegate = nullptr;
        SerialQueue* queue = nullptr;
    };
    // The delegate with its queue, as one pair; any thread, without a lock (the loop thread asks on
    // every read).
    Target target() const {
        const Target* target = target_.load(std::memory_order_acquire);
        return target ? *target : Target{};
    }

private:
    // Read on every read, with the pair it points to: first, on the object's first cache line.
    std::atomic<const Target*> target_{nullptr};
    // Every pair ever given stays until the output goes, so that a reader holds a pair that cannot
    // change under it, never one delegate with another's queue. The first (in a run of the app the
    // only one) is kept here, the others after.
    Target first_;
    mutable std::mutex mutex_;
    AudioSettings settings_;
    std::forward_list<Target> later_;
};

// Lets the queued buffers of one run through until the run is stopped; a queued delivery in progress
// holds it. One made in place runs under the loop's lock, which the stop takes (ending the stream)
// before it closes the gate, so it never meets a closed one.
struct DeliveryGate {
    std::atomic<bool> open{true};
    std::mutex inFlight;
};

struct StreamStatus;
class PulseRecordStream;

// One record stream at a time, for the source of the committed input. Every operation may come
// from any thread; they are serialised by one mutex.
class PulseCaptureSession final : public CaptureSession {
public:
    explicit PulseCaptureSession(std::shared_ptr<PulseConnection> connection);
    ~PulseCaptureSession() override;

    void beginConfiguration() override;
    void commitConfiguration() override;
    std::vector<std::shared_ptr<CaptureInput>> inputs() const override;
    void addInput(std::shared_ptr<CaptureInput> input) override;
    void removeInput(const std::shared_ptr<CaptureInput>& input) override;
    std::vector<std::shared_ptr<CaptureOutput>> outputs() const override;
    void addOutput(std::shared_ptr<CaptureOutput> output) override;
    void startRunning() override;
    void stopRunning() override;
    bool isRunning() const override;

private:
    // Brings the stream in line with the committed configuration while the session should run;
    // a failed stream is reopened only when asked to (a start, not a commit).
    void applyLocked(bool reopenFailed);
    void replaceStreamLocked(std::unique_ptr<PulseRecordStream> stream);
    // Only an output of this backend's own kind is recorded into.
    std::shared_ptr<PulseAudioDataOutput> audioOutputLocked() const;

    const std::shared_ptr<PulseConnection> connection_;
    mutable std::mutex mutex_;
    int batchDepth_ = 0;
    std::vector<std::shared_ptr<CaptureInput>> inputs_;
    std::vector<std::shared_ptr<CaptureOutput>> outputs_;
    bool wantsRunning_ = false;
    std::shared_ptr<DeliveryGate> gate_;
    std::unique_ptr<PulseRecordStream> stream_;
    // A leaf lock, so that isRunning never waits for a configuration change.
    mutable std::mutex statusMutex_;
    std::shared_ptr<StreamStatus> status_;
};

class PulseCaptureSystem final : public CaptureSystem {
public:
    explicit PulseCaptureSystem(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}
    std::shared_ptr<CaptureSession> makeSession() override;
    std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) override;
    std::shared_ptr<CaptureInput> makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) override;
    std::shared_ptr<AudioDataOutput> makeAudioDataOutput() override;

private:
    const std::shared_ptr<PulseConnection> connection_;
};

}  // namespace reroder
