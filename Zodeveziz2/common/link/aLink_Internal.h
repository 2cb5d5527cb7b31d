// Link record, link table and hooks shared by the link engine and the parts
// built on its table (link server and client links, packet log). Not for
// applications: they use aLink.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "aLink.h"
#include "aMutex.h"
#include "aThread.h"

#define aLINK_MAGIC 0xCEED
#define aLINK_CALLER_STREAM 0xFFFFFFFFu
// Longest wait, after a sync, for the module's answers to the rest of the sync
// packets.
#define aLINK_SYNC_SETTLE_MS 100
// A caller's put into a full send queue waits for the writer this long after
// its last progress, then fails (aErrOverrun) rather than drop anything.
#define aLINK_SEND_STALL_MS 2000

enum : uint32_t {
    kSyncStateSynced = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

// Packet log kinds.
enum : int { aLINK_LOG_SENT = 1, aLINK_LOG_RECEIVED = 2 };

struct aPacketLog;
struct aServer;

struct aLinkFilter {
    uint32_t handle;
    aPacketFilter filter;
    void* ref;
};

typedef struct aLink {
    std::atomic<uint16_t> magic{0};
    uint32_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> status{aLINK_NOSTREAM};
    std::atomic<uint64_t> receiveFifo{0};
    aPacket* packet = nullptr; // reader only
    std::atomic<uint64_t> sendFifo{0};
    aThread* readerThread = nullptr;
    aThread* writerThread = nullptr;
    aThreadFunction readerProc = nullptr;
    aThreadFunction writerProc = nullptr;
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> writerStarted{false};
    // Set by the reader as it leaves, so a stop knows when to stop waking it.
    std::atomic<bool> readerDone{false};
    aStream* stream = nullptr;
    std::atomic<uint32_t> heartbeatState{0};
    std::atomic<uint32_t> syncState{kSyncStateSynced};
    uint8_t syncAddress = 1;
    aPacketLog* packetLog = nullptr; // set and cleared only under packetLogMutex
    uint32_t packetLogSize = 0;
    aMutex* packetLogMutex = nullptr; // lives as long as the record
    // Filters that take packets on the reader thread before the receive queue,
    // in the order they were added; each has a handle of its own, so that users
    // sharing the link (a link server, streaming objects) remove only theirs.
    std::vector<aLinkFilter> userFilters; // under userFilterMutex
    uint32_t lastFilterHandle = 0;        // under userFilterMutex
    uint32_t installedFilter = 0;         // aLink_InstallUserPacketFilter's own
    aMutex* userFilterMutex = nullptr;
    std::atomic<bool> pooled{false};
    // Every stream write happens under this lock, the writer's and a caller's.
    std::mutex writeLock;
    // Packets the writer took from the send FIFO and has not written yet.
    std::atomic<int> taken{0};
    // A caller's packet may go straight to the stream when nothing is queued
    // before it: saves waking the writer on every request. Only on our own
    // transports (TCPIP, USB, SERIAL), never on a caller's stream.
    std::atomic<bool> directWrites{false};
    // Reader pacing (monotonic ms): last byte seen, last sync packets queued.
    uint64_t lastByteMs = 0;
    uint64_t lastSyncSentMs = 0;
    // Sync packets queued and sync replies taken since the sync began (reader
    // only). The module answers every one, so once synced the rest of the
    // answers are still on their way: the reader takes them out of the
    // stream rather than queueing them (for a while after the sync).
    uint32_t syncSent = 0;
    uint32_t syncAnswered = 0;
    uint64_t syncSettleUntilMs = 0;
    std::atomic<uint32_t> syncLeftovers{0};
    // Serialises init, start, stop, reset and destroy of one link.
    std::recursive_mutex life;
    // Signalled on every status change and on a stop, so that waiters (start,
    // sync, callers awaiting a running link, the threads' own pauses) wake at
    // once instead of polling.
    std::mutex eventLock;
    std::condition_variable event;
    // Callers in aLink_AwaitRunning or aLink_AwaitDrop now, under eventLock
    // (the link's own threads' pauses are not counted).
    size_t statusWaiters = 0;
    // Streams reopened after a lost connection since the link was made; also
    // the generation of the connection, so a failure seen on an older one is
    // not taken for a loss of the new one.
    std::atomic<uint32_t> reopenCount{0};
    // The stream's connection is gone; the reader reopens it (aLinkReconnect.h).
    std::atomic<bool> lost{false};
    std::atomic<uint64_t> lostAtMs{0};
    // The transport needs a sync after a reopen (USB); the force-route that
    // creation sends follows the sync.
    std::atomic<bool> syncOnReopen{false};
    std::atomic<bool> routeOnSync{false};

    aLink() = default;
    // Mutexes and the assembly record live as long as the last reference, so
    // a thread that still holds the record after a destroy finds it invalid
    // rather than freed.
    ~aLink();
    aLink(const aLink&) = delete;
    aLink& operator=(const aLink&) = delete;
} aLink;

typedef struct linkEntry {
    uint32_t id = 0;
    uint32_t companionId = 0;
    aServer* server = nullptr;
    uint32_t identifier = 0;
    uint32_t port = 0;
    uint32_t clientIndex = 0;
    uint32_t type = 0;
    int16_t useCount = 0;
    std::shared_ptr<aLink> link;
    linkEntry* next = nullptr;
    // Kept so a serial link can be reset; for USB the port path the module
    // must be at (empty: any).
    char portName[aLINKSPEC_PORTNAME_SIZE] = {};
    uint32_t baudCode = 0;
} linkEntry;

// Hooks filled in by the parts that build on the table; null when absent.
// Atomic, so they may be set while links run.
struct aLinkHooks {
    // Records wire bytes in a packet log (called under packetLogMutex).
    std::atomic<void (*)(aPacketLog* log, int kind, const uint8_t* wire, size_t length)> logPacket{
        nullptr};
    std::atomic<void (*)(aPacketLog** log)> destroyPacketLog{nullptr};
    std::atomic<void (*)(aServer** server)> destroyServer{nullptr};
    // Client stream to a link server, for resetting AETHER links.
    std::atomic<aErr (*)(uint32_t address, uint32_t port, aStream** stream)> createClientStream{
        nullptr};
};
extern aLinkHooks gLinkHooks;
extern std::atomic<uint32_t> _clientCount;

// Table operations. Each holds the table mutex ("aLink_Managed") only while it
// walks or changes the list.
uint32_t sCreate(uint32_t identifier, uint32_t port, uint32_t type);
uint32_t sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, uint32_t type);
// Returns the id of the newest entry matching, 0 for none.
uint32_t sLookupEntryByIdentifier(uint32_t identifier, uint32_t type, uint32_t port);
uint32_t sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex);
// Adds a use to an existing entry under one lock; false when there is none.
bool sAddUse(uint32_t id);
// Finds the newest entry like sLookupEntryByIdentifier and adds a use under the
// same lock. With shared given, an entry that has a server gets no use and
// sets *shared. A USB entry matches only with the same port path (portName;
// null: none).
uint32_t sAddUseByIdentifier(uint32_t identifier, uint32_t type, uint32_t port, bool* shared,
                             const char* portName = nullptr);
