// Synchronisation and the single-line ISP commands.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "IspRates.h"
#include "Log.h"
#include "NXPSerialClass.h"

namespace {
std::string sFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string sFormat(const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}
} // namespace

aErr NXPSerialClass::Sync() {
    const char* synchronized = "Synchronized\r\n";
    char answer[64];
    aErr err = Send("?", false);
    if (err != aErrNone) return err;
    // A ROM still in command mode from an earlier session echoes the "?" at
    // once: no need to wait out the whole answer to know it will not come.
    uint8_t first = 0;
    const Clock::time_point deadline = AnswerDeadline(1, 14);
    err = ReadByteBy(first, deadline);
    if (err == aErrNone && first == '?') {
        Log::log(DEBUG_NXPSerial, "Sync() the device echoed the sync request\n");
        lastError = "the device is already synchronised";
        return aErrMode;
    }
    size_t length = 0;
    answer[0] = 0;
    if (err == aErrNone) {
        aStreamBufferChar(stream, first);
        err = ReadLineBy(answer, sizeof(answer), deadline, length);
        // Anything but the answer (line noise, another protocol) is no ROM.
        if (err == aErrNone && !strstr(answer, "Synchronized")) err = aErrParse;
    }
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 synchronized, answer);
        lastError = "no answer to synchronisation";
        return err;
    }
    if (strncmp(answer, synchronized, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", answer);

    err = Send(synchronized, false);
    if (err != aErrNone) return err;
    Response(answer, sizeof(answer), synchronized, 13);
    memset(answer, 0, sizeof(answer));
    Response(answer, sizeof(answer), "OK\r\n", 4);
    if (strncmp(answer, "OK", 2) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", answer,
                 "OK\r\n");

    const std::string crystal = sFormat("%d\r\n", (int)std::lround(CRYSTAL_DEFAULT * 1000.0f));
    err = Send(crystal, false);
    if (err != aErrNone) return err;
    Response(answer, sizeof(answer), crystal.c_str(), crystal.size() - 1);
    memset(answer, 0, sizeof(answer));
    return Response(answer, sizeof(answer), "OK\r\n", 4);
}

aErr NXPSerialClass::Resume() {
    Log::log(DEBUG_NXPSerial, "Resume() the device may still be synchronised at %u\n", baudRate);
    // The line end finishes whatever line the ROM holds (the "?" of Sync, or
    // garbage sent at another rate), which it refuses; "A 1" then switches
    // echo on whatever it was.
    const std::string text = "\r\nA 1\r\n";
    aErr err = Send(text, false);
    if (err != aErrNone) return err;
    // The echo, a refusal and the status.
    const Clock::time_point deadline = AnswerDeadline(text.size(), text.size() + 6);
    int statuses = 0;
    do {
        char line[128];
        size_t length = 0;
        err = ReadLineBy(line, sizeof(line), deadline, length);
        // Other lines are the echo or noise (aErrParse).
        if (err != aErrNone || length < 3 || strspn(line, "0123456789") != length - 2) continue;
        // "A 1" done; or a refusal of both lines, or of "A 1" after an empty
        // line: a ROM in command mode all the same.
        statuses++;
        if (strcmp(line, "0\r\n") == 0 || statuses == 2) {
            echo = true;
            return aErrNone;
        }
    } while ((err == aErrNone || err == aErrParse) && Clock::now() < deadline);
    if (statuses > 0) {
        echo = true;
        return aErrNone;
    }
    lastError = "no answer from the boot ROM";
    return err != aErrNone ? err : aErrNotReady;
}

aErr NXPSerialClass::Locate(const std::string& port, uint32_t rate) {
    aErr err = Connect(port, rate);
    if (err != aErrNone) return err;
    err = Sync();
    if (err == aErrNone || Resume() == aErrNone) return aErrNone;
    // A run that failed after asking for another rate may have left the chip
    // there. Fastest first: the rates asked for are mostly the fast ones, and
    // a probe at a fast rate costs the least.
    const uint32_t tried = baudRate;
    for (size_t i = ISP_RATE_COUNT; i-- > 0;) {
        const uint32_t other = ISP_RATES[i];
        if (other == tried) continue;
        if (Connect(port, other) != aErrNone) break;
        if (Resume() == aErrNone) {
            Log::log(DEBUG_NXPSerial, "Locate() found the device in command mode at %u\n", other);
            return aErrNone;
        }
    }
    lastError = "no answer to synchronisation";
    return err;
}

aErr NXPSerialClass::GetDeviceID() {
    aErr err = Command("N\r\n", "Error response ==>[%s]\n");
    for (int i = 0; i < 4 && err == aErrNone; i++) {
        uint64_t value = 0;
        err = ReadNumberLine(value);
        deviceId[i] = (uint32_t)value;
    }
    return err;
}

aErr NXPSerialClass::GetPartNumber(uint64_t& part) {
    aErr err = Command("J\r\n", "Error response ==>[%s]\n");
    if (err == aErrNone) err = ReadNumberLine(part);
    if (err == aErrNone)
        Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", (long long)part);
    return err;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t& major, uint8_t& minor) {
    uint64_t first = 0, second = 0;
    aErr err = Command("K\r\n", "Error response ==>[%s]\n");
    if (err == aErrNone) err = ReadNumberLine(first);
    if (err == aErrNone) err = ReadNumberLine(second);
    if (err != aErrNone) return err;
    major = (uint8_t)first;
    minor = (uint8_t)second;
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", major, minor);
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    const aErr err = Command(sFormat("A %d\r\n", on ? 1 : 0), "Error response ==>[%s]\n");
    if (err == aErrNone) echo = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t baud) {
    return Command(sFormat("B %u %d\r\n", baud, 1), "Error response ==>[%s]\n");
}

aErr NXPSerialClass::Unlock() {
    return Command("U 23130\r\n", "Error response ==>[%s]\n");
}

aErr NXPSerialClass::Prepare(uint32_t first, uint32_t last) {
    if (last < first) return Failed(aErrParam);
    return Command(sFormat("P %u %u\r\n", first, last), "Error response ==>[%s]\n");
}

aErr NXPSerialClass::Erase(uint32_t first, uint32_t last) {
    if (last < first) return Failed(aErrParam);
    return Command(sFormat("E %u %u\r\n", first, last), "Error response ==>[%s]\n");
}

aErr NXPSerialClass::CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count) {
    if (flash % 256 != 0 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return Failed(aErrParam);
    return Command(sFormat("C %u %u %u\r\n", flash, ram, count), "Error response ==>[%s]\n");
}

aErr NXPSerialClass::Compare(uint32_t address1, uint32_t address2, uint32_t count,
                             uint32_t& mismatch) {
    mismatch = 0;
    if (address1 % 4 != 0 || address2 % 4 != 0 || count == 0 || count % 4 != 0)
        return Failed(aErrParam);
    const aErr err =
        Command(sFormat("M %u %u %u\r\n", address1, address2, count), "Error response ==>[%s]\n");
    if (err != aErrParam || lastStatus != COMPARE_ERROR) return err;
    // The offset of the first difference follows on a line of its own.
    uint64_t offset = 0;
    const aErr read = ReadNumberLine(offset);
    if (read != aErrNone) return read;
    mismatch = (uint32_t)offset;
    return err;
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    // The ROM answers "0" and jumps; the new code owns the line from then on.
    const aErr err = SendCommand(sFormat("G %u T\r\n", address));
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [G %u T] [%s]\n", address,
                 aError_GetErrorText(err));
    return err;
}
