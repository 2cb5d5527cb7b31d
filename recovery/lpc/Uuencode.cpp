/*
 * Converts between bytes and single uuencoded lines: uuencode puts a length character and then
 * four 6-bit characters for each three bytes, and uudecode reverses this into a caller's buffer,
 * bounded by both the length character and the given line length. uuchar and sValue are the two
 * halves of one mapping; the grave accent decodes to 0, since (96 - 32) & 0x3F is 0.
 */
#include "Uuencode.h"

#include "Log.h"

char uuchar(uint8_t value) {
    value &= 0x3F;
    return value ? (char)(value + 32) : '`';
}

std::string uuencode(const uint8_t* data, size_t count) {
    std::string line;
    // One length character plus 4 per started group of 3: 45 bytes give 61 characters.
    line.reserve(1 + (count + 2) / 3 * 4);
    // Only the low 6 bits of count survive, so a line holds at most 63 bytes; the transfer code
    // sends 45.
    line += uuchar((uint8_t)count);
    for (size_t i = 0; i < count; i += 3) {
        const uint8_t a = data[i];
        const uint8_t b = i + 1 < count ? data[i + 1] : 0;
        const uint8_t c = i + 2 < count ? data[i + 2] : 0;
        line += uuchar(a >> 2);
        line += uuchar((uint8_t)(a << 4 | b >> 4));
        line += uuchar((uint8_t)(b << 2 | c >> 6));
        line += uuchar(c);
    }
    return line;
}

namespace {
uint8_t sValue(char c) {
    return (uint8_t)((c - 32) & 0x3F);
}
} // namespace

size_t uudecode(const char* line, size_t lineLength, uint8_t* buffer, size_t size) {
    if (lineLength == 0) return 0;
    const size_t count = sValue(line[0]);
    if (size < count) return 0;
    size_t done = 0;
    // Whole groups of 4 characters only: a count of 45 needs 15 groups, a line of 61 characters.
    for (size_t at = 1; done < count; at += 4) {
        if (at + 4 > lineLength) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            return 0;
        }
        const uint8_t v0 = sValue(line[at]), v1 = sValue(line[at + 1]);
        const uint8_t v2 = sValue(line[at + 2]), v3 = sValue(line[at + 3]);
        const uint8_t bytes[3] = {(uint8_t)(v0 << 2 | v1 >> 4), (uint8_t)(v1 << 4 | v2 >> 2),
                                  (uint8_t)(v2 << 6 | v3)};
        // The zero bytes that padded the last group are dropped here.
        for (int k = 0; k < 3 && done < count; k++)
            buffer[done++] = bytes[k];
    }
    return done;
}
