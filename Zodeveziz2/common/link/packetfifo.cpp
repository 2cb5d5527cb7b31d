/*
 * Keeps queues of packet copies shared between threads, each known to callers only by a nonzero
 * 64-bit id mapped to a shared packetFifo. A put copies the packet, stamps it with the next serial
 * id and wakes takers. A take copies the chosen packet out and erases it; that packet is either
 * the oldest or the first one a filter accepts. Takers block on one condition variable with
 * monotonic deadlines, optionally spinning first. Puts into a full queue either drop the oldest
 * packet or wait on a second condition while takers make progress. Each entry point looks the FIFO
 * up under the map mutex and then works under the FIFO's own mutex, so a destroyed FIFO lives on
 * until calls already holding it return.
 */
#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>

namespace {

// Lets unique_ptr free packets through aPacket_Destroy, which takes the address of the pointer.
struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
typedef std::unique_ptr<aPacket, aPacketDeleter> PacketPtr;

// Pairs a queued packet with its serial id. Ids grow by one per put and packets are appended at
// the back, so the deque is always in id order.
class SerialPacket {
  public:
    SerialPacket(int64_t id, PacketPtr packet) : id(id), packet(std::move(packet)) {}
    int64_t getId() const { return id; }
    const aPacket* getPacket() const { return packet.get(); }

  private:
    int64_t id;
    PacketPtr packet;
};

struct packetFifo {
    std::deque<SerialPacket> packets;
    pthread_cond_t condition;
    // Signalled when packets leave, for puts waiting for room.
    pthread_cond_t room;
    pthread_mutex_t mutex;
    std::atomic<bool> active{true};
    // Holds the id of the oldest queued packet, or nextId when the queue is empty. A fresh cursor
    // starts just before it.
    std::atomic<int64_t> windowStart{0};
    // This is the id the next put receives. Spinning takers poll it without the mutex.
    std::atomic<int64_t> nextId{0};
    // Grows with every aPacketFifo_Wake: a wait that began before returns.
    uint64_t wakes = 0;
    // Packets that left the queue, by any removal: a waiting put sees progress.
    uint64_t removed = 0;
    // When set, a put into a full FIFO discards the oldest packet and counts it in dropped instead
    // of waiting.
    bool dropOldest = false;
    uint64_t dropped = 0;
    // How long a taker stays awake for a packet before it sleeps (aPacketFifo_SetAwaitSpin).
    std::atomic<unsigned> spinUs{0};
    // Cleared when a spin ends without a put; set again when a sleeping taker gets a packet within
    // the spin time.
    std::atomic<bool> spinPaysOff{true};
    // Takers waiting for a packet and puts waiting for room now;
    // waitersChanged is signalled as one begins.
    size_t waiting = 0;
    size_t putsWaiting = 0;
    pthread_cond_t waitersChanged;

    packetFifo() {
        pthread_mutex_init(&mutex, nullptr);
        // Deadlines on the monotonic clock: a change of the time of day must not
        // shorten or stretch a wait.
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&condition, &attributes);
        pthread_cond_init(&room, &attributes);
        pthread_cond_init(&waitersChanged, &attributes);
        pthread_condattr_destroy(&attributes);
    }
    ~packetFifo() {
        pthread_cond_destroy(&waitersChanged);
        pthread_cond_destroy(&room);
        pthread_cond_destroy(&condition);
        pthread_mutex_destroy(&mutex);
    }
    packetFifo(const packetFifo&) = delete;
    packetFifo& operator=(const packetFifo&) = delete;
};

class FifoLock {
  public:
    // Holds the FIFO mutex for the scope, so every early return unlocks it.
    explicit FifoLock(packetFifo& fifo) : fifo(fifo) { pthread_mutex_lock(&fifo.mutex); }
    ~FifoLock() { pthread_mutex_unlock(&fifo.mutex); }

  private:
    packetFifo& fifo;
};

std::map<uint64_t, std::shared_ptr<packetFifo>> gpPacketFifoDictionary;
std::mutex gpPacketFifoDictionaryMutex;
// Starts at 1 and skips 0 after wrapping, since 0 is what a failed Create returns and what Destroy
// leaves in the caller's id.
std::atomic<uint64_t> gpSequentialId{1};

