#include "platform/pulse/PulseCapture.h"

#include <algorithm>
#include <chrono>

#include "platform/SerialQueue.h"
#include "platform/StandardOutput.h"

namespace reroder {

// Without an explicit fragment size the server hands over about 2 s at a time.
constexpr std::uint32_t kFragmentBytes = 2048;
// A stream the server has neither accepted nor refused by then counts as not running.
constexpr std::chrono::milliseconds kSettleTimeout{2000};

// How far a stream has come. Written on the loop thread, read anywhere.
struct StreamStatus {
    explicit StreamStatus(std::chrono::steady_clock::time_point connected) : connectedAt(connected) {}

    const std::chrono::steady_clock::time_point connectedAt;
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};

    bool settleOverdue() const {
        return !ready && !failed && std::chrono::steady_clock::now() - connectedAt >= kSettleTimeout;
    }
    // Coming up within the settle time counts as running: the start was accepted so far.
    bool running() const { return !failed && (ready || !settleOverdue()); }
};

// Ends a stream whose owner is gone once the server has settled it: a stream still being created
// cannot be disconnected yet, and would otherwise stay on the server, recording.
void disconnectOnceSettled(pa_stream* stream, void*) {
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            pa_stream_disconnect(stream);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_unref(stream);
            break;
        default:
            break;
    }
}

// One pa_stream recording one source by name; it never follows the default or another device.
class PulseRecordStream {
public:
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, std::string source,
                      std::shared_ptr<PulseAudioDataOutput> output, std::shared_ptr<DeliveryGate> gate)
        : output_(std::move(output)),
          gate_(std::move(gate)),
          connection_(std::move(connection)),
          captureConnection_{std::move(source)},
          source_(captureConnection_.deviceUniqueID),
          status_(std::make_shared<StreamStatus>(std::chrono::steady_clock::now())) {}

    ~PulseRecordStream() {
        if (!stream_) return;
        PulseConnection::Lock lock(*connection_);
        // With our callbacks gone first, our own disconnect is not reported as a failure, and no
        // read of this stream is delivered from here on.
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
            pa_stream_set_state_callback(stream_, &disconnectOnceSettled, nullptr);
            return;
        }
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (!disconnected_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // False when the output's format cannot be recorded, the server is not connected, does not
    // answer, or refuses the stream at once. Never waits for the server: the answer arrives in the
    // status.
    bool connect() {
        const auto format = output_->streamFormat();
        if (!format) return false;
        {
            PulseConnection::Lock lock(*connection_);
            pa_context* context = connection_->readyContextLocked();
            if (!context || !connection_->answering()) return false;
            stream_ = pa_stream_new(context, "Microphone relay", &*format, nullptr);
            if (!stream_) {
                writeLine("Capture from " + source_ + " failed: " + pa_strerror(pa_context_errno(context)));
                return false;
            }
            pa_stream_set_state_callback(stream_, &PulseRecordStream::stateCallback, this);
            pa_stream_set_read_callback(stream_, &PulseRecordStream::readCallback, this);
            pa_buffer_attr attributes;
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.tlength = static_cast<std::uint32_t>(-1);
            attributes.prebuf = static_cast<std::uint32_t>(-1);
            attributes.minreq = static_cast<std::uint32_t>(-1);
            attributes.fragsize = kFragmentBytes;
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
            if (pa_stream_connect_record(stream_, source_.c_str(), &attributes, flags) < 0) {
                writeLine("Capture from " + source_ + " failed: " + pa_strerror(pa_context_errno(context)));
                return false;
            }
        }
        return true;
    }

    const std::string& source() const { return source_; }
    const AudioDataOutput* output() const { return output_.get(); }
    const std::shared_ptr<StreamStatus>& status() const { return status_; }
    bool failed() const { return status_->failed; }
    bool settleOverdue() const { return status_->settleOverdue(); }

private:
    static void stateCallback(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseRecordStream*>(userdata);
        switch (pa_stream_get_state(stream)) {
            case PA_STREAM_READY:
                if (std::chrono::steady_clock::now() - self->status_->connectedAt < kSettleTimeout) {
                    self->status_->ready = true;
                    break;
                }
                // The session has already said it is not running, and the controller acts on that
                // (it may not want a stream any more): a stream this late is ended, not used.
                self->status_->failed = true;
                writeLine("Capture from " + self->source_ + " came up after more than 2 s; ended it");
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                self->disconnected_ = true;
                break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED:
                writeLine("Capture from " + self->source_ +
                          " ended: " + pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
                self->status_->failed = true;
                break;
            default:
                break;
        }
    }

    // libpulse passes the bytes readable now, and nothing is added to them while this runs (the loop
    // thread itself fills the queue): one peek and one drop per piece, no size check.
    static void readCallback(pa_stream* stream, size_t readable, void* userdata) {
        auto* self = static_cast<PulseRecordStream*>(userdata);
        while (readable > 0) {
            const void* data = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) return;
            // A hole carries a length but no bytes: nothing to relay.
            if (data) self->deliver(static_cast<const std::uint8_t*>(data), length);
            pa_stream_drop(stream);
            readable -= std::min(length, readable);
        }
    }

    // On the loop thread, which must never wait for the queue: an idle queue takes the bytes
    // straight from the server's memory (a wake-up of its thread per read would cost more than the
    // relay), a busy one gets a copy queued behind what it has. One delivered here needs no gate: it
    // runs under the loop's lock, and a stop ends the stream under that lock before it closes the gate.
    void deliver(const std::uint8_t* data, size_t length) {
        const PulseAudioDataOutput::Target target = output_->target();
        if (!target.queue || !target.delegate) return;
        const auto inPlace = [&] {
            const CaptureDelivery delivery;
            target.delegate->captureOutput(*output_, SampleBuffer{SampleBytes::view({data, length})},
                                           captureConnection_);
        };
        if (target.queue->runHereIfIdle(inPlace)) return;
        SampleBuffer copy{std::vector<std::uint8_t>(data, data + length)};
        target.queue->async([gate = gate_, output = output_, delegate = target.delegate, buffer = std::move(copy),
                             connection = captureConnection_] {
            std::lock_guard inFlight(gate->inFlight);
            if (!gate->open) return;
            const CaptureDelivery delivery;
            delegate->captureOutput(*output, buffer, connection);
        });
    }

    const std::shared_ptr<PulseAudioDataOutput> output_;
    const std::shared_ptr<DeliveryGate> gate_;
    const std::shared_ptr<PulseConnection> connection_;
    const CaptureConnection captureConnection_;
    const std::string& source_;
    const std::shared_ptr<StreamStatus> status_;
    pa_stream* stream_ = nullptr;
    // Loop thread or under the loop's lock: the stream was ended by us already.
    bool disconnected_ = false;
};

