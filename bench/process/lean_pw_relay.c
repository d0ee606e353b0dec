/* The least a native PipeWire relay can do, for telling the graph's own latency apart from what
 * the PulseAudio protocol adds: a pw_stream records the source in the graph's own thread and
 * send()s a 2048-byte datagram the moment its chunk is full.
 *
 *     lean_pw_relay SOURCE PORT [QUANTUM_FRAMES]   (the server from PIPEWIRE_RUNTIME_DIR)
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

/* Audio flows from the stream's buffers through one static chunk to a UDP socket connected to the
   loopback address. main connects that socket before it creates the stream, so fd is ready when
   on_process first runs. Because of PW_STREAM_FLAG_RT_PROCESS, on_process runs on PipeWire's data
   thread, while on_state runs on the main loop and ends it when the stream fails or disconnects.
   Only on_process touches chunk and filled, so they need no lock. */
enum { CHUNK = 2048 };

static struct pw_main_loop* loop;
static struct pw_stream* stream;
static int fd = -1;
static unsigned char chunk[CHUNK];
/* Bytes waiting in chunk, below CHUNK between callbacks; a partial chunk carries over to the next
   buffer. */
static size_t filled;

static void on_process(void* userdata) {
    (void)userdata;
    struct pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer) return;
    struct spa_data* data = &buffer->buffer->datas[0];
    const unsigned char* bytes = data->data;
    /* The offset is clamped first so that maxsize - offset below cannot wrap: with maxsize 4096
       and offset 5000, offset becomes 4096 and size 0. */
    uint32_t offset = data->chunk->offset < data->maxsize ? data->chunk->offset : data->maxsize;
    size_t size = data->chunk->size < data->maxsize - offset ? data->chunk->size : data->maxsize - offset;
    if (bytes) bytes += offset;
    while (bytes && size > 0) {
        /* With filled at 1500 and 1000 bytes to read, 548 complete the chunk and the other 452
           start the next one. */
        size_t take = CHUNK - filled < size ? CHUNK - filled : size;
        memcpy(chunk + filled, bytes, take);
        filled += take;
        bytes += take;
        size -= take;
        if (filled == CHUNK) {
            (void)send(fd, chunk, CHUNK, MSG_DONTWAIT | MSG_NOSIGNAL);
            /* Reset even if the send failed: that datagram is lost, but the callback never waits
               for the socket. */
            filled = 0;
        }
    }
    /* Reached with null data too, since a buffer kept back would be lost to the stream. */
    pw_stream_queue_buffer(stream, buffer);
}

static void on_state(void* userdata, enum pw_stream_state old, enum pw_stream_state state, const char* error) {
    (void)userdata;
    (void)old;
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        fprintf(stderr, "stream ended: %s\n", error ? error : "unconnected");
        pw_main_loop_quit(loop);
    }
}

static const struct pw_stream_events events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state,
    .process = on_process,
};

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s SOURCE PORT [QUANTUM_FRAMES]\n", argv[0]);
        return 2;
    }
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("socket");
        return 1;
    }
    char latency[32];
    /* Requested latency as a fraction of a second: 256 gives "256/48000", about 5.3 ms. */
    snprintf(latency, sizeof latency, "%s/48000", argc == 4 ? argv[3] : "1024");
    pw_init(&argc, &argv);
    loop = pw_main_loop_new(NULL);
    struct pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Communication",
        PW_KEY_NODE_LATENCY, latency, PW_KEY_TARGET_OBJECT, argv[1], PW_KEY_NODE_DONT_RECONNECT, "true", NULL);
    stream = pw_stream_new_simple(pw_main_loop_get_loop(loop), "lean native relay", props, &events, NULL);
    uint8_t pod_buffer[1024];
    struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(pod_buffer, sizeof pod_buffer);
    const struct spa_pod* params[1];
    params[0] =
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat,
                                   &SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_S16_LE, .rate = 48000,
                                                            .channels = 1, .position = {SPA_AUDIO_CHANNEL_MONO}));
    if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                          PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS, params,
                          1) < 0) {
        fprintf(stderr, "cannot connect the stream\n");
        return 1;
    }
    printf("recording %s\n", argv[1]);
    fflush(stdout);
    pw_main_loop_run(loop);
    /* The stream uses the loop, so it goes first. */
    pw_stream_destroy(stream);
    pw_main_loop_destroy(loop);
    pw_deinit();
    return 0;
}