std::shared_ptr<packetFifo> sGetFifo(uint64_t id) {
    std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
    auto found = gpPacketFifoDictionary.find(id);
    if (found == gpPacketFifoDictionary.end()) return nullptr;
    return found->second;
}

// Taking the entry out of the map makes later lookups fail while this caller still holds the FIFO.
std::shared_ptr<packetFifo> sExtractFifo(uint64_t id) {
    std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
    auto found = gpPacketFifoDictionary.find(id);
    if (found == gpPacketFifoDictionary.end()) return nullptr;
    std::shared_ptr<packetFifo> fifo = std::move(found->second);
    gpPacketFifoDictionary.erase(found);
    return fifo;
}

// All run with the FIFO locked.
void sNoteRemoved(packetFifo& fifo, size_t count) {
    if (count == 0) return;
    // removed only grows. A stalled put compares it with the value it saw to notice that the taker
    // has moved on.
    fifo.removed += count;
    pthread_cond_broadcast(&fifo.room);
}

void clearAndSyncWindow(packetFifo& fifo) {
    sNoteRemoved(fifo, fifo.packets.size());
    fifo.packets.clear();
    // With nothing queued, a fresh cursor starts after every id handed out so far.
    fifo.windowStart = fifo.nextId.load();
}

void syncWindow(packetFifo& fifo) {
    fifo.windowStart = fifo.packets.empty() ? fifo.nextId.load() : fifo.packets.front().getId();
}

template <typename Iterator> void eraseAndSyncWindow(packetFifo& fifo, Iterator at) {
    fifo.packets.erase(at);
    sNoteRemoved(fifo, 1);
    syncWindow(fifo);
}

aPacket* _stealPacketFromFifo(packetFifo& fifo, std::deque<SerialPacket>::iterator at) {
    // The packet is copied before it is erased. If the copy fails, the packet stays queued and
    // null is returned.
    aPacket* copy = aPacket_Copy(at->getPacket());
    if (copy) eraseAndSyncWindow(fifo, at);
    return copy;
}

timespec sDeadline(unsigned long timeoutMs) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Example: 1500 ms adds 1 s and 500,000,000 ns. A nanosecond sum reaching one second carries
    // into the seconds.
    deadline.tv_sec += (time_t)(timeoutMs / 1000);
    deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Returns false once the deadline has passed.
bool sWait(packetFifo& fifo, const timespec& deadline) {
    // Counting and broadcasting before the wait lets aPacketFifo_AwaitWaiting see that a taker has
    // blocked. A true result may be a spurious wakeup, so callers recheck their condition.
    fifo.waiting++;
    pthread_cond_broadcast(&fifo.waitersChanged);
    const bool woken = pthread_cond_timedwait(&fifo.condition, &fifo.mutex, &deadline) == 0;
    fifo.waiting--;
    return woken;
}

