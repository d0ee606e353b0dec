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
    // Runs on the main thread and on an access answer's thread; the steps on the one session must
    // not interleave.
    std::lock_guard guard(startCaptureGuard_);
    session->beginConfiguration();
    for (const auto& input : session->inputs()) session->removeInput(input);

    if (!replaceCaptureInput()) {
        // Without an input there is nothing to record; the status check tries again next second.
        session->commitConfiguration();
        return;
    }

    if (session->outputs().empty()) {
        auto output = platform_.capture.makeAudioDataOutput();
        output->setAudioSettings(relayAudioSettings());
        output->setSampleBufferDelegate(this, &lockQueue);
        session->addOutput(std::move(output));
    }
    session->commitConfiguration();
    session->startRunning();
}

bool AppDelegate::replaceCaptureInput() {
    const AudioDeviceRef device = chosenInputDevice();
    if (!device) {
        reportCaptureProblem("No input device is chosen; capture waits for one.");
        return false;
    }
    const auto uniqueID = device->uniqueID();
    if (!uniqueID) {
        reportCaptureProblem("Input device \"" + device->name() + "\" has no unique ID; capture cannot start.");
        return false;
    }
    auto captureDevice = platform_.capture.deviceWithUniqueID(*uniqueID);
    if (!captureDevice) {
        reportCaptureProblem("Input device \"" + device->name() + "\" (" + *uniqueID +
                             ") is not present; capture waits for it.");
        return false;
    }
    auto input = platform_.capture.makeDeviceInput(captureDevice);
    if (!input) {
        reportCaptureProblem("Cannot record from input device \"" + device->name() + "\" (" + *uniqueID + ").");
        return false;
    }
    session->addInput(std::move(input));
    lastCaptureProblem_.reset();
    return true;
}

void AppDelegate::reportCaptureProblem(const std::string& problem) {
    // Retried once a second: say it once per distinct cause.
    if (lastCaptureProblem_ == problem) return;
    lastCaptureProblem_ = problem;
    platform_.writeLine(problem);
}

}  // namespace reroder
