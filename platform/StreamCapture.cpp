/*
 * Keeps at most one record stream in line with a session's inputs and outputs, and hands each read
 * to the output's delegate. Starts and edits change the wanted state under the session's mutex and
 * pass through applyLocked, which keeps, ends or replaces the stream; edits inside a batch wait
 * for the outermost commit. Streams opened between a start and the next stop share one gate, which
 * lets queued copies be discarded once the run is over.
 */
#include "platform/StreamCapture.h"

#include <algorithm>

#include "platform/SerialQueue.h"
#include "platform/StandardOutput.h"

namespace reroder {

void PcmAudioDataOutput::setAudioSettings(const AudioSettings& settings) {
    auto format = pcmFormat(settings);
    if (format) {
        // A refused format leaves format_ empty, yet settings_ still records what was asked for.
        // The check and the message run before the lock is taken.
        if (const auto refused = refusal_(*format)) {
            writeLine("Capture cannot record the audio format asked for: " + *refused);
            format.reset();
        }
    }
    std::lock_guard lock(mutex_);
    settings_ = settings;
    format_ = format;
}

AudioSettings PcmAudioDataOutput::audioSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::optional<PcmFormat> PcmAudioDataOutput::format() const {
    std::lock_guard lock(mutex_);
    return format_;
}

void PcmAudioDataOutput::setSampleBufferDelegate(SampleBufferDelegate* delegate, SerialQueue* queue) {
    std::lock_guard lock(mutex_);
    target_ = Target{delegate, queue};
}

PcmAudioDataOutput::Target PcmAudioDataOutput::target() const {
    std::lock_guard lock(mutex_);
    return target_;
}

SampleBufferDelegate* PcmAudioDataOutput::sampleBufferDelegate() const {
    return target().delegate;
}

SerialQueue* PcmAudioDataOutput::sampleBufferCallbackQueue() const {
    return target().queue;
}

void RecordStream::deliver(const std::uint8_t* data, std::size_t length) {
    // One snapshot keeps the delegate and its queue a matching pair even if they are replaced
    // during this read; with either missing, the read is dropped.
    const PcmAudioDataOutput::Target target = output_->target();
    if (!target.queue || !target.delegate) return;
    const auto inPlace = [&] {
        const CaptureDelivery delivery;
        target.delegate->captureOutput(*output_, SampleBuffer{SampleBytes::view({data, length})}, connection_);
    };
    if (target.queue->runHereIfIdle(inPlace)) return;
    // The bytes belong to the backend once this returns, so a queued delivery needs its own copy.
    // The task captures shared pointers instead of the stream, which may be gone by the time it
    // runs.
    SampleBuffer copy{std::vector<std::uint8_t>(data, data + length)};
    target.queue->async([gate = gate_, output = output_, delegate = target.delegate, buffer = std::move(copy),
                         connection = connection_] {
        // Taken before the gate is checked: a stop that closes the gate and then takes this mutex
        // either waits for this delivery or makes it see the gate closed.
        std::lock_guard inFlight(gate->inFlight);
        if (!gate->open) return;
        const CaptureDelivery delivery;
        delegate->captureOutput(*output, buffer, connection);
    });
}

StreamCaptureSession::~StreamCaptureSession() {
    stopRunning();
}

void StreamCaptureSession::beginConfiguration() {
    if (CaptureDelivery::refuses("beginConfiguration")) return;
    std::lock_guard lock(mutex_);
    ++batchDepth_;
}

void StreamCaptureSession::commitConfiguration() {
    if (CaptureDelivery::refuses("commitConfiguration")) return;
    std::lock_guard lock(mutex_);
    // A commit without a matching begin is ignored. Two begins need two commits: the depth goes 2,
    // 1, 0, and only the last applies the changes.
    if (batchDepth_ == 0) return;
    if (--batchDepth_ == 0) applyLocked(false);
}

std::vector<std::shared_ptr<CaptureInput>> StreamCaptureSession::inputs() const {
    if (CaptureDelivery::refuses("inputs")) return {};
    std::lock_guard lock(mutex_);
    return inputs_;
}

void StreamCaptureSession::addInput(std::shared_ptr<CaptureInput> input) {
    if (!input || CaptureDelivery::refuses("addInput")) return;
    std::lock_guard lock(mutex_);
    if (std::find(inputs_.begin(), inputs_.end(), input) != inputs_.end()) return;
    inputs_.push_back(std::move(input));
    if (batchDepth_ == 0) applyLocked(false);
}

void StreamCaptureSession::removeInput(const std::shared_ptr<CaptureInput>& input) {
    if (CaptureDelivery::refuses("removeInput")) return;
    std::lock_guard lock(mutex_);
    std::erase(inputs_, input);
    if (batchDepth_ == 0) applyLocked(false);
}

std::vector<std::shared_ptr<CaptureOutput>> StreamCaptureSession::outputs() const {
    if (CaptureDelivery::refuses("outputs")) return {};
    std::lock_guard lock(mutex_);
    return outputs_;
}

void StreamCaptureSession::addOutput(std::shared_ptr<CaptureOutput> output) {
    if (!output || CaptureDelivery::refuses("addOutput")) return;
    std::lock_guard lock(mutex_);
    if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) return;
    outputs_.push_back(std::move(output));
    if (batchDepth_ == 0) applyLocked(false);
}

