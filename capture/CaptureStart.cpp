#include "app/AppDelegate.h"

namespace reroder {

namespace {

AudioSettings relayAudioSettings() {
    return {
        {AVFormatIDKey, AudioSettingValue(kAudioFormatLinearPCM)},
        {AVLinearPCMIsBigEndianKey, AudioSettingValue(false)},
        {AVSampleRateKey, AudioSettingValue(48000.0)},
        {AVNumberOfChannelsKey, AudioSettingValue(std::int64_t{1})},
    };
}

}  // namespace

void AppDelegate::startCapture() {
    configureCapture(true);
}

void AppDelegate::configureCapture(bool start) {
    bool available = true;
    std::string unavailable = "Microphone not available";
    {
        // Runs on the main thread and on an access answer's thread; the steps on the one session
        // must not interleave.
        std::lock_guard guard(startCaptureGuard_);
        // Resolved before anything is removed: a device that is gone or a sound server that does not
        // answer must not end the capture that runs now.
        const AudioDeviceRef device = chosenInputDevice();
        auto input = resolveCaptureInput(device);
        const bool resolved = input != nullptr;
        if (resolved) {
            session->beginConfiguration();
            for (const auto& old : session->inputs()) session->removeInput(old);
            session->addInput(std::move(input));
            if (session->outputs().empty()) {
                auto output = platform_.capture.makeAudioDataOutput();
                output->setAudioSettings(relayAudioSettings());
                output->setSampleBufferDelegate(this, &lockQueue);
                session->addOutput(std::move(output));
            }
            session->commitConfiguration();
            if (start) session->startRunning();
        }
        // Without a new input a running session goes on with the one it has; a stopped one is not
        // started with a device other than the chosen one.
        if (start) {
            available = session->isRunning();
            // The user chose it, or it was the default: name it, so an unplugged one is told apart.
            if (!available && device) unavailable += ": " + device->name();
            if (resolved && available) {
                // Someone told the device was gone is told it is back; not on a normal start.
                if (missingDevice_ && missingDevice_ == device->uniqueID()) {
                    platform_.writeLine("Input device \"" + device->name() + "\" (" + *missingDevice_ +
                                        ") is back; capture resumes.");
                }
                missingDevice_.reset();
                lastCaptureProblem_.reset();
            } else if (resolved) {
                reportCaptureProblem("Input device \"" + device->name() +
                                     "\" did not start recording; capture tries again.");
            }
        }
    }
    // The status check presents the running state at its next tick; a start that left nothing
    // running must not leave "Sending" on show.
    if (!available) updateStatus(std::nullopt, unavailable, "mic.slash");
}

std::shared_ptr<CaptureInput> AppDelegate::resolveCaptureInput(const AudioDeviceRef& device) {
    if (!device) {
        reportCaptureProblem("No input device is available; capture waits for one.");
        return nullptr;
    }
    const auto uniqueID = device->uniqueID();
    if (!uniqueID) {
        reportCaptureProblem("Input device \"" + device->name() + "\" has no unique ID; capture cannot start.");
        return nullptr;
    }
    auto captureDevice = platform_.capture.deviceWithUniqueID(*uniqueID);
    if (!captureDevice) {
        missingDevice_ = *uniqueID;
        reportCaptureProblem("Input device \"" + device->name() + "\" (" + *uniqueID +
                             ") is not present; capture waits for it.");
        return nullptr;
    }
    auto input = platform_.capture.makeDeviceInput(captureDevice);
    if (!input) {
        reportCaptureProblem("Cannot record from input device \"" + device->name() + "\" (" + *uniqueID + ").");
        return nullptr;
    }
    return input;
}

bool AppDelegate::capturesChosenDevice() const {
    const AudioDeviceRef device = chosenInputDevice();
    const auto uniqueID = device ? device->uniqueID() : std::nullopt;
    for (const auto& input : session->inputs()) {
        const auto captureDevice = input->device();
        if (captureDevice && uniqueID && captureDevice->uniqueID() == *uniqueID) return true;
    }
    return false;
}

void AppDelegate::reportCaptureProblem(const std::string& problem) {
    // Retried once a second: say it once per distinct cause.
    if (lastCaptureProblem_ == problem) return;
    lastCaptureProblem_ = problem;
    platform_.writeLine(problem);
}

}  // namespace reroder
