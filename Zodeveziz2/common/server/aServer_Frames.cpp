// Frames between clients, the broker and the request task, and the packet
// tests that decide what happens to a request.
#include <cerrno>
#include <cstring>

#include "aServer_Internal.h"
#include "aUEI.h"

// Example: bytes 04 03 a b c have length 5 and size byte 3, so they pass. The record is zeroed
// first, so data past dataSize reads 0.
bool _zFrame_To_aPacket(const uint8_t* data, size_t length, aPacket* packet) {
    if (!data || length < 2 || length > aPACKET_MAXWIRE || data[1] != length - 2) return false;
    memset(packet, 0, sizeof *packet);
    packet->magic = aPACKET_MAGIC;
    packet->address = data[0];
    packet->dataSize = data[1];
    packet->received = (uint8_t)length;
    memcpy(packet->data, data + 2, data[1]);
    return true;
}

// Steps by each size byte plus two. Example: a 9-byte frame holding a 5-byte and a 4-byte wire
// form yields two packets. A lone trailing byte, a size running past the end or an empty frame
// gives false, and packets may then hold those parsed before.
bool _zFrame_SplitPackets(const uint8_t* data, size_t length, std::vector<aPacket>* packets) {
    packets->clear();
    size_t at = 0;
    while (at < length) {
        if (length - at < 2) return false;
        size_t size = (size_t)data[at + 1] + 2;
        aPacket packet;
        if (size > length - at || !_zFrame_To_aPacket(data + at, size, &packet)) return false;
        packets->push_back(packet);
        at += size;
    }
    return !packets->empty();
}

zframe_t* _aPacket_To_zFrame(const aPacket* packet) {
    uint8_t wire[aPACKET_MAXWIRE];
    size_t length = aPacket_ToWire(packet, wire, sizeof wire);
    return length ? zframe_new(wire, length) : nullptr;
}

// The count is big-endian: 300 becomes bytes 0x01, 0x2C.
zframe_t* _aServer_CommandFrame(uint8_t command, uint16_t count) {
    const uint8_t bytes[aSERVER_CMD_SIZE] = {aSERVER_CMD_MARK, aSERVER_CMD_MARK, command,
                                             (uint8_t)(count >> 8), (uint8_t)count};
    return zframe_new(bytes, sizeof bytes);
}

// The outputs are written only when the size and both marks match.
bool _aServer_ReadCommand(zframe_t* frame, uint8_t* command, uint16_t* count) {
    if (!frame || zframe_size(frame) != aSERVER_CMD_SIZE) return false;
    const uint8_t* bytes = zframe_data(frame);
    if (bytes[0] != aSERVER_CMD_MARK || bytes[1] != aSERVER_CMD_MARK) return false;
    *command = bytes[2];
    *count = (uint16_t)(bytes[3] << 8 | bytes[4]);
    return true;
}

// DONTWAIT keeps the broker's loop from waiting on a full queue. A frame that fails is destroyed
// here, and errno is restored after the destroy because sSendTo tests it for EHOSTUNREACH.
bool _aServer_SendNow(zsock_t* socket, zframe_t** frame, bool more) {
    if (!*frame) return false;
    int flags = ZFRAME_DONTWAIT | (more ? ZFRAME_MORE : 0);
    if (zframe_send(frame, socket, flags) == 0) return true;
    int error = errno; // the caller may want to know why
    zframe_destroy(frame);
    errno = error;
    return false;
}

bool _doesPacketContinue(const aPacket* packet) {
    return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) &&
           aUEI_getBytesContinue(packet);
}

bool _isResponseRequired(const aPacket* packet) {
    return packet->address != aPACKET_FORCEROUTE_ADDRESS && !_doesPacketContinue(packet);
}

// This is exactly the force-route shape _isValidRequest accepts, so every valid force-route from a
// client is dropped.
bool _isBlacklistedPacket(const aPacket* packet) {
    return packet->address == aPACKET_FORCEROUTE_ADDRESS && packet->dataSize == 1;
}

bool _isValidRequest(const aPacket* packet) {
    if (packet->dataSize > aPACKET_MAXDATA) return false;
    if (packet->address == aPACKET_MAGIC_ADDRESS) return packet->dataSize == 0;
    if (packet->address == aPACKET_FORCEROUTE_ADDRESS) return packet->dataSize == 1;
    // Example: 0x04 with three bytes passes. 0x05 (odd), address 0, or an empty packet to 0x04
    // fails.
    return packet->address != 0 && (packet->address & 1) == 0 && packet->dataSize > 0;
}

bool _isReplyTo(const aPacket* request, const aPacket* packet) {
    // A stream sample of the value asked for is still no reply.
    if (aUEI_isStreamPacket(packet)) return false;
    // A non-UEI request, or one under three bytes, takes any non-stream packet as its reply.
    // Otherwise the command byte and the option bits of the second byte must match.
    if (!aUEI_isUEIPayload(request) || request->dataSize < 3) return true;
    return packet->dataSize >= 3 && packet->data[0] == request->data[0] &&
           (packet->data[1] & aUEI_OPTION_MASK) == (request->data[1] & aUEI_OPTION_MASK);
}
