/*
 * Checks audio settings before anything is recorded with them, and guards session operations
 * against calls from inside a delivery. Both report a refusal with one written line and leave the
 * caller a plain result to test: an empty optional for settings, true for a refused operation.
 */
#include "platform/CaptureSession.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "platform/StandardOutput.h"

namespace reroder {

namespace {

// A number of the settings as a whole number; none when absent, not a number or not whole.
std::optional<std::int64_t> wholeNumber(const AudioSettings& settings, const char* key) {
    const auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    if (const auto* value = std::get_if<std::int64_t>(&found->second)) return *value;
    if (const auto* value = std::get_if<std::uint32_t>(&found->second)) return *value;
    // 44100.0 gives 44100 and 44100.5 gives none. NaN fails the comparison with itself, and the
    // bound stops infinity and values too large for the cast.
    if (const auto* value = std::get_if<double>(&found->second)) {
        if (*value == std::trunc(*value) && std::abs(*value) < 1e12) return static_cast<std::int64_t>(*value);
    }
    return std::nullopt;
}

std::variant<PcmFormat, std::string> readPcmFormat(const AudioSettings& settings) {
    // Unknown keys fail the whole request, so no setting is silently ignored.
    for (const auto& entry : settings) {
        const std::string& key = entry.first;
        if (key != AVFormatIDKey && key != AVLinearPCMIsBigEndianKey && key != AVSampleRateKey &&
            key != AVNumberOfChannelsKey) {
            return "the setting " + key + " is not supported";
        }
    }
    const auto format = settings.find(AVFormatIDKey);
    const auto* formatID = format == settings.end() ? nullptr : std::get_if<std::uint32_t>(&format->second);
    if (!formatID || *formatID != kAudioFormatLinearPCM) return std::string("only linear PCM can be recorded");
    PcmFormat pcm;
    if (const auto order = settings.find(AVLinearPCMIsBigEndianKey); order != settings.end()) {
        const auto* flag = std::get_if<bool>(&order->second);
        if (!flag) return std::string("the byte order is not a Boolean");
        pcm.bigEndian = *flag;
    }
    const auto rate = wholeNumber(settings, AVSampleRateKey);
    // The range checks must precede the narrowing casts below: 256 channels would otherwise wrap
    // to 0 in eight bits.
    if (!rate || *rate <= 0 || *rate > UINT32_MAX) return std::string("no whole, positive sample rate");
    const auto channels = wholeNumber(settings, AVNumberOfChannelsKey);
    if (!channels || *channels <= 0 || *channels > UINT8_MAX) return std::string("no channel count from 1 to 255");
    pcm.rate = static_cast<std::uint32_t>(*rate);
    pcm.channels = static_cast<std::uint8_t>(*channels);
    return pcm;
}

}  // namespace

std::optional<PcmFormat> pcmFormat(const AudioSettings& settings) {
    auto format = readPcmFormat(settings);
    if (auto* pcm = std::get_if<PcmFormat>(&format)) return *pcm;
    writeLine("Capture cannot record the audio format asked for: " + std::get<std::string>(format));
    return std::nullopt;
}

bool CaptureDelivery::refuses(const char* operation) {
    // The flag is per thread, so a call from another thread during a delivery is not refused.
    if (!inProgress_) return false;
    writeLine(std::string("Capture: ") + operation +
              " called while captured audio is being delivered; refused (it would deadlock the capture)");
    return true;
}

}  // namespace reroder
