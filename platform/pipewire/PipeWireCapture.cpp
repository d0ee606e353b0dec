#include "platform/pipewire/PipeWireCapture.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstring>

#include "platform/StandardOutput.h"
#include "platform/StreamCapture.h"

namespace reroder {
namespace {

// One cycle of the graph a read: 2048 bytes at 48 kHz mono is a quantum of 1024 frames.
constexpr std::uint32_t kFragmentBytes = 2048;

// Reads are delivered on the graph's data thread, in the cycle they were recorded in. The
// destructor ends the stream under the loop's lock, then waits for the data thread to finish a
// cycle in progress, so no read of it is delivered once it returns.
class PipeWireRecordStream final : public RecordStream {
public:
    PipeWireRecordStream(std::shared_ptr<PipeWireConnection> connection, std::string source,
                         std::shared_ptr<PcmAudioDataOutput> output, std::shared_ptr<DeliveryGate> gate)
        : RecordStream(std::move(source), std::move(output), std::move(gate)), connection_(std::move(connection)) {}

    ~PipeWireRecordStream() override {
        if (!stream_) return;
        PipeWireConnection::Lock lock(*connection_);
        if (lateTimer_) pw_loop_destroy_source(connection_->loopLocked(), lateTimer_);
        spa_hook_remove(&hook_);
        pw_stream_destroy(stream_);
        // A cycle that began before the stream ended runs to its end first.
        pw_data_loop_invoke(
            pw_context_get_data_loop(connection_->contextLocked()),
            [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) { return 0; }, SPA_ID_INVALID, nullptr,
            0, true, nullptr);
        core_.reset();
    }

    // False when the output's format cannot be recorded, the daemon is not connected, does not
    // answer, has no such source, or refuses the stream at once. Never waits for the daemon: the
    // answer arrives in the status.
    bool connect() {
        const auto format = output_->format();
        if (!format) return false;
        PipeWireConnection::Lock lock(*connection_);
        core_ = connection_->coreLocked();
        if (!core_ || !connection_->answering()) return false;
        // The session manager would link a stream whose target is unknown to the default source.
        if (!connection_->knowsSourceLocked(source())) {
            writeLine("Capture from " + source() + " failed: no such source");
            return false;
        }
        const std::uint32_t frames = kFragmentBytes / (2u * format->channels);
        const std::string latency = std::to_string(std::max(frames, 1u)) + "/" + std::to_string(format->rate);
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
            PW_KEY_MEDIA_NAME, "Microphone relay", PW_KEY_NODE_LATENCY, latency.c_str(), PW_KEY_TARGET_OBJECT,
            source().c_str(), PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        stream_ = pw_stream_new(core_.get(), "Reroder", props);
        if (!stream_) {
            writeLine("Capture from " + source() + " failed: " + std::strerror(errno));
            return false;
        }
        pw_stream_add_listener(stream_, &hook_, &kEvents, this);
        lateTimer_ = pw_loop_add_timer(connection_->loopLocked(), &PipeWireRecordStream::endLate, this);

        spa_audio_info_raw info{};
        info.format = format->bigEndian ? SPA_AUDIO_FORMAT_S16_BE : SPA_AUDIO_FORMAT_S16_LE;
        info.rate = format->rate;
        info.channels = format->channels;
        if (format->channels == 1) {
            info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        } else if (format->channels == 2) {
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
        } else {
            info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
        }
        std::uint8_t podMemory[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, podMemory, sizeof podMemory);
        const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                        PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DONT_RECONNECT);
        const int res = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
        if (res < 0) {
            writeLine("Capture from " + source() + " failed: " + std::strerror(-res));
            return false;
        }
        return true;
    }

private:
    static void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireRecordStream*>(data);
        switch (state) {
            case PW_STREAM_STATE_STREAMING:
                if (self->status_->ready || self->status_->failed) break;
                if (self->status_->cameUpInTime()) {
                    self->status_->ready = true;
                    break;
                }
                self->status_->failed = true;
                writeLine("Capture from " + self->source() + " came up after more than 2 s; ended it");
                // The session has already said it is not running, and the controller acts on that
                // (it may not want a stream any more): the stream is ended, outside its own callback.
                if (self->lateTimer_) {
                    timespec now{0, 1};
                    pw_loop_update_timer(self->connection_->loopLocked(), self->lateTimer_, &now, nullptr, false);
                }
                break;
            case PW_STREAM_STATE_ERROR:
            case PW_STREAM_STATE_UNCONNECTED:
                if (self->status_->failed) break;
                writeLine("Capture from " + self->source() + " ended: " + (error ? error : "disconnected"));
                self->status_->failed = true;
                break;
            default:
                break;
        }
    }

