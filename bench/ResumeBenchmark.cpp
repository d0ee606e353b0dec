// Where the time goes when capture starts again (the game came back to the front): the real
// sound-server backend against a private PulseAudio or PipeWire with FIFO microphones fed in real
// time. Each iteration does on the calling thread what the controller's capture start does, waits
// for the first buffer on lockQueue, then stops. Counters are per resume, in microseconds: the
// median and the worst of the iterations.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioDeviceDirectory.h"
#include "platform/CaptureSession.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"
#include "platform/pulse/PulseBackend.h"
#include "tests/support/Fakes.h"
#include "tests/support/SoundServer.h"

namespace reroder {
namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Medians and worst cases of named phases over the iterations of one run.
class Phases {
public:
    void add(const std::string& name, Clock::duration d) { samples_[name].push_back(microseconds(d)); }
    void report(benchmark::State& state) {
        for (auto& [name, values] : samples_) {
            if (values.empty()) continue;
            std::sort(values.begin(), values.end());
            state.counters[name + "_p50_us"] = values[values.size() / 2];
            state.counters[name + "_max_us"] = values.back();
        }
    }

private:
    std::map<std::string, std::vector<double>> samples_;
};

// Tells when the first buffer of a run reached the delegate's queue.
class FirstBuffer final : public SampleBufferDelegate {
public:
    void captureOutput(AudioDataOutput&, const SampleBuffer&, const CaptureConnection&) override {
        std::lock_guard lock(mutex_);
        if (arrived_) return;
        arrived_ = Clock::now();
        changed_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        arrived_.reset();
    }
    std::optional<Clock::time_point> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return arrived_.has_value(); });
        return arrived_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> arrived_;
};

template <class Server>
struct Rig {
    Rig() {
        for (const char* mic : {"test_mic", "second_mic"}) server.addMicrophoneAtStart(mic, mic);
        if (!server.start() || !server.setDefaultSource("test_mic")) throw std::runtime_error("no sound server");
        server.exportClientEnvironment();
        center.addObserver(kAudioDeviceListChanged, [this] { ++notifications; });
        backend = std::make_unique<PulseBackend>(center);
        directory = backend->makeDeviceDirectory();
        session = backend->captureSystem().makeSession();
        for (const char* mic : {"test_mic", "second_mic"}) {
            writers.push_back(std::make_unique<test::FifoWriter>(server.fifoPath(mic), test::patternPcm(96000 * 600, 1),
                                                                 std::vector<std::size_t>{480}));
        }
    }
    ~Rig() {
        session->stopRunning();
        writers.clear();
        session.reset();
        backend.reset();
    }

    // The controller's capture start, with the end of the lookup and of the commit stamped.
    bool startCapture(const std::string& mic, Phases* phases = nullptr) {
        const auto began = Clock::now();
        CaptureSystem& capture = backend->captureSystem();
        session->beginConfiguration();
        for (const auto& input : session->inputs()) session->removeInput(input);
        auto device = capture.deviceWithUniqueID(mic);
        const auto looked = Clock::now();
        if (device) session->addInput(capture.makeDeviceInput(device));
        if (session->outputs().empty()) {
            auto output = capture.makeAudioDataOutput();
            output->setSampleBufferDelegate(&first, &lockQueue);
            session->addOutput(output);
        }
        session->commitConfiguration();
        const auto committed = Clock::now();
        if (device) session->startRunning();
        const auto returned = Clock::now();
        if (phases) {
            phases->add("lookup", looked - began);
            phases->add("commit", committed - looked);
            phases->add("startRunning", returned - committed);
            phases->add("mainThread", returned - began);
        }
        return device != nullptr;
    }

    void stop() {
        session->stopRunning();
        lockQueue.sync([] {});
        first.reset();
    }

