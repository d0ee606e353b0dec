"""A private PulseAudio server with FIFO microphones, and a writer that feeds them in real time.

    with PulseAudioServer([("mic_a", "Microphone A"), ("mic_b", "Microphone B")]) as server:
        server.env                      # PULSE_SERVER, PULSE_COOKIE, PULSE_CLIENTCONFIG for clients
        writer = FifoWriter(server.fifo_path("mic_a"), random_pattern(1))
        writer.start()
        ...
        writer.stop(); writer.written   # exactly the bytes the FIFO took, in order

The server lives in a temporary folder of its own (runtime folder, state, home), autospawns nothing,
needs no D-Bus and is ended by its pid. Every microphone is s16le, 48 kHz, mono, so a client recording
that format gets the written bytes unchanged. The first microphone is made the default explicitly:
PulseAudio may otherwise pick another source.
"""

import array
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

RATE = 48000
BYTES_PER_SECOND = RATE * 2
BLOCK_SECONDS = 0.005


def process_gone(pid):
    """True once pid has exited. A zombie counts as gone: PID 1 here reaps only every few seconds."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            # The state follows the parenthesised name, which may itself hold spaces.
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def wait_until(condition, timeout, interval=0.02):
    """Polls condition until it returns something true or timeout seconds pass; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def stop_process(process, timeout=5.0):
    """SIGTERM, then SIGKILL, to this one process; waits (bounded) until /proc shows it gone."""
    if process is None or process.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(process.pid, sig)
        except ProcessLookupError:
            break
        if wait_until(lambda: process_gone(process.pid), timeout):
            break
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass


