/*
 * Wraps a device's get, put, write and delete callbacks behind one handle, with a ring buffer of
 * bytes that every read drains before asking the get callback for more. A read that ends in
 * aErrNotReady puts the bytes it took back at the front of that ring, so the next call sees them
 * again in order. The record and C-string helpers are built on aStream_ReadRecord and
 * aStream_Write. A handle counts as live only while its check field holds aSTREAM_CHECK, which
 * aStream_Create sets and aStream_Destroy clears.
 */
#include "aStream.h"

#include <cstdlib>
#include <cstring>

namespace {

// Grows by aSTREAM_BUFFER_STEP and unwraps the ring. With capacity 4, readIndex 3 and 2 bytes
// buffered, buffer[3] and buffer[0] move to 0 and 1, and writeIndex becomes 2. On first use
// buffered is 0, so the modulo by a zero capacity is never evaluated.
bool sGrow(aStream* s) {
    size_t capacity = s->capacity + aSTREAM_BUFFER_STEP;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(capacity));
    if (!buffer) return false;
    // Copy in delivery order so the new ring starts at index 0.
    for (size_t i = 0; i < s->buffered; i++)
        buffer[i] = s->buffer[(s->readIndex + i) % s->capacity];
    free(s->buffer);
    s->buffer = buffer;
    s->capacity = capacity;
    s->readIndex = 0;
    s->writeIndex = s->buffered;
    return true;
}

bool sEnsureRoom(aStream* s) {
    // Grows while one free slot would be left, so the ring is never completely full. The first
    // call allocates the buffer.
    if (!s->buffer || s->buffered + 1 >= s->capacity) return sGrow(s);
    return true;
}

bool sTakeBuffered(aStream* s, uint8_t* byte) {
    if (s->buffered == 0) return false;
    *byte = s->buffer[s->readIndex];
    s->readIndex = (s->readIndex + 1) % s->capacity;
    s->buffered--;
    return true;
}

// Puts bytes back in front of whatever is still buffered, keeping their order.
aErr sUnread(aStream* s, const uint8_t* data, size_t count) {
    // Walks from the last byte to the first, each time stepping readIndex back one slot. Unreading
    // {a,b} before a buffered x gives b x and then a b x. If growing resets readIndex to 0, the
    // step back wraps to capacity-1.
    for (size_t i = count; i > 0; i--) {
        if (!sEnsureRoom(s)) return aErrMemory;
        s->readIndex = (s->readIndex + s->capacity - 1) % s->capacity;
        s->buffer[s->readIndex] = data[i - 1];
        s->buffered++;
    }
    return aErrNone;
}

aErr sGetByte(aStream* s, uint8_t* byte) {
    if (sTakeBuffered(s, byte)) return aErrNone;
    if (!s->get) return aErrMode;
    return s->get(byte, s->reference);
}

} // namespace

bool aVALIDSTREAM(const aStream* stream) {
    return stream && stream->check == aSTREAM_CHECK;
}

aStream* aStream_Create(aStreamGetProc get, aStreamPutProc put, aStreamWriteProc write,
                        aStreamDeleteProc deleteProc, void* reference) {
    // calloc leaves the buffer, its indices and the reopen and wake callbacks zero until they are
    // set.
    aStream* s = static_cast<aStream*>(calloc(1, sizeof(aStream)));
    if (!s) return nullptr;
    s->get = get;
    s->put = put;
    s->write = write;
    s->deleteProc = deleteProc;
    s->reference = reference;
    s->check = aSTREAM_CHECK;
    return s;
}

void aStream_SetReopen(aStream* stream, aStreamReopenProc reopen) {
    if (aVALIDSTREAM(stream)) stream->reopen = reopen;
}

void aStream_SetWake(aStream* stream, aStreamWakeProc wake) {
    if (aVALIDSTREAM(stream)) stream->wake = wake;
}

void aStream_Wake(aStream* stream) {
    if (aVALIDSTREAM(stream) && stream->wake) stream->wake(stream->reference);
}

aErr aStream_Reopen(aStream* stream) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    if (!stream->reopen) return aErrUnimplemented;
    // Bytes of the lost connection must not lead the new one.
    stream->buffered = 0;
    stream->readIndex = 0;
    stream->writeIndex = 0;
    return stream->reopen(stream->reference);
}

aErr aStream_Destroy(aStream** stream) {
    if (!stream || !aVALIDSTREAM(*stream)) return aErrParam;
    aStream* s = *stream;
    aErr err = aErrNone;
    // Whatever deleteProc returns, the buffer and the record are still freed, and its error is
    // passed back.
    if (s->deleteProc) err = s->deleteProc(s->reference);
    free(s->buffer);
    s->check = 0;
    free(s);
    *stream = nullptr;
    return err;
}

size_t aStream_Buffered(const aStream* stream) {
    return aVALIDSTREAM(stream) ? stream->buffered : 0;
}

