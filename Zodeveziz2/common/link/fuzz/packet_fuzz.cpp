// libFuzzer target: what a module sends. The input is the stream as the link's reader
// sees it: packets are assembled byte by byte (a refused byte resets the record, as
// the reader does), and every complete packet goes through the UEI reply decoding:
// the scalar reply filter and the byte-string reassembly into a bounded buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aPacket.h"
#include "aUEI.h"

namespace {

// The reassembly target has guard bytes on both sides that nothing may touch.
constexpr size_t kCapacity = 100;
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0x5A;

struct BytesReceiver {
    uint8_t buffer[kGuard + kCapacity + kGuard];
    uint64_t count = 0;
    uei key{};
};

void sCheckWire(const aPacket* packet, const uint8_t* fed, size_t fedLength) {
    if (packet->dataSize > aPACKET_MAXDATA) abort();
    uint8_t wire[aPACKET_MAXWIRE];
    size_t length = aPacket_ToWire(packet, wire, sizeof(wire));
    // A complete packet is exactly the bytes that made it.
    if (length != (size_t)packet->dataSize + 2 || length != fedLength) abort();
    if (memcmp(wire, fed, length) != 0) abort();
}

void sCheckScalar(const aPacket* packet) {
    uei key{};
    key.module = packet->address;
    key.command = packet->dataSize > 0 ? packet->data[0] : 0;
    key.option = packet->dataSize > 1 ? packet->data[1] : 0;
    key.specifier = packet->dataSize > 2 ? (uint8_t)(packet->data[2] & aUEI_INDEX_MASK) : 0;
    key.type = -1;
    if (!aUEI_ReplyFilter(packet, &key)) return;
    if (packet->dataSize < 3) abort(); // taken without a UEI header
    bool error = (key.specifier & aUEI_ERROR) != 0;
    if (error != ((packet->data[2] & aUEI_ERROR) != 0)) abort();
    if (error) return;
    const int32_t expected[8] = {-1, -1, -1, ueiVoid, ueiByte, ueiShort, -1, ueiInt};
    int32_t want = packet->dataSize < 8 ? expected[packet->dataSize] : -1;
    if (key.type != want) abort();
    if (want == ueiInt && key.value.intVal != aUEI_RetrieveInt(packet->data + 3)) abort();
}

void sCheckBytes(const aPacket* packet, BytesReceiver& r) {
    uint8_t* begin = r.buffer + kGuard;
    // Follow the stream's own header so replies are taken and the chunks add up.
    r.key.module = packet->address;
    if (packet->dataSize >= 3) {
        r.key.command = packet->data[0];
        r.key.option = packet->data[1];
        r.key.specifier = (uint8_t)(packet->data[2] & aUEI_INDEX_MASK);
    }
    uint8_t* before = r.key.value.receiver.writePtr;
    uint64_t capacity = r.key.value.receiver.capacity;
    if (!aUEI_BytesReplyFilter(packet, &r.key)) return;
    if (r.key.specifier & aUEI_ERROR) {
        // An error reply (or a chunk that does not fit): start over.
        r.key = uei{};
        r.key.value.receiver.writePtr = begin;
        r.key.value.receiver.capacity = kCapacity;
        r.key.value.receiver.count = &r.count;
        r.count = 0;
        return;
    }
    uint8_t* after = r.key.value.receiver.writePtr;
    if (after < before || (uint64_t)(after - before) > capacity) abort();
    if (after > begin + kCapacity || (uint64_t)(after - begin) != r.count) abort();
    if (r.key.value.receiver.capacity != kCapacity - r.count) abort();
    if (after > before && memcmp(before, packet->data + 3, (size_t)(after - before)) != 0) abort();
    r.key.value.receiver.sequence = (uint8_t)((r.key.value.receiver.sequence + 1) & 0x7F);
}

void sInspect(const aPacket* packet) {
    uint8_t cmd = 0, option = 0, index = 0;
    aPacket_GetCmd(packet, &cmd);
    aPacket_GetOption(packet, &option);
    aPacket_GetIndex(packet, &index);
    bool ueiPayload = aUEI_isUEIPayload(packet);
    if (aUEI_isStreamPacket(packet) && !ueiPayload) abort();
    aUEI_getBytesSequence(packet);
    aUEI_getBytesContinue(packet);
    aUEI_getBytesFullPacket(packet);
    aPacket* copy = aPacket_Copy(packet);
    if (!copy || memcmp(copy->data, packet->data, packet->dataSize) != 0) abort();
    aPacket_Destroy(&copy);
    if (copy) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aPacket* packet = aPacket_Create();
    if (!packet) abort();
    BytesReceiver receiver;
    memset(receiver.buffer, kGuardByte, sizeof(receiver.buffer));
    receiver.key.value.receiver.writePtr = receiver.buffer + kGuard;
    receiver.key.value.receiver.capacity = kCapacity;
    receiver.key.value.receiver.count = &receiver.count;

    size_t start = 0; // where the packet being assembled began
    for (size_t i = 0; i < size; i++) {
        if (aPacket_AddByte(packet, data[i]) != aErrNone) {
            if (packet->received > aPACKET_MAXWIRE + 1) abort(); // the record overran
            aPacket_Reset(packet);
            start = i + 1;
            continue;
        }
        if (!aPacket_IsComplete(packet)) continue;
        sCheckWire(packet, data + start, i + 1 - start);
        sInspect(packet);
        sCheckScalar(packet);
        sCheckBytes(packet, receiver);
        aPacket_Reset(packet);
        start = i + 1;
    }
    for (size_t g = 0; g < kGuard; g++)
        if (receiver.buffer[g] != kGuardByte ||
            receiver.buffer[kGuard + kCapacity + g] != kGuardByte)
            abort();
    aPacket_Destroy(&packet);
    return 0;
}
