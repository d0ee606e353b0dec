// The path from the sound server to the voice chat's socket: where the reads are handed to the
// relay's queue and the datagrams to the link's, under load from other threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "LoopbackReceiver.h"
#include "app/AppDelegate.h"
#include "platform/posix/PosixUdpConnection.h"
#include "tests/integration/sound/BackendFixture.h"

namespace reroder::test {
namespace {

using PulseAudioDataPathTest = BackendFixture<On<PulseBackend, PulseAudioServer>>;

const std::vector<std::size_t> kUnevenBlocks{480, 96, 1000, 222, 2048, 6};
constexpr std::size_t kSecond = 48000 * 2;

// Runs a task on the queue as the backends do: in place when it is idle, else queued.
template <class F>
void submit(SerialQueue& queue, F task) {
    if (!queue.runHereIfIdle(task)) queue.async(task);
}

// Checks every delivery against the queue it must run on, then hands it on.
class ThreadProbe final : public SampleBufferDelegate {
public:
    ThreadProbe(SerialQueue& queue, SampleBufferDelegate& next) : queue_(queue), next_(next) {
        std::promise<std::thread::id> id;
        queue_.async([&] { id.set_value(std::this_thread::get_id()); });
        queueThread_ = id.get_future().get();
    }

    void captureOutput(AudioDataOutput& output, const SampleBuffer& buffer, const CaptureConnection& c) override {
        if (inside_.fetch_add(1) != 0) overlapped = true;
        if (!queue_.isCurrent()) offQueue++;
        (std::this_thread::get_id() == queueThread_ ? onQueueThread : inPlace)++;
        next_.captureOutput(output, buffer, c);
        inside_.fetch_sub(1);
    }

    std::atomic<int> onQueueThread{0};
    std::atomic<int> inPlace{0};
    std::atomic<int> offQueue{0};
    std::atomic<bool> overlapped{false};

private:
    SerialQueue& queue_;
    SampleBufferDelegate& next_;
    std::thread::id queueThread_;
    std::atomic<int> inside_{0};
};

// Points the capture output at another delegate and queue; the pipe source delivers nothing until
// a writer starts, so no read is lost in between.
void redirect(CaptureSession& session, SampleBufferDelegate& delegate, SerialQueue& queue) {
    auto output = std::dynamic_pointer_cast<AudioDataOutput>(session.outputs().at(0));
    ASSERT_TRUE(output);
    output->setSampleBufferDelegate(&delegate, &queue);
}

TEST_F(PulseAudioDataPathTest, ReadsGoStraightToAnIdleQueueAndAreCopiedBehindABusyOne) {
    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    ThreadProbe probe(lockQueue, recorder);
    redirect(*session, probe, lockQueue);

    const auto pcm = patternPcm(2 * kSecond, 21);
    FifoWriter writer(server.fifoPath("test_mic"), pcm, kUnevenBlocks);
    ASSERT_TRUE(eventually([&] { return recorder.size() > kSecond / 2; }, 10s));
    // With nothing else on the queue the server's thread delivers itself.
    EXPECT_GT(probe.inPlace, 0);

    // A held queue gets copies, which come later on its own thread and in order.
    std::promise<void> release;
    lockQueue.async([held = release.get_future().share()] { held.wait_for(10s); });
    const std::size_t atHold = writer.bytesWritten();
    ASSERT_TRUE(eventually([&] { return writer.bytesWritten() > atHold + 8000; }, 10s));
    const int inPlaceWhileHeld = probe.inPlace;
    release.set_value();

    ASSERT_TRUE(eventually([&] { return recorder.size() >= pcm.size(); }, 20s));
    lockQueue.sync([] {});
    const auto got = recorder.bytes();
    EXPECT_TRUE(got == pcm) << firstDifference(got, pcm);
    EXPECT_GT(probe.onQueueThread, 0);
    EXPECT_GE(probe.inPlace, inPlaceWhileHeld);
    EXPECT_EQ(probe.offQueue, 0);
    EXPECT_FALSE(probe.overlapped);
}

// The controller's link, with every completion checked against the queue it must run on.
class CheckedLink final : public UdpConnection {
public:
    explicit CheckedLink(std::uint16_t port) : inner_(std::make_shared<PosixUdpConnection>("127.0.0.1", port)) {}
    void setStateUpdateHandler(std::function<void(const ConnectionState&)> handler) override {
        inner_->setStateUpdateHandler(std::move(handler));
    }
    void start(SerialQueue& queue) override {
        queue_ = &queue;
        inner_->start(queue);
    }
    void send(std::span<const std::uint8_t> content,
              std::function<void(const std::optional<NetworkError>&)> completion) override {
        inner_->send(content, [this, completion = std::move(completion)](const auto& error) {
            if (!queue_->isCurrent()) offQueue++;
            if (error) failed++;
            completion(error);
        });
    }
    void cancel() override { inner_->cancel(); }

