// Reader and writer threads of a link.
#include <cstring>

#include "aLink_Internal.h"
#include "aLinkReconnect.h"
#include "aStream.h"
#include "aTime.h"
#include "packetfifo.h"

namespace {

// Transports that return aErrNotReady without waiting must not make the
// reader spin: it backs off up to this long between empty reads.
const uint64_t kIdleSleepMaxMs = 10;
// An empty read that took less than this did not wait by itself.
const uint64_t kQuickReadMs = 2;
// A sync in progress is restarted after this long without a byte, and its
// packets are not queued again sooner than kSyncResendMs.
const uint64_t kSyncQuietMs = 250;
const uint64_t kSyncResendMs = 100;
// How long after a sync a silent empty packet from the module still counts
// as the late answer to one of its sync packets.
const uint64_t kLeftoverWindowMs = 1000;
const unsigned long kWriterWaitMs = 1000;
const size_t kPoolSize = 4096;
// A reader with nothing to read (a link without stream, or one that gave up
// reopening) looks again this often; a stop wakes it at once.
const unsigned long kReaderRestMs = 1000;
// A stream that cannot reopen and failed: the reader tries it again after this.
const unsigned long kReadErrorPauseMs = 100;

// Waits up to ms, ending at once when the link stops.
void sRest(aLink* link, unsigned long ms) {
    _aLink_WaitFor(link, ms, [link] { return !link->running; });
}

bool sCanReopen(const aLink* link) {
    return link->stream && link->stream->reopen;
}

void sLog(aLink* link, int kind, const uint8_t* wire, size_t length) {
    auto logPacket = gLinkHooks.logPacket.load();
    if (!logPacket || !link->packetLogMutex) return;
    aMutex_Lock(link->packetLogMutex);
    if (link->packetLog) logPacket(link->packetLog, kind, wire, length);
    aMutex_Unlock(link->packetLogMutex);
}

void sStartSync(aLink* link) {
    _aLink_SetStatus(link, aLINK_SYNCING);
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->packet);
    uint64_t now = _aLink_NowMs();
    if (link->lastSyncSentMs != 0 && now - link->lastSyncSentMs < kSyncResendMs) {
        // Sync packets are already on their way: just wait for the replies.
        link->syncState = kSyncStateByte1;
        return;
    }
    aPacket* sync = aPacket_CreateWithData(aPACKET_MAGIC_ADDRESS, 0, (const uint8_t*)"");
    aErr result = sync ? aErrNone : aErrMemory;
    for (int i = 0; i < 6 && result == aErrNone; i++)
        result = _aLink_Queue(link, sync, link->reopenCount);
    aPacket_Destroy(&sync);
    link->lastSyncSentMs = now;
    if (result == aErrNone) {
        link->syncSent += 6;
        link->syncState = kSyncStateByte1;
    }
}

// Synced: the answers to the sync packets not yet answered are still to come.
void sExpectLeftovers(aLink* link) {
    uint32_t left = link->syncSent > link->syncAnswered ? link->syncSent - link->syncAnswered : 0;
    link->syncSent = link->syncAnswered = 0;
    link->syncSettleUntilMs = _aLink_NowMs() + kLeftoverWindowMs;
    link->syncLeftovers = left;
}

// Takes a late answer to a sync packet; true when the packet was one.
bool sTakeLeftover(aLink* link, const aPacket* packet) {
    uint32_t left = link->syncLeftovers;
    if (left == 0) return false;
    if (_aLink_NowMs() >= link->syncSettleUntilMs) {
        link->syncLeftovers = 0;
        _aLink_Notify(link);
        return false;
    }
    if (packet->dataSize != 0 || packet->address != link->syncAddress) return false;
    // aLink_Sync may give up on them meanwhile.
    while (left > 0 && !link->syncLeftovers.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) return false;
    if (left == 1) _aLink_Notify(link);
    return true;
}

