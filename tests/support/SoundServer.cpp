/*
 * Runs a private PulseAudio or PipeWire server for tests and feeds it sound through FIFOs. A start
 * launches the daemons on paths under one temporary folder, then the shared last step polls pactl
 * until it answers and loads the sink, the microphones and the default source over the protocol.
 * The base class remembers microphones and default source across restarts, so a stop or kill
 * followed by a start brings the same setup back under new indexes. Changes are confirmed by
 * asking the server again, not by pactl's exit status alone. The writer at the end works on its
 * own thread and shares only atomics with its owner.
 */
#include "tests/support/SoundServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace reroder::test {
namespace {

// Bounds each wait by itself, not the whole start: the PipeWire start waits up to three times this
// long before it loads anything.
constexpr std::chrono::seconds kStartTimeout{10};
// How long a plugged or unplugged device or a new default takes at most to show in pactl, and a pactl
// call to end: on a busy machine PipeWire's session manager takes seconds to link a new source.
constexpr std::chrono::seconds kChangeTimeout{20};

// mkdir makes one level at a time, so dir must exist already and runtime comes before its pulse
// folder. Errors are ignored here; a folder that is missing shows later as a daemon that does not
// come up.
void makeDirs(const std::string& dir, const std::string& runtime) {
    for (const auto& d : {dir + "/home", dir + "/state", dir + "/config", runtime, runtime + "/pulse"}) {
        mkdir(d.c_str(), 0700);
    }
    chmod(runtime.c_str(), 0700);
}

// Tells only that the path is taken, not that anyone listens there, so a leftover file counts too.
bool fileExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// True once a server listens on the Unix socket: the file that a killed one leaves refuses.
bool accepts(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit as well: on Linux sun_path has 108 bytes, so a path of 107
    // characters passes and one of 108 does not.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return accepted;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Empty fields in the middle are kept, so positions hold: "a\t\tb" gives "a", "" and "b". An empty
// one after a last tab is dropped.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) out.push_back(field);
    return out;
}

}  // namespace

SoundServer::SoundServer(const std::string& prefix)
    : dir_(makeTempDir(prefix)), runtimeDir_(dir_ + "/run"), socketPath_(runtimeDir_ + "/pulse/native") {
    makeDirs(dir_, runtimeDir_);
}

// The derived destructors have stopped their processes by now, so nothing writes into the folder
// while it goes.
SoundServer::~SoundServer() {
    if (::testing::Test::HasFailure()) {
        std::cerr << "sound server logs kept in " << dir_ << "\n";
        return;
    }
    // The overload with an error code does not throw for a file it cannot remove, which would end
    // the process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::map<std::string, std::string> SoundServer::clientEnvironment() const {
    // PipeWire clients look for the daemon's socket in this folder: a PulseAudio one has none there,
    // so no client reaches the machine's own daemon.
    return {{"PULSE_SERVER", "unix:" + socketPath_},
            {"PULSE_COOKIE", dir_ + "/cookie"},
            {"PULSE_CLIENTCONFIG", "/dev/null"},
            {"PIPEWIRE_RUNTIME_DIR", runtimeDir_}};
}

// Replaces values already set, and they stay after this object is gone. setenv is not thread-safe
// against getenv, so call it before other threads read the environment.
void SoundServer::exportClientEnvironment() const {
    for (const auto& [key, value] : clientEnvironment()) setenv(key.c_str(), value.c_str(), 1);
}

std::string SoundServer::pactl(const std::vector<std::string>& args, int* exitStatus) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, clientEnvironment(), exitStatus, kChangeTimeout);
}

bool SoundServer::answers() const {
    // Starts as a failure, so that only a reported exit status of 0 counts as an answer.
    int status = -1;
    pactl({"info"}, &status);
    return status == 0;
}

void SoundServer::addMicrophoneAtStart(const std::string& name, const std::string& description, int rate) {
    microphones_[name] = {description, rate, std::nullopt};
}

