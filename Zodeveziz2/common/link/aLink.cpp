#include <algorithm>
// Link table and link life: create, init, start, stop, sync, reset, destroy.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "aLink_Internal.h"
#include "aStream.h"
#include "aTime.h"
#include "packetfifo.h"

aLinkHooks gLinkHooks;
std::atomic<uint32_t> _clientCount{0};

namespace {

struct linkTable {
    linkEntry* head = nullptr;
    uint32_t nextId = 1;
    aMutex* mutex = nullptr;
};

linkTable& _links() {
    static linkTable table;
    static std::once_flag made;
    std::call_once(made, [] { table.mutex = aMutex_Create("aLink_Managed"); });
    return table;
}

class TableLock {
  public:
    TableLock() : table(_links()) { aMutex_Lock(table.mutex); }
    ~TableLock() { aMutex_Unlock(table.mutex); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    linkTable& table;
};

const unsigned long kStartWaitMs = 2000;
const unsigned long kSyncWaitMs = 2000;
const unsigned long kAwaitSliceMs = 100;
// A caller waiting for a reply stays awake this long first: on loopback or a
// USB link the reply is usually there by then, and a sleeping caller is woken
// a few microseconds later than one that watches.
const unsigned kReplySpinUs = 100;
// While a stop waits for the reader to leave, it wakes the stream this often.
const unsigned long kStopWakeMs = 20;

linkEntry* sLookupEntryByID(linkTable& table, uint32_t id) {
    for (linkEntry* entry = table.head; entry; entry = entry->next)
        if (entry->id == id) return entry;
    return nullptr;
}

linkEntry* sExtractEntry(linkTable& table, uint32_t id) {
    for (linkEntry** at = &table.head; *at; at = &(*at)->next) {
        if ((*at)->id == id) {
            linkEntry* entry = *at;
            *at = entry->next;
            entry->next = nullptr;
            return entry;
        }
    }
    return nullptr;
}

// The record of an entry whether or not it is initialised.
std::shared_ptr<aLink> sEntryLink(uint32_t id) {
    TableLock lock;
    linkEntry* entry = sLookupEntryByID(lock.table, id);
    return entry ? entry->link : nullptr;
}

void sDestroyFifo(std::atomic<uint64_t>& fifo) {
    uint64_t id = fifo.exchange(0);
    if (id) aPacketFifo_Destroy(&id);
}

aErr sJoin(aThread** thread) {
    if (!*thread) return aErrNone;
    return aThread_Destroy(thread) == 0 ? aErrNone : aErrUnknown;
}

void sDestroyLog(aLink* link) {
    if (!link->packetLogMutex) return;
    aMutex_Lock(link->packetLogMutex);
    auto destroy = gLinkHooks.destroyPacketLog.load();
    if (link->packetLog && destroy) destroy(&link->packetLog);
    link->packetLog = nullptr;
    aMutex_Unlock(link->packetLogMutex);
}

// A caller may be writing to the stream directly: it goes under the write lock.
void sDestroyStream(aLink* link) {
    std::lock_guard<std::mutex> write(link->writeLock);
    if (link->stream) aStream_Destroy(&link->stream);
}

// Drains everything, counting the sync packets among it.
bool sDrainCountingSyncs(const aPacket* packet, void* unsent) {
    if (packet->address == aPACKET_MAGIC_ADDRESS && packet->dataSize == 0)
        ++*static_cast<uint32_t*>(unsent);
    return true;
}

} // namespace

// Starts a freshly made entry; on failure the entry goes again.
uint32_t _aLink_StartOrDestroy(uint32_t id, bool sync) {
    aErr result = aLink_Start(id);
    if (result == aErrNone && sync) result = aLink_Sync(id);
    if (result == aErrNone && sync) result = aLink_ForceRoute(id, 1);
    if (result != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

aLink::~aLink() {
    if (packet) aPacket_Destroy(&packet);
    if (userFilterMutex) aMutex_Destroy(&userFilterMutex);
    if (packetLogMutex) aMutex_Destroy(&packetLogMutex);
}

uint32_t sCreate(uint32_t identifier, uint32_t port, uint32_t type) {
    return sCreate2(identifier, port, 0, type);
}

uint32_t sCreate2(uint32_t identifier, uint32_t port, uint32_t clientIndex, uint32_t type) {
    linkEntry* entry = new (std::nothrow) linkEntry;
    if (!entry) return 0;
    try {
        entry->link = std::make_shared<aLink>();
    } catch (...) {
        delete entry;
        return 0;
    }
    entry->identifier = identifier;
    entry->port = port;
    entry->clientIndex = clientIndex;
    entry->type = type;
    TableLock lock;
    entry->id = lock.table.nextId++;
    entry->next = lock.table.head;
    lock.table.head = entry;
    return entry->id;
}

uint32_t sLookupEntryByIdentifier(uint32_t identifier, uint32_t type, uint32_t port) {
    // Type and, for networked links, port must match too: a serial number can
    // equal an IPv4 address, and one host can serve several modules.
    bool networked = type == TCPIP || type == AETHER;
    TableLock lock;
    for (linkEntry* entry = lock.table.head; entry; entry = entry->next) {
        if (entry->identifier == identifier && entry->type == type &&
            (!networked || entry->port == port))
            return entry->id;
    }
    return 0;
}

uint32_t sLookupEntryByTrident(uint32_t identifier, uint32_t port, uint32_t clientIndex) {
    TableLock lock;
    for (linkEntry* entry = lock.table.head; entry; entry = entry->next) {
        if (entry->identifier == identifier && entry->port == port &&
            entry->clientIndex == clientIndex)
            return entry->id;
    }
    return 0;
}

uint32_t sAddUseByIdentifier(uint32_t identifier, uint32_t type, uint32_t port, bool* shared,
                             const char* portName) {
    bool networked = type == TCPIP || type == AETHER;
    const char* at = portName ? portName : "";
    TableLock lock;
    for (linkEntry* entry = lock.table.head; entry; entry = entry->next) {
        if (entry->identifier == identifier && entry->type == type &&
            (!networked || entry->port == port) &&
            (type != USB || strcmp(entry->portName, at) == 0)) {
            if (shared && entry->server) {
                *shared = true;
                return entry->id;
            }
            entry->useCount++;
            return entry->id;
        }
    }
    return 0;
}

bool sAddUse(uint32_t id) {
    TableLock lock;
    linkEntry* entry = sLookupEntryByID(lock.table, id);
    if (!entry) return false;
    entry->useCount++;
    return true;
}

bool _aLink_WithEntry(uint32_t id, void (*fn)(linkEntry* entry, void* ref), void* ref) {
    TableLock lock;
    linkEntry* entry = sLookupEntryByID(lock.table, id);
    if (!entry || !fn) return false;
    fn(entry, ref);
    return true;
}

std::shared_ptr<aLink> sGetLink(uint32_t id) {
    std::shared_ptr<aLink> link = sEntryLink(id);
    if (!link || link->magic != aLINK_MAGIC) return nullptr;
    return link;
}

bool drainAll(const aPacket*, void*) {
    return true;
}

uint32_t aLink_Init(uint32_t id, aStream* stream) {
    std::shared_ptr<aLink> link = sEntryLink(id);
    if (!link) return 0;
    std::lock_guard<std::recursive_mutex> life(link->life);
    // Whatever the record held before goes: a reset clears pooled mode and
    // the packet log this way (the user filter it puts back itself).
    sDestroyLog(link.get());
    sDestroyFifo(link->receiveFifo);
    sDestroyFifo(link->sendFifo);
    link->id = id;
    link->running = false;
    _aLink_SetStatus(link.get(), stream ? aLINK_STOPPED : aLINK_NOSTREAM);
    link->readerThread = nullptr;
    link->writerThread = nullptr;
    link->receiveFifo = aPacketFifo_Create();
    link->sendFifo = aPacketFifo_Create();
    // The reader must never block on packets nobody takes (a module that
    // streams to an application that stopped reading): the oldest go, counted.
    aPacketFifo_SetDropOldest(link->receiveFifo, true);
    aPacketFifo_SetAwaitSpin(link->receiveFifo, kReplySpinUs);
    link->readerProc = sInPipeProcess;
    link->writerProc = sOutPipeProcess;
    link->readerStarted = false;
    link->writerStarted = false;
    {
        std::lock_guard<std::mutex> write(link->writeLock);
        link->stream = stream;
        link->taken = 0;
    }
    link->lost = false;
    link->lostAtMs = 0;
    link->routeOnSync = false;
    link->heartbeatState = 0;
    link->syncState = kSyncStateSynced;
    if (link->packet)
        aPacket_Reset(link->packet);
    else
        link->packet = aPacket_Create();
    link->packetLogSize = 0;
    // Made up front, so enabling a log later never races the threads over
    // the mutex itself.
    if (!link->packetLogMutex) {
        char name[64];
        snprintf(name, sizeof name, "LOG_SEMA_%p", (void*)link.get());
        link->packetLogMutex = aMutex_Create(name);
    }
    link->pooled = false;
    if (!link->userFilterMutex) {
        char name[64];
        snprintf(name, sizeof name, "aLink(%p)->userFilterSema", (void*)link.get());
        link->userFilterMutex = aMutex_Create(name);
    }
    aMutex_Lock(link->userFilterMutex);
    link->userFilters.clear();
    link->installedFilter = 0;
    aMutex_Unlock(link->userFilterMutex);
    link->magic = aLINK_MAGIC;
    return id;
}

aErr aLink_Start(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    std::lock_guard<std::recursive_mutex> life(link->life);
    if (link->magic != aLINK_MAGIC) return aErrParam; // destroyed meanwhile
    if (link->running) return aErrNone;
    link->running = true;
    _aLink_SetStatus(link.get(), aLINK_STARTING);
    link->heartbeatState = 0;
    link->readerStarted = false;
    link->writerStarted = false;
    link->readerDone = false;
    link->readerThread = aThread_Create(link->readerProc, link.get());
    if (link->readerThread) link->writerThread = aThread_Create(link->writerProc, link.get());
    if (!link->readerThread || !link->writerThread) {
        // Leave no thread behind that could outlive the record.
        link->running = false;
        sJoin(&link->readerThread);
        _aLink_SetStatus(link.get(), link->stream ? aLINK_STOPPED : aLINK_NOSTREAM);
        return aErrResource;
    }
    // The threads signal as they begin; no polling.
    if (!_aLink_WaitFor(link.get(), kStartWaitMs,
                        [&] { return link->readerStarted && link->writerStarted; }))
        return aErrIndexRange;
    return _aLink_QueueForceRoute(link.get(), 1);
}

aErr aLink_Stop(aLink* link) {
    if (!link) return aErrParam;
    std::lock_guard<std::recursive_mutex> life(link->life);
    uint32_t status = link->status;
    if (status == aLINK_STOPPING || status == aLINK_STOPPED) return aErrNone;
    _aLink_SetStatus(link, aLINK_STOPPING);
    bool both = link->readerThread && link->writerThread;
    link->running = false;
    // Queued after running is cleared, so the writer cannot miss it: it either
    // wakes for it or finds it when it drains the queue on its way out.
    aErr result = both ? _aLink_QueueForceRoute(link, 0) : aErrNone;
    // Both threads wake at once rather than at the end of their waits, and so
    // do callers waiting for a reply that can no longer come.
    aPacketFifo_Wake(link->sendFifo);
    aPacketFifo_Wake(link->receiveFifo);
    _aLink_Notify(link);
    // A wake that comes between the reader's look at running and its next
    // wait would be lost: the reader is woken until it has left.
    do
        aStream_Wake(link->stream);
    while (link->readerThread &&
           !_aLink_WaitFor(link, kStopWakeMs, [link] { return link->readerDone.load(); }));
    // Join whichever thread exists, so none runs on after the record goes.
    if (sJoin(&link->readerThread) != aErrNone) result = aErrUnknown;
    if (sJoin(&link->writerThread) != aErrNone) result = aErrUnknown;
    link->readerStarted = false;
    link->writerStarted = false;
    aPacket_Reset(link->packet);
    _aLink_SetStatus(link, aLINK_STOPPED);
    link->heartbeatState = 0;
    return result;
}

aErr aLink_Destroy(uint32_t* id) {
    if (!id) return aErrParam;
    uint32_t which = *id;
    *id = 0;
    linkEntry* entry = nullptr;
    {
        TableLock lock;
        linkEntry* found = sLookupEntryByID(lock.table, which);
        if (!found) return aErrParam;
        // Counting down and unlinking under one lock: a create cannot add a
        // use to an entry that is about to go.
        if (--found->useCount > 0) return aErrNone;
        entry = sExtractEntry(lock.table, which);
    }
    std::shared_ptr<aLink> link = entry->link;
    std::lock_guard<std::recursive_mutex> life(link->life);
    if (link->userFilterMutex) {
        aMutex_Lock(link->userFilterMutex);
        link->userFilters.clear();
        link->installedFilter = 0;
        aMutex_Unlock(link->userFilterMutex);
    }
    if (link->magic == aLINK_MAGIC) aLink_Stop(link.get());
    link->magic = 0;
    _aLink_Notify(link.get()); // callers awaiting a running link
    auto destroyServer = gLinkHooks.destroyServer.load();
    if (entry->server && destroyServer) destroyServer(&entry->server);
    if (entry->companionId) aLink_Destroy(&entry->companionId);
    sDestroyFifo(link->receiveFifo);
    sDestroyFifo(link->sendFifo);
    sDestroyLog(link.get());
    sDestroyStream(link.get());
    delete entry; // the record itself goes with its last reference
    return aErrNone;
}

aErr aLink_Reset(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    linkEntry copy;
    {
        TableLock lock;
        linkEntry* entry = sLookupEntryByID(lock.table, id);
        if (!entry) return aErrParam;
        copy.type = entry->type;
        copy.identifier = entry->identifier;
        copy.port = entry->port;
        memcpy(copy.portName, entry->portName, sizeof copy.portName);
        copy.baudCode = entry->baudCode;
    }
    std::lock_guard<std::recursive_mutex> life(link->life);
    if (link->magic != aLINK_MAGIC) return aErrParam; // destroyed meanwhile
    aLink_Stop(link.get());
    sDestroyFifo(link->receiveFifo);
    sDestroyFifo(link->sendFifo);

    // The stream reopens its own transport; one that cannot is made anew.
    aStream* stream = link->stream;
    aErr opened;
    if (stream && stream->reopen) {
        opened = aStream_Reopen(stream);
    } else {
        sDestroyStream(link.get());
        stream = nullptr;
        opened = _aLink_NewTransportStream(copy, &stream);
        if (opened != aErrNone) stream = nullptr;
    }
    // Whoever filters this link's packets (a link server, a streaming object)
    // still does after the reset, under the same handle: it would not know to
    // add its filter again.
    std::vector<aLinkFilter> filters;
    uint32_t lastHandle = 0, installed = 0;
    if (link->userFilterMutex) {
        aMutex_Lock(link->userFilterMutex);
        filters = link->userFilters;
        lastHandle = link->lastFilterHandle;
        installed = link->installedFilter;
        aMutex_Unlock(link->userFilterMutex);
    }
    aLink_Init(id, stream);
    aMutex_Lock(link->userFilterMutex);
    link->userFilters = filters;
    link->lastFilterHandle = lastHandle;
    link->installedFilter = installed;
    aMutex_Unlock(link->userFilterMutex);
    // Not there yet: the reader goes on reopening for one window, as after
    // any loss (aLinkReconnect.h), and the caller can await the link.
    if (opened != aErrNone && stream) {
        link->lostAtMs = _aLink_NowMs();
        link->lost = true;
        _aLink_SetStatus(link.get(), aLINK_IOERROR);
    }
    aErr started = aLink_Start(id);
    return opened != aErrNone ? opened : started;
}

aErr aLink_Sync(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    // A stopped link has no reader to sync it; its status must stay "stopped".
    if (!link->running) return aErrNotReady;
    _aLink_SetStatus(link.get(), aLINK_SYNCING);
    {
        // The reader restarts the sync after an empty read: it need not wait
        // for its transport's time-out first.
        std::lock_guard<std::recursive_mutex> life(link->life);
        aStream_Wake(link->stream);
    }
    aErr result =
        _aLink_WaitFor(link.get(), kSyncWaitMs, [&] { return link->status == aLINK_RUNNING; })
            ? aErrNone
            : aErrNotReady;
    // No sync traffic and no stale reply survives: the reader takes the
    // answers to the remaining sync packets as they come, this waits for the
    // last of them (bounded), then anything else that came is dropped.
    uint32_t unsent = 0;
    aPacketFifo_DrainPackets(link->sendFifo, sDrainCountingSyncs, &unsent);
    // Sync packets that never left get no answer to wait for.
    uint32_t left = link->syncLeftovers;
    while (left > 0 &&
           !link->syncLeftovers.compare_exchange_weak(left, left > unsent ? left - unsent : 0)) {
    }
    _aLink_WaitFor(link.get(), aLINK_SYNC_SETTLE_MS, [&] { return link->syncLeftovers == 0; });
    link->syncLeftovers = 0; // what comes from now on is not taken for one
    aPacketFifo_DrainPackets(link->receiveFifo, drainAll, nullptr);
    return result;
}

aErr aLink_ForceRoute(uint32_t id, uint8_t value) {
    std::shared_ptr<aLink> link = sEntryLink(id);
    if (!link) return aErrNotFound;
    if (link->magic != aLINK_MAGIC) return aErrParam;
    return _aLink_QueueForceRoute(link.get(), value);
}

uint32_t aLink_Create(aStream* stream) {
    if (!stream) return 0;
    uint32_t id = sCreate(aLINK_CALLER_STREAM, 0, linkTypeAny);
    if (!id) {
        aStream_Destroy(&stream);
        return 0;
    }
    aLink_Init(id, stream);
    sAddUse(id);
    return _aLink_StartOrDestroy(id, false);
}

uint32_t aLink_GetStatus(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link ? link->status.load() : aLINK_NOSTREAM;
}

namespace {

// The connection a request went out on, per caller: each thread remembers
// its last put, and the next reply wait on the same link takes it from
// there. A thread never waits with the generation of another thread's put.
struct LastPut {
    uint32_t link = 0;
    uint32_t generation = 0;
    bool pending = false;
};
thread_local LastPut tLastPut;

uint32_t sTakeLastPut(uint32_t id, const aLink* link) {
    uint32_t generation = link->reopenCount;
    if (tLastPut.pending && tLastPut.link == id) generation = tLastPut.generation;
    tLastPut.pending = false;
    return generation;
}

aErr sPut(uint32_t id, aLink* link, const aPacket* packet, uint32_t reopens) {
    // Nothing is queued for a connection that is known to be gone. A reopen
    // after this check is caught by the writer, which drops the packet.
    if (link->lost || link->reopenCount != reopens) return aErrConnection;
    aErr result = aErrNone;
    if (!_aLink_WriteDirect(link, packet, reopens, &result))
        result = _aLink_Queue(link, packet, reopens, true);
    if (result == aErrNone) tLastPut = {id, reopens, true};
    return result;
}

} // namespace

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link ? sPut(id, link.get(), packet, link->reopenCount) : aErrParam;
}

aErr aLink_PutPacketOn(uint32_t id, const aPacket* packet, uint32_t reopens) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link ? sPut(id, link.get(), packet, reopens) : aErrParam;
}

aPacket* aLink_GetPacket(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link ? aPacketFifo_Get(link->receiveFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t id, unsigned long timeoutMs) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link ? aPacketFifo_Await(link->receiveFifo, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, void* ref) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link ? aPacketFifo_GetFirst(link->receiveFifo, filter, ref) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, void* ref, unsigned long timeoutMs) {
    aPacket* reply = nullptr;
    aLink_AwaitReply(id, filter, ref, timeoutMs, aLINK_LAST_PUT, &reply);
    return reply;
}

namespace {

// A reply can still come while the link runs on the connection the request
// went out on. A resync keeps that connection: the module still answers, and
// only what was on the line while the engine looked for the sync is lost.
bool sReplyCanCome(const aLink* link, uint32_t generation) {
    uint32_t status = link->status;
    return link->running && !link->lost && link->reopenCount == generation &&
           (status == aLINK_RUNNING || status == aLINK_SYNCING);
}

} // namespace

aErr aLink_AwaitReply(uint32_t id, aPacketFilter filter, void* ref, unsigned long timeoutMs,
                      uint32_t reopens, aPacket** reply) {
    if (!reply) return aErrParam;
    *reply = nullptr;
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    const uint32_t generation = reopens == aLINK_LAST_PUT ? sTakeLastPut(id, link.get()) : reopens;
    uint64_t start = _aLink_NowMs();
    int64_t cursor = aPACKETFIFO_CURSOR_START; // each packet is offered once per call
    // Waits in slices so that a link that can no longer answer ends the wait soon.
    while (sReplyCanCome(link.get(), generation)) {
        uint64_t spent = _aLink_NowMs() - start;
        unsigned long left = spent >= timeoutMs ? 0 : (unsigned long)(timeoutMs - spent);
        unsigned long slice = left < kAwaitSliceMs ? left : kAwaitSliceMs;
        *reply = aPacketFifo_AwaitFirstFrom(link->receiveFifo, filter, ref, slice, &cursor);
        if (*reply) return aErrNone;
        if (left == 0) return aErrTimeout;
    }
    // A reply that came in before the link broke is still the caller's.
    *reply = aPacketFifo_AwaitFirstFrom(link->receiveFifo, filter, ref, 0, &cursor);
    return *reply ? aErrNone : aErrConnection;
}

uint64_t aLink_GetReceiveDropped(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link ? aPacketFifo_GetDropped(link->receiveFifo) : 0;
}

bool aLink_AwaitStatusWaiters(uint32_t id, size_t count, unsigned long timeoutMs) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return false;
    return _aLink_WaitFor(link.get(), timeoutMs, [&] { return link->statusWaiters >= count; });
}

