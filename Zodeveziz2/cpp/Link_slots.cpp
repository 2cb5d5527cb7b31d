// Store slots (command 4): open a slot by store and slot number, move its bytes
// in chunks of up to 25 through the handle the module gives, close it again.
#include <algorithm>
#include <cstring>

#include "LinkImpl.h"

namespace Vazizori {
namespace Vuviridor {

namespace {

// Sub-commands up to kSlotOpenWrite address a slot by store and slot number; the later ones
// address an open handle.
enum : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};
const uint8_t kSlotErrorBit = 0x80;
// Returned by sOpen for any failed open; callers report it as aErrMedia.
const uint8_t kNoHandle = 255;
// Data bytes per write packet, after the command, sub-command and handle bytes.
const size_t kSlotChunk = 25;
// An open is given three times the wait of the other requests.
const unsigned long kOpenWaitMs = 3000;
const unsigned long kSlotWaitMs = 1000;

struct SlotMatch {
    uint8_t module;
    // The filter reads this array while the request waits, so it must outlive the call to
    // state->request.
    const uint8_t* request; // command, sub-command, then store and slot, or the handle
};

bool sAddressedBySlot(uint8_t sub) {
    return sub <= kSlotOpenWrite;
}

// Replies to handle requests may carry no data (the end of a read): they need
// only command, sub-command and handle.
bool sSlotReplyFilter(const aPacket* packet, void* ref) {
    const SlotMatch* match = static_cast<const SlotMatch*>(ref);
    uint8_t sub = match->request[1];
    const uint8_t* d = packet->data;
    if (packet->dataSize < 3 || packet->address != match->module || d[0] != cmdSLOT ||
        (d[1] & ~kSlotErrorBit) != sub)
        return false;
    // Slot-addressed replies must echo store and slot in bytes 2 and 3; handle replies echo the
    // handle in byte 2.
    if (sAddressedBySlot(sub))
        return packet->dataSize >= 4 && d[2] == match->request[2] && d[3] == match->request[3];
    return packet->dataSize >= 3 && d[2] == match->request[2];
}

bool sIsError(const aPacket* reply) {
    return (reply->data[1] & kSlotErrorBit) != 0;
}

aErr sErrorCode(const aPacket* reply) {
    // The error code follows the echoed address: byte 4 after store and slot, byte 3 after a
    // handle. A reply with nothing there gives aErrUnknown.
    size_t at = sAddressedBySlot(reply->data[1] & ~kSlotErrorBit) ? 4 : 3;
    return reply->dataSize > at ? aErr(reply->data[at]) : aErrUnknown;
}

aErr sSlotRequest(Link::impl* state, uint8_t module, const uint8_t* bytes, uint8_t length,
                  unsigned long waitMs, aPacket** reply) {
    SlotMatch match = {module, bytes};
    return state->request(module, bytes, length, sSlotReplyFilter, &match, waitMs, reply);
}

// The handle is the fifth reply byte. A failed request, an error bit or a reply of four bytes or
// fewer all yield kNoHandle.
uint8_t sOpen(Link::impl* state, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot) {
    const uint8_t bytes[] = {cmdSLOT, sub, store, slot};
    aPacket* reply = nullptr;
    uint8_t handle = kNoHandle;
    if (sSlotRequest(state, module, bytes, sizeof bytes, kOpenWaitMs, &reply) == aErrNone &&
        !sIsError(reply) && reply->dataSize > 4)
        handle = reply->data[4];
    aPacket_Destroy(&reply);
    return handle;
}

// A close the module does not acknowledge is not an error.
aErr sClose(Link::impl* state, uint8_t module, uint8_t handle) {
    const uint8_t bytes[] = {cmdSLOT, kSlotClose, handle};
    aPacket* reply = nullptr;
    aErr error = sSlotRequest(state, module, bytes, sizeof bytes, kSlotWaitMs, &reply);
    if (error == aErrTimeout) return aErrNone;
    // Otherwise the acknowledgment must be exactly four bytes long, or the close reports aErrIO.
    if (error == aErrNone && sIsError(reply))
        error = sErrorCode(reply);
    else if (error == aErrNone && reply->dataSize != 4)
        error = aErrIO;
    aPacket_Destroy(&reply);
    return error;
}

// length must not exceed kSlotChunk, the room left after the three header bytes.
aErr sWriteChunk(Link::impl* state, uint8_t module, uint8_t handle, const uint8_t* data,
                 size_t length) {
    uint8_t bytes[3 + kSlotChunk] = {cmdSLOT, kSlotWrite, handle};
    memcpy(bytes + 3, data, length);
    // The module must echo an 8-bit wrapping sum of the chunk in reply byte 3. Bytes 200 and 100
    // sum to 300, which is kept as 44.
    uint8_t sum = 0;
    for (size_t i = 0; i < length; i++)
        sum = uint8_t(sum + data[i]);
    aPacket* reply = nullptr;
    aErr error = sSlotRequest(state, module, bytes, uint8_t(3 + length), kSlotWaitMs, &reply);
    if (error != aErrNone) return error;
    if (sIsError(reply))
        error = sErrorCode(reply);
    else if (reply->dataSize != 4 || reply->data[3] != sum)
        error = aErrIO; // the module did not take the bytes that were sent
    aPacket_Destroy(&reply);
    return error;
}

// The reply must be exactly six bytes, with the value big-endian in bytes 4 and 5: 0x01, 0x00
// gives 256.
aErr sSlotValue(Link::impl* state, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                uint64_t* value) {
    if (value == nullptr) return aErrParam;
    aErr error = state->checkExchange(module);
    if (error != aErrNone) return error;
    const uint8_t bytes[] = {cmdSLOT, sub, store, slot};
    aPacket* reply = nullptr;
    error = sSlotRequest(state, module, bytes, sizeof bytes, kSlotWaitMs, &reply);
    if (error != aErrNone) return error;
    if (sIsError(reply))
        error = sErrorCode(reply);
    else if (reply->dataSize != 6)
        error = aErrUnknown;
    else
        *value = uint64_t(reply->data[4]) << 8 | reply->data[5];
    aPacket_Destroy(&reply);
    return error;
}

} // namespace

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size) {
    return sSlotValue(state, module, kSlotSize, store, slot, size);
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity) {
    return sSlotValue(state, module, kSlotCapacity, store, slot, capacity);
}

