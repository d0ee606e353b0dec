/* The reference for the whole-process measurements: the least a libpulse relay can do. One thread
 * runs a plain pa_mainloop; the read callback copies each read into a 2048-byte chunk and send()s
 * the chunk as one datagram the moment it is full. No queue, no lock, no allocation per read.
 *
 *     lean_relay SOURCE PORT [threaded|threaded-work|threaded-pages]   (the server from PULSE_SERVER)
 *
 * LEAN_FRAGSIZE=BYTES in the environment asks for another fragment size than 2048 (sources.py).
 *
 * For telling apart what a fuller relay's cost is made of: "threaded" runs the same on a
 * pa_threaded_mainloop (its own thread, the loop's lock around each poll); "threaded-work" adds, per
 * datagram, the operations of a relay with queues: 10 mutex lock/unlock pairs on separate cache
 * lines, a copy into a carry, and the datagram sent from a malloc'ed copy that is then freed;
 * "threaded-pages" adds, per datagram, a few instructions on each of 12 code pages and one byte
 * written on each of 12 heap pages: what a wider path costs in pages touched alone.
 */

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <pthread.h>

enum { CHUNK = 2048 };

static int fd = -1;
static unsigned char chunk[CHUNK];
static size_t filled = 0;
static const char* source = NULL;
static pa_mainloop* loop = NULL;
static int work = 0;

struct padded_lock {
    pthread_mutex_t mutex;
    char pad[64];
};
static struct padded_lock locks[10];  // initialised in main
static unsigned char carry[CHUNK];

enum { PAGE = 4096, PAGES = 12 };
static int pages = 0;
static unsigned char* page_data = NULL;  // PAGES pages, allocated in main

// One function to a code page: each call below touches a page of its own.
#define PAGE_FUNCTION(n) \
    __attribute__((noinline, aligned(PAGE))) static unsigned page_step##n(unsigned x) { \
        __asm__ volatile(""); \
        return x * (n + 3) + 1; \
    }
PAGE_FUNCTION(0) PAGE_FUNCTION(1) PAGE_FUNCTION(2) PAGE_FUNCTION(3) PAGE_FUNCTION(4) PAGE_FUNCTION(5)
PAGE_FUNCTION(6) PAGE_FUNCTION(7) PAGE_FUNCTION(8) PAGE_FUNCTION(9) PAGE_FUNCTION(10) PAGE_FUNCTION(11)

static void touch_pages(void) {
    unsigned x = page_step0(1);
    x = page_step1(x), x = page_step2(x), x = page_step3(x), x = page_step4(x), x = page_step5(x);
    x = page_step6(x), x = page_step7(x), x = page_step8(x), x = page_step9(x), x = page_step10(x);
    x = page_step11(x);
    for (int i = 0; i < PAGES; ++i) page_data[i * PAGE + 64] += (unsigned char)x;
}

static void send_chunk(void) {
    if (pages) touch_pages();
    if (!work) {
        (void)send(fd, chunk, CHUNK, MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    for (int i = 0; i < 10; ++i) {
        pthread_mutex_lock(&locks[i].mutex);
        pthread_mutex_unlock(&locks[i].mutex);
    }
    memcpy(carry, chunk, CHUNK);
    unsigned char* copy = malloc(CHUNK);
    if (!copy) return;
    memcpy(copy, carry, CHUNK);
    (void)send(fd, copy, CHUNK, MSG_DONTWAIT | MSG_NOSIGNAL);
    free(copy);
}

static void stop(void) {
    if (loop) pa_mainloop_quit(loop, 1);
    else _exit(1);
}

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
                send_chunk();
                filled = 0;
            }
        }
        pa_stream_drop(stream);
    }
}

static void on_stream_state(pa_stream* stream, void* userdata) {
    (void)userdata;
    pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) stop();
}

static void on_context_state(pa_context* context, void* userdata) {
    (void)userdata;
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY: {
            static const pa_sample_spec format = {PA_SAMPLE_S16LE, 48000, 1};
            // LEAN_FRAGSIZE tries other fragment sizes than the datagram's own.
            const char* fragsize = getenv("LEAN_FRAGSIZE");
            pa_buffer_attr attributes = {(uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1,
                                         fragsize ? (uint32_t)atoi(fragsize) : CHUNK};
            pa_stream* stream = pa_stream_new(context, "lean relay", &format, NULL);
            pa_stream_set_state_callback(stream, on_stream_state, NULL);
            pa_stream_set_read_callback(stream, on_read, NULL);
            if (pa_stream_connect_record(stream, source, &attributes,
                                         PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE) < 0) {
                stop();
            }
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            stop();
            break;
        default:
            break;
    }
}

int main(int argc, char** argv) {
    const int threaded = argc == 4 && strncmp(argv[3], "threaded", 8) == 0;
    work = argc == 4 && strcmp(argv[3], "threaded-work") == 0;
    pages = argc == 4 && strcmp(argv[3], "threaded-pages") == 0;
    if (pages && !(page_data = calloc(PAGES, PAGE))) return 1;
    for (int i = 0; i < 10; ++i) pthread_mutex_init(&locks[i].mutex, NULL);
    if ((argc != 3 && argc != 4) || (argc == 4 && !threaded)) {
        fprintf(stderr, "usage: %s SOURCE PORT [threaded|threaded-work|threaded-pages]\n", argv[0]);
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
    pa_threaded_mainloop* threaded_loop = threaded ? pa_threaded_mainloop_new() : NULL;
    if (!threaded) loop = pa_mainloop_new();
    pa_mainloop_api* api = threaded ? pa_threaded_mainloop_get_api(threaded_loop) : pa_mainloop_get_api(loop);
    pa_context* context = pa_context_new(api, "lean relay");
    pa_context_set_state_callback(context, on_context_state, NULL);
    if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) {
        fprintf(stderr, "no sound server: %s\n", pa_strerror(pa_context_errno(context)));
        return 1;
    }
    printf("recording %s\n", source);
    fflush(stdout);
    int status = 0;
    if (threaded) {
        // The callbacks run on the loop's thread; this one only waits to be ended.
        if (pa_threaded_mainloop_start(threaded_loop) < 0) return 1;
        for (;;) pause();
    }
    pa_mainloop_run(loop, &status);
    return status;
}
