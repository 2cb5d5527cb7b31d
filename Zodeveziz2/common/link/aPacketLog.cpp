/*
 * Keeps a byte ring of variable-length entries, each a kind byte, a length byte and up to 255
 * payload bytes. readIndex sits on the oldest entry's kind byte and writeIndex on the next free
 * byte. Put drops whole entries from the read side until the new one fits, then writes it. Get
 * copies out and consumes the oldest entry. Every index moves modulo size, so an entry may wrap
 * past the buffer end.
 */
#include "aPacketLog.h"

#include <new>

namespace {

const size_t kMaxPayload = 255;

uint32_t sUsed(const aPacketLog* log) {
    // Gives the bytes held, 0 to size - 1. Adding size keeps the result right once writeIndex has
    // wrapped behind readIndex: with size 10, read 8 and write 3, it gives (3 - 8 + 10) % 10 = 5.
    return (log->writeIndex - log->readIndex + log->size) % log->size;
}

uint8_t sByteAt(const aPacketLog* log, uint32_t index) {
    return log->buffer[index % log->size];
}

void sDropOldest(aPacketLog* log) {
    // The length sits one byte after readIndex, so the whole entry spans 2 + length bytes.
    uint32_t length = sByteAt(log, log->readIndex + 1);
    log->readIndex = (log->readIndex + 2 + length) % log->size;
}

void sWriteByte(aPacketLog* log, uint8_t byte) {
    log->buffer[log->writeIndex] = byte;
    log->writeIndex = (log->writeIndex + 1) % log->size;
}

} // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
    if (size < 3) return nullptr;
    aPacketLog* log = new (std::nothrow) aPacketLog();
    if (log == nullptr) return nullptr;
    log->buffer = new (std::nothrow) uint8_t[size];
    if (log->buffer == nullptr) {
        delete log;
        return nullptr;
    }
    log->size = size;
    return log;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t kind, size_t length, const uint8_t* bytes) {
    if (log == nullptr || (length > 0 && bytes == nullptr)) return aErrParam;
    if (!log->enabled) return aErrNone;
    // The loop below keeps at least one byte free. Example: with size 10 and 7 bytes held, a
    // 1-byte entry needs 3 bytes and only 3 are free, so the oldest entry goes first. This check
    // ensures an empty log has room, so the loop always ends.
    if (length > kMaxPayload || length + 2 >= log->size) return aErrOverrun;
    // One byte always stays free, so a full log never looks empty.
    while (log->size - sUsed(log) <= length + 2)
        sDropOldest(log);
    sWriteByte(log, kind);
    sWriteByte(log, (uint8_t)length);
    for (size_t i = 0; i < length; i++)
        sWriteByte(log, bytes[i]);
    if (log->notify) log->notify(log->notifyRef);
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint8_t* kind, size_t* length, uint8_t* bytes) {
    if (log == nullptr || kind == nullptr || length == nullptr) return aErrParam;
    if (log->readIndex == log->writeIndex) return aErrNotFound;
    size_t entry = sByteAt(log, log->readIndex + 1);
    // *length is both input and output. If the buffer is too small, the entry stays and its length
    // is reported so the caller can retry.
    if (*length < entry || (entry > 0 && bytes == nullptr)) {
        *length = entry;
        return aErrOverrun;
    }
    *kind = sByteAt(log, log->readIndex);
    for (size_t i = 0; i < entry; i++)
        bytes[i] = sByteAt(log, log->readIndex + 2 + (uint32_t)i);
    *length = entry;
    log->readIndex = (log->readIndex + 2 + (uint32_t)entry) % log->size;
    return aErrNone;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
    if (log == nullptr || *log == nullptr) return aErrParam;
    delete[](*log)->buffer;
    delete *log;
    *log = nullptr;
    return aErrNone;
}