void StreamCaptureSession::startRunning() {
    if (CaptureDelivery::refuses("startRunning")) return;
    std::lock_guard lock(mutex_);
    wantsRunning_ = true;
    // A repeated start keeps the run's gate. After a stop the next start makes a new one, so
    // copies left from the old run still meet their closed gate.
    if (!gate_) gate_ = std::make_shared<DeliveryGate>();
    applyLocked(true);
}

void StreamCaptureSession::stopRunning() {
    if (CaptureDelivery::refuses("stopRunning")) return;
    std::shared_ptr<DeliveryGate> gate;
    {
        std::lock_guard lock(mutex_);
        wantsRunning_ = false;
        // The stream ends before the gate closes, because deliveries made in place do not check
        // the gate; only the stream's end stops them.
        replaceStreamLocked(nullptr);
        gate = std::move(gate_);
    }
    if (!gate) return;
    gate->open = false;
    // Waits out a queued delivery in progress (which cannot be the caller: it may not call this).
    std::lock_guard inFlight(gate->inFlight);
}

bool StreamCaptureSession::isRunning() const {
    std::lock_guard lock(statusMutex_);
    return status_ && status_->running();
}

std::shared_ptr<PcmAudioDataOutput> StreamCaptureSession::audioOutputLocked() const {
    for (const auto& output : outputs_) {
        if (auto audio = std::dynamic_pointer_cast<PcmAudioDataOutput>(output)) return audio;
    }
    return nullptr;
}

void StreamCaptureSession::applyLocked(bool reopenFailed) {
    if (!wantsRunning_) return;
    std::optional<std::string> source;
    for (const auto& input : inputs_) {
        if (auto device = input->device()) {
            source = device->uniqueID();
            break;
        }
    }
    auto output = audioOutputLocked();
    // Without a device or a usable output the stream ends, but wantsRunning_ stays set, so adding
    // the missing part later opens a stream without another start.
    if (!source || !output) {
        replaceStreamLocked(nullptr);
        return;
    }
    const bool stuck = stream_ && stream_->status()->settleOverdue();
    const bool failed = stream_ && (stream_->status()->failed || stuck);
    // An unchanged source and output keep a healthy stream untouched, so a commit that alters
    // nothing relevant does not interrupt recording. When open_ gave no stream, stream_ is null
    // and counts as not failed, so even a configuration change tries to open one.
    if (stream_ && stream_->source() == *source && stream_->output() == output.get()) {
        if (!failed || !reopenFailed) return;
    } else if (failed && !reopenFailed) {
        // A failed run is restarted by a start, not by a configuration change.
        return;
    }
    if (stuck) {
        writeLine("Capture from " + stream_->source() + " did not start within 2 s; trying again");
        // A server that takes this long to answer gets no new stream until it answers a probe.
        noteUnsettled_();
    }
    // The old stream ends before the new one connects: once the new one is ready, both would feed
    // the same queue and their reads would interleave in the relayed stream.
    replaceStreamLocked(nullptr);
    // A null result leaves no status, so isRunning answers false while the wish to run remains.
    replaceStreamLocked(open_(*source, output, gate_));
}

void StreamCaptureSession::replaceStreamLocked(std::unique_ptr<RecordStream> stream) {
    {
        std::lock_guard lock(statusMutex_);
        status_ = stream ? stream->status() : nullptr;
    }
    // The old stream moves into the parameter and is destroyed with it, after statusMutex_ is
    // released; isRunning therefore never waits for a stream to end, and already sees the new
    // status.
    std::swap(stream_, stream);
}

}  // namespace reroder
