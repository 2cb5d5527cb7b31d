// The i.MX boot ROM over a serial line (115200 baud, 8N1, raw): the report
// numbers of the buffers are not sent, replies are bare 4-byte words.
#pragma once

#include <memory>
#include <string>

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // A write that makes no progress for this long gives up.
    static constexpr unsigned WRITE_STALL_MS = 2000;
    // After the first byte of a reply, a pause this long ends it.
    static constexpr unsigned READ_GAP_MS = 20;

    explicit Serial_SDPLoader(const std::string& portName);
    ~Serial_SDPLoader() override;

    bool init() override;
    // The bytes after the report number, once the kernel has sent them; -1
    // when the port failed or took or sent nothing for WRITE_STALL_MS.
    ssize_t writeData(const std::vector<uint8_t>& bytes) override;
    // A wait (timeoutMs > 0) starts when the bytes written so far will have
    // left the line at its rate, wherever they are buffered on the way.
    ssize_t readData(std::vector<uint8_t>& bytes, unsigned timeoutMs) override;
    // The 4-byte security status, then responseBytes of response: the read
    // ends as soon as they have come, without waiting for the line to go
    // quiet; a short or absent reply ends as readData's does.
    ssize_t readReply(std::vector<uint8_t>& bytes, size_t responseBytes,
                      unsigned timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& bytes, unsigned offset,
                           unsigned& value) override;

  private:
    std::unique_ptr<PrivateSerial_SDPLoader> p;
};
