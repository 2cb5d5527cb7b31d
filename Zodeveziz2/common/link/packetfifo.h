// Thread-safe packet queues addressed by identifier. Every operation hands out
// its own copies: the caller owns what it gets and releases it with
// aPacket_Destroy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "aPacket.h"

// At most this many packets are queued. A put into a full FIFO never empties
// it: it fails (aErrOverrun), waits for room (aPacketFifo_PutWait), or, on a
// FIFO set to drop its oldest, drops and counts the oldest packet.
#define aPACKETFIFO_CAPACITY 1000

// Identifier of a new, empty FIFO; 0 when it cannot be made.
uint64_t aPacketFifo_Create();
// Wakes every waiter, releases the queue and sets *id to 0.
aErr aPacketFifo_Destroy(uint64_t* id);
// Ends every wait on the FIFO that is under way (it returns what it found so
// far, usually nothing); later waits are not affected.
aErr aPacketFifo_Wake(uint64_t id);
size_t aPacketFifo_GetLength(uint64_t id);
// Waits until count takers are blocked in an await: a caller knows that their
// waits have begun. False when the time ran out first.
bool aPacketFifo_AwaitWaiting(uint64_t id, size_t count, unsigned long timeoutMs);
// The same for puts blocked in aPacketFifo_PutWait, waiting for room.
bool aPacketFifo_AwaitPutsWaiting(uint64_t id, size_t count, unsigned long timeoutMs);
// Queues a copy of packet; the caller keeps its own. aErrOverrun when the
// FIFO is full (nothing queued, nothing dropped), unless it drops its oldest.
aErr aPacketFifo_Put(uint64_t id, const aPacket* packet);
// As aPacketFifo_Put, waiting for room in a full FIFO as long as its taker
// makes progress: aErrOverrun once no packet has left it for stallMs (or it
// is destroyed meanwhile), with nothing queued.
aErr aPacketFifo_PutWait(uint64_t id, const aPacket* packet, unsigned long stallMs);
// For a queue that nobody may be draining (packets that come unasked): a put
// into the full FIFO drops its oldest packet instead of failing.
aErr aPacketFifo_SetDropOldest(uint64_t id, bool dropOldest);
// A taker waiting for a packet stays awake this long before it sleeps: for a
// queue of replies that usually come within microseconds. 0 (the default) sleeps at once.
aErr aPacketFifo_SetAwaitSpin(uint64_t id, unsigned spinUs);
// Packets dropped that way since the FIFO was made; 0 for an unknown identifier.
uint64_t aPacketFifo_GetDropped(uint64_t id);
aPacket* aPacketFifo_Get(uint64_t id);
// Waits on the monotonic clock; null on time-out, unknown identifier or destruction.
aPacket* aPacketFifo_Await(uint64_t id, unsigned long timeoutMs);
// As aPacketFifo_Await, and *taken grows by one under the FIFO's lock as the
// packet leaves: a reader of the length and then *taken never misses a packet
// on its way between the queue and its taker.
aPacket* aPacketFifo_AwaitCounted(uint64_t id, unsigned long timeoutMs, std::atomic<int>* taken);
aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilter filter, void* ref);
// Offers each packet to the filter at most once per call.
aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilter filter, void* ref,
                                unsigned long timeoutMs);
// The same, continuing a search across several calls: *cursor starts as
// aPACKETFIFO_CURSOR_START and remembers which packets were offered already.
#define aPACKETFIFO_CURSOR_START INT64_MIN
aPacket* aPacketFifo_AwaitFirstFrom(uint64_t id, aPacketFilter filter, void* ref,
                                    unsigned long timeoutMs, int64_t* cursor);
// Removes and destroys every packet the filter takes; returns how many.
size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilter filter, void* ref);
