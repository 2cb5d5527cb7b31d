// The stream filter's installation and the worker that runs stream callbacks
// off the reader thread.
#include "LinkImpl.h"

#include "aTime.h"

namespace Vazizori {
namespace Vuviridor {

aErr Link::impl::installStreamFilter(bool install) {
    if (linkId == 0) return aErrConnection;
    if (!install) {
        endStreaming();
        return aErrNone;
    }
    if (filterHandle == 0)
        filterHandle = aLink_AddPacketFilter(linkId, Link::linkStreamFilter, this);
    if (filterHandle == 0) return aErrParam;
    startWorker();
    return aErrNone;
}

void Link::impl::endStreaming() {
    // Once the filter is gone the reader no longer queues, and nothing it
    // runs can still see this state.
    // Only this object's filter: another Link on the same link keeps streaming.
    if (linkId != 0 && filterHandle != 0) aLink_RemovePacketFilter(linkId, filterHandle);
    filterHandle = 0;
    {
        std::lock_guard<std::mutex> hold(streamLock);
        streams.clear();
    }
    stopWorker();
}

bool Link::impl::onWorker() const {
    return asyncThread && asyncThread->get_id() == std::this_thread::get_id();
}

void Link::impl::startWorker() {
    if (asyncThread) {
        // A callback that removed the last stream and registers again keeps
        // its worker going.
        if (onWorker() || !async->stop.load()) {
            async->stop = false;
            return;
        }
        // A worker told to stop from its own callback ends by itself.
        joinWorker();
    }
    async->stop = false;
    asyncThread = std::make_unique<std::thread>(asyncWork, async);
}

void Link::impl::stopWorker() {
    if (!asyncThread) return;
    async->stop = true;
    // A callback cannot wait for its own thread: the worker ends when the
    // callback returns and whoever starts the next one or ends the Link joins it.
    if (onWorker()) return;
    joinWorker();
}

void Link::impl::joinWorker() {
    asyncThread->join();
    asyncThread.reset();
    // Callbacks still queued belong to registrations that are gone.
    asyncPacket dropped;
    while (async->queue.pop(&dropped))
        async->done++;
}

void Link::impl::releaseWorker() {
    if (!asyncThread) return;
    if (!onWorker()) {
        stopWorker();
        return;
    }
    // Destroyed from inside a callback: the worker, told to stop, ends by
    // itself once the callback returns, holding what it still uses.
    async->stop = true;
    asyncThread->detach();
    asyncThread.reset();
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) return;
    asyncPacket item;
    item.callback = entry.callback;
    item.reference = entry.reference;
    item.packet = *packet;
    if (async->queue.push(std::move(item))) asyncQueued++; // a full queue drops the callback
}

void Link::impl::awaitQueuedCallbacks() {
    if (!asyncThread || onWorker()) return;
    uint64_t queued = asyncQueued.load();
    while (async->done.load() < queued && !async->stop.load())
        aTime_MSSleep(LINK_ASYNC_IDLE_MS);
}

void Link::impl::asyncWork(std::shared_ptr<asyncWorkerState> worker) {
    asyncPacket item;
    while (!worker->stop.load()) {
        while (!worker->stop.load() && worker->queue.pop(&item)) {
            item.callback(&item.packet, item.reference);
            item = asyncPacket();
            worker->done++;
        }
        aTime_MSSleep(LINK_ASYNC_IDLE_MS);
    }
}

} // namespace Vuviridor
} // namespace Vazizori
