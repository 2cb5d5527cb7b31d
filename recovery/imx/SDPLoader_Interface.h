// A transport to an i.MX boot ROM. Every buffer written starts with the HID
// report number (1 for a command, 2 for data); transports that have no reports
// drop it.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <vector>

class SDPLoader_Interface {
  public:
    SDPLoader_Interface() = default;
    virtual ~SDPLoader_Interface() = default;
    // A transport owns its open device: a copy would close it twice.
    SDPLoader_Interface(const SDPLoader_Interface&) = delete;
    SDPLoader_Interface& operator=(const SDPLoader_Interface&) = delete;
    // Opens the transport.
    virtual bool init() = 0;
    // Bytes written, or a negative number on failure.
    virtual ssize_t writeData(const std::vector<uint8_t>& bytes) = 0;
    // Appends what the ROM sent within timeoutMs; the number of bytes appended.
    virtual ssize_t readData(std::vector<uint8_t>& bytes, unsigned timeoutMs) = 0;
    // Appends one reply: the security status, then responseBytes of response
    // (none after a jump). Returns as soon as the reply is complete; timeoutMs
    // bounds only the wait for a ROM that does not answer. A transport that
    // cannot tell where a reply ends reads as readData does.
    virtual ssize_t readReply(std::vector<uint8_t>& bytes, size_t responseBytes,
                              unsigned timeoutMs) {
        (void)responseBytes;
        return readData(bytes, timeoutMs);
    }
    // The response word at offset (words after the security status) of what
    // readData collected, ORed into value; false when the reply is too short.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                                   unsigned& value) = 0;
};
