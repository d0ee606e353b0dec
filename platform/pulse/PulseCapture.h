#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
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

// The stream's format comes from the settings: 16-bit linear PCM at the given rate, channel count
// and byte order; the server converts from the source's own.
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
    // The delegate with its queue, as one pair; any thread.
    Target target() const;
    // The stream format of the settings; none when they cannot be recorded (said when they were set).
    std::optional<pa_sample_spec> streamFormat() const;

private:
    mutable std::mutex mutex_;
    Target target_;
    AudioSettings settings_;
    std::optional<pa_sample_spec> format_;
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
// from any thread but a delivery's; they are serialised by one mutex, which is taken before the
// loop's lock, never under it.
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