void sSyncByte(aLink* link, uint8_t b) {
    switch (link->syncState.load()) {
    case kSyncStateByte1:
        if (b != 0 && !(b & 1)) {
            link->syncAddress = b;
            link->syncState = kSyncStateByte2;
        } else {
            sStartSync(link);
        }
        break;
    case kSyncStateByte2:
        if (b == 0) link->syncAnswered++;
        link->syncState = b == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        link->syncState = b == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (b == 0) {
            link->syncState = kSyncStateSynced;
            aPacket_Reset(link->packet);
            link->syncAnswered++;
            sExpectLeftovers(link);
            if (link->routeOnSync.exchange(false)) _aLink_QueueForceRoute(link, 1);
            _aLink_SetStatus(link, aLINK_RUNNING);
        } else {
            link->syncState = kSyncStateStart;
        }
        break;
    default: // kSyncStateStart, synced, or anything else
        sStartSync(link);
        break;
    }
}

bool sHandleHBBackChannel(aLink* link, const aPacket* packet) {
    if (packet->dataSize != 2 || packet->data[0] != cmdHEARTBEAT) return false;
    uint8_t value = packet->data[1];
    link->heartbeatState = value == 0 ? 2 : value == 1 ? 3 : link->heartbeatState.load();
    const uint8_t reply[2] = {cmdHEARTBEAT, (uint8_t)(value + 2)};
    aPacket* answer = aPacket_CreateWithData(packet->address, 2, reply);
    if (answer) _aLink_Queue(link, answer, link->reopenCount);
    aPacket_Destroy(&answer);
    link->heartbeatState = 0;
    return true;
}

aErr sHandlePacket(aLink* link) {
    aPacket* packet = link->packet;
    uint8_t wire[aPACKET_MAXWIRE];
    size_t length = aPacket_ToWire(packet, wire, sizeof wire);
    sLog(link, aLINK_LOG_RECEIVED, wire, length);

    bool taken = false;
    aMutex_Lock(link->userFilterMutex);
    // Every filter sees every packet: two streaming objects on one link both
    // want the samples.
    for (const aLinkFilter& f : link->userFilters)
        taken = f.filter(packet, f.ref) || taken;
    aMutex_Unlock(link->userFilterMutex);

    aErr result = aErrNone;
    if (!taken && !sTakeLeftover(link, packet) && !sHandleHBBackChannel(link, packet))
        result = aPacketFifo_Put(link->receiveFifo, packet);
    aPacket_Reset(packet);
    return result;
}

void sIdle(aLink* link, uint64_t& idleMs) {
    idleMs = idleMs == 0 ? 1 : (idleMs * 2 > kIdleSleepMaxMs ? kIdleSleepMaxMs : idleMs * 2);
    sRest(link, (unsigned long)idleMs);
}

void sEmptyRead(aLink* link, uint64_t started, uint64_t& idleMs) {
    uint64_t now = _aLink_NowMs();
    if (link->status == aLINK_SYNCING) {
        uint64_t quietSince =
            link->lastByteMs > link->lastSyncSentMs ? link->lastByteMs : link->lastSyncSentMs;
        if (link->syncState == kSyncStateSynced || now - quietSince >= kSyncQuietMs)
            sStartSync(link);
    }
    if (now - started < kQuickReadMs) sIdle(link, idleMs);
}

// Writes under the write lock. A failed write is not retried (the packet is
// dropped) but it is the link's failure: the connection counts as lost.
aErr sWriteWire(aLink* link, const uint8_t* wire, size_t length) {
    if (!link->stream) return aErrConnection;
    uint32_t generation = link->reopenCount;
    aErr result = aStream_Write(link->stream, wire, length);
    if (result != aErrNone) _aLink_LoseConnection(link, generation);
    return result;
}

aErr sWritePacket(aLink* link, const aPacket* packet, bool log) {
    uint8_t wire[aPACKET_MAXWIRE];
    size_t length = aPacket_ToWire(packet, wire, sizeof wire);
    if (length == 0) return aErrParam;
    // Logged before it leaves, so the log is complete even if the write hangs.
    if (log) sLog(link, aLINK_LOG_SENT, wire, length);
    return sWriteWire(link, wire, length);
}

// Under writeLock, where the generation cannot change and a loss cannot end:
// a packet put for an older connection goes nowhere, else a module would take
// a byte string's tail for a string of its own. Nor does one go while the
// connection is lost: the stream may already be the reopened one while the
// generation is still the old.
bool sForThisConnection(const aLink* link, const aPacket* packet) {
    return !link->lost && packet->generation == link->reopenCount;
}