// Runs fn on the entry with the table locked; false when there is no entry.
// fn must not block or call back into the table.
bool _aLink_WithEntry(uint32_t id, void (*fn)(linkEntry* entry, void* ref), void* ref);
// Shared reference to a live link record (magic set): it stays valid while
// held, even when the link is destroyed meanwhile. Null for none.
std::shared_ptr<aLink> sGetLink(uint32_t id);

// Starts a freshly made entry (syncing and routing it when asked); on
// failure the entry is destroyed again and 0 returned.
uint32_t _aLink_StartOrDestroy(uint32_t id, bool sync);
// A new stream for an entry of our own transports (or AETHER, through its
// hook); aErrParam for a type that has none.
aErr _aLink_NewTransportStream(const linkEntry& entry, aStream** stream);

// Reader and writer threads; the argument is the link record.
void* sInPipeProcess(void* link);
void* sOutPipeProcess(void* link);
// Queues packet on the send FIFO for the connection of the given generation.
// A full queue fails the put (aErrOverrun); with wait, only once the writer
// has made no progress for aLINK_SEND_STALL_MS. The link's own threads never
// wait: their packets (sync, heartbeat answers) are sent again when needed.
aErr _aLink_Queue(aLink* link, const aPacket* packet, uint32_t generation, bool wait = false);
// Writes packet (put for the given generation) at once on the caller's thread
// when the link allows it and nothing is queued or being written before it,
// with the write's result in *result; false to queue it instead.
bool _aLink_WriteDirect(aLink* link, const aPacket* packet, uint32_t generation, aErr* result);
// The connection of the given generation failed: status 6, the queued packets
// are dropped, waiting callers wake, and the reader reopens the stream when
// it can. Nothing happens when the link has reopened since.
void _aLink_LoseConnection(aLink* link, uint32_t generation);
// Queues a force-route packet on the send FIFO.
aErr _aLink_QueueForceRoute(aLink* link, uint8_t value);
// Monotonic milliseconds.
uint64_t _aLink_NowMs();
// Sets the status and wakes everyone waiting on the link's event.
void _aLink_SetStatus(aLink* link, uint32_t status);
// Wakes everyone waiting on the link's event without a status change.
void _aLink_Notify(aLink* link);
// Waits on the link's event until done() or timeoutMs pass; done()'s last result.
// A caller's wait for the link's status begins and ends: counted, and told to
// whoever awaits that count (aLink_AwaitStatusWaiters).
inline void _aLink_EnterStatusWait(aLink* link) {
    std::lock_guard<std::mutex> lock(link->eventLock);
    link->statusWaiters++;
    link->event.notify_all();
}
inline void _aLink_LeaveStatusWait(aLink* link) {
    std::lock_guard<std::mutex> lock(link->eventLock);
    link->statusWaiters--;
}

template <typename Done> bool _aLink_WaitFor(aLink* link, unsigned long timeoutMs, Done done) {
    std::unique_lock<std::mutex> lock(link->eventLock);
    return link->event.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}
