/* A microphone paced by the PipeWire graph, as a real one is: a source node (media.class
 * Audio/Source, s16le 48 kHz mono) that the graph's driver asks for one quantum of samples each
 * cycle, filled from a fixed random stream. Unlike the FIFO pipe source, nothing is written into it
 * from outside: the graph's clock decides when samples exist, as a sound card's does.
 *
 *     graph_mic NAME DESCRIPTION BYTES_FILE      (the server from PIPEWIRE_RUNTIME_DIR)
 *
 * Every sample it hands over is appended to BYTES_FILE; for every cycle one line goes to standard
 * output: "CYCLE_NS BYTES_BEFORE BYTES" (CLOCK_MONOTONIC of the callback, the stream's length before
 * this cycle's samples, how many it added). The graph passes them on in the same cycle, so they
 * stand for what a sound card driving the graph recorded over the quantum before the callback;
 * graph_source.py stamps them so. SIGUSR1 pauses (silence, not written, not counted), SIGUSR2
 * resumes.
 */

#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static struct pw_main_loop* loop;
static struct pw_stream* stream;
static FILE* bytes_file;
static uint64_t total;
static uint64_t state = 0x9e3779b97f4a7c15u;
static volatile sig_atomic_t paused;

static uint8_t next_byte(void) {
    // xorshift64*: cheap and without repeats over any run's length, so a datagram locates.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return (uint8_t)((state * 0x2545f4914f6cdd1du) >> 56);
}

static void on_process(void* userdata) {
    (void)userdata;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer) return;
    struct spa_data* data = &buffer->buffer->datas[0];
    uint8_t* samples = data->data;
    if (!samples) return;
    uint32_t frames = data->maxsize / 2;
    if (buffer->requested && buffer->requested < frames) frames = (uint32_t)buffer->requested;
    const uint32_t length = frames * 2;
    if (paused) {
        memset(samples, 0, length);
    } else {
        for (uint32_t i = 0; i < length; ++i) samples[i] = next_byte();
        fwrite(samples, 1, length, bytes_file);
        fflush(bytes_file);
        printf("%lld %llu %u\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec, (unsigned long long)total, length);
        fflush(stdout);
        total += length;
    }
    data->chunk->offset = 0;
    data->chunk->stride = 2;
    data->chunk->size = length;
    pw_stream_queue_buffer(stream, buffer);
}

static const struct pw_stream_events events = {
    PW_VERSION_STREAM_EVENTS,
    .process = on_process,
};

static void on_signal(int sig) {
    paused = sig == SIGUSR1;
}

static void on_quit(void* userdata, int sig) {
    (void)userdata;
    (void)sig;
    pw_main_loop_quit(loop);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s NAME DESCRIPTION BYTES_FILE\n", argv[0]);
        return 2;
    }
    bytes_file = fopen(argv[3], "wb");
    if (!bytes_file) {
        perror(argv[3]);
        return 1;
    }
    signal(SIGUSR1, on_signal);
    signal(SIGUSR2, on_signal);
    pw_init(&argc, &argv);
    loop = pw_main_loop_new(NULL);
    pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGTERM, on_quit, NULL);
    pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGINT, on_quit, NULL);
    struct pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, argv[1], PW_KEY_NODE_DESCRIPTION,
                          argv[2], PW_KEY_NODE_LATENCY, "1024/48000", NULL);
    stream = pw_stream_new_simple(pw_main_loop_get_loop(loop), argv[1], props, &events, NULL);
    uint8_t pod_buffer[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    const struct spa_pod* params[1];
    params[0] =
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat,
                                   &SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_S16_LE, .rate = 48000,
                                                            .channels = 1, .position = {SPA_AUDIO_CHANNEL_MONO}));
    if (pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS, params, 1) < 0) {
        fprintf(stderr, "cannot connect the stream\n");
        return 1;
    }
    pw_main_loop_run(loop);
    pw_stream_destroy(stream);
    pw_main_loop_destroy(loop);
    fclose(bytes_file);
    pw_deinit();
    return 0;
}
