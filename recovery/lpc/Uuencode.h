// The classic uuencoding used by the ISP data lines: 6-bit values as characters
// 32..95, with 0 written as the grave accent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

char uuchar(uint8_t value);
// One line: the length character, then 4 characters per group of 3 bytes (the
// last group padded with zero bytes). No line terminator.
std::string uuencode(const uint8_t* data, size_t count);
// Decodes a line into buffer; returns the byte count, 0 when the buffer is
// smaller than the line's count or the line is shorter than its count needs.
size_t uudecode(const char* line, size_t lineLength, uint8_t* buffer, size_t size);
