#include <algorithm>

#include "app/AppDelegate.h"

namespace reroder {

namespace {

constexpr double kPauseAfterFailure = 1.0;

// The largest of every fourth byte, as unsigned values; zero means silence.
std::uint8_t loudnessProbe(const std::uint8_t* chunk) {
    std::uint8_t loudest = 0;
    for (std::size_t i = 0; i < AppDelegate::kChunkSize; i += 4) loudest = std::max(loudest, chunk[i]);
    return loudest;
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
    const auto& bytes = *sampleBuffer.dataBuffer;
    byteArray.insert(byteArray.end(), bytes.begin(), bytes.end());

    // Chunks are cut at an advancing offset and the remainder is moved to the front once at the end,
    // so a large buffer does not shift the carry once per chunk.
    std::size_t offset = 0;
    // Read once per buffer: a reconnect on the main thread may replace the link meanwhile.
    UdpConnection* const link = relayLink_.load(std::memory_order_acquire);
    while (byteArray.size() - offset >= kChunkSize) {
        const std::uint8_t* start = byteArray.data() + offset;
        std::vector<std::uint8_t> chunk(start, start + kChunkSize);

        const bool loud = loudnessProbe(chunk.data()) > 0;
        if (loud && !speaking) {
            updateStatus(std::nullopt, std::nullopt, "mic.fill");
            speaking = true;
        } else if (!loud && speaking) {
            updateStatus(std::nullopt, std::nullopt, "mic");
            speaking = false;
        }

        offset += kChunkSize;
        // Start-up opens the link before capture can start; a chunk without one has nowhere to go.
        if (link) {
            link->send(std::move(chunk), [this](const std::optional<NetworkError>& error) { sendCompletion(error); });
        }
    }
    if (offset > 0) byteArray.erase(byteArray.begin(), byteArray.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace reroder
