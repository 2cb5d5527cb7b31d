// The line rates of the LPC boot ROM's in-system programming protocol: the
// rates its "B" command takes, slowest first, and the rate a chip is
// synchronised and identified at. Everything that speaks ISP takes them from here.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t ISP_SYNC_RATE = 115200;
constexpr uint32_t ISP_RATES[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr size_t ISP_RATE_COUNT = sizeof(ISP_RATES) / sizeof(ISP_RATES[0]);

// "2400, 4800, ... 115200 or 230400", for messages.
inline std::string IspRateList() {
    std::string list;
    for (size_t i = 0; i < ISP_RATE_COUNT; i++) {
        if (i > 0) list += i + 1 == ISP_RATE_COUNT ? " or " : ", ";
        list += std::to_string(ISP_RATES[i]);
    }
    return list;
}