int64_t sNowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int64_t sNs(const timespec& t) {
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// With the FIFO locked: stays awake, unlocked, until a packet is put, the FIFO
// goes, or its spin time or the deadline passes. A reply on a fast link comes
// within tens of microseconds, and waking a sleeping thread costs a good part
// of that again. Only while replies keep coming that fast: once a spin was in
// vain the takers sleep at once, until a packet comes within the spin time
// again.
void sSpinForPut(packetFifo& fifo, const timespec& deadline, int64_t began) {
    // A value of 0 switches spinning off. Spinning also stays off while spinPaysOff is cleared.
    const int64_t spinNs = (int64_t)fifo.spinUs.load(std::memory_order_relaxed) * 1000;
    if (spinNs == 0 || !fifo.spinPaysOff.load(std::memory_order_relaxed)) return;
    const int64_t until = std::min(began + spinNs, sNs(deadline));
    // A put shows up as a change of nextId. nextId is atomic, so it can be polled without the
    // mutex.
    const int64_t seen = fifo.nextId.load();
    // A spinning taker waits as much as a sleeping one.
    fifo.waiting++;
    pthread_cond_broadcast(&fifo.waitersChanged);
    // The mutex is released so a putter can enqueue while this taker polls. It is locked again
    // before returning.
    pthread_mutex_unlock(&fifo.mutex);
    bool put = false;
    for (unsigned turn = 1;; turn++) {
        if (fifo.nextId.load() != seen) {
            put = true;
            break;
        }
        if (!fifo.active) break;
        // The clock is read only every 64 turns to keep the loop cheap. The spin ends at the spin
        // time or the deadline, whichever comes first, or when the FIFO is destroyed.
        if (turn % 64 == 0 && sNowNs() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    pthread_mutex_lock(&fifo.mutex);
    fifo.waiting--;
    // A spin that saw no put turns spinning off for every taker of this FIFO until sNoteArrival
    // turns it back on.
    if (!put) fifo.spinPaysOff = false;
}

// A packet that came within the spin time makes spinning worth it again.
void sNoteArrival(packetFifo& fifo, int64_t began) {
    const int64_t spinNs = (int64_t)fifo.spinUs.load(std::memory_order_relaxed) * 1000;
    // began is when the taker entered the wait. Only an arrival within spinNs of it re-enables
    // spinning.
    if (spinNs != 0 && sNowNs() - began <= spinNs) fifo.spinPaysOff = true;
}

// Makes room in a full FIFO, with it locked: the oldest packet goes where the
// FIFO allows it, else the put waits while the taker makes progress (stallMs
// of none ends it; 0 does not wait). True when there is room.
bool sMakeRoom(packetFifo& fifo, unsigned long stallMs) {
    if (fifo.packets.size() < aPACKETFIFO_CAPACITY) return true;
    if (fifo.dropOldest) {
        fifo.packets.pop_front();
        fifo.dropped++;
        sNoteRemoved(fifo, 1);
        return true;
    }
    if (stallMs == 0) return false;
    timespec deadline = sDeadline(stallMs);
    uint64_t seen = fifo.removed;
    while (fifo.packets.size() >= aPACKETFIFO_CAPACITY && fifo.active) {
        fifo.putsWaiting++;
        pthread_cond_broadcast(&fifo.waitersChanged);
        bool woken = pthread_cond_timedwait(&fifo.room, &fifo.mutex, &deadline) == 0;
        fifo.putsWaiting--;
        // Progress restarts the full stall time, so a put gives up only after stallMs pass with no
        // packet leaving. A wakeup without progress keeps the old deadline.
        if (fifo.removed != seen) {
            // The taker goes on: the stall is counted from its last take.
            seen = fifo.removed;
            deadline = sDeadline(stallMs);
        } else if (!woken) {
            break;
        }
    }
    // After a destroy, active is false, and PutWait reports that as aErrParam. A timeout with the
    // FIFO still full gives aErrOverrun.
    return fifo.active && fifo.packets.size() < aPACKETFIFO_CAPACITY;
}

bool _waitUntilNotEmpty(packetFifo& fifo, const timespec& deadline) {
    // A wake counted after this snapshot ends the wait even if the FIFO is still empty; the result
    // is then false.
    uint64_t wakes = fifo.wakes;
    while (fifo.packets.empty() && fifo.active && fifo.wakes == wakes) {
        if (!sWait(fifo, deadline)) break;
    }
    return !fifo.packets.empty();
}

// Scans only packets not yet offered during this call (ids above last).
std::deque<SerialPacket>::iterator sScanNew(packetFifo& fifo, aPacketFilter filter, void* ref,
                                            int64_t& last) {
    for (auto it = fifo.packets.begin(); it != fifo.packets.end(); ++it) {
        // The difference form compares ids in order. last then moves to each id offered, so the
        // filter sees each packet at most once across all the waits of one call.
        if (it->getId() - last <= 0) continue;
        last = it->getId();
        if (filter(it->getPacket(), ref)) return it;
    }
    return fifo.packets.end();
}

std::deque<SerialPacket>::iterator _waitUntilProcIsSatisfied(packetFifo& fifo, aPacketFilter filter,
                                                             void* ref, const timespec& deadline,
                                                             int64_t& last) {
    uint64_t wakes = fifo.wakes;
    // began also serves as the spin switch: it is 0 when spinning is off.
    const int64_t began = fifo.spinUs.load(std::memory_order_relaxed) ? sNowNs() : 0;
    bool spun = false, slept = false;
    for (;;) {
        auto found = sScanNew(fifo, filter, ref, last);
        if (found != fifo.packets.end() || !fifo.active || fifo.wakes != wakes) {
            if (slept && began && found != fifo.packets.end()) sNoteArrival(fifo, began);
            return found;
        }
        // The first time nothing matches, the taker spins once before it sleeps.
        if (!spun && began) {
            // Whatever ended the spin (a put, a destroy, a wake) is looked at again.
            spun = true;
            sSpinForPut(fifo, deadline, began);
            continue;
        }
        slept = true;
        // After a timeout, one final scan still takes anything that arrived meanwhile.
        if (!sWait(fifo, deadline)) return sScanNew(fifo, filter, ref, last);
    }
}

} // namespace

uint64_t aPacketFifo_Create() {
    try {
        auto fifo = std::make_shared<packetFifo>();
        uint64_t id = gpSequentialId++;
        if (id == 0) id = gpSequentialId++;
        std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
        // The FIFO is built before the map lock is taken. An allocation failure throws and ends in
        // a return of 0.
        gpPacketFifoDictionary[id] = std::move(fifo);
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* id) {
    if (!id) return aErrParam;
    try {
        std::shared_ptr<packetFifo> fifo = sExtractFifo(*id);
        if (!fifo) return aErrNotFound;
        {
            FifoLock lock(*fifo);
            // The queue is cleared and marked inactive under the lock, then both conditions are
            // broadcast. This wakes every sleeping taker and stalled put to see the FIFO gone;
            // spinning takers notice active turning false.
            clearAndSyncWindow(*fifo);
            fifo->active = false;
        }
        pthread_cond_broadcast(&fifo->condition);
        pthread_cond_broadcast(&fifo->room);
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

aErr aPacketFifo_Wake(uint64_t id) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo) return aErrNotFound;
    {
        FifoLock lock(*fifo);
        // Only waits already begun return, since each compares wakes with the value it saw on
        // entry.
        fifo->wakes++;
    }
    pthread_cond_broadcast(&fifo->condition);
    return aErrNone;
}

size_t aPacketFifo_GetLength(uint64_t id) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    // An unknown id gives 0, the same as an empty FIFO.
    if (!fifo) return 0;
    FifoLock lock(*fifo);
    return fifo->packets.size();
}

namespace {

bool sAwaitCount(uint64_t id, size_t packetFifo::*waiters, size_t count, unsigned long timeoutMs) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo) return false;
    const timespec deadline = sDeadline(timeoutMs);
    FifoLock lock(*fifo);
    // waiters picks the counter, waiting or putsWaiting. The result tells whether count was
    // reached before the deadline.
    while (fifo.get()->*waiters < count)
        if (pthread_cond_timedwait(&fifo->waitersChanged, &fifo->mutex, &deadline) != 0) break;
    return fifo.get()->*waiters >= count;
}

} // namespace