std::optional<int> SoundServer::loadPipeSource(const std::string& name, const std::string& description, int rate) {
    // The module makes its FIFO itself and refuses to load when the path exists.
    unlink(fifoPath(name).c_str());
    int status = -1;
    const std::string out = pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifoPath(name),
                                   "format=s16le", "rate=" + std::to_string(rate), "channels=1",
                                   "source_properties='device.description=\"" + description + "\"'"},
                                  &status);
    // Recorded before the result is looked at, so a microphone that failed to load is tried again
    // at the next start. The module stays empty until the source has been seen.
    microphones_[name] = {description, rate, std::nullopt};
    if (status != 0) return std::nullopt;
    // pactl prints the new module's index and a newline: "23\n" becomes 23.
    const int module = std::atoi(out.c_str());
    // A module that fails to load does not stop the daemon: check that the source is there.
    if (!waitUntil([&] { return sourceIndex(name).has_value(); }, kChangeTimeout)) return std::nullopt;
    microphones_[name].module = module;
    return module;
}

bool SoundServer::unloadPipeSource(const std::string& name) {
    auto mic = microphones_.find(name);
    if (mic == microphones_.end()) return false;
    const std::optional<int> module = mic->second.module;
    // Forgotten first, whatever the server says below: a restart no longer loads this microphone.
    // The module index was copied out before, as the entry goes with it.
    microphones_.erase(mic);
    if (!module) return false;
    int status = -1;
    pactl({"unload-module", std::to_string(*module)}, &status);
    return status == 0 && waitUntil([&] { return !sourceIndex(name).has_value(); }, kChangeTimeout);
}

bool SoundServer::setDefaultSource(const std::string& name) {
    // A busy PipeWire may refuse a source its session manager has not linked yet: ask again until
    // the server takes it.
    const bool taken = waitUntil(
        [&] {
            int status = -1;
            pactl({"set-default-source", name}, &status);
            return status == 0 && defaultSource() == name;
        },
        kChangeTimeout, std::chrono::milliseconds(50));
    // Only a default that the server confirmed is remembered for the next start.
    if (taken) defaultSource_ = name;
    return taken;
}