void PulseAudioDataOutput::setAudioSettings(const AudioSettings& settings) {
    std::optional<pa_sample_spec> spec;
    if (const auto format = pcmFormat(settings)) {
        spec = pa_sample_spec{format->bigEndian ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE, format->rate, format->channels};
        if (!pa_sample_spec_valid(&*spec)) {
            writeLine("Capture cannot record the audio format asked for: the sound server takes no " +
                      std::to_string(format->rate) + " Hz with " + std::to_string(format->channels) + " channels");
            spec.reset();
        }
    }
    std::lock_guard lock(mutex_);
    settings_ = settings;
    format_ = spec;
}

AudioSettings PulseAudioDataOutput::audioSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::optional<pa_sample_spec> PulseAudioDataOutput::streamFormat() const {
    std::lock_guard lock(mutex_);
    return format_;
}

void PulseAudioDataOutput::setSampleBufferDelegate(SampleBufferDelegate* delegate, SerialQueue* queue) {
    std::lock_guard lock(mutex_);
    target_ = Target{delegate, queue};
}

PulseAudioDataOutput::Target PulseAudioDataOutput::target() const {
    std::lock_guard lock(mutex_);
    return target_;
}

SampleBufferDelegate* PulseAudioDataOutput::sampleBufferDelegate() const {
    return target().delegate;
}

SerialQueue* PulseAudioDataOutput::sampleBufferCallbackQueue() const {
    return target().queue;
}

PulseCaptureSession::PulseCaptureSession(std::shared_ptr<PulseConnection> connection)
    : connection_(std::move(connection)) {}

PulseCaptureSession::~PulseCaptureSession() {
    stopRunning();
}

void PulseCaptureSession::beginConfiguration() {
    if (CaptureDelivery::refuses("beginConfiguration")) return;
    std::lock_guard lock(mutex_);
    ++batchDepth_;
}

void PulseCaptureSession::commitConfiguration() {
    if (CaptureDelivery::refuses("commitConfiguration")) return;
    std::lock_guard lock(mutex_);
    if (batchDepth_ == 0) return;
    if (--batchDepth_ == 0) applyLocked(false);
}

std::vector<std::shared_ptr<CaptureInput>> PulseCaptureSession::inputs() const {
    if (CaptureDelivery::refuses("inputs")) return {};
    std::lock_guard lock(mutex_);
    return inputs_;
}

void PulseCaptureSession::addInput(std::shared_ptr<CaptureInput> input) {
    if (!input || CaptureDelivery::refuses("addInput")) return;
    std::lock_guard lock(mutex_);
    if (std::find(inputs_.begin(), inputs_.end(), input) != inputs_.end()) return;
    inputs_.push_back(std::move(input));
    if (batchDepth_ == 0) applyLocked(false);
}