class PulseAudioServer:
    """A private PulseAudio with a null sink and FIFO microphones given as (name, description)."""

    def __init__(self, microphones=(("test_mic", "Test Microphone"),), default=None, new_session=False):
        self.new_session = new_session
        self._initial = list(microphones)
        self._default = default or (self._initial[0][0] if self._initial else None)
        self.dir = tempfile.mkdtemp(prefix="reroder-pulse-")
        self.socket = os.path.join(self.dir, "run", "pulse", "native")
        self.env = {
            "PULSE_SERVER": "unix:" + self.socket,
            "PULSE_COOKIE": os.path.join(self.dir, "cookie"),
            "PULSE_CLIENTCONFIG": "/dev/null",
        }
        self.modules = {}
        self.process = None
        self._log = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def fifo_path(self, name):
        return os.path.join(self.dir, name + ".fifo")

    def start(self, timeout=10.0):
        run = os.path.join(self.dir, "run")
        for sub in ("run/pulse", "home", "state"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        os.chmod(run, 0o700)
        env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        env.update(HOME=os.path.join(self.dir, "home"), XDG_RUNTIME_DIR=run,
                   PULSE_RUNTIME_PATH=os.path.join(run, "pulse"), PULSE_STATE_PATH=os.path.join(self.dir, "state"))
        self._log = open(os.path.join(self.dir, "pulseaudio.log"), "wb")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
             "--high-priority=no", "--log-target=stderr",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1 auth-cookie-enabled=0",
             "-L", "module-null-sink sink_name=test_sink rate=48000 channels=1"],
            env=env, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
            start_new_session=self.new_session)
        if not wait_until(self.answers, timeout, 0.02):
            raise RuntimeError(f"PulseAudio did not answer within {timeout} s; see {self._log.name}")
        for name, description in self._initial:
            self.load_pipe_source(name, description)
        if self._default:
            self.set_default_source(self._default)

    def close(self):
        stop_process(self.process)
        self.process = None
        if self._log:
            self._log.close()
            self._log = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def pactl(self, *args, check=True, timeout=5.0):
        env = dict(os.environ, **self.env)
        result = subprocess.run(["pactl", *args], env=env, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"pactl {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def answers(self):
        try:
            return self.pactl("info", check=False, timeout=2.0).startswith("Server String")
        except subprocess.TimeoutExpired:
            return False

    def load_pipe_source(self, name, description):
        """Plugs in a FIFO microphone; its module index. The module refuses an existing path."""
        fifo = self.fifo_path(name)
        if os.path.exists(fifo):
            os.unlink(fifo)
        index = int(self.pactl("load-module", "module-pipe-source", f"source_name={name}", f"file={fifo}",
                               "format=s16le", "rate=48000", "channels=1",
                               f"source_properties='device.description=\"{description}\"'").strip())
        self.modules[name] = index
        return index

    def unload_pipe_source(self, name):
        self.pactl("unload-module", str(self.modules.pop(name)))

    def set_default_source(self, name):
        self.pactl("set-default-source", name)

    def source_names(self):
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sources").splitlines() if "\t" in line]

    def recording_sources(self):
        """Source indices that a record stream is attached to right now."""
        streams = self.pactl("list", "short", "source-outputs").splitlines()
        return [int(line.split("\t")[1]) for line in streams if "\t" in line]

    def source_index(self, name):
        for line in self.pactl("list", "short", "sources").splitlines():
            fields = line.split("\t")
            if len(fields) > 1 and fields[1] == name:
                return int(fields[0])
        return None


class PipeWireServer(PulseAudioServer):
    """The same through PipeWire: pipewire, wireplumber and pipewire-pulse on a private session bus
    (wireplumber exits without one, and then nothing gets linked), all in a folder of their own."""

    def __init__(self, microphones=(("test_mic", "Test Microphone"),), default=None, new_session=False):
        super().__init__(microphones, default, new_session)
        # For native PipeWire clients; libpulse ignores it.
        self.env["PIPEWIRE_RUNTIME_DIR"] = os.path.join(self.dir, "run")
        self._processes = []
        self._logs = []
        self._env = None

    def start(self, timeout=10.0):
        run = os.path.join(self.dir, "run")
        for sub in ("run/pulse", "home", "state", "config"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        os.chmod(run, 0o700)
        bus = os.path.join(run, "bus")
        self._env = dict(os.environ, HOME=os.path.join(self.dir, "home"), XDG_RUNTIME_DIR=run,
                         PIPEWIRE_RUNTIME_DIR=run, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                         XDG_STATE_HOME=os.path.join(self.dir, "state"), PULSE_RUNTIME_PATH=os.path.join(run, "pulse"),
                         DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus)
        self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus], bus, timeout)
        self._start_service(timeout)

    def _spawn(self, argv, ready, timeout):
        log = open(os.path.join(self.dir, argv[0] + ".log"), "ab")
        self._logs.append(log)
        self._processes.append(subprocess.Popen(argv, env=self._env, stdin=subprocess.DEVNULL, stdout=log,
                                                stderr=subprocess.STDOUT, start_new_session=self.new_session))
        if ready and not wait_until(lambda: os.path.exists(ready), timeout):
            raise RuntimeError(f"{argv[0]} did not come up within {timeout} s; see {log.name}")

    def _start_service(self, timeout):
        """The daemon, its session manager and its PulseAudio server, with the sink and microphones."""
        run = os.path.join(self.dir, "run")
        self._spawn(["pipewire"], os.path.join(run, "pipewire-0"), timeout)
        self._spawn(["wireplumber"], None, timeout)
        self._spawn(["pipewire-pulse"], None, timeout)
        self.process = self._processes[-1]
        if not wait_until(self.answers, timeout, 0.02):
            raise RuntimeError(f"pipewire-pulse did not answer within {timeout} s; see {self.dir}")
        self.pactl("load-module", "module-null-sink", "sink_name=test_sink", "rate=48000", "channels=1")
        for name, description in self._initial:
            self.load_pipe_source(name, description)
            wait_until(lambda: self.source_index(name) is not None, timeout)
        if self._default:
            self.set_default_source(self._default)

    @property
    def daemon(self):
        """The PipeWire daemon itself (pipewire)."""
        return self._processes[1]

    def crash(self):
        """Kills the daemon, the session manager and pipewire-pulse at once, as a crash of the user's
        sound service leaves them (the session bus stays); waits until they are gone."""
        service = self._processes[1:]
        for process in service:
            os.kill(process.pid, signal.SIGKILL)
        for process in service:
            wait_until(lambda: process_gone(process.pid), 5.0)
            process.wait(5.0)
        del self._processes[1:]
        self.process = None
        self.modules.clear()
        # What a killed daemon leaves behind; a socket file that nobody serves would pass for the
        # new daemon's before it is up.
        run = os.path.join(self.dir, "run")
        for leftover in ("pipewire-0", "pipewire-0.lock", "pipewire-0-manager", "pipewire-0-manager.lock",
                         "pulse/native", "pulse/pid"):
            try:
                os.unlink(os.path.join(run, leftover))
            except FileNotFoundError:
                pass

    def restart(self, timeout=10.0):
        """Starts the service again after crash(), with the same sink, microphones and default."""
        self._start_service(timeout)

    def close(self):
        for process in reversed(self._processes):
            stop_process(process)
        self._processes = []
        self.process = None
        for log in self._logs:
            log.close()
        self._logs = []
        shutil.rmtree(self.dir, ignore_errors=True)


