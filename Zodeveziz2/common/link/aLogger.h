// A thread that keeps calling a reader function with an open file, for
// example to move a link's packet log into a file.
#pragma once

#include <atomic>
#include <cstdint>

#include "aError.h"
#include "aFile.h"
#include "aThread.h"

#define aLOGGER_MAGIC 0xDEED

// Called over and over while the logger runs; it decides how long to sleep
// when there is nothing to write. Its result does not stop the logger.
typedef aErr (*aLoggerReader)(aFile* file, uint32_t linkId);

typedef struct aLogger {
    uint32_t linkId;
    aLoggerReader reader;
    aFile* file;     // append mode, unbuffered
    aThread* thread; // null while none runs
    std::atomic<bool> running;
    uint16_t magic;
} aLogger;

inline bool aVALIDLOGGER(const aLogger* logger) {
    return logger != nullptr && logger->magic == aLOGGER_MAGIC;
}

// A stopped logger with its file open, or null when the file cannot be opened.
aLogger* aLogger_Create(uint32_t linkId, aLoggerReader reader, const char* path);
// aErrNone when running already; aErrResource when the thread cannot start.
aErr aLogger_Enable(aLogger* logger);
// Stops and joins the thread. From the logger thread itself nothing is done.
aErr aLogger_Disable(aLogger* logger);
// Disables, closes the file and releases the record. Refused (aErrBusy) from
// the logger thread itself, and nothing is released when the thread could not
// be stopped. An invalid logger gives aErrNone.
aErr aLogger_Destroy(aLogger** logger);
