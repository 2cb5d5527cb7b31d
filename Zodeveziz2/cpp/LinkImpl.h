// Private state of a Link.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue_SPSC.h"
#include "StreamEntry.h"

struct aLogger;

namespace Vazizori {
namespace Vuviridor {

#define LINK_NAME_MAX 1024
// Longest wait for a new link to run.
#define LINK_WAIT_MS 2000
#define LINK_ASYNC_QUEUE_SLOTS 500

// What the callback worker uses: shared with its thread, so that a Link
// destroyed from inside one of its own callbacks leaves the worker something
// to finish with.
struct asyncWorkerState {
    LocklessQueue_SPSC<asyncPacket> queue{LINK_ASYNC_QUEUE_SLOTS};
    std::atomic<bool> stop{false};
    // The counts and stop change under lock: the worker sleeps on work until
    // queued passes done or it is told to stop, a waiter on done catching up.
    std::mutex lock;
    std::condition_variable work;
    std::condition_variable ran;
    uint64_t queued = 0; // callbacks queued, by the reader
    uint64_t done = 0;   // callbacks run or dropped
};

struct Link::impl {
    explicit impl(Link& owner_, const char* name_);
    ~impl();

    aErr connectHelper();
    // borrowed: the router's link when connecting through one, else 0.
    aErr linkCreateHelper(uint32_t borrowed);
    aErr waitForLink(unsigned long timeoutMs);
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    bool connected() const;
    // aErrConnection when not connected, aErrPacket for module 0 or odd.
    aErr checkExchange(uint8_t module) const;
    // Puts and frees packet; with reopens, only on that connection (aLink_PutPacketOn).
    aErr put(aPacket* packet, std::optional<uint32_t> reopens = std::nullopt);
    // Queues one packet of data to module and waits for the first reply the
    // filter takes: aErrTimeout when none comes, *reply null then.
    aErr request(uint8_t module, const uint8_t* data, uint8_t length, aPacketFilter filter,
                 void* ref, unsigned long waitMs, aPacket** reply);

    // Stops the packet logger after writing out what was recorded.
    void closePacketLog();
    // Around a link reset: false when no logger was running.
    bool suspendPacketLog();
    void resumePacketLog();

    // Streaming: the filter and the worker exist while the table is not empty.
    aErr installStreamFilter(bool install);
    // Removes the filter (when there is a link), clears the table and ends the
    // worker.
    void endStreaming();
    void startWorker();
    void stopWorker();
    void joinWorker();
    // Ends the worker for a Link that goes; from inside a callback the worker
    // is left to end by itself when the callback returns.
    void releaseWorker();
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    // Sets the worker's stop flag and wakes whoever waits on the worker.
    void setWorkerStop(bool stop);
    // Waits until the callbacks queued so far have run, so that a caller may
    // let go of what a removed or replaced callback used.
    void awaitQueuedCallbacks();
    void eraseStreams(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
    static void asyncWork(std::shared_ptr<asyncWorkerState> worker);
    bool onWorker() const;

    Link& owner;
    uint32_t linkId = 0;
    uint32_t filterHandle = 0; // this object's stream filter on the link, 0 when none
    aEtherConfig config;
    std::string name;
    linkSpec* lspec = nullptr;
    aLogger* logger = nullptr;

    std::map<uint64_t, StreamEntry> streams; // under streamLock
    std::unique_ptr<std::thread> asyncThread;
    std::shared_ptr<asyncWorkerState> async = std::make_shared<asyncWorkerState>();
    std::mutex streamLock; // taken after the link's user-filter lock, never around it
};

// Held while a Link creates its procedural link.
std::mutex& linkCreateHelperSerializer();

} // namespace Vuviridor
} // namespace Vazizori
