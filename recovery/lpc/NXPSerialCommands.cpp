// Synchronisation and the single-line ISP commands.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cctype>
#include <cstring>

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
    for (int tries = 0; tries < 100 && (err = sReadByte(first)) == aErrNotReady; tries++) {
    }
    if (err == aErrNone && first == '?') {
        Log::log(DEBUG_NXPSerial, "Sync() the device echoed the sync request\n");
        lastError = "the device is already synchronised";
        return aErrMode;
    }
    if (err == aErrNone) {
        aStreamBufferChar(stream, first);
        err = Response(answer, sizeof(answer), synchronized, 14);
    } else {
        answer[0] = 0;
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

aErr NXPSerialClass::AwaitStatusLine() {
    char line[128];
    for (int i = 0; i < 3; i++) {
        size_t length = 0;
        const aErr err = GetLine(line, sizeof(line), 100, length);
        if (err != aErrNone) return Failed(err);
        if (isdigit((unsigned char)line[0])) return aErrNone;
    }
    return Failed(aErrParse);
}

aErr NXPSerialClass::Resume() {
    Log::log(DEBUG_NXPSerial, "Resume() the device may still be synchronised\n");
    // The "?" of Sync is the start of a command line there: end it and take
    // the ROM's refusal, then set echo without relying on its current state.
    aErr err = Send("\r\n", false);
    if (err == aErrNone) err = AwaitStatusLine();
    if (err == aErrNone) err = Send("A 1\r\n", false);
    if (err == aErrNone) err = AwaitStatusLine();
    if (err == aErrNone) echo = true;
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

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
    // The ROM answers "0" and jumps; the new code owns the line from then on.
    const aErr err = SendCommand(sFormat("G %u T\r\n", address));
    if (err != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [G %u T] [%s]\n", address,
                 aError_GetErrorText(err));
    return err;
}
