#include "platform/pulse/PulseCapture.h"

#include <algorithm>
#include <chrono>

#include "platform/StandardOutput.h"
#include "platform/StreamCapture.h"

namespace reroder {
namespace {

// Without an explicit fragment size the server hands over about 2 s at a time.
constexpr std::uint32_t kFragmentBytes = 2048;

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

// Reads are delivered on the loop thread under its lock; the destructor takes that lock to end
// the stream, so no read of it is delivered once it returns.
class PulseRecordStream final : public RecordStream {
public:
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, std::string source,
                      std::shared_ptr<PcmAudioDataOutput> output, std::shared_ptr<DeliveryGate> gate)
        : RecordStream(std::move(source), std::move(output), std::move(gate)), connection_(std::move(connection)) {}

    ~PulseRecordStream() override {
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

    // False when the output's format cannot be recorded, the server is not connected, does not
    // answer, or refuses the stream at once. Never waits for the server: the answer arrives in the
    // status.
    bool connect() {
        const auto format = output_->format();
        if (!format) return false;
        const pa_sample_spec spec{format->bigEndian ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE, format->rate,
                                  format->channels};
        PulseConnection::Lock lock(*connection_);
        pa_context* context = connection_->readyContextLocked();
        if (!context || !connection_->answering()) return false;
        stream_ = pa_stream_new(context, "Microphone relay", &spec, nullptr);
        if (!stream_) {
            writeLine("Capture from " + source() + " failed: " + pa_strerror(pa_context_errno(context)));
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
        if (pa_stream_connect_record(stream_, source().c_str(), &attributes, flags) < 0) {
            writeLine("Capture from " + source() + " failed: " + pa_strerror(pa_context_errno(context)));
            return false;
        }
        return true;
    }

private:
    static void stateCallback(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseRecordStream*>(userdata);
        switch (pa_stream_get_state(stream)) {
            case PA_STREAM_READY:
                if (self->status_->cameUpInTime()) {
                    self->status_->ready = true;
                    break;
                }
                self->status_->failed = true;
                writeLine("Capture from " + self->source() + " came up after more than 2 s; ended it");
                pa_stream_set_read_callback(stream, nullptr, nullptr);
                pa_stream_set_state_callback(stream, nullptr, nullptr);
                pa_stream_disconnect(stream);
                self->disconnected_ = true;
                break;
            case PA_STREAM_FAILED:
            case PA_STREAM_TERMINATED:
                writeLine("Capture from " + self->source() +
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

    const std::shared_ptr<PulseConnection> connection_;
    pa_stream* stream_ = nullptr;
    // Loop thread or under the loop's lock: the stream was ended by us already.
    bool disconnected_ = false;
};

}  // namespace

std::shared_ptr<CaptureSession> PulseCaptureSystem::makeSession() {
    return makeStreamSession<PulseRecordStream>(connection_);
}

std::shared_ptr<CaptureDevice> PulseCaptureSystem::deviceWithUniqueID(const std::string& uniqueID) {
    // The sources the connection keeps track of answer without a round trip (a start after the
    // game comes back, a choice while the server hangs); only a name it does not know is asked.
    if (auto isMonitor = connection_->knownSourceIsMonitor(uniqueID)) {
        if (*isMonitor) return nullptr;
        return std::make_shared<NamedCaptureDevice>(uniqueID);
    }
    auto source = connection_->source(uniqueID);
    // Monitors carry the desktop's own output; they are never capture devices here.
    if (!source || source->isMonitor) return nullptr;
    return std::make_shared<NamedCaptureDevice>(source->name);
}

std::shared_ptr<CaptureInput> PulseCaptureSystem::makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) {
    if (!device) return nullptr;
    return std::make_shared<DeviceCaptureInput>(device);
}

std::shared_ptr<AudioDataOutput> PulseCaptureSystem::makeAudioDataOutput() {
    return std::make_shared<PcmAudioDataOutput>([](const PcmFormat& format) -> std::optional<std::string> {
        const pa_sample_spec spec{format.bigEndian ? PA_SAMPLE_S16BE : PA_SAMPLE_S16LE, format.rate, format.channels};
        if (pa_sample_spec_valid(&spec)) return std::nullopt;
        return "the sound server takes no " + std::to_string(format.rate) + " Hz with " +
               std::to_string(format.channels) + " channels";
    });
}

}  // namespace reroder
