// The stream filter's installation and the worker that runs stream callbacks
// off the reader thread.
#include "LinkImpl.h"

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
            setWorkerStop(false);
            return;
        }
        // A worker told to stop from its own callback ends by itself.
        joinWorker();
    }
    setWorkerStop(false);
    asyncThread = std::make_unique<std::thread>(asyncWork, async);
}

void Link::impl::stopWorker() {
    if (!asyncThread) return;
    setWorkerStop(true);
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
    while (async->queue.pop(&dropped)) {
        std::lock_guard<std::mutex> hold(async->lock);
        async->done++;
    }
    async->ran.notify_all();
}

void Link::impl::setWorkerStop(bool stop) {
    {
        std::lock_guard<std::mutex> hold(async->lock);
        async->stop = stop;
    }
    async->work.notify_all();
    async->ran.notify_all();
}

void Link::impl::releaseWorker() {
    if (!asyncThread) return;
    if (!onWorker()) {
        stopWorker();
        return;
    }
    // Destroyed from inside a callback: the worker, told to stop, ends by
    // itself once the callback returns, holding what it still uses.
    setWorkerStop(true);
    asyncThread->detach();
    asyncThread.reset();
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) return;
    asyncPacket item;
    item.callback = entry.callback;
    item.reference = entry.reference;
    item.packet = *packet;
    {
        // Pushed and counted in one step, so the count never trails the queue.
        std::lock_guard<std::mutex> hold(async->lock);
        if (!async->queue.push(std::move(item))) return; // a full queue drops the callback
        async->queued++;
    }
    async->work.notify_one();
}

void Link::impl::awaitQueuedCallbacks() {
    if (!asyncThread || onWorker()) return;
    std::unique_lock<std::mutex> hold(async->lock);
    const uint64_t queued = async->queued;
    async->ran.wait(hold, [&] { return async->done >= queued || async->stop.load(); });
}

void Link::impl::asyncWork(std::shared_ptr<asyncWorkerState> worker) {
    asyncPacket item;
    std::unique_lock<std::mutex> hold(worker->lock);
    for (;;) {
        worker->work.wait(hold,
                          [&] { return worker->stop.load() || worker->done < worker->queued; });
        if (worker->stop.load()) return;
        // Every callback counted is in the queue already.
        hold.unlock();
        if (worker->queue.pop(&item)) {
            item.callback(&item.packet, item.reference);
            item = asyncPacket();
        }
        hold.lock();
        worker->done++;
        worker->ran.notify_all();
    }
}

} // namespace Vuviridor
} // namespace Vazizori
