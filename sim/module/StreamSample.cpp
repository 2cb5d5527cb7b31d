/*
 * Builds the packets of one stream sample and decides which values a stream key covers.
 * streamSample starts every packet with sHeader's fields and timestamp, then adds either one
 * fixed-size value or a slice of a byte string spread over sequenced packets.
 */
#include "StreamSample.h"

#include <algorithm>

namespace vzsim {
namespace {

// Room for a byte string's bytes after the header and before the sequence byte.
const size_t kBytesChunk = kMaxData - 4 - 8 - 1;

// Writes the low bytes of value high byte first: 0x1234 with 2 gives 0x12, 0x34.
void sPut(std::vector<uint8_t>& data, uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        data.push_back(uint8_t(value >> shift));
}

int sValueBytes(uint8_t kind) {
    switch (kind) {
    case kStreamByte:
    case kStreamSubByte:
        return 1;
    case kStreamShort:
    case kStreamSubShort:
        return 2;
    default:
        return 4;
    }
}

SimPacket sHeader(const StreamValue& value, uint64_t timestamp) {
    SimPacket p;
    p.data = {value.command, value.option, uint8_t(value.index | kStreamMarker), value.kind};
    // Kinds 5 to 7 carry a subindex; the byte-string kind 4 does not, and kBytesChunk counts on
    // that.
    if (value.kind >= kStreamSubByte) p.data.push_back(value.subindex);
    sPut(p.data, timestamp, 8);
    return p;
}

} // namespace

bool streamKeyCovers(uint32_t key, uint8_t address, const StreamValue& value) {
    const uint8_t have[4] = {address, value.command, value.option, value.index};
    for (int i = 0; i < 4; i++) {
        // Key bytes run module, command, option, index from the top, so 0x04FFFF00 covers every
        // index-0 value of the module at address 4.
        uint8_t wanted = uint8_t(key >> (24 - 8 * i));
        if (wanted != kAnyByte && wanted != have[i]) return false;
    }
    return true;
}

std::vector<SimPacket> streamSample(const StreamValue& value, uint32_t reading,
                                    const std::vector<uint8_t>& bytes, uint64_t timestamp) {
    std::vector<SimPacket> packets;
    if (value.kind != kStreamBytes) {
        SimPacket p = sHeader(value, timestamp);
        sPut(p.data, reading, sValueBytes(value.kind));
        p.data.push_back(0);
        packets.push_back(std::move(p));
        return packets;
    }
    size_t offset = 0;
    uint8_t sequence = 0;
    // This is a do loop, so an empty string still sends one packet with no data. The low 7 bits
    // count packets and wrap at 128, and the top bit is set while more packets follow. With a
    // chunk of 15, 40 bytes go out as 15, 15 and 10 bytes with sequence bytes 0x80, 0x81 and 0x02.
    do {
        size_t chunk = std::min(bytes.size() - offset, kBytesChunk);
        SimPacket p = sHeader(value, timestamp);
        p.data.insert(p.data.end(), bytes.begin() + offset, bytes.begin() + offset + chunk);
        offset += chunk;
        p.data.push_back(uint8_t((sequence++ & 0x7F) | (offset < bytes.size() ? 0x80 : 0)));
        packets.push_back(std::move(p));
    } while (offset < bytes.size());
    return packets;
}

} // namespace vzsim
