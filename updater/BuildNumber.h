// Build numbers as users and servers write them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

// Whole text as a 32-bit decimal number; "12a", "" and "-1" are not numbers.
inline bool ParseBuildNumber(const std::string& text, uint32_t& value) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > UINT32_MAX) return false;
    value = (uint32_t)v;
    return true;
}