    // As the status check does once a second, until buffers come.
    void startUntilDelivering(const std::string& mic) {
        for (int attempt = 0; attempt < 30; ++attempt) {
            if (!startCapture(mic)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else if (first.wait(std::chrono::milliseconds(1000))) {
                return;
            }
        }
        throw std::runtime_error("capture did not come back");
    }

    test::ManualMainLoop loop;
    NotificationCenter center{loop};
    FirstBuffer first;
    SerialQueue lockQueue{"bench.lockQueue"};
    Server server;
    int notifications = 0;
    std::unique_ptr<PulseBackend> backend;
    std::shared_ptr<AudioDeviceDirectory> directory;
    std::shared_ptr<CaptureSession> session;
    std::vector<std::unique_ptr<test::FifoWriter>> writers;
};

template <class Server>
Rig<Server>& rig() {
    static Rig<Server> instance;
    return instance;
}

// A whole resume. Real time: the capture start on the calling (main) thread. firstBuffer: from the
// call to the first buffer delivered on lockQueue.
template <class Server>
void BM_Resume(benchmark::State& state) {
    auto& r = rig<Server>();
    Phases phases;
    for (auto _ : state) {
        const auto began = Clock::now();
        r.startCapture("test_mic", &phases);
        state.PauseTiming();
        const auto arrived = r.first.wait(std::chrono::milliseconds(10000));
        if (!arrived || !r.session->isRunning()) {
            state.SkipWithError("no buffer came");
            break;
        }
        phases.add("firstBuffer", *arrived - began);
        r.stop();
        state.ResumeTiming();
    }
    phases.report(state);
}
BENCHMARK_TEMPLATE(BM_Resume, test::PulseAudioServer)->UseRealTime()->Iterations(300);
BENCHMARK_TEMPLATE(BM_Resume, test::PipeWireServer)->UseRealTime()->Iterations(300);

// A stop as the focus loss makes it, on the calling thread.
template <class Server>
void BM_Stop(benchmark::State& state) {
    auto& r = rig<Server>();
    for (auto _ : state) {
        state.PauseTiming();
        r.startUntilDelivering("test_mic");
        state.ResumeTiming();
        r.session->stopRunning();
        state.PauseTiming();
        r.lockQueue.sync([] {});
        r.first.reset();
        state.ResumeTiming();
    }
}
BENCHMARK_TEMPLATE(BM_Stop, test::PulseAudioServer)->UseRealTime()->Iterations(300);

// Another microphone chosen while capture runs and the server does not answer (SIGSTOP): the
// capture start's time on the main thread. The server is let go again outside the timing, and
// the next iteration starts from a delivering capture.
template <class Server>
void BM_ChooseWhileHung(benchmark::State& state) {
    auto& r = rig<Server>();
    Phases phases;
    int chosen = 0;
    for (auto _ : state) {
        state.PauseTiming();
        r.stop();
        r.startUntilDelivering("test_mic");
        r.server.signalServer(SIGSTOP);
        state.ResumeTiming();
        chosen += r.startCapture("second_mic", &phases) ? 1 : 0;
        state.PauseTiming();
        r.server.signalServer(SIGCONT);
        r.stop();
        state.ResumeTiming();
    }
    phases.report(state);
    state.counters["found"] = chosen / static_cast<double>(state.iterations());
}
BENCHMARK_TEMPLATE(BM_ChooseWhileHung, test::PulseAudioServer)->UseRealTime()->Iterations(10);
BENCHMARK_TEMPLATE(BM_ChooseWhileHung, test::PipeWireServer)->UseRealTime()->Iterations(10);

// The input menu's questions right after the server stopped answering (SIGSTOP), as a choice
// asks them when it rebuilds the menu: the list, then each device's name and default mark.
// "listed" is how many devices the menu would show.
template <class Server>
void BM_MenuWhileHung(benchmark::State& state) {
    auto& r = rig<Server>();
    std::size_t listed = 0;
    for (auto _ : state) {
        r.server.signalServer(SIGSTOP);
        const auto devices = r.directory->allInputDevices();
        for (const auto& device : devices) {
            benchmark::DoNotOptimize(device->name());
            benchmark::DoNotOptimize(device->isDefaultInput());
        }
        state.PauseTiming();
        listed += devices.size();
        const int before = r.notifications;
        r.server.signalServer(SIGCONT);
        // The server's answer to the probe is announced: from then on it is asked again.
        for (int i = 0; i < 500 && r.notifications == before; ++i) {
            r.loop.runPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        state.ResumeTiming();
    }
    state.counters["listed"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
}
BENCHMARK_TEMPLATE(BM_MenuWhileHung, test::PulseAudioServer)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace reroder

BENCHMARK_MAIN();
