// Stream sample packets as a module sends them, built byte by byte.
#pragma once

#include <cstdint>
#include <vector>

// command, option, index | 0x40, kind, [subindex], 8 timestamp bytes, the
// value in width bytes, extra bytes, then the sequence byte.
inline std::vector<uint8_t> sampleBytes(uint8_t command, uint8_t option, uint8_t kind, int subindex,
                                        uint64_t timestamp, uint32_t value, int width,
                                        int extra = 0, uint8_t sequence = 0) {
    std::vector<uint8_t> data = {command, option, 0x40, kind};
    if (subindex >= 0) data.push_back(uint8_t(subindex));
    for (int shift = 56; shift >= 0; shift -= 8)
        data.push_back(uint8_t(timestamp >> shift));
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        data.push_back(uint8_t(value >> shift));
    data.insert(data.end(), size_t(extra), 0);
    data.push_back(sequence);
    return data;
}
