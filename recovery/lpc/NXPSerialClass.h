// Client of the in-system-programming command protocol of the LPC17xx boot ROM
// over a serial port: ASCII command lines, numeric status lines, data as
// uuencoded lines with running checksums.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "aStream.h"

class NXPSerialClass {
  public:
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz
    static constexpr int MAX_BYTES_PER_LINE = 45;
    static constexpr int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;              // checksum rounds per transfer
    static constexpr uint32_t WRITE_ADDRESS = 0x10001000; // RAM staging buffer
    static constexpr int MAX_ERROR = 20;
    static const char* const ERROR_TEXT[MAX_ERROR + 1];
    static constexpr uint32_t FLASH_SIZE = 0x80000;
    static constexpr uint32_t LAST_SECTOR = 29;
    static constexpr int COMPARE_ERROR = 10;

    NXPSerialClass() = default;
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    aErr Connect(const std::string& port, uint32_t baud);
    aErr Disconnect();
    // The ROM answers "?" at once or not at all, so Sync waits only as long as
    // the characters take on the line and an adapter's latency.
    aErr Sync();
    // For a ROM that was synchronised before (it keeps that state until reset)
    // and so did not answer Sync: ends whatever line it holds and switches echo
    // on, the state Sync leaves.
    aErr Resume();
    // Connects at rate and synchronises, or finds a ROM an earlier run left in
    // command mode, possibly at another rate (a chip keeps its last rate until
    // reset): at rate first, then at the table's other rates, fastest first.
    // On success the port is open at the ROM's rate (baudRate).
    aErr Locate(const std::string& port, uint32_t rate);
    aErr GetDeviceID();
    aErr GetPartNumber(uint64_t& part);
    aErr GetBootLoaderVersion(uint8_t& major, uint8_t& minor);
    aErr SetEcho(bool on);
    // Asks the ROM for another rate; the port itself stays at its rate.
    aErr SetBaudRate(uint32_t baud);
    aErr Unlock();
    aErr Prepare(uint32_t first, uint32_t last);
    aErr Erase(uint32_t first, uint32_t last);
    aErr Write(uint32_t address, uint32_t count, const uint8_t* data);
    aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
    aErr CopyToFlash(uint32_t flash, uint32_t ram, uint32_t count);
    // Has the ROM compare count bytes at two word-aligned addresses ("M");
    // nothing but the command crosses the line. On a difference the result is
    // aErrParam with LastStatus() COMPARE_ERROR, and mismatch the ROM's offset
    // of the first difference.
    aErr Compare(uint32_t address1, uint32_t address2, uint32_t count, uint32_t& mismatch);
    aErr ExecuteFrom(uint32_t address);

    static const char* GetErrorText(const char* line);
    static uint32_t CopyLength(uint32_t count);
    static uint32_t SectorFromAddress(uint32_t address);
    // Code of a rate in the serial rate table, -1 for a rate not in it.
    static int BaudCode(uint32_t rate);

    // Why the last failing command failed: the ROM's status name, or the
    // transport's error text.
    const std::string& LastError() const { return lastError; }
    // The status the ROM gave the last command; -1 when none was read.
    int LastStatus() const { return lastStatus; }

    bool echo = true;
    uint32_t baudRate = 0;
    std::string portName;
    uint32_t deviceId[4] = {0, 0, 0, 0};

  private:
    using Clock = std::chrono::steady_clock;

    // One read of one byte: the stream waits for readiness a short while.
    aErr ReadByte(uint8_t& byte);
    // When an answer that comes at once must be complete: sent and answer
    // characters at the port's rate, plus the adapter's latency.
    Clock::time_point AnswerDeadline(size_t sent, size_t answer) const;
    aErr ReadByteBy(uint8_t& byte, Clock::time_point deadline);
    // A line up to its "\r\n" (a leading line feed is the end of an echo).
    aErr ReadLineBy(char* buffer, size_t size, Clock::time_point deadline, size_t& length);
    aErr SendCommand(const std::string& text);
    aErr Send(const std::string& text, bool readEcho);
    aErr GetEcho(const char* expected, size_t count, size_t& matched);
    aErr GetLine(char* buffer, size_t size, int tries, size_t& length);
    aErr Response(char* buffer, size_t size, const char* expected, size_t expectedLength);
    // Command, then its status line; aErrParam for any status but "0".
    aErr Command(const std::string& text, const char* failureFormat,
                 const char* sendFailureFormat = "Error Sending command [%s] [%s]\n");
    aErr CheckStatus(const char* failureFormat);
    aErr ReadNumberLine(uint64_t& value);
    aErr Failed(aErr err);

    aStream* stream = nullptr;
    std::string lastError;
    int lastStatus = -1;
};