    static void endLate(void* data, std::uint64_t) {
        auto* self = static_cast<PipeWireRecordStream*>(data);
        pw_stream_disconnect(self->stream_);
    }

    // On the data thread, once a cycle: the quantum the source recorded in it.
    static void process(void* data) {
        auto* self = static_cast<PipeWireRecordStream*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (!buffer) return;
        if (!self->status_->failed) {
            for (std::uint32_t i = 0; i < buffer->buffer->n_datas; ++i) {
                const spa_data& plane = buffer->buffer->datas[i];
                if (!plane.data || !plane.chunk) continue;
                const std::uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
                const std::uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
                if (size > 0) self->deliver(static_cast<const std::uint8_t*>(plane.data) + offset, size);
            }
        }
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    static constexpr pw_stream_events kEvents = {
        .version = PW_VERSION_STREAM_EVENTS,
        .destroy = nullptr,
        .state_changed = &PipeWireRecordStream::stateChanged,
        .control_info = nullptr,
        .io_changed = nullptr,
        .param_changed = nullptr,
        .add_buffer = nullptr,
        .remove_buffer = nullptr,
        .process = &PipeWireRecordStream::process,
        .drained = nullptr,
        .command = nullptr,
        .trigger_done = nullptr,
    };

    const std::shared_ptr<PipeWireConnection> connection_;
    // The core the stream was made on: a lost one stays until the stream ends.
    std::shared_ptr<pw_core> core_;
    pw_stream* stream_ = nullptr;
    spa_hook hook_{};
    spa_source* lateTimer_ = nullptr;
};

}  // namespace

std::shared_ptr<CaptureSession> PipeWireCaptureSystem::makeSession() {
    return makeStreamSession<PipeWireRecordStream>(connection_);
}

std::shared_ptr<CaptureDevice> PipeWireCaptureSystem::deviceWithUniqueID(const std::string& uniqueID) {
    // Every source the daemon has is known from its registry: no round trip for a start.
    {
        PipeWireConnection::Lock lock(*connection_);
        if (connection_->coreLocked() && connection_->knowsSourceLocked(uniqueID)) {
            return std::make_shared<NamedCaptureDevice>(uniqueID);
        }
    }
    // One that has just appeared may still be on its way.
    if (!connection_->source(uniqueID)) return nullptr;
    return std::make_shared<NamedCaptureDevice>(uniqueID);
}

std::shared_ptr<CaptureInput> PipeWireCaptureSystem::makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) {
    if (!device) return nullptr;
    return std::make_shared<DeviceCaptureInput>(device);
}

std::shared_ptr<AudioDataOutput> PipeWireCaptureSystem::makeAudioDataOutput() {
    return std::make_shared<PcmAudioDataOutput>([](const PcmFormat& format) -> std::optional<std::string> {
        if (format.channels <= SPA_AUDIO_MAX_CHANNELS) return std::nullopt;
        return "PipeWire takes no more than " + std::to_string(SPA_AUDIO_MAX_CHANNELS) + " channels";
    });
}

}  // namespace reroder
