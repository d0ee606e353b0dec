#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace reroder::test {

// A private sound server that speaks the PulseAudio protocol, in a temporary folder of its own,
// with FIFO microphones (module-pipe-source) and a null sink. Nothing is written to the real home,
// nothing is autospawned; every process is ended by its pid.
class SoundServer {
public:
    // Removes the folder, unless the running test failed: its logs are kept for a look.
    virtual ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    const std::string& dir() const { return dir_; }
    // PULSE_SERVER, PULSE_COOKIE, PULSE_CLIENTCONFIG and PIPEWIRE_RUNTIME_DIR for clients of this server.
    std::map<std::string, std::string> clientEnvironment() const;
    // Sets the client environment in this process, before a libpulse client is made.
    void exportClientEnvironment() const;

    // Starts the server (again after stop or kill), waits until it answers and loads the FIFO
    // microphones it had, with the default source it had. False when it does not come up.
    virtual bool start() = 0;
    // Ends the server's processes (SIGTERM, then SIGKILL).
    virtual void stop() = 0;
    // Ends the server as a crash does (SIGKILL to its daemon and what goes down with it); waits
    // until they are gone.
    virtual void kill() = 0;
    // A signal to the process that serves the protocol (SIGSTOP makes a hung server).
    virtual void signalServer(int signal) = 0;
    virtual std::string kind() const = 0;
    // The defaults as the server's own tools list them, for a failure message; empty where
    // pactl tells all.
    virtual std::string defaultsReport() const { return {}; }

    // Runs pactl against this server (bounded); its standard output.
    std::string pactl(const std::vector<std::string>& args, int* exitStatus = nullptr) const;
    bool answers() const;
    // Loads a FIFO microphone (s16le, mono, 48 kHz unless told); the module index, none when it did
    // not load. The server loads it again after a restart.
    std::optional<int> loadPipeSource(const std::string& name, const std::string& description, int rate = 48000);
    // A FIFO microphone the next start() loads.
    void addMicrophoneAtStart(const std::string& name, const std::string& description, int rate = 48000);
    bool unloadPipeSource(const std::string& name);
    std::string fifoPath(const std::string& name) const { return dir_ + "/" + name + ".fifo"; }
    bool setDefaultSource(const std::string& name);
    std::optional<std::string> defaultSource() const;
    // Names of the sources (monitors included), as pactl lists them.
    std::vector<std::string> sourceNames() const;
    // Record streams (source outputs) on the server: index and the source index they record.
    std::vector<std::pair<int, int>> sourceOutputs() const;
    std::optional<int> sourceIndex(const std::string& name) const;

protected:
    explicit SoundServer(const std::string& prefix);
    // Waits until pactl answers, then restores the null sink, microphones and default source.
    bool finishStart();

    std::string dir_;
    std::string runtimeDir_;
    std::string socketPath_;

private:
    struct Microphone {
        std::string description;
        int rate = 48000;
        std::optional<int> module;
    };
    std::map<std::string, Microphone> microphones_;
    std::optional<std::string> defaultSource_;
};

class PulseAudioServer final : public SoundServer {
public:
    PulseAudioServer();
    ~PulseAudioServer() override;
    bool start() override;
    void stop() override;
    void kill() override;
    void signalServer(int signal) override;
    std::string kind() const override { return "PulseAudio"; }

private:
    std::unique_ptr<ChildProcess> daemon_;
};

// pipewire, wireplumber and pipewire-pulse on a private session bus.
class PipeWireServer final : public SoundServer {
public:
    PipeWireServer();
    ~PipeWireServer() override;
    bool start() override;
    void stop() override;
    void kill() override;
    void signalServer(int signal) override;
    std::string kind() const override { return "PipeWire"; }
    // A signal to the PipeWire daemon itself, which native clients talk to (SIGSTOP makes it hang).
    void signalDaemon(int signal);
    // The session manager's "default" metadata (pw-metadata), which native clients follow.
    std::string defaultsReport() const override;

private:
    std::map<std::string, std::string> serverEnvironment() const;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> pipewire_;
    std::unique_ptr<ChildProcess> wireplumber_;
    std::unique_ptr<ChildProcess> pulse_;
};

// Feeds a FIFO microphone from its own thread at the real-time pace of 48 kHz s16 mono, in
// blocks of the given sizes (cycled). Writes never block: what the FIFO does not take now is
// offered again at the next block, so every byte goes in, in order, unless stopped first.
class FifoWriter {
public:
    FifoWriter(std::string path, std::vector<std::uint8_t> data, std::vector<std::size_t> blockSizes = {480});
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

    std::size_t bytesWritten() const { return written_.load(); }
    bool finished() const { return finished_.load(); }
    // False when the FIFO could not be opened or stopped taking bytes for good.
    bool failed() const { return failed_.load(); }
    void stop();

private:
    void run();

    const std::string path_;
    const std::vector<std::uint8_t> data_;
    const std::vector<std::size_t> blockSizes_;
    std::atomic<std::size_t> written_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Deterministic, distinctive PCM: 16-bit samples of a counter mixed with the seed, never zero.
std::vector<std::uint8_t> patternPcm(std::size_t bytes, std::uint16_t seed);

}  // namespace reroder::test
