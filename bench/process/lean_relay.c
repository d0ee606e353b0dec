/* The reference for the whole-process measurements: the least a libpulse relay can do. One thread
 * runs a plain pa_mainloop; the read callback copies each read into a 2048-byte chunk and send()s
 * the chunk as one datagram the moment it is full. No queue, no lock, no allocation per read.
 *
 *     lean_relay SOURCE PORT      (the sound server from PULSE_SERVER, as for any client)
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { CHUNK = 2048 };

static int fd = -1;
static unsigned char chunk[CHUNK];
static size_t filled = 0;
static const char* source = NULL;
static pa_mainloop* loop = NULL;

static void on_read(pa_stream* stream, size_t length, void* userdata) {
    (void)length;
    (void)userdata;
    const void* data;
    size_t size;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &size) < 0 || size == 0) return;
        const unsigned char* bytes = data;
        while (bytes && size > 0) {
            size_t take = CHUNK - filled < size ? CHUNK - filled : size;
            memcpy(chunk + filled, bytes, take);
            filled += take;
            bytes += take;
            size -= take;
            if (filled == CHUNK) {
                (void)send(fd, chunk, CHUNK, MSG_DONTWAIT | MSG_NOSIGNAL);
                filled = 0;
            }
        }
        pa_stream_drop(stream);
    }
}

static void on_stream_state(pa_stream* stream, void* userdata) {
    (void)userdata;
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) pa_mainloop_quit(loop, 1);
}

static void on_context_state(pa_context* context, void* userdata) {
    (void)userdata;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            static const pa_sample_spec format = {PA_SAMPLE_S16LE, 48000, 1};
            pa_buffer_attr attributes = {(uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1, CHUNK};
            pa_stream* stream = pa_stream_new(context, "lean relay", &format, NULL);
            pa_stream_set_state_callback(stream, on_stream_state, NULL);
            pa_stream_set_read_callback(stream, on_read, NULL);
            if (pa_stream_connect_record(stream, source, &attributes,
                                         PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE) < 0) {
                pa_mainloop_quit(loop, 1);
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            pa_mainloop_quit(loop, 1);
            break;
        default:
            break;
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s SOURCE PORT\n", argv[0]);
        return 2;
    }
    source = argv[1];
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("socket");
        return 1;
    }
    loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "lean relay");
    pa_context_set_state_callback(context, on_context_state, NULL);
    if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) {
        fprintf(stderr, "no sound server: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    printf("recording %s\n", source);
    fflush(stdout);
    int status = 0;
    pa_mainloop_run(loop, &status);
    return status;
}
