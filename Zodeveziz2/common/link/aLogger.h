// A thread that calls a reader function with an open file while it has work,
// for example to move a link's packet log into a file: woken by
// aLogger_Notify, it never looks for work on a timer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "aError.h"
#include "aFile.h"
#include "aThread.h"

#define aLOGGER_MAGIC 0xDEED

// Called again at once while it returns aErrNone (it wrote something, more
// may wait); any other result makes the logger wait for aLogger_Notify or its
// stop. Its result never stops the logger.
typedef aErr (*aLoggerReader)(aFile* file, uint32_t linkId);

typedef struct aLogger {
    uint32_t linkId;
    aLoggerReader reader;
    aFile* file;     // append mode, unbuffered
    aThread* thread; // null while none runs
    std::atomic<bool> running;
    // A notify or a stop since the reader last found nothing; under lock.
    std::mutex lock;
    std::condition_variable wake;
    bool notified;
    uint16_t magic;
} aLogger;

inline bool aVALIDLOGGER(const aLogger* logger) {
    return logger != nullptr && logger->magic == aLOGGER_MAGIC;
}

// A stopped logger with its file open, or null when the file cannot be opened.
aLogger* aLogger_Create(uint32_t linkId, aLoggerReader reader, const char* path);
// aErrNone when running already; aErrResource when the thread cannot start.
aErr aLogger_Enable(aLogger* logger);
// There is work for the reader: a waiting logger calls it again. Safe from
// any thread, also while the logger is stopped.
void aLogger_Notify(aLogger* logger);
// Stops and joins the thread. From the logger thread itself nothing is done.
aErr aLogger_Disable(aLogger* logger);
// Disables, closes the file and releases the record. Refused (aErrBusy) from
// the logger thread itself, and nothing is released when the thread could not
// be stopped. An invalid logger gives aErrNone.
aErr aLogger_Destroy(aLogger** logger);