uint32_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, void* ref) {
    std::shared_ptr<aLink> link = sGetLink(id);
    return link ? (uint32_t)aPacketFifo_DrainPackets(link->receiveFifo, filter, ref) : 0;
}

uint32_t aLink_AddPacketFilter(uint32_t id, aPacketFilter filter, void* ref) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link || !filter) return 0;
    aMutex_Lock(link->userFilterMutex);
    const uint32_t handle = ++link->lastFilterHandle;
    link->userFilters.push_back({handle, filter, ref});
    aMutex_Unlock(link->userFilterMutex);
    return handle;
}

aErr aLink_RemovePacketFilter(uint32_t id, uint32_t handle) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    aMutex_Lock(link->userFilterMutex);
    auto& filters = link->userFilters;
    auto found = std::find_if(filters.begin(), filters.end(),
                              [handle](const aLinkFilter& f) { return f.handle == handle; });
    const bool known = found != filters.end();
    if (known) filters.erase(found);
    if (link->installedFilter == handle) link->installedFilter = 0;
    aMutex_Unlock(link->userFilterMutex);
    return known ? aErrNone : aErrNotFound;
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, void* ref) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    aMutex_Lock(link->userFilterMutex);
    const uint32_t before = link->installedFilter;
    aMutex_Unlock(link->userFilterMutex);
    if (before != 0) aLink_RemovePacketFilter(id, before);
    if (!filter) return aErrNone;
    const uint32_t handle = aLink_AddPacketFilter(id, filter, ref);
    aMutex_Lock(link->userFilterMutex);
    link->installedFilter = handle;
    aMutex_Unlock(link->userFilterMutex);
    return handle ? aErrNone : aErrParam;
}

aErr aLink_EnablePooledPackets(uint32_t id, bool pooled) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrParam;
    link->pooled = pooled;
    return aErrNone;
}
