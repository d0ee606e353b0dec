#include <algorithm>
#include <span>

#include "app/AppDelegate.h"

namespace reroder {

namespace {

constexpr double kPauseAfterFailure = 1.0;

// Whether any of every fourth byte is non-zero; all of them zero means silence. Stops at the first
// one: speech and noise show at once, only silence is read through.
bool soundsLoud(std::span<const std::uint8_t> chunk) {
    for (std::size_t i = 0; i < chunk.size(); i += 4) {
        if (chunk[i] != 0) return true;
    }
    return false;
}

}  // namespace

void AppDelegate::captureOutput(AudioDataOutput& /*output*/, const SampleBuffer& sampleBuffer,
                                const CaptureConnection& /*connection*/) {
    relaySampleBuffer(sampleBuffer);
}

void AppDelegate::relaySampleBuffer(const SampleBuffer& sampleBuffer) {
    const auto stamp = lastErrorSnapshot();
    if (stamp && *stamp > platform_.clock.now() - kPauseAfterFailure) return;

    // A buffer without bytes adds nothing to the stream; there is nothing to report.
    if (!sampleBuffer.dataBuffer) return;
    std::span<const std::uint8_t> rest(sampleBuffer.dataBuffer->data(), sampleBuffer.dataBuffer->size());

    // Read once per buffer: a reconnect on the main thread may replace the link meanwhile.
    UdpConnection* const link = relayLink_.load(std::memory_order_acquire);
    const auto relayChunk = [&](std::span<const std::uint8_t> chunk) {
        const bool loud = soundsLoud(chunk);
        if (loud != speaking) {
            updateStatus(std::nullopt, std::nullopt, loud ? "mic.fill" : "mic");
            speaking = loud;
        }
        // Start-up opens the link before capture can start; a chunk without one has nowhere to go.
        if (link) link->send(chunk, [this](const std::optional<NetworkError>& error) { sendCompletion(error); });
    };

    // The carry from earlier buffers is filled up first and goes out as the next chunk.
    if (!byteArray.empty()) {
        const std::size_t take = std::min(kChunkSize - byteArray.size(), rest.size());
        byteArray.insert(byteArray.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        rest = rest.subspan(take);
        if (byteArray.size() < kChunkSize) return;
        relayChunk(byteArray);
        byteArray.clear();
    }
    // Whole chunks go out straight from the buffer's own bytes, copied by nobody; only what is
    // left over is kept.
    for (; rest.size() >= kChunkSize; rest = rest.subspan(kChunkSize)) relayChunk(rest.first(kChunkSize));
    byteArray.assign(rest.begin(), rest.end());
}

}  // namespace reroder
