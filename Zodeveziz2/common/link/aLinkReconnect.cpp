// Waiting for a link to run, and the events that wake waiters.
#include "aLinkReconnect.h"

#include "aLink_Internal.h"

// The status is stored under eventLock, but the notify comes after the lock is released, so woken
// waiters do not at once block on a lock the notifier still holds.
void _aLink_SetStatus(aLink* link, uint32_t status) {
    {
        // Stored under the lock, so a waiter between its check and its wait
        // cannot miss the change.
        std::lock_guard<std::mutex> lock(link->eventLock);
        link->status = status;
    }
    link->event.notify_all();
}

void _aLink_Notify(aLink* link) {
    { std::lock_guard<std::mutex> lock(link->eventLock); }
    link->event.notify_all();
}

aErr aLink_AwaitRunning(uint32_t id, unsigned long timeoutMs) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrNotFound;
    _aLink_EnterStatusWait(link.get());
    // The wait also ends when magic is cleared, so a destroy ends it; the shared_ptr keeps the
    // record readable meanwhile.
    _aLink_WaitFor(link.get(), timeoutMs,
                   [&] { return link->magic != aLINK_MAGIC || link->status == aLINK_RUNNING; });
    _aLink_LeaveStatusWait(link.get());
    if (link->magic != aLINK_MAGIC) return aErrNotFound;
    return link->status == aLINK_RUNNING ? aErrNone : aErrTimeout;
}

aErr aLink_AwaitDrop(uint32_t id, uint32_t reopens, unsigned long timeoutMs) {
    std::shared_ptr<aLink> link = sGetLink(id);
    if (!link) return aErrNotFound;
    // Either change counts: with reopens 2, a link that reopened to 3 and runs again is still
    // dropped.
    auto dropped = [&] { return link->status != aLINK_RUNNING || link->reopenCount != reopens; };
    _aLink_EnterStatusWait(link.get());
    _aLink_WaitFor(link.get(), timeoutMs, [&] { return link->magic != aLINK_MAGIC || dropped(); });
    _aLink_LeaveStatusWait(link.get());
    if (link->magic != aLINK_MAGIC) return aErrNotFound;
    return dropped() ? aErrNone : aErrTimeout;
}

uint32_t aLink_GetReopenCount(uint32_t id) {
    std::shared_ptr<aLink> link = sGetLink(id);
    // 0 also for an unknown identifier, the same as a link that never reopened.
    return link ? link->reopenCount.load() : 0;
}
