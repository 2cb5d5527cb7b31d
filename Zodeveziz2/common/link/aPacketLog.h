// A ring buffer of log entries in memory: packets sent to and received from a
// module, and text markers. Callers serialise puts and gets on one log (a
// link does so with its packetLogMutex).
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

#define aPACKETLOG_DEFAULT_SIZE 0x10000
#define aPACKETLOG_MAX_SIZE 0x4000000

// Entry kinds.
enum : uint8_t { aPACKETLOG_SENT = 1, aPACKETLOG_RECEIVED = 2, aPACKETLOG_TEXT = 3 };

// Entries: kind byte, length byte, payload; bytes wrap around the buffer end.
typedef struct aPacketLog {
    uint8_t enabled;
    uint8_t* buffer;
    uint32_t size;
    uint32_t readIndex;
    uint32_t writeIndex; // equal to readIndex when empty
    // Called after every entry recorded, by the putter (with the caller's
    // serialisation held): tells a reader waiting for entries. May be null.
    void (*notify)(void* ref);
    void* notifyRef;
} aPacketLog;

// A new empty, disabled log of size bytes, or null.
aPacketLog* aPacketLog_Create(uint32_t size);
// Nothing is recorded while disabled. The oldest entries make room; an entry
// that could never fit (length + 2 not below the size, or above 255) gives
// aErrOverrun.
aErr aPacketLog_Put(aPacketLog* log, uint8_t kind, size_t length, const uint8_t* bytes);
// Takes the oldest entry: aErrNotFound when empty; aErrOverrun when longer than
// *length (the entry stays, *length tells its length).
aErr aPacketLog_Get(aPacketLog* log, uint8_t* kind, size_t* length, uint8_t* bytes);
aErr aPacketLog_Destroy(aPacketLog** log);