    std::atomic<int> offQueue{0};
    std::atomic<int> failed{0};

private:
    const std::shared_ptr<PosixUdpConnection> inner_;
    SerialQueue* queue_ = nullptr;
};

TEST_F(PulseAudioDataPathTest, TheRelayStaysByteExactWithBothQueuesBusyFromManyThreads) {
    LoopbackReceiver receiver;
    ControllerFixture fakes;
    std::shared_ptr<CheckedLink> link;
    fakes.linkFactory = [&](const std::string&, std::uint16_t) {
        link = std::make_shared<CheckedLink>(receiver.port());
        return link;
    };
    AppDelegate& controller = fakes.make();
    controller.connectToRudidUror();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto lines = fakes.output.lines();
            return std::find(lines.begin(), lines.end(), "Socket State: Ready") != lines.end();
        },
        5s));

    startCapture("test_mic");
    ASSERT_TRUE(session->isRunning());
    ThreadProbe probe(controller.lockQueue, controller);
    redirect(*session, probe, controller.lockQueue);

    // Other work on both queues, queued and in place, from several threads: each lockQueue task
    // looks at the relay's carry, each tcpQueue task at the stamp, as the controller's own do.
    std::atomic<bool> stop{false};
    std::atomic<int> misplaced{0};
    std::atomic<int> tasks{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 8; ++t) {
        load.emplace_back([&, t] {
            const bool onLock = t % 2 == 1;
            SerialQueue* queue = onLock ? &controller.lockQueue : &controller.tcpQueue;
            // A few tasks in flight per thread keep the queue busy without piling up.
            std::atomic<int> inFlight{0};
            const auto task = [&, queue, onLock] {
                if (!queue->isCurrent()) misplaced++;
                if (onLock && controller.byteArray.size() >= AppDelegate::kChunkSize) misplaced++;
                if (!onLock) (void)controller.lastErrorSnapshot();
                tasks++;
                inFlight--;
            };
            while (!stop) {
                if (inFlight >= 4) {
                    std::this_thread::yield();
                    continue;
                }
                inFlight++;
                if (t < 4) {
                    submit(*queue, task);
                } else {
                    queue->async(task);
                }
            }
            while (inFlight > 0) std::this_thread::yield();
        });
    }

    const auto pcm = patternPcm(3 * kSecond, 77);
    FifoWriter writer(server.fifoPath("test_mic"), pcm, kUnevenBlocks);
    const std::size_t chunks = pcm.size() / AppDelegate::kChunkSize;
    const bool allArrived = waitUntil([&] { return receiver.count() >= chunks; }, 30s);
    stop = true;
    for (auto& thread : load) thread.join();
    controller.lockQueue.sync([] {});
    controller.tcpQueue.sync([] {});
    session->stopRunning();
    ASSERT_TRUE(allArrived) << "received " << receiver.count() << " of " << chunks << " datagrams";

    std::vector<std::uint8_t> got;
    for (const auto& datagram : receiver.datagrams()) {
        ASSERT_EQ(datagram.size(), AppDelegate::kChunkSize);
        got.insert(got.end(), datagram.begin(), datagram.end());
    }
    const std::vector<std::uint8_t> want(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(got.size()));
    EXPECT_EQ(got.size(), chunks * AppDelegate::kChunkSize);
    EXPECT_TRUE(got == want) << firstDifference(got, want);
    EXPECT_GT(tasks, 1000);
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(probe.offQueue, 0);
    EXPECT_FALSE(probe.overlapped);
    EXPECT_EQ(link->offQueue, 0);
    EXPECT_EQ(link->failed, 0);
}

}  // namespace
}  // namespace reroder::test
