#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "packetfifo.h"

namespace {

aPacket* sMake(uint8_t tag) {
    uint8_t data[2] = {tag, 0};
    return aPacket_CreateWithData(2, 2, data);
}

aErr sPut(uint64_t fifo, uint8_t tag) {
    aPacket* packet = sMake(tag);
    aErr result = aPacketFifo_Put(fifo, packet);
    aPacket_Destroy(&packet); // the FIFO keeps its own copy
    return result;
}

uint8_t sTakeTag(aPacket* packet) {
    EXPECT_NE(packet, nullptr);
    if (!packet) return 0xFF;
    uint8_t tag = packet->data[0];
    aPacket_Destroy(&packet);
    return tag;
}

bool sTagFilter(const aPacket* packet, void* ref) {
    return packet->data[0] == *(uint8_t*)ref;
}

// Counts the packets a filter was offered; the filter runs under the FIFO's
// lock, so once it has seen a packet its await is back to waiting before the
// next put can go in.
struct Counting {
    std::mutex lock;
    std::condition_variable offered;
    int calls = 0;
    uint8_t wanted = 0;

    bool awaitCalls(int count) {
        std::unique_lock<std::mutex> hold(lock);
        return offered.wait_for(hold, std::chrono::seconds(5), [&] { return calls >= count; });
    }
    int count() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
};
bool sCountingFilter(const aPacket* packet, void* ref) {
    Counting* counting = (Counting*)ref;
    {
        std::lock_guard<std::mutex> hold(counting->lock);
        counting->calls++;
    }
    counting->offered.notify_all();
    return packet->data[0] == counting->wanted;
}
bool sAll(const aPacket*, void*) {
    return true;
}
bool sNone(const aPacket*, void*) {
    return false;
}

class Fifo : public ::testing::Test {
  protected:
    void SetUp() override { fifo = aPacketFifo_Create(); }
    void TearDown() override {
        if (fifo) aPacketFifo_Destroy(&fifo);
    }
    uint64_t fifo = 0;
};

TEST(FifoRegistry, FirstIdentifierIsOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(aPacketFifo_Create() == 1 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(Fifo, OrderLengthAndCopies) {
    ASSERT_NE(fifo, 0u);
    for (uint8_t i = 1; i <= 3; i++)
        EXPECT_EQ(sPut(fifo, i), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 3u);
    EXPECT_EQ(sTakeTag(aPacketFifo_Get(fifo)), 1);
    uint8_t wanted = 3;
    EXPECT_EQ(sTakeTag(aPacketFifo_GetFirst(fifo, sTagFilter, &wanted)), 3);
    EXPECT_EQ(sTakeTag(aPacketFifo_Await(fifo, 0)), 2);
    EXPECT_EQ(aPacketFifo_Get(fifo), nullptr);
    EXPECT_EQ(aPacketFifo_Await(fifo, 0), nullptr);

    EXPECT_EQ(aPacketFifo_Put(fifo, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(fifo + 1000, nullptr), aErrParam);
    EXPECT_EQ(aPacketFifo_GetLength(0), 0u);
    uint64_t none = 987654;
    EXPECT_EQ(aPacketFifo_Destroy(&none), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

void sFill(uint64_t fifo) {
    for (int i = 0; i < aPACKETFIFO_CAPACITY; i++)
        ASSERT_EQ(sPut(fifo, uint8_t(i)), aErrNone);
    ASSERT_EQ(aPacketFifo_GetLength(fifo), size_t(aPACKETFIFO_CAPACITY));
}

// A full queue never empties itself: the put fails and everything queued stays.
TEST_F(Fifo, PutIntoAFullQueueFailsAndKeepsWhatIsQueued) {
    sFill(fifo);
    EXPECT_EQ(sPut(fifo, 0xEE), aErrOverrun);
    aPacket* packet = sMake(0xEE);
    EXPECT_EQ(aPacketFifo_PutWait(fifo, packet, 20), aErrOverrun) << "nobody takes";
    EXPECT_EQ(aPacketFifo_GetLength(fifo), size_t(aPACKETFIFO_CAPACITY));
    EXPECT_EQ(aPacketFifo_GetDropped(fifo), 0u);
    EXPECT_EQ(sTakeTag(aPacketFifo_Get(fifo)), 0) << "the oldest is still first";
    EXPECT_EQ(aPacketFifo_Put(fifo, packet), aErrNone) << "room again";
    aPacket_Destroy(&packet);
}

// A waiting put goes on as long as its taker makes progress, however long
// that takes in all: a taker slower than the stall bound per batch, but never
// stalled, loses nothing.
TEST_F(Fifo, PutWaitsForRoomWhileTheTakerMakesProgress) {
    sFill(fifo);
    std::atomic<bool> done{false};
    std::thread taker([&] {
        while (!done) {
            aPacket* packet = aPacketFifo_Await(fifo, 10);
            if (packet) aPacket_Destroy(&packet);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    aPacket* packet = sMake(0xEE);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(aPacketFifo_PutWait(fifo, packet, 1000), aErrNone);
    aPacket_Destroy(&packet);
    done = true;
    taker.join();
}

// The put's own stall bound is far beyond the wait for it here: only the
// destroy can end it in time.
TEST_F(Fifo, DestroyEndsAWaitingPut) {
    sFill(fifo);
    uint64_t id = fifo;
    auto outcome = std::make_shared<std::promise<aErr>>();
    std::future<aErr> ended = outcome->get_future();
    std::thread putter([id, outcome] {
        aPacket* packet = sMake(0xEE);
        outcome->set_value(aPacketFifo_PutWait(id, packet, 600000));
        aPacket_Destroy(&packet);
    });
    ASSERT_TRUE(aPacketFifo_AwaitPutsWaiting(id, 1, 5000));
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    const bool woken = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (woken)
        putter.join();
    else
        putter.detach(); // still blocked in the put: left to the end of the process
    ASSERT_TRUE(woken) << "the destroy did not wake the waiting put";
    EXPECT_EQ(ended.get(), aErrParam);
}

// A queue of packets that come unasked keeps the newest and counts the rest.
TEST_F(Fifo, DropOldestKeepsTheNewestAndCounts) {
    ASSERT_EQ(aPacketFifo_SetDropOldest(fifo, true), aErrNone);
    sFill(fifo);
    EXPECT_EQ(sPut(fifo, 0xEE), aErrNone);
    EXPECT_EQ(sPut(fifo, 0xEF), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), size_t(aPACKETFIFO_CAPACITY));
    EXPECT_EQ(aPacketFifo_GetDropped(fifo), 2u);
    EXPECT_EQ(sTakeTag(aPacketFifo_Get(fifo)), 2) << "0 and 1 went";
    uint8_t wanted = 0xEF;
    EXPECT_EQ(sTakeTag(aPacketFifo_AwaitFirst(fifo, sTagFilter, &wanted, 0)), 0xEF);
}

TEST_F(Fifo, DrainByFilter) {
    for (uint8_t i = 0; i < 6; i++)
        sPut(fifo, i % 2);
    uint8_t odd = 1;
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sTagFilter, &odd), 3u);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sNone, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_DrainPackets(fifo, sAll, nullptr), 3u);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 0u);
}

// Spinning or not, a taker sees what comes while it waits, each packet once.
class FifoSpin : public Fifo, public ::testing::WithParamInterface<unsigned> {};
INSTANTIATE_TEST_SUITE_P(Takers, FifoSpin, ::testing::Values(0u, 60u * 1000 * 1000),
                         [](const auto& info) { return info.param ? "Spinning" : "Sleeping"; });

TEST_P(FifoSpin, AwaitFirstSeesLatePacketsAndOffersEachOnce) {
    ASSERT_EQ(aPacketFifo_SetAwaitSpin(fifo, GetParam()), aErrNone);
    Counting counting;
    counting.wanted = 9;
    sPut(fifo, 1);
    sPut(fifo, 2);
    // Each packet goes in once the await has seen all before it: every one
    // after the first two comes while it waits.
    std::thread producer([&] {
        for (uint8_t tag = 3; tag < 8; tag++) {
            ASSERT_TRUE(counting.awaitCalls(tag - 1)) << int(tag);
            sPut(fifo, tag);
        }
        ASSERT_TRUE(counting.awaitCalls(7));
        sPut(fifo, 9);
    });
    aPacket* found = aPacketFifo_AwaitFirst(fifo, sCountingFilter, &counting, 10000);
    producer.join();
    EXPECT_EQ(sTakeTag(found), 9);
    EXPECT_EQ(counting.count(), 8) << "each packet offered exactly once";
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 7u);
}

TEST_F(Fifo, AwaitTimesOutEmpty) {
    uint8_t wanted = 5;
    sPut(fifo, 1);
    EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, sTagFilter, &wanted, 20), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(fifo), 1u);
}

TEST_F(Fifo, DestroyWakesWaiters) {
    std::atomic<int> returned{0};
    std::thread plain([&] {
        EXPECT_EQ(aPacketFifo_Await(fifo, 60000), nullptr);
        returned++;
    });
    std::thread filtered([&] {
        uint8_t wanted = 1;
        EXPECT_EQ(aPacketFifo_AwaitFirst(fifo, sTagFilter, &wanted, 60000), nullptr);
        returned++;
    });
    // Both are blocked before the destroy: the wake-up is what ends them.
    ASSERT_TRUE(aPacketFifo_AwaitWaiting(fifo, 2, 5000));
    uint64_t id = fifo;
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    EXPECT_EQ(fifo, 0u);
    plain.join(); // a missed wake-up would hang here for a minute
    filtered.join();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(sPut(id, 1), aErrParam);
}

TEST_P(FifoSpin, DestroyEndsTheWait) {
    ASSERT_EQ(aPacketFifo_SetAwaitSpin(fifo, GetParam()), aErrNone);
    std::promise<aPacket*> result;
    std::thread taker([&] {
        uint8_t wanted = 1;
        result.set_value(aPacketFifo_AwaitFirst(fifo, sTagFilter, &wanted, 60000));
    });
    // Destroyed while it spins or sleeps: the destroy is what ends it.
    ASSERT_TRUE(aPacketFifo_AwaitWaiting(fifo, 1, 30000));
    uint64_t id = fifo;
    EXPECT_EQ(aPacketFifo_Destroy(&fifo), aErrNone);
    std::future<aPacket*> ended = result.get_future();
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a spin that misses the destroy would last a minute";
    taker.join();
    EXPECT_EQ(ended.get(), nullptr);
    EXPECT_EQ(aPacketFifo_SetAwaitSpin(id, 100), aErrParam);
}

TEST_F(Fifo, ManyThreadsPutAndTake) {
    const int perThread = 300;
    std::atomic<int> taken{0};
    std::thread producers[2], consumers[2];
    for (auto& p : producers)
        p = std::thread([&] {
            for (int i = 0; i < perThread; i++)
                sPut(fifo, 1);
        });
    for (auto& c : consumers)
        c = std::thread([&] {
            while (taken < 2 * perThread) {
                aPacket* packet = aPacketFifo_Await(fifo, 10);
                if (packet) {
                    taken++;
                    aPacket_Destroy(&packet);
                }
            }
        });
    for (auto& p : producers)
        p.join();
    for (auto& c : consumers)
        c.join();
    EXPECT_EQ(taken.load(), 2 * perThread);
}

} // namespace