std::optional<std::string> SoundServer::defaultSource() const {
    int status = -1;
    // The output ends in a newline; without the trimming below, the comparison with the plain name
    // in setDefaultSource would not hold.
    std::string out = pactl({"get-default-source"}, &status);
    if (status != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::vector<std::string> SoundServer::sourceNames() const {
    std::vector<std::string> names;
    for (const auto& line : lines(pactl({"list", "short", "sources"}))) {
        auto f = fields(line);
        if (f.size() >= 2) names.push_back(f[1]);
    }
    return names;
}

// The index belongs to the source, not to the module that made it, and changes when the source is
// loaded again. Ask afresh after a restart.
std::optional<int> SoundServer::sourceIndex(const std::string& name) const {
    for (const auto& line : lines(pactl({"list", "short", "sources"}))) {
        auto f = fields(line);
        if (f.size() >= 2 && f[1] == name) return std::atoi(f[0].c_str());
    }
    return std::nullopt;
}

std::vector<std::pair<int, int>> SoundServer::sourceOutputs() const {
    std::vector<std::pair<int, int>> outputs;
    for (const auto& line : lines(pactl({"list", "short", "source-outputs"}))) {
        auto f = fields(line);
        if (f.size() >= 2) outputs.emplace_back(std::atoi(f[0].c_str()), std::atoi(f[1].c_str()));
    }
    return outputs;
}

bool SoundServer::finishStart() {
    if (!waitUntil([&] { return answers(); }, kStartTimeout, std::chrono::milliseconds(20))) return false;
    int status = -1;
    // A fresh daemon has no sink, and this one is not among the remembered microphones, so each
    // start loads it.
    pactl({"load-module", "module-null-sink", "sink_name=test_sink", "rate=48000", "channels=1"}, &status);
    if (status != 0) return false;
    // A copy, because loadPipeSource overwrites the entry in microphones_ while it still holds
    // references to the name and description passed in.
    auto microphones = microphones_;
    for (const auto& [name, mic] : microphones) {
        if (!loadPipeSource(name, mic.description, mic.rate)) return false;
    }
    // The server may pick any source as its default; tests set it.
    if (defaultSource_ && !setDefaultSource(*defaultSource_)) return false;
    return true;
}

PulseAudioServer::PulseAudioServer() : SoundServer("reroder-pulseaudio") {}

// Must be done here: once the base destructor runs, the virtual call would no longer reach this
// class.
PulseAudioServer::~PulseAudioServer() {
    stop();
}

bool PulseAudioServer::start() {
    stop();
    // A killed daemon leaves its socket file behind, and a bind to a path that exists fails.
    unlink(socketPath_.c_str());
    std::map<std::string, std::string> env{{"HOME", dir_ + "/home"},
                                           {"XDG_RUNTIME_DIR", runtimeDir_},
                                           {"XDG_CONFIG_HOME", dir_ + "/config"},
                                           {"PULSE_RUNTIME_PATH", runtimeDir_ + "/pulse"},
                                           {"PULSE_STATE_PATH", dir_ + "/state"},
                                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus"}};
    // With -n no default script is run, so the protocol module is all there is until finishStart
    // adds the rest. Staying in the foreground keeps the daemon our child, which the signals then
    // reach, and the negative idle time keeps it up while no client is connected.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
            "--high-priority=no", "--log-target=stderr", "-L",
            "module-native-protocol-unix socket=" + socketPath_ + " auth-anonymous=1 auth-cookie-enabled=0"},
        env, dir_ + "/pulseaudio.log");
    return finishStart();
}

void PulseAudioServer::stop() {
    if (daemon_) daemon_->stop();
    daemon_.reset();
}

void PulseAudioServer::kill() {
    if (!daemon_) return;
    daemon_->kill(SIGKILL);
    // Waits for the end, so that a start right after does not meet the old process.
    daemon_->wait(std::chrono::seconds(5));
    daemon_.reset();
}

void PulseAudioServer::signalServer(int signal) {
    if (daemon_) daemon_->kill(signal);
}

PipeWireServer::PipeWireServer() : SoundServer("reroder-pipewire") {}

PipeWireServer::~PipeWireServer() {
    stop();
}

std::map<std::string, std::string> PipeWireServer::serverEnvironment() const {
    return {{"HOME", dir_ + "/home"},
            {"XDG_RUNTIME_DIR", runtimeDir_},
            {"PIPEWIRE_RUNTIME_DIR", runtimeDir_},
            {"XDG_CONFIG_HOME", dir_ + "/config"},
            {"XDG_STATE_HOME", dir_ + "/state"},
            {"PULSE_RUNTIME_PATH", runtimeDir_ + "/pulse"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir_ + "/bus"}};
}

bool PipeWireServer::start() {
    stop();
    const std::string bus = runtimeDir_ + "/bus";
    // The wait for the bus below checks only that the file exists: one left by an earlier run
    // would end it before the new bus is up.
    unlink(bus.c_str());
    unlink(socketPath_.c_str());
    auto env = serverEnvironment();
    // wireplumber exits without a session bus, and then nothing gets linked.
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
        env, dir_ + "/dbus.log");
    if (!waitUntil([&] { return fileExists(bus); }, kStartTimeout)) return false;
    pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, env, dir_ + "/pipewire.log");
    // A connection is tried here, not just the file looked for, as the socket of a killed daemon
    // may still lie there.
    if (!waitUntil([&] { return accepts(runtimeDir_ + "/pipewire-0"); }, kStartTimeout)) return false;
    // Both processes below are clients of the daemon, hence the wait above. Neither is waited for
    // here: finishStart polls through pipewire-pulse.
    wireplumber_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"}, env, dir_ + "/wireplumber.log");
    pulse_ =
        std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire-pulse"}, env, dir_ + "/pipewire-pulse.log");
    return finishStart();
}

void PipeWireServer::stop() {
    // The reverse of the start order: clients go before the daemon they use, and the bus goes
    // last.
    for (auto* process : {&pulse_, &wireplumber_, &pipewire_, &bus_}) {
        if (*process) (*process)->stop();
        process->reset();
    }
}

void PipeWireServer::kill() {
    // As a crash of the daemon: wireplumber quits when it loses the daemon; pipewire-pulse would
    // stay up serving nothing, so it goes with the daemon, and clients of either protocol see the
    // server gone. The session bus outlives a crash of the sound server.
    for (auto* process : {&pipewire_, &pulse_}) {
        if (*process) (*process)->kill(SIGKILL);
    }
    // wireplumber gets no signal, only the wait for its own exit. bus_ is kept and ends with the
    // next stop(), which start() also calls.
    for (auto* process : {&pipewire_, &pulse_, &wireplumber_}) {
        if (*process) (*process)->wait(std::chrono::seconds(5));
        process->reset();
    }
}

