// Stream samples as the module sends them by itself: command, option, index |
// 0x40, the sample kind, the subindex (subindex kinds only), an 8-byte
// timestamp and the value, then a sequence byte. A byte string goes out as
// sequenced packets of that header and up to 15 bytes each.
#pragma once

#include <cstdint>
#include <vector>

#include "ModuleDevice.h"

namespace vzsim {

constexpr uint8_t kCmdStream = 93;
constexpr uint8_t kStreamMarker = 0x40;
constexpr uint8_t kAnyByte = 0xFF;

enum StreamKind : uint8_t {
    kStreamByte = 1,
    kStreamShort = 2,
    kStreamInt = 3,
    kStreamBytes = 4,
    kStreamSubByte = 5,
    kStreamSubShort = 6,
    kStreamSubInt = 7,
};

// Does the key (module, command, option, index; 0xFF = any) cover this value
// of the module at address?
bool streamKeyCovers(uint32_t key, uint8_t address, const StreamValue& value);

// The packets of one sample (address left for the device to fill in).
std::vector<SimPacket> streamSample(const StreamValue& value, uint32_t reading,
                                    const std::vector<uint8_t>& bytes, uint64_t timestamp);

} // namespace vzsim
