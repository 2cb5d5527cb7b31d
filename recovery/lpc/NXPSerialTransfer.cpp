// Data transfers: uuencoded lines in groups of 20, each group closed by the sum
// of its bytes, which the other side answers "OK" or "RESEND".
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "Log.h"
#include "NXPSerialClass.h"
#include "Uuencode.h"
#include "aTime.h"

namespace {
// Read waits on each data line with kLineTries tries; Write waits on the answer to a checksum with
// the far larger kChecksumTries.
constexpr int kLineTries = 100;
constexpr int kChecksumTries = 2000;

// Plain byte sum, wrapping at 2^32. Both directions sum only the current group, from the last
// confirmed byte to the last byte sent.
uint32_t sSum(const uint8_t* data, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; i++)
        sum += data[i];
    return sum;
}
} // namespace

// After "W" gets status 0, confirmed marks where the unanswered group starts. "OK" moves it up to
// sent; "RESEND" rewinds sent to it, so the same group is encoded again. rounds counts refusals
// across the whole transfer, not per group: the first two are resent and the third ends it with
// aErrTimeout.
aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* data) {
    if (count == 0 || count % 4 != 0 || !data) return Failed(aErrParam);
    char command[64];
    snprintf(command, sizeof(command), "W %u %u\r\n", address, count);
    aErr err = Command(command, "Write() Error response ==>[%s]\n",
                       "Write() Error Sending command [%s] [%s]\n");
    if (err != aErrNone) return err;

    uint32_t sent = 0, confirmed = 0;
    int lines = 0, rounds = MAX_READ_RETRY;
    // With echo off nothing comes back per line, so a whole group goes out in
    // one write and the line is never idle waiting for us.
    std::string group;
    // A rewind leaves sent below count, so the loop goes on; only an "OK" to the last group, or an
    // error, ends it.
    while (sent < count && err == aErrNone) {
        const uint32_t take = std::min<uint32_t>(MAX_BYTES_PER_LINE, count - sent);
        const std::string line = uuencode(data + sent, take);
        if (echo) {
            err = Send(line, true);
            if (err == aErrNone) err = Send("\r\n", true);
        } else {
            group += line;
            group += "\r\n";
        }
        sent += take;
        lines++;
        // A group closes after 20 lines or at the last byte. For 1000 bytes the first group is 20
        // lines of 45 (900 bytes), the second 3 lines of 45, 45 and 10.
        if (lines < LINES_PER_CHECKSUM && sent < count) continue;

        const uint32_t sum = sSum(data + confirmed, sent - confirmed);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", sum, (int)sum);
        char checksum[32];
        snprintf(checksum, sizeof(checksum), "%u\r\n", sum);
        if (err == aErrNone) {
            if (echo) {
                err = Send(checksum, true);
            } else {
                group += checksum;
                err = Send(group, false);
            }
        }
        // Cleared on every path, and lines reset, so a resent group starts again from its first
        // line.
        group.clear();
        lines = 0;
        if (err != aErrNone) break;

        char answer[64];
        size_t length = 0;
        const uint64_t started = aTime_GetMonotonicMS();
        err = GetLine(answer, sizeof(answer), kChecksumTries, length);
        Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
                 (int)(aTime_GetMonotonicMS() - started));
        if (err != aErrNone) {
            lastError = "no answer to a checksum";
            break;
        }
        // The answer must match exactly, line end included; anything else than these two lines
        // ends the transfer with aErrIO.
        if (strcmp(answer, "OK\r\n") == 0) {
            confirmed = sent;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
                     (int)sent, (int)count, 100.0 * sent / count);
        } else if (strcmp(answer, "RESEND\r\n") == 0) {
            if (--rounds <= 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                lastError = "checksum refused too often";
                err = aErrTimeout;
            }
            sent = confirmed;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
            lastError = "unexpected answer to a checksum";
            err = aErrIO;
        }
    }
    return err;
}

// Same preconditions as Write: a non-zero multiple of 4 and a buffer.
aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
    if (count == 0 || count % 4 != 0 || !buffer) return Failed(aErrParam);
    char command[64];
    snprintf(command, sizeof(command), "R %u %u\r\n", address, count);
    aErr err = Command(command, "Error response ==>[%s]\n");
    if (err != aErrNone) return err;

    uint32_t received = 0, confirmed = 0;
    int lines = 0, rounds = MAX_READ_RETRY;
    while (received < count) {
        char line[128];
        size_t length = 0;
        // The "\r\n" is cut off before decoding. A line that fails to decode adds no bytes but
        // still counts toward the group's 20 lines.
        err = GetLine(line, sizeof(line), kLineTries, length);
        if (err != aErrNone) return Failed(err);
        const size_t got =
            uudecode(line, length >= 2 ? length - 2 : length, buffer + received, count - received);
        received += (uint32_t)got;
        lines++;
        // The checksum line follows the 20th line of a group, or the line that completes count.
        if (lines < LINES_PER_CHECKSUM && received < count) continue;
        lines = 0;

        uint64_t checksum = 0;
        err = ReadNumberLine(checksum);
        if (err != aErrNone) return err;
        // Compared as 32 bits with the sum of the group just received.
        if ((uint32_t)checksum == sSum(buffer + confirmed, received - confirmed)) {
            const bool more = received < count;
            err = Send("OK\r\n", false);
            if (err != aErrNone) return err;
            // With echo on, the ROM echoes our "OK"; the code expects 3 characters of it while
            // more groups remain and all 4 after the last.
            if (echo) {
                char answer[16];
                Response(answer, sizeof(answer), "OK\r\n", more ? 3 : 4);
            }
            confirmed = received;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", (int)received,
                     (int)count, 100.0 * received / count);
        } else {
            // rounds is shared by the whole transfer, as in Write: the third bad checksum ends it.
            if (--rounds <= 0) {
                lastError = "checksum refused too often";
                return aErrTimeout;
            }
            err = Send("RESEND\r\n", echo);
            if (err != aErrNone) return err;
            // Rewinding received makes the resent group overwrite the same part of the buffer.
            received = confirmed;
        }
    }
    return aErrNone;
}
