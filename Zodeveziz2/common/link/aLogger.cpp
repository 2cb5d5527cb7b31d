/*
 * Runs a logger's thread, which calls the reader with the file again and again while it returns
 * aErrNone, then sleeps on the condition variable until aLogger_Notify sets notified or a stop
 * clears running. Create returns a stopped logger with the file already open, and Enable starts
 * the thread. Disable clears running under the lock and joins. Destroy disables, then closes the
 * file and frees the record. A thread-local pointer marks the logger's own thread, so Disable does
 * nothing there and Destroy refuses, since a thread cannot join itself.
 */
#include "aLogger.h"

#include <new>

namespace {

// The logger whose thread this is: known from the thread's first step, before
// the owner has even stored the thread's handle.
thread_local const aLogger* tOwnLogger = nullptr;

void* sRunLog(void* argument) {
    aLogger* logger = static_cast<aLogger*>(argument);
    // Set first, so a reader that calls Disable or Destroy is recognised even before
    // aThread_Create has returned the handle to the owner.
    tOwnLogger = logger;
    while (logger->running) {
        if (logger->reader(logger->file, logger->linkId) == aErrNone) continue;
        // A notify that came since the reader looked is kept in notified.
        std::unique_lock<std::mutex> hold(logger->lock);
        logger->wake.wait(hold, [logger] { return logger->notified || !logger->running; });
        // Cleared after the wait, under the lock. A notify that came while the reader ran has
        // already set it, so the predicate returns at once and that wake-up is not lost.
        logger->notified = false;
    }
    return nullptr;
}

bool sOnLoggerThread(const aLogger* logger) {
    return tOwnLogger == logger;
}

} // namespace

aLogger* aLogger_Create(uint32_t linkId, aLoggerReader reader, const char* path) {
    if (reader == nullptr || path == nullptr) return nullptr;
    aFile* file = aFile_Open(path, aFileModeAppend);
    if (file == nullptr) return nullptr;
    aFile_SetUnbuffered(file);
    aLogger* logger = new (std::nothrow) aLogger();
    if (logger == nullptr) {
        aFile_Close(&file);
        return nullptr;
    }
    logger->linkId = linkId;
    logger->reader = reader;
    logger->file = file;
    logger->thread = nullptr;
    logger->running = false;
    logger->notified = false;
    logger->magic = aLOGGER_MAGIC;
    return logger;
}

aErr aLogger_Enable(aLogger* logger) {
    if (!aVALIDLOGGER(logger)) return aErrParam;
    // A second Enable while a thread exists starts nothing.
    if (logger->thread != nullptr) return aErrNone;
    // Set before the thread starts, or its loop would end on the first check.
    logger->running = true;
    logger->thread = aThread_Create(sRunLog, logger);
    if (logger->thread == nullptr) {
        logger->running = false;
        return aErrResource;
    }
    return aErrNone;
}

void aLogger_Notify(aLogger* logger) {
    if (!aVALIDLOGGER(logger)) return;
    {
        std::lock_guard<std::mutex> hold(logger->lock);
        logger->notified = true;
    }
    logger->wake.notify_one();
}

aErr aLogger_Disable(aLogger* logger) {
    if (!aVALIDLOGGER(logger)) return aErrParam;
    // Joining from the logger's own thread would never return.
    if (sOnLoggerThread(logger) || logger->thread == nullptr) return aErrNone;
    {
        std::lock_guard<std::mutex> hold(logger->lock);
        // Cleared under the lock, so the thread cannot test the predicate, see running still true,
        // and then miss the notify_all.
        logger->running = false;
    }
    logger->wake.notify_all();
    return aThread_Destroy(&logger->thread) == 0 ? aErrNone : aErrUnknown;
}

aErr aLogger_Destroy(aLogger** logger) {
    if (logger == nullptr || !aVALIDLOGGER(*logger)) return aErrNone;
    if (sOnLoggerThread(*logger)) return aErrBusy;
    aErr error = aLogger_Disable(*logger);
    if (error != aErrNone) return error; // the thread may still use the file
    aFile_Close(&(*logger)->file);
    (*logger)->magic = 0;
    delete *logger;
    *logger = nullptr;
    return aErrNone;
}