// Appends at writeIndex, so this byte is read after every byte already buffered, whereas sUnread
// puts bytes in front.
aErr aStreamBufferChar(aStream* stream, uint8_t byte) {
    if (!aVALIDSTREAM(stream)) return aErrParam;
    if (!sEnsureRoom(stream)) return aErrMemory;
    stream->buffer[stream->writeIndex] = byte;
    stream->writeIndex = (stream->writeIndex + 1) % stream->capacity;
    stream->buffered++;
    return aErrNone;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t count) {
    if (!aVALIDSTREAM(stream) || !buffer) return aErrParam;
    if (count == 1) return sGetByte(stream, buffer); // the reader's hot path
    uint8_t local[64];
    // Bytes are gathered apart from the caller's buffer, which is written only on full success or
    // end of stream.
    uint8_t* taken = count <= sizeof(local) ? local : static_cast<uint8_t*>(malloc(count));
    if (!taken) return aErrMemory;
    aErr err = aErrNone;
    size_t n = 0;
    while (n < count) {
        err = sGetByte(stream, &taken[n]);
        if (err != aErrNone) break;
        n++;
    }
    // Not ready: the partial read goes back so a later call sees the same bytes. Any other error
    // drops them.
    if (n < count && err == aErrNotReady) {
        aErr kept = sUnread(stream, taken, n);
        if (kept != aErrNone) err = kept;
    } else if (n == count || err == aErrEOF) {
        memcpy(buffer, taken, n);
    }
    if (taken != local) free(taken);
    return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t length) {
    if (!aVALIDSTREAM(stream) || !data) return aErrParam;
    // More than one byte goes to the write callback when there is one. Otherwise bytes go one at a
    // time through put. A single byte with no put falls back to write, and with neither callback
    // the result is aErrMode.
    if (stream->write && length > 1) return stream->write(data, length, stream->reference);
    if (!stream->put)
        return stream->write ? stream->write(data, length, stream->reference) : aErrMode;
    for (size_t i = 0; i < length; i++) {
        aErr err = stream->put(data[i], stream->reference);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

// Stores bytes until the whole terminator has been matched or size bytes are stored. The
// terminator is consumed but never stored. With terminator "\r\n", the input a\rb\r\n stores a\rb.
aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size,
                        const uint8_t* terminator, size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || !buffer || !length) return aErrParam;
    if (terminatorLength > 0 && !terminator) return aErrParam;
    *length = 0;
    size_t stored = 0, matched = 0;
    for (;;) {
        // The matched > 0 test keeps an empty terminator from ending the read at once, so such a
        // read runs until size, end of stream or an error.
        if (matched > 0 && matched == terminatorLength) break;
        if (stored >= size) break;
        uint8_t b;
        aErr err = sGetByte(stream, &b);
        if (err == aErrEOF) {
            // Held terminator bytes that never completed are data after all.
            for (size_t i = 0; i < matched && stored < size; i++)
                buffer[stored++] = terminator[i];
            if (stored == 0) return aErrEOF;
            break;
        }
        if (err != aErrNone) {
            if (err == aErrNotReady) {
                // Everything taken goes back, held terminator bytes included.
                if (matched) sUnread(stream, terminator, matched);
                sUnread(stream, buffer, stored);
            }
            return err;
        }
        if (terminatorLength > 0 && b == terminator[matched]) {
            matched++;
            continue;
        }
        if (matched > 0) {
            // A partial match that failed: its first byte was data, the rest
            // and this byte are scanned again.
            uint8_t again[1] = {b};
            // b is unread first and terminator+1 after it, so the terminator bytes come out first.
            sUnread(stream, again, 1);
            sUnread(stream, terminator + 1, matched - 1);
            b = terminator[0];
            matched = 0;
        }
        buffer[stored++] = b;
    }
    *length = stored;
    return aErrNone;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t length,
                         const uint8_t* terminator, size_t terminatorLength) {
    if (!aVALIDSTREAM(stream) || !data) return aErrParam;
    if (terminatorLength > 0 && !terminator) return aErrParam;
    aErr err = length ? aStream_Write(stream, data, length) : aErrNone;
    if (err == aErrNone && terminatorLength)
        err = aStream_Write(stream, terminator, terminatorLength);
    return err;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
    static const uint8_t zero = 0;
    if (!aVALIDSTREAM(stream) || !buffer || size == 0) return aErrParam;
    size_t length = 0;
    aErr err =
        aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, &zero, 1);
    buffer[length] = 0;
    return err;
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (!aVALIDSTREAM(stream) || !text) return aErrParam;
    // strlen+1 sends the closing zero too, which aStream_ReadCString reads as its terminator.
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text) + 1);
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator) {
    if (!aVALIDSTREAM(stream) || !buffer || size == 0) return aErrParam;
    if (!terminator) return aErrParam;
    size_t length = 0;
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                  reinterpret_cast<const uint8_t*>(terminator), strlen(terminator));
    buffer[length] = 0;
    return err;
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
    if (!aVALIDSTREAM(stream) || !text || !terminator) return aErrParam;
    aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), strlen(text));
    // The terminator goes out with its own zero byte after it.
    if (err == aErrNone)
        err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(terminator),
                            strlen(terminator) + 1);
    return err;
}

// Pumps single bytes until the source reports end of stream, which counts as success. Bytes
// already buffered in the source go first.
aErr aStream_Flush(aStream* source, aStream* destination) {
    if (!aVALIDSTREAM(source) || !aVALIDSTREAM(destination)) return aErrParam;
    if (!source->get || !destination->put) return aErrMode;
    for (;;) {
        uint8_t b;
        aErr err = sGetByte(source, &b);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = destination->put(b, destination->reference);
        if (err != aErrNone) return err;
    }
}