void sWritePooled(aLink* link, aPacket* first) {
    uint8_t pool[kPoolSize];
    size_t total = aPacket_ToWire(first, pool, sizeof pool);
    if (total == 0) return;
    sLog(link, aLINK_LOG_SENT, pool, total);
    while (total + aPACKET_MAXWIRE <= kPoolSize) {
        aPacket* more = aPacketFifo_Get(link->sendFifo);
        if (!more) break;
        if (!sForThisConnection(link, more)) {
            aPacket_Destroy(&more);
            continue;
        }
        size_t length = aPacket_ToWire(more, pool + total, sizeof pool - total);
        // Every packet of the pool is logged, not only the first.
        sLog(link, aLINK_LOG_SENT, pool + total, length);
        total += length;
        aPacket_Destroy(&more);
    }
    sWriteWire(link, pool, total);
}

// One step of getting a lost connection back (aLinkReconnect.h), on the
// reader thread; the caller loops while the link runs.
void sRecover(aLink* link) {
    uint64_t lostAt = link->lostAtMs;
    if (_aLink_NowMs() - lostAt > aLINK_REOPEN_WINDOW_MS) {
        // Given up: status 6 until a reset or the destroy.
        sRest(link, kReaderRestMs);
        return;
    }
    {
        // A write that passed its check before the loss ends on the old
        // connection; any later one sees the loss and drops its packet.
        std::lock_guard<std::mutex> write(link->writeLock);
    }
    if (aStream_Reopen(link->stream) != aErrNone) {
        sRest(link, aLINK_REOPEN_PAUSE_MS);
        return;
    }
    {
        // Packets put for the old connection never go out on the new one
        // (their generation is old); the queued ones go at once.
        std::lock_guard<std::mutex> write(link->writeLock);
        aPacketFifo_DrainPackets(link->sendFifo, drainAll, nullptr);
        aPacket_Reset(link->packet);
        link->reopenCount++;
        link->lost = false;
    }
    // As at creation: a sync where the transport needs one, then the route.
    if (link->syncOnReopen) {
        link->routeOnSync = true;
        link->lastSyncSentMs = 0;
        link->syncSent = link->syncAnswered = 0;
        sStartSync(link);
    } else {
        _aLink_QueueForceRoute(link, 1);
        _aLink_SetStatus(link, aLINK_RUNNING);
    }
}

} // namespace

void _aLink_LoseConnection(aLink* link, uint32_t generation) {
    if (!sCanReopen(link)) {
        // Nothing to reopen: the error shows in the status, reads go on.
        _aLink_SetStatus(link, aLINK_IOERROR);
        aPacketFifo_Wake(link->receiveFifo);
        return;
    }
    if (link->reopenCount != generation || link->lost.exchange(true)) return;
    link->lostAtMs = _aLink_NowMs();
    _aLink_SetStatus(link, aLINK_IOERROR);
    // Nothing queued for the old connection goes out on the new one, and a
    // caller waiting for a reply learns of the loss now.
    aPacketFifo_DrainPackets(link->sendFifo, drainAll, nullptr);
    aPacketFifo_Wake(link->receiveFifo);
    aStream_Wake(link->stream);
}

aErr _aLink_QueueForceRoute(aLink* link, uint8_t value) {
    aPacket* packet = aPacket_CreateWithData(aPACKET_FORCEROUTE_ADDRESS, 1, &value);
    if (!packet) return aErrMemory;
    aErr result = _aLink_Queue(link, packet, link->reopenCount);
    aPacket_Destroy(&packet);
    return result;
}

aErr _aLink_Queue(aLink* link, const aPacket* packet, uint32_t generation, bool wait) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    aPacket stamped = *packet;
    stamped.generation = generation;
    return aPacketFifo_PutWait(link->sendFifo, &stamped, wait ? aLINK_SEND_STALL_MS : 0);
}

uint64_t _aLink_NowMs() {
    return aTime_GetMonotonicMS();
}