def random_pattern(seed):
    """A deterministic byte source whose every stretch of a few dozen bytes occurs once only, so a
    received piece can be located in what was written."""
    rng = random.Random(seed)
    return rng.randbytes


def tone_pattern(frequency=440.0, level=0.25, on_seconds=2.0, off_seconds=1.5):
    """A sine in bursts with silent pauses between them (silence is all-zero samples). One whole
    cycle is computed up front and repeated; pick durations that hold whole periods of the tone."""
    on = int(on_seconds * RATE)
    amplitude = level * 32767
    cycle = array.array("h", (round(amplitude * math.sin(2 * math.pi * frequency * n / RATE)) for n in range(on)))
    cycle.extend([0] * int(off_seconds * RATE))
    if sys.byteorder != "little":
        cycle.byteswap()
    data = cycle.tobytes()
    state = {"at": 0}

    def take(count):
        out = bytearray()
        while len(out) < count:
            piece = data[state["at"]:state["at"] + count - len(out)]
            out += piece
            state["at"] = (state["at"] + len(piece)) % len(data)
        return bytes(out)

    return take


class FifoWriter(threading.Thread):
    """Writes a FIFO microphone at the real-time pace of 48 kHz s16 mono, in 5 ms blocks, never
    blocking. A block the FIFO does not take (it is full: nobody records) is dropped, as a live
    microphone would drop it; `written` holds exactly the bytes that went in, and `timeline` pairs
    monotonic times with the length of `written` at that time. pause() and resume() hold the writing
    (the pace goes on)."""

    def __init__(self, path, source, block_seconds=BLOCK_SECONDS):
        super().__init__(daemon=True)
        self.path = path
        self.source = source
        self.block = int(block_seconds * RATE) * 2
        self.interval = block_seconds
        self.written = bytearray()
        self.timeline = []
        self.dropped = 0
        self.error = None
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._paused = False

    def pause(self):
        """No block is written after this returns, until resume()."""
        with self._lock:
            self._paused = True

    def resume(self):
        with self._lock:
            self._paused = False

    def run(self):
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            self.error = error
            return
        try:
            due = time.monotonic()
            while not self._stopping.is_set():
                with self._lock:
                    if not self._paused:
                        block = self.source(self.block)
                        try:
                            # Writes up to PIPE_BUF are atomic: the FIFO takes all of the block or none.
                            os.write(fd, block)
                            self.written += block
                            self.timeline.append((time.monotonic(), len(self.written)))
                        except BlockingIOError:
                            self.dropped += 1
                due += self.interval
                delay = due - time.monotonic()
                if delay > 0:
                    self._stopping.wait(delay)
                elif delay < -0.2:
                    # Far behind (the machine stalled): resume the pace from now rather than burst.
                    due = time.monotonic()
        except OSError as error:
            self.error = error
        finally:
            os.close(fd)

    def stop(self, timeout=5.0):
        self._stopping.set()
        if self.is_alive():
            self.join(timeout)

    def snapshot(self):
        with self._lock:
            return bytes(self.written)

    def length_at(self, moment):
        """How many bytes had been written at a monotonic time."""
        with self._lock:
            length = 0
            for when, total in self.timeline:
                if when > moment:
                    break
                length = total
            return length