bool aPacketFifo_AwaitWaiting(uint64_t id, size_t count, unsigned long timeoutMs) {
    return sAwaitCount(id, &packetFifo::waiting, count, timeoutMs);
}

bool aPacketFifo_AwaitPutsWaiting(uint64_t id, size_t count, unsigned long timeoutMs) {
    return sAwaitCount(id, &packetFifo::putsWaiting, count, timeoutMs);
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet) {
    // A stall time of 0 never waits: a full FIFO without dropOldest gives aErrOverrun at once.
    return aPacketFifo_PutWait(id, packet, 0);
}

aErr aPacketFifo_PutWait(uint64_t id, const aPacket* packet, unsigned long stallMs) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo || !aVALIDPACKET(packet)) return aErrParam;
    {
        FifoLock lock(*fifo);
        // The copy is made before room is made, so a packet that cannot be copied leaves the queue
        // untouched.
        PacketPtr copy(aPacket_Copy(packet));
        if (!copy) return aErrParam;
        if (!sMakeRoom(*fifo, stallMs)) return fifo->active ? aErrOverrun : aErrParam;
        try {
            fifo->packets.emplace_back(fifo->nextId.load(), std::move(copy));
        } catch (const std::bad_alloc&) {
            return aErrResource;
        }
        // nextId moves only after the packet is queued, so a spinner that sees the change finds
        // the packet when it relocks.
        fifo->nextId++;
        syncWindow(*fifo);
    }
    // Broadcasts after unlocking so every taker rechecks, since filtered takers may each want a
    // different packet.
    pthread_cond_broadcast(&fifo->condition);
    return aErrNone;
}