// A zero length still opens and closes the slot, with no write between.
aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                         uint64_t length) {
    aErr error = state->checkExchange(module);
    if (error != aErrNone) return error;
    if (length > 0 && data == nullptr) return aErrParam;
    uint8_t handle = sOpen(state, module, kSlotOpenWrite, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    for (uint64_t offset = 0; offset < length && error == aErrNone; offset += kSlotChunk)
        error = sWriteChunk(state, module, handle, data + offset,
                            size_t(std::min<uint64_t>(kSlotChunk, length - offset)));
    // Once a handle is open it is always closed. A write error is returned ahead of the close's
    // error.
    aErr closed = sClose(state, module, handle);
    return error != aErrNone ? error : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                           uint64_t bufferLength, uint64_t* unloaded) {
    if (unloaded == nullptr || (bufferLength > 0 && buffer == nullptr)) return aErrParam;
    *unloaded = 0;
    uint64_t size = 0;
    // The size request also performs the exchange check, so none is repeated here.
    aErr error = storeSlotSize(module, store, slot, &size);
    if (error != aErrNone) return error;
    uint8_t handle = sOpen(state, module, kSlotOpenRead, store, slot);
    if (handle == kNoHandle) return aErrMedia;
    // Reads stop at whichever is smaller, the slot or the buffer. A zero bufferLength opens and
    // closes the slot without reading.
    uint64_t target = std::min(size, bufferLength);
    uint64_t copied = 0;
    const uint8_t bytes[] = {cmdSLOT, kSlotRead, handle};
    while (copied < target && error == aErrNone) {
        aPacket* reply = nullptr;
        error = sSlotRequest(state, module, bytes, sizeof bytes, kSlotWaitMs, &reply);
        if (error != aErrNone) break;
        // A reply holding only the three header bytes means the slot has no more data, and the
        // loop ends without an error.
        if (sIsError(reply)) {
            error = sErrorCode(reply);
        } else if (reply->dataSize < 4) {
            aPacket_Destroy(&reply);
            break; // the slot ended early
        } else {
            // Only what the target still allows is copied. With size 60 and bufferLength 40, the
            // second 25-byte reply gives 15 bytes, and copied reaches 40.
            uint64_t n = std::min<uint64_t>(reply->dataSize - 3, target - copied);
            memcpy(buffer + copied, reply->data + 3, size_t(n));
            copied += n;
        }
        aPacket_Destroy(&reply);
    }
    // unloaded gets the bytes copied even when an error is returned.
    aErr closed = sClose(state, module, handle);
    *unloaded = copied;
    if (error != aErrNone) return error;
    if (closed != aErrNone) return closed;
    // A slot larger than the buffer yields aErrOverrun after the buffer is filled, 40 bytes in the
    // example above.
    return size > bufferLength ? aErrOverrun : aErrNone;
}

} // namespace Vuviridor
} // namespace Vazizori
