// Stream keys and the decoding of stream samples.
#include "Link.h"

namespace Vazizori {
namespace Vuviridor {

namespace {

// Data bytes of a valid sample of each kind (kind 4, a byte string, has none).
const uint8_t sSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};
// Data byte that holds the packet's kind.
const uint8_t kKindByte = 3;
// The subindex of kinds 5 to 7; the other kinds have their timestamp here.
const uint8_t kSubindexByte = 4;

// The last data byte: zero on a sample, and nonzero on a packet of a byte string.
uint8_t sSequence(const aPacket* packet) {
    return packet->data[packet->dataSize - 1];
}

} // namespace

// Index goes in bits 0–7, option in 8–15, command in 16–23, module in 24–31 and subindex in 32–39,
// so createStreamKey(2, 3, 4, 5, 6) is 0x0602030405.
uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    return uint64_t(subindex) << 32 | uint64_t(module) << 24 | uint64_t(command) << 16 |
           uint64_t(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
    switch (element) {
    case STREAM_KEY_MODULE:
        return uint8_t(key >> 24);
    case STREAM_KEY_COMMAND:
        return uint8_t(key >> 16);
    case STREAM_KEY_OPTION:
        return uint8_t(key >> 8);
    case STREAM_KEY_INDEX:
        return uint8_t(key);
    case STREAM_KEY_SUBINDEX:
        return uint8_t(key >> 32);
    default:
        // An unknown element reads as 0.
        return 0;
    }
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind) {
    STREAM_PACKET found = STREAM_PACKET_NONE;
    if (isStreamPacket(packet)) {
        uint8_t byte = packet->data[kKindByte];
        // A nonzero last byte makes the packet a byte string, whatever its kind byte says.
        if (sSequence(packet) != 0)
            found = STREAM_PACKET_BYTES;
        else if (byte >= STREAM_PACKET_BYTE && byte <= STREAM_PACKET_SUBINDEX_INT)
            found = static_cast<STREAM_PACKET>(byte);
    }
    // kind is written even when no kind is found, as STREAM_PACKET_NONE.
    if (kind) *kind = found;
    return found != STREAM_PACKET_NONE;
}

bool Link::isSubindexType(STREAM_PACKET kind) {
    return kind >= STREAM_PACKET_SUBINDEX_BYTE && kind <= STREAM_PACKET_SUBINDEX_INT;
}

bool Link::isStreamSample(const aPacket* packet) {
    STREAM_PACKET kind;
    // sSampleLength is indexed only after a kind is found, and the length must match exactly: a
    // kind-1 sample is 14 bytes.
    return getStreamPacketType(packet, &kind) && sSequence(packet) == 0 &&
           sSampleLength[kind] != 0 && packet->dataSize == sSampleLength[kind];
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    if (!isStreamPacket(packet)) return aErrPacket;
    STREAM_PACKET kind;
    getStreamPacketType(packet, &kind);
    // Byte-string packets get aErrSize; other invalid packets get aErrPacket.
    if (kind == STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    bool sub = isSubindexType(kind);
    // The 8-byte timestamp starts at byte 4, or at byte 5 after a subindex, high half first, and
    // the value follows it. For kind 1 the timestamp is in bytes 4–11, one value byte at 12 and
    // the zero sequence byte at 13, which makes 14 bytes.
    const uint8_t* at = packet->data + kSubindexByte + (sub ? 1 : 0);
    if (timestamp) *timestamp = uint64_t(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    at += 8;
    if (value) {
        switch (kind) {
        case STREAM_PACKET_BYTE:
        case STREAM_PACKET_SUBINDEX_BYTE:
            *value = at[0];
            break;
        case STREAM_PACKET_SHORT:
        case STREAM_PACKET_SUBINDEX_SHORT:
            *value = aUEI_RetrieveShort(at);
            break;
        default:
            *value = aUEI_RetrieveInt(at);
            break;
        }
    }
    // subindex is 0 for kinds without one.
    if (subindex) *subindex = sub ? packet->data[kSubindexByte] : 0;
    return aErrNone;
}

// Either pointer may be null, and is then skipped.
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = uint32_t(timestamp >> 32);
    if (low) *low = uint32_t(timestamp);
}

} // namespace Vuviridor
} // namespace Vazizori