void PipeWireServer::signalDaemon(int signal) {
    if (pipewire_) pipewire_->kill(signal);
}

std::string PipeWireServer::defaultsReport() const {
    int status = -1;
    const std::string out = runCommand({"pw-metadata", "-n", "default", "0"}, serverEnvironment(), &status);
    return status == 0 ? out : "pw-metadata failed (" + std::to_string(status) + ")";
}

void PipeWireServer::signalServer(int signal) {
    // Only the PulseAudio side is hit; the daemon and its native clients carry on.
    if (pulse_) pulse_->kill(signal);
}

// blockSizes must not be empty, as run() takes the block number modulo its size, and needs a size
// above zero for the data to advance.
FifoWriter::FifoWriter(std::string path, std::vector<std::uint8_t> data, std::vector<std::size_t> blockSizes)
    : path_(std::move(path)), data_(std::move(data)), blockSizes_(std::move(blockSizes)) {
    // A server that dies under the writer must not take the test process with it.
    signal(SIGPIPE, SIG_IGN);
    // Started last, when the members that run() reads are all set.
    thread_ = std::thread([this] { run(); });
}

FifoWriter::~FifoWriter() {
    stop();
}

void FifoWriter::stop() {
    stopping_ = true;
    // Joined at most once, so the destructor may follow an explicit stop(). Bytes not yet written
    // are dropped.
    if (thread_.joinable()) thread_.join();
}

void FifoWriter::run() {
    using Clock = std::chrono::steady_clock;
    constexpr double kBytesPerSecond = 48000.0 * 2;
    int fd = -1;
    const auto openDeadline = Clock::now() + std::chrono::seconds(5);
    // A non-blocking open for writing fails while the FIFO is missing or has no reader yet, so it
    // is repeated for up to five seconds. After an early stop() fd stays -1 and the loop below is
    // skipped.
    while (!stopping_ && (fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (Clock::now() > openDeadline) {
            failed_ = true;
            finished_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken after the open, so time spent waiting for the reader does not make the first blocks
    // overdue.
    const auto start = Clock::now();
    std::size_t released = 0;  // bytes whose time has come
    std::size_t block = 0;
    while (!stopping_ && written_ < data_.size()) {
        if (released < data_.size()) {
            // The last block is cut to what is left: 1500 bytes in blocks of 480 and 960 are
            // released up to 480, 1440 and then 1500.
            released = std::min(data_.size(), released + blockSizes_[block++ % blockSizes_.size()]);
        }
        while (written_ < released) {
            const ssize_t n = write(fd, data_.data() + written_, released - written_);
            if (n > 0) {
                written_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN means a full FIFO and leaves the rest for the next round; other errors, such
            // as EPIPE when the reader has gone, end the writer.
            if (n < 0 && errno != EAGAIN) failed_ = true;
            break;
        }
        if (failed_) break;
        // Pacing, not waiting for a condition: the next block is due at its real-time instant; a
        // full FIFO is offered its backlog again a block later.
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(released) / kBytesPerSecond));
        // Due times count from the start, so late wake-ups do not add up: 480 bytes at 96000 a
        // second are due after 5 ms. With a backlog the pause is at least 5 ms, or the loop would
        // spin on a full FIFO once the due time has passed.
        std::this_thread::sleep_until(
            std::max(due, Clock::now() + std::chrono::milliseconds(written_ < released ? 5 : 0)));
    }
    close(fd);
    // Set after success, failure and stop alike, so look at failed() and bytesWritten() too.
    finished_ = true;
}

std::vector<std::uint8_t> patternPcm(std::size_t bytes, std::uint16_t seed) {
    std::vector<std::uint8_t> out(bytes);
    // An odd last byte stays zero.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        // The remainder is 0 to 65534, so adding 1 gives 1 to 65535, and the pattern repeats after
        // 65535 samples. Seed 300 starts with 301, stored low byte first as 2d 01. Seeds 0 and
        // 65535 give the same data.
        const auto sample = static_cast<std::uint16_t>(1 + (seed + i / 2) % 65535);
        out[i] = static_cast<std::uint8_t>(sample & 0xff);
        out[i + 1] = static_cast<std::uint8_t>(sample >> 8);
    }
    return out;
}

}  // namespace reroder::test
