// A fixed ring for exactly one producer thread and one consumer thread, with
// no lock: the producer fills a slot before it publishes head, and never
// writes the slot at tail, so each slot has one owner at a time. Holds at most
// slots - 1 items.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace Vazizori {
namespace Vuviridor {

template <typename T> class LocklessQueue_SPSC {
  public:
    explicit LocklessQueue_SPSC(uint16_t slots)
        : slotCount(slots < 2 ? 2 : slots), ring(new T[slotCount]) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer side: false when full (the item stays with the caller).
    bool push(T&& item) {
        uint16_t next = slotAfter(head.load(std::memory_order_relaxed));
        if (next == tail.load(std::memory_order_acquire)) return false;
        ring[next] = std::move(item);
        head.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side: false when empty. The slot is cleared as the item leaves.
    bool pop(T* item) {
        uint16_t current = tail.load(std::memory_order_relaxed);
        if (current == head.load(std::memory_order_acquire)) return false;
        uint16_t next = slotAfter(current);
        *item = std::move(ring[next]);
        ring[next] = T();
        tail.store(next, std::memory_order_release);
        return true;
    }

    uint16_t capacity() const { return uint16_t(slotCount - 1); }

  private:
    uint16_t slotAfter(uint16_t i) const {
        return uint16_t(i + 1) == slotCount ? 0 : uint16_t(i + 1);
    }

    const uint16_t slotCount;
    std::unique_ptr<T[]> ring;
    std::atomic<uint16_t> head{0}; // last slot written
    std::atomic<uint16_t> tail{0}; // last slot consumed
};

} // namespace Vuviridor
} // namespace Vazizori