void* sInPipeProcess(void* argument) {
    aLink* link = (aLink*)argument;
    link->heartbeatState = 0;
    link->syncAddress = 1;
    link->syncState = kSyncStateSynced;
    link->lastByteMs = _aLink_NowMs();
    link->lastSyncSentMs = 0;
    link->syncSent = link->syncAnswered = 0;
    link->syncLeftovers = 0;
    // Running from here, unless there is no connection to run on yet.
    _aLink_SetStatus(link, link->stream && !link->lost ? aLINK_RUNNING : aLINK_IOERROR);
    link->readerStarted = true;
    _aLink_Notify(link);
    uint64_t idleMs = 0;
    while (link->running) {
        if (!link->stream) {
            // A reset that found no stream: a broken link until destroyed.
            _aLink_SetStatus(link, aLINK_IOERROR);
            sRest(link, kReaderRestMs);
            continue;
        }
        if (link->lost) {
            sRecover(link);
            continue;
        }
        uint8_t byte = 0;
        uint64_t started = _aLink_NowMs();
        uint32_t generation = link->reopenCount;
        aErr result = aStream_Read(link->stream, &byte, 1);
        if (result == aErrNotReady) {
            sEmptyRead(link, started, idleMs);
            continue;
        }
        if (result != aErrNone) {
            _aLink_LoseConnection(link, generation);
            if (!sCanReopen(link)) sRest(link, kReadErrorPauseMs);
            continue;
        }
        idleMs = 0;
        link->lastByteMs = _aLink_NowMs();
        if (link->status == aLINK_SYNCING) {
            sSyncByte(link, byte);
            continue;
        }
        if (aPacket_AddByte(link->packet, byte) != aErrNone) {
            // Out of sync with the module: the bad bytes are lost.
            sStartSync(link);
            continue;
        }
        if (aPacket_IsComplete(link->packet) && sHandlePacket(link) != aErrNone)
            _aLink_SetStatus(link, aLINK_PACKETERROR);
    }
    link->readerDone = true;
    _aLink_Notify(link);
    return nullptr;
}

void* sOutPipeProcess(void* argument) {
    aLink* link = (aLink*)argument;
    link->writerStarted = true;
    _aLink_Notify(link);
    while (link->running) {
        if (link->sendFifo == 0) {
            // A reset that found no stream leaves the link without queues.
            sRest(link, kReaderRestMs);
            continue;
        }
        // Counted as taken until written, so no caller writes past it.
        aPacket* packet = aPacketFifo_AwaitCounted(link->sendFifo, kWriterWaitMs, &link->taken);
        if (!packet) continue;
        {
            std::lock_guard<std::mutex> write(link->writeLock);
            if (sForThisConnection(link, packet)) {
                if (link->pooled)
                    sWritePooled(link, packet);
                else
                    sWritePacket(link, packet, true);
            }
            link->taken--;
        }
        aPacket_Destroy(&packet);
    }
    // Whatever is still queued (the force-route of a stop) goes out unpooled.
    std::lock_guard<std::mutex> write(link->writeLock);
    for (aPacket* packet; (packet = aPacketFifo_Get(link->sendFifo)) != nullptr;) {
        if (sForThisConnection(link, packet)) sWritePacket(link, packet, false);
        aPacket_Destroy(&packet);
    }
    return nullptr;
}

bool _aLink_WriteDirect(aLink* link, const aPacket* packet, uint32_t generation, aErr* result) {
    if (!link->directWrites || link->pooled || !aVALIDPACKET(packet)) return false;
    if (!link->running || link->status != aLINK_RUNNING) return false;
    std::lock_guard<std::mutex> write(link->writeLock);
    // Checked again under the lock: a stop or reset may have begun, and the
    // writer may hold a packet that must leave first. The queue is looked at
    // before the count: the writer takes a packet and counts it in one step
    // under the queue's lock, so an empty queue means any packet it took is
    // already counted (and it cannot write it while we hold the write lock).
    if (!link->running || !link->stream) return false;
    if (link->lost || generation != link->reopenCount) {
        *result = aErrConnection;
        return true;
    }
    if (aPacketFifo_GetLength(link->sendFifo) != 0 || link->taken != 0) return false;
    *result = sWritePacket(link, packet, true);
    return true;
}