void PulseCaptureSession::removeInput(const std::shared_ptr<CaptureInput>& input) {
    if (CaptureDelivery::refuses("removeInput")) return;
    std::lock_guard lock(mutex_);
    std::erase(inputs_, input);
    if (batchDepth_ == 0) applyLocked(false);
}

std::vector<std::shared_ptr<CaptureOutput>> PulseCaptureSession::outputs() const {
    if (CaptureDelivery::refuses("outputs")) return {};
    std::lock_guard lock(mutex_);
    return outputs_;
}

void PulseCaptureSession::addOutput(std::shared_ptr<CaptureOutput> output) {
    if (!output || CaptureDelivery::refuses("addOutput")) return;
    std::lock_guard lock(mutex_);
    if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) return;
    outputs_.push_back(std::move(output));
    if (batchDepth_ == 0) applyLocked(false);
}

void PulseCaptureSession::startRunning() {
    if (CaptureDelivery::refuses("startRunning")) return;
    std::lock_guard lock(mutex_);
    wantsRunning_ = true;
    if (!gate_) gate_ = std::make_shared<DeliveryGate>();
    applyLocked(true);
}

void PulseCaptureSession::stopRunning() {
    if (CaptureDelivery::refuses("stopRunning")) return;
    std::shared_ptr<DeliveryGate> gate;
    {
        std::lock_guard lock(mutex_);
        wantsRunning_ = false;
        replaceStreamLocked(nullptr);
        gate = std::move(gate_);
    }
    if (!gate) return;
    gate->open = false;
    // Waits out a queued delivery in progress (which cannot be the caller: it may not call this).
    std::lock_guard inFlight(gate->inFlight);
}

bool PulseCaptureSession::isRunning() const {
    std::lock_guard lock(statusMutex_);
    return status_ && status_->running();
}

std::shared_ptr<PulseAudioDataOutput> PulseCaptureSession::audioOutputLocked() const {
    for (const auto& output : outputs_) {
        if (auto audio = std::dynamic_pointer_cast<PulseAudioDataOutput>(output)) return audio;
    }
    return nullptr;
}

void PulseCaptureSession::applyLocked(bool reopenFailed) {
    if (!wantsRunning_) return;
    std::optional<std::string> source;
    for (const auto& input : inputs_) {
        if (auto device = input->device()) {
            source = device->uniqueID();
            break;
        }
    }
    auto output = audioOutputLocked();
    if (!source || !output) {
        replaceStreamLocked(nullptr);
        return;
    }
    const bool stuck = stream_ && stream_->settleOverdue();
    const bool failed = stream_ && (stream_->failed() || stuck);
    if (stream_ && stream_->source() == *source && stream_->output() == output.get()) {
        if (!failed || !reopenFailed) return;
    } else if (failed && !reopenFailed) {
        // A failed run is restarted by a start, not by a configuration change.
        return;
    }
    if (stuck) {
        writeLine("Capture from " + stream_->source() + " did not start within 2 s; trying again");
        // A server that takes this long to answer gets no new stream until it answers a probe.
        connection_->noteUnanswered();
    }
    // The old stream ends before the new one connects: once the new one is ready, both would feed
    // the same queue and their reads would interleave in the relayed stream.
    replaceStreamLocked(nullptr);
    auto stream = std::make_unique<PulseRecordStream>(connection_, *source, output, gate_);
    if (!stream->connect()) stream.reset();
    replaceStreamLocked(std::move(stream));
}

void PulseCaptureSession::replaceStreamLocked(std::unique_ptr<PulseRecordStream> stream) {
    {
        std::lock_guard lock(statusMutex_);
        status_ = stream ? stream->status() : nullptr;
    }
    std::swap(stream_, stream);
}

std::shared_ptr<CaptureSession> PulseCaptureSystem::makeSession() {
    return std::make_shared<PulseCaptureSession>(connection_);
}

std::shared_ptr<CaptureDevice> PulseCaptureSystem::deviceWithUniqueID(const std::string& uniqueID) {
    // The sources the connection keeps track of answer without a round trip (a start after the
    // game comes back, a choice while the server hangs); only a name it does not know is asked.
    if (auto isMonitor = connection_->knownSourceIsMonitor(uniqueID)) {
        if (*isMonitor) return nullptr;
        return std::make_shared<PulseCaptureDevice>(uniqueID);
    }
    auto source = connection_->source(uniqueID);
    // Monitors carry the desktop's own output; they are never capture devices here.
    if (!source || source->isMonitor) return nullptr;
    return std::make_shared<PulseCaptureDevice>(source->name);
}

std::shared_ptr<CaptureInput> PulseCaptureSystem::makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) {
    if (!device) return nullptr;
    return std::make_shared<PulseCaptureInput>(device);
}

std::shared_ptr<AudioDataOutput> PulseCaptureSystem::makeAudioDataOutput() {
    return std::make_shared<PulseAudioDataOutput>();
}

}  // namespace reroder
