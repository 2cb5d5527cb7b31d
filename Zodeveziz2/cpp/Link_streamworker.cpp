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
    aErr error = aLink_InstallUserPacketFilter(linkId, Link::linkStreamFilter, this);
    if (error == aErrNone) startWorker();
    return error;
}

void Link::impl::endStreaming() {
    // Once the filter is gone the reader no longer queues, and nothing it
    // runs can still see this state.
    if (linkId != 0) aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> hold(streamLock);
        streams.clear();
    }
    stopWorker();
}

void Link::impl::startWorker() {
    if (asyncThread) {
        bool onWorker = asyncThread->get_id() == std::this_thread::get_id();
        // A callback that removed the last stream and registers again keeps
        // its worker going.
        if (onWorker || !asyncStop.load()) {
            asyncStop = false;
            return;
        }
        // A worker told to stop from its own callback ends by itself.
        joinWorker();
    }
    asyncStop = false;
    asyncThread = std::make_unique<std::thread>(asyncWork, &asyncQueue, &asyncStop, &asyncDone);
}

void Link::impl::stopWorker() {
    if (!asyncThread) return;
    asyncStop = true;
    // A callback cannot wait for its own thread: the worker ends when the
    // callback returns and whoever starts the next one or ends the Link joins it.
    if (asyncThread->get_id() == std::this_thread::get_id()) return;
    joinWorker();
}

void Link::impl::joinWorker() {
    asyncThread->join();
    asyncThread.reset();
    // Callbacks still queued belong to registrations that are gone.
    asyncPacket dropped;
    while (asyncQueue.pop(&dropped))
        asyncDone++;
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) return;
    asyncPacket item;
    item.callback = entry.callback;
    item.reference = entry.reference;
    item.packet = *packet;
    if (asyncQueue.push(std::move(item))) asyncQueued++; // a full queue drops the callback
}

void Link::impl::awaitQueuedCallbacks() {
    if (!asyncThread || asyncThread->get_id() == std::this_thread::get_id()) return;
    uint64_t queued = asyncQueued.load();
    while (asyncDone.load() < queued && !asyncStop.load())
        aTime_MSSleep(LINK_ASYNC_IDLE_MS);
}

void Link::impl::asyncWork(LocklessQueue_SPSC<asyncPacket>* queue, std::atomic<bool>* stop,
                           std::atomic<uint64_t>* done) {
    asyncPacket item;
    while (!stop->load()) {
        while (!stop->load() && queue->pop(&item)) {
            item.callback(&item.packet, item.reference);
            item = asyncPacket();
            (*done)++;
        }
        aTime_MSSleep(LINK_ASYNC_IDLE_MS);
    }
}

} // namespace Vuviridor
} // namespace Vazizori