aErr aPacketFifo_SetDropOldest(uint64_t id, bool dropOldest) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo) return aErrParam;
    FifoLock lock(*fifo);
    fifo->dropOldest = dropOldest;
    return aErrNone;
}

aErr aPacketFifo_SetAwaitSpin(uint64_t id, unsigned spinUs) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo) return aErrParam;
    // Stored without the lock because spinUs is atomic and takers read it with relaxed order.
    fifo->spinUs = spinUs;
    return aErrNone;
}

uint64_t aPacketFifo_GetDropped(uint64_t id) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo) return 0;
    FifoLock lock(*fifo);
    return fifo->dropped;
}

aPacket* aPacketFifo_Get(uint64_t id) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    FifoLock lock(*fifo);
    if (fifo->packets.empty()) return nullptr;
    return _stealPacketFromFifo(*fifo, fifo->packets.begin());
}

aPacket* aPacketFifo_Await(uint64_t id, unsigned long timeoutMs) {
    return aPacketFifo_AwaitCounted(id, timeoutMs, nullptr);
}

aPacket* aPacketFifo_AwaitCounted(uint64_t id, unsigned long timeoutMs, std::atomic<int>* taken) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    timespec deadline = sDeadline(timeoutMs);
    FifoLock lock(*fifo);
    if (!_waitUntilNotEmpty(*fifo, deadline)) return nullptr;
    aPacket* packet = _stealPacketFromFifo(*fifo, fifo->packets.begin());
    // taken counts only packets actually handed out.
    if (packet && taken) ++*taken;
    return packet;
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilter filter, void* ref) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo || !filter) return nullptr;
    FifoLock lock(*fifo);
    for (auto it = fifo->packets.begin(); it != fifo->packets.end(); ++it) {
        // The filter runs under the FIFO lock and may decode the packet into ref. The first packet
        // it accepts, oldest first, is removed.
        if (filter(it->getPacket(), ref)) return _stealPacketFromFifo(*fifo, it);
    }
    return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilter filter, void* ref,
                                unsigned long timeoutMs) {
    // A fresh cursor on each call, so every queued packet is offered.
    int64_t cursor = aPACKETFIFO_CURSOR_START;
    return aPacketFifo_AwaitFirstFrom(id, filter, ref, timeoutMs, &cursor);
}

aPacket* aPacketFifo_AwaitFirstFrom(uint64_t id, aPacketFilter filter, void* ref,
                                    unsigned long timeoutMs, int64_t* cursor) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo || !filter || !cursor) return nullptr;
    timespec deadline = sDeadline(timeoutMs);
    FifoLock lock(*fifo);
    // A start cursor offers every packet still queued; any other cursor offers only ids after it.
    int64_t last = *cursor == aPACKETFIFO_CURSOR_START ? fifo->windowStart - 1 : *cursor;
    // last comes back as the newest id offered and is stored into the cursor even on a timeout or
    // wake. A next call therefore does not offer the same packets to the filter again.
    auto found = _waitUntilProcIsSatisfied(*fifo, filter, ref, deadline, last);
    *cursor = last;
    if (found == fifo->packets.end()) return nullptr;
    return _stealPacketFromFifo(*fifo, found);
}

size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilter filter, void* ref) {
    std::shared_ptr<packetFifo> fifo = sGetFifo(id);
    if (!fifo || !filter) return 0;
    FifoLock lock(*fifo);
    size_t before = fifo->packets.size();
    for (auto it = fifo->packets.begin(); it != fifo->packets.end();) {
        if (filter(it->getPacket(), ref))
            it = fifo->packets.erase(it);
        else
            ++it;
    }
    // One window sync and one room signal cover all the packets removed.
    syncWindow(*fifo);
    sNoteRemoved(*fifo, before - fifo->packets.size());
    return before - fifo->packets.size();
}
