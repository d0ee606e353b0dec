#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CaptureSession.h"

namespace reroder {

// What every sound-server backend shares: a session that records its committed input through one
// stream per run, the output that carries the format and the delegate, and the hand-over of each
// read to the delegate's queue. A backend supplies the stream.

// A device the server knows by name.
class NamedCaptureDevice final : public CaptureDevice {
public:
    explicit NamedCaptureDevice(std::string name) : name_(std::move(name)) {}
    std::string uniqueID() const override { return name_; }

private:
    const std::string name_;
};

class DeviceCaptureInput final : public CaptureInput {
public:
    explicit DeviceCaptureInput(std::shared_ptr<CaptureDevice> device) : device_(std::move(device)) {}
    std::shared_ptr<CaptureDevice> device() const override { return device_; }

private:
    const std::shared_ptr<CaptureDevice> device_;
};

// 16-bit linear PCM at the rate, channel count and byte order of the settings; the server converts
// from the device's own.
class PcmAudioDataOutput final : public AudioDataOutput {
public:
    // Why the backend cannot record a format; none when it can.
    using Refusal = std::function<std::optional<std::string>(const PcmFormat&)>;
    explicit PcmAudioDataOutput(Refusal refusal) : refusal_(std::move(refusal)) {}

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
    // None when the settings cannot be recorded (said when they were set).
    std::optional<PcmFormat> format() const;

private:
    const Refusal refusal_;
    mutable std::mutex mutex_;
    Target target_;
    AudioSettings settings_;
    std::optional<PcmFormat> format_;
};

// A stream neither accepted nor refused by then counts as not running.
inline constexpr std::chrono::milliseconds kStreamSettleTimeout{2000};

// How far a stream has come. Written on the backend's thread, read anywhere.
struct StreamStatus {
    const std::chrono::steady_clock::time_point connectedAt = std::chrono::steady_clock::now();
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};

    bool settleOverdue() const {
        return !ready && !failed && std::chrono::steady_clock::now() - connectedAt >= kStreamSettleTimeout;
    }
    // Coming up within the settle time counts as running: the start was accepted so far.
    bool running() const { return !failed && (ready || !settleOverdue()); }
    // A stream that comes up after the session already said it is not running is not used: the
    // controller acted on that. True when it came up in time.
    bool cameUpInTime() const { return std::chrono::steady_clock::now() - connectedAt < kStreamSettleTimeout; }
};

// Lets the queued buffers of one run through until the run is stopped; a delivery in progress
// holds it.
struct DeliveryGate {
    std::atomic<bool> open{true};
    std::mutex inFlight;
};

// One stream recording one device by name for one run; it never follows the default or another
// device. Its destructor ends it: no read of it is delivered in place once that returns.
class RecordStream {
public:
    RecordStream(std::string source, std::shared_ptr<PcmAudioDataOutput> output, std::shared_ptr<DeliveryGate> gate)
        : output_(std::move(output)), gate_(std::move(gate)), connection_{std::move(source)} {}
    virtual ~RecordStream() = default;
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    const std::string& source() const { return connection_.deviceUniqueID; }
    const AudioDataOutput* output() const { return output_.get(); }
    const std::shared_ptr<StreamStatus>& status() const { return status_; }

protected:
    // On the backend's thread, which must never wait for the queue: an idle queue takes the bytes
    // straight from the server's memory (a wake-up of its thread per read would cost more than the
    // relay), a busy one gets a copy queued behind what it has, which the gate lets through until
    // the run stops. One delivered in place needs the backend to end the stream, synchronised with
    // the thread that delivers, before the session closes the gate.
    void deliver(const std::uint8_t* data, std::size_t length);

    const std::shared_ptr<PcmAudioDataOutput> output_;
    const std::shared_ptr<DeliveryGate> gate_;
    const CaptureConnection connection_;
    const std::shared_ptr<StreamStatus> status_ = std::make_shared<StreamStatus>();
};

// One record stream at a time, for the device of the committed input. Every operation may come
// from any thread but a delivery's; they are serialised by one mutex, which is taken before the
// backend's own lock, never under it.
class StreamCaptureSession final : public CaptureSession {
public:
    // Makes and connects a stream; null when it cannot even be asked for (the reason said).
    using OpenStream = std::function<std::unique_ptr<RecordStream>(
        const std::string& source, std::shared_ptr<PcmAudioDataOutput> output, std::shared_ptr<DeliveryGate> gate)>;
    // A stream did not settle in time: the server may hang.
    StreamCaptureSession(OpenStream open, std::function<void()> noteUnsettled)
        : open_(std::move(open)), noteUnsettled_(std::move(noteUnsettled)) {}
    ~StreamCaptureSession() override;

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
    void replaceStreamLocked(std::unique_ptr<RecordStream> stream);
    // Only an output of the backends' own kind is recorded into.
    std::shared_ptr<PcmAudioDataOutput> audioOutputLocked() const;

    const OpenStream open_;
    const std::function<void()> noteUnsettled_;
    mutable std::mutex mutex_;
    int batchDepth_ = 0;
    std::vector<std::shared_ptr<CaptureInput>> inputs_;
    std::vector<std::shared_ptr<CaptureOutput>> outputs_;
    bool wantsRunning_ = false;
    std::shared_ptr<DeliveryGate> gate_;
    std::unique_ptr<RecordStream> stream_;
    // A leaf lock, so that isRunning never waits for a configuration change.
    mutable std::mutex statusMutex_;
    std::shared_ptr<StreamStatus> status_;
};

// A session of a backend whose stream type is made as Stream(connection, source, output, gate) and
// connected with connect(); a start that does not settle in time probes the connection.
template <class Stream, class Connection>
std::shared_ptr<CaptureSession> makeStreamSession(const std::shared_ptr<Connection>& connection) {
    auto open = [connection](const std::string& source, std::shared_ptr<PcmAudioDataOutput> output,
                             std::shared_ptr<DeliveryGate> gate) -> std::unique_ptr<RecordStream> {
        auto stream = std::make_unique<Stream>(connection, source, std::move(output), std::move(gate));
        if (!stream->connect()) return nullptr;
        return stream;
    };
    return std::make_shared<StreamCaptureSession>(open, [connection] { connection->noteUnanswered(); });
}

}  // namespace reroder
