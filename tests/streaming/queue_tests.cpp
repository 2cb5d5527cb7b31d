// The single-producer single-consumer ring that carries stream callbacks.
#include <gtest/gtest.h>

#include <thread>

#include "LocklessQueue_SPSC.h"

using Vazizori::Vuviridor::LocklessQueue_SPSC;

// A queue of N slots takes N - 1 items before push fails (two slots hold one item). Popping one
// lets exactly one more in, and pops return items in push order until the queue is empty.
TEST(LocklessQueue, HoldsOneItemLessThanItsSlots) {
    for (uint16_t slots : {2, 3, 500}) {
        LocklessQueue_SPSC<int> queue(slots);
        for (int i = 0; i < slots - 1; i++)
            ASSERT_TRUE(queue.push(int(i))) << slots;
        EXPECT_FALSE(queue.push(-1)) << slots;
        int item = -1;
        ASSERT_TRUE(queue.pop(&item));
        EXPECT_EQ(0, item);
        EXPECT_TRUE(queue.push(int(slots - 1))) << "a freed slot takes the next item";
        EXPECT_FALSE(queue.push(-1));
        for (int expected = 1; expected < slots; expected++) {
            ASSERT_TRUE(queue.pop(&item));
            EXPECT_EQ(expected, item);
        }
        EXPECT_FALSE(queue.pop(&item)) << slots;
    }
}

// A real producer and consumer, wrapping the ring many times; every item
// arrives once and in order.
TEST(LocklessQueue, ProducerAndConsumerThreadsKeepOrder) {
    // A million items through 64 slots wraps the ring many times. The producer yields when the
    // ring is full and the consumer yields when it is empty.
    const uint32_t count = 1000000;
    LocklessQueue_SPSC<uint32_t> queue(64);
    std::thread producer([&] {
        for (uint32_t i = 0; i < count;)
            if (queue.push(uint32_t(i)))
                i++;
            else
                std::this_thread::yield();
    });
    uint32_t expected = 0, item = 0;
    bool ordered = true;
    while (expected < count) {
        if (!queue.pop(&item)) {
            std::this_thread::yield();
            continue;
        }
        // Once any item arrives out of order, ordered stays false.
        ordered = ordered && item == expected;
        expected++;
    }
    producer.join();
    EXPECT_TRUE(ordered);
    // After all items are consumed and the producer has joined, nothing is left.
    EXPECT_FALSE(queue.pop(&item));
}
