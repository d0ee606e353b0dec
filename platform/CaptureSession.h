#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace reroder {

class SerialQueue;

// Keys and values of an audio data output's settings.
inline constexpr const char* AVFormatIDKey = "AVFormatIDKey";
inline constexpr const char* AVLinearPCMIsBigEndianKey = "AVLinearPCMIsBigEndianKey";
inline constexpr const char* AVSampleRateKey = "AVSampleRateKey";
inline constexpr const char* AVNumberOfChannelsKey = "AVNumberOfChannelsKey";
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

using AudioSettingValue = std::variant<std::uint32_t, bool, double, std::int64_t>;
using AudioSettings = std::map<std::string, AudioSettingValue>;

// The 16-bit linear PCM format that audio settings ask for.
struct PcmFormat {
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    bool bigEndian = false;
};
// None, after one line saying why, when the settings ask for anything else (another format, a key
// of their own, a missing or impossible rate or channel count).
std::optional<PcmFormat> pcmFormat(const AudioSettings& settings);

// The bytes of one read: either a copy of their own or a view of the capture backend's memory.
// A view is valid only during the delivery it is handed to; whoever keeps bytes copies them.
class SampleBytes {
public:
    SampleBytes(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) {}
    static SampleBytes view(std::span<const std::uint8_t> bytes) { return SampleBytes(bytes); }

    const std::uint8_t* data() const { return viewed_ ? viewed_->data() : owned_.data(); }
    std::size_t size() const { return viewed_ ? viewed_->size() : owned_.size(); }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size(); }

private:
    explicit SampleBytes(std::span<const std::uint8_t> bytes) : viewed_(bytes) {}

    std::vector<std::uint8_t> owned_;
    std::optional<std::span<const std::uint8_t>> viewed_;
};

// Captured audio as delivered: the bytes of one read, in capture order.
struct SampleBuffer {
    // std::nullopt when the buffer carries no readable bytes.
    std::optional<SampleBytes> dataBuffer;
};

// The session's link between the input a delivery was recorded from and the output.
struct CaptureConnection {
    std::string deviceUniqueID;
};

class AudioDataOutput;

// How a read reaches the delegate: as a task of the delegate's queue, one at a time and in capture
// order. When the queue is idle the task runs in place, on the capture backend's own thread (the
// sound server's loop thread), holding the backend's lock, with the buffer viewing the backend's
// memory; otherwise a copy of the buffer is queued and runs on the queue's thread. Either way the
// queue is current (SerialQueue::isCurrent) and nothing else of it runs meanwhile.
//
// From a delivery the delegate may call isRunning() of a session, the output's own operations and
// anything outside capture (a send on the link, a post to the main loop). Every other call of a
// session is refused: it writes one line and changes nothing (inputs() and outputs() answer
// empty), since taking the session's lock under the backend's would deadlock a thread that takes
// them the other way round. A delivery must return within microseconds and never wait for another
// thread: while it runs, no other read, stream or sound-server answer of the backend is handled.
class SampleBufferDelegate {
public:
    virtual ~SampleBufferDelegate() = default;
    virtual void captureOutput(AudioDataOutput& output, const SampleBuffer& sampleBuffer,
                               const CaptureConnection& connection) = 0;
};

// Set by a capture backend around each call of captureOutput, on the delivering thread.
class CaptureDelivery {
public:
    CaptureDelivery() : outer_(inProgress_) { inProgress_ = true; }
    ~CaptureDelivery() { inProgress_ = outer_; }
    CaptureDelivery(const CaptureDelivery&) = delete;
    CaptureDelivery& operator=(const CaptureDelivery&) = delete;

    // Whether the calling thread is inside a delivery; if so, writes that the session operation is
    // refused.
    static bool refuses(const char* operation);

private:
    static inline thread_local bool inProgress_ = false;
    const bool outer_;
};

// A capture device, found by its unique ID.
class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    virtual std::string uniqueID() const = 0;
};

// A session input that records one capture device.
class CaptureInput {
public:
    virtual ~CaptureInput() = default;
    virtual std::shared_ptr<CaptureDevice> device() const = 0;
};

class CaptureOutput {
public:
    virtual ~CaptureOutput() = default;
};

// Delivers the session's audio as sample buffers in the format of its settings. Any thread.
class AudioDataOutput : public CaptureOutput {
public:
    // The format of the buffers: AVFormatIDKey (kAudioFormatLinearPCM), AVLinearPCMIsBigEndianKey,
    // AVSampleRateKey and AVNumberOfChannelsKey; samples are 16-bit integers. Settings the backend
    // cannot record are kept but refused with one line, and a session with this output then does
    // not run.
    virtual void setAudioSettings(const AudioSettings& settings) = 0;
    virtual AudioSettings audioSettings() const = 0;
    // The delegate and the queue must outlive the output. Takes effect from the next read on.
    virtual void setSampleBufferDelegate(SampleBufferDelegate* delegate, SerialQueue* queue) = 0;
    virtual SampleBufferDelegate* sampleBufferDelegate() const = 0;
    virtual SerialQueue* sampleBufferCallbackQueue() const = 0;
};

// Records from its inputs into its outputs. Every operation may be called from any thread but a
// delivery's (see SampleBufferDelegate); the session serialises them itself. An operation waits
// for the sound server at most a bounded time (a quarter of a second for a query, the end of a
// delivery in progress for a stop) and never for the recording to come up.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // Changes between these two take effect together; a running session keeps running through them.
    virtual void beginConfiguration() = 0;
    virtual void commitConfiguration() = 0;
    virtual std::vector<std::shared_ptr<CaptureInput>> inputs() const = 0;
    virtual void addInput(std::shared_ptr<CaptureInput> input) = 0;
    virtual void removeInput(const std::shared_ptr<CaptureInput>& input) = 0;
    virtual std::vector<std::shared_ptr<CaptureOutput>> outputs() const = 0;
    virtual void addOutput(std::shared_ptr<CaptureOutput> output) = 0;
    // Starts delivery; on a running session it keeps running (with the committed input). Never
    // waits for the recording to come up: the session counts as running meanwhile.
    virtual void startRunning() = 0;
    // Ends delivery; no buffer is delivered for the stopped run once it returns.
    virtual void stopRunning() = 0;
    // False again by itself when the recording fails (device gone, sound server gone) or has not
    // come up within a bounded time; a start after that tries again. Also from a delivery.
    virtual bool isRunning() const = 0;
};

// The capture framework's class operations. Any thread.
class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    virtual std::shared_ptr<CaptureSession> makeSession() = 0;
    // Null when no device has that unique ID now.
    virtual std::shared_ptr<CaptureDevice> deviceWithUniqueID(const std::string& uniqueID) = 0;
    // Null when no input can be made for the device.
    virtual std::shared_ptr<CaptureInput> makeDeviceInput(const std::shared_ptr<CaptureDevice>& device) = 0;
    virtual std::shared_ptr<AudioDataOutput> makeAudioDataOutput() = 0;
};

}  // namespace reroder
